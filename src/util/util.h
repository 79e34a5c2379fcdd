// The util package: helpers that know nothing of the application.
#pragma once

#include "util/database.h"
#include "util/db_pool.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/open.h"
#include "util/query_builder.h"
#include "util/quit_queue.h"
#include "util/random.h"
#include "util/result.h"
#include "util/shared.h"
#include "util/text.h"
