// Handles on the active store's database.
#pragma once

#include "util/database.h"
#include "util/result.h"

namespace vandrel::app {

// Opens a handle on the active store's database (Path's Database) with foreign keys enforced.
util::Result<util::Db> DbInit();
// The same without foreign-key enforcement, for the schema upgrade.
util::Result<util::Db> DbInitNoFk();

}  // namespace vandrel::app
