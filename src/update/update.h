// Whether the update service names another release than this one.
#pragma once

#include <string_view>

#include "app/json_request.h"
#include "util/database.h"

namespace vandrel::update {

// update RETRIEVE: {"available": true} when the service's release version differs from ours.
// The service is asked until it has answered once; its answer is kept for the process. A build
// without a service address answers {"available": false} at once.
app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload);

}  // namespace vandrel::update
