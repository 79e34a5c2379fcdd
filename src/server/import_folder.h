// The requests about the import folder (internal to the server package).
#pragma once

#include <string_view>

#include "app/json_request.h"

namespace vandrel::server {

// importFolder RETRIEVE: {"path"} of the active store's import folder.
app::HandlerResult JsonImportFolderRetrieve(std::string_view payload);

// importFolder OPEN: opens the import folder with the desktop's file manager; answers its
// {"path"}, fails when the opener fails.
app::HandlerResult JsonImportFolderOpen(std::string_view payload);

}  // namespace vandrel::server
