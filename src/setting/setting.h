// The active store's settings: reading them into Stg, and the browser's setting requests.
#pragma once

#include <string>
#include <string_view>

#include "app/json_request.h"
#include "util/database.h"
#include "util/result.h"

namespace vandrel::setting {

// Reads settings on a connection of its own. "*" rebuilds Stg from every row and the
// configuration's store names; any other name re-reads that one row into Stg. Fails with the
// database error or when objectIdsPinned does not parse, leaving Stg as it was.
util::Status Read(const std::string& name);

// setting RETRIEVE: {"settings": Stg}.
app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload);

// setting UPDATE: validates and stores one setting, commits, and re-reads it into Stg. Sets
// switch_to to the store to load when "instanceActive" names another store.
app::HandlerResult JsonUpdate(util::Db& db, std::string_view payload, std::string& switch_to);

}  // namespace vandrel::setting
