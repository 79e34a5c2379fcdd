// The util package: everything below the application's own logic.
#pragma once

#include "util/config.h"
#include "util/database.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/json_request.h"
#include "util/log.h"
#include "util/open.h"
#include "util/query_builder.h"
#include "util/quit_queue.h"
#include "util/random.h"
#include "util/records.h"
#include "util/result.h"
#include "util/shared.h"
#include "util/text.h"
