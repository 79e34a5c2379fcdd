// Synchronisation records of the store, reported to the browser.
#pragma once

#include <string_view>

#include "app/json_request.h"
#include "util/database.h"

namespace vandrel::sync {

// sync RETRIEVE: the synchronisation rows of the given objects and the known servers; a list
// that was not asked for is null.
app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload);

}  // namespace vandrel::sync
