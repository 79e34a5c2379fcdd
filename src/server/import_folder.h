// The requests about the import folder (internal to the server package).
#pragma once

#include <string_view>

#include "util/json_request.h"

namespace vandrel::server {

// importFolder RETRIEVE: {"path"} of the active store's import folder.
util::HandlerResult JsonImportFolderRetrieve(std::string_view payload);

// importFolder OPEN: opens the import folder with the desktop's file manager; answers its
// {"path"}, fails when the opener fails.
util::HandlerResult JsonImportFolderOpen(std::string_view payload);

}  // namespace vandrel::server
