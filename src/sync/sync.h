// Synchronisation records of the store, reported to the browser.
#pragma once

#include <string_view>

#include "util/database.h"
#include "util/json_request.h"

namespace vandrel::sync {

// sync RETRIEVE: the synchronisation rows of the given objects and the known servers; a list
// that was not asked for is null.
util::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload);

}  // namespace vandrel::sync
