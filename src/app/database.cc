/*
 * Opens a handle at the path that Path's Database holds at the moment of the call.
 */
#include "app/database.h"

#include "app/config.h"

namespace vandrel::app {

util::Result<util::Db> DbInit() {
  return util::DbOpen(Path.Get().Database, util::ForeignKeys::kOn);
}

util::Result<util::Db> DbInitNoFk() {
  return util::DbOpen(Path.Get().Database, util::ForeignKeys::kOff);
}

}  // namespace vandrel::app
