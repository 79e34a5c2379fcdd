// The app package: the running application's state, above util and below every feature.
#pragma once

#include "app/config.h"
#include "app/database.h"
#include "app/icon.h"
#include "app/json_request.h"
#include "app/lock.h"
#include "app/records.h"
#include "app/reserve.h"
