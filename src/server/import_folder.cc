// importFolder RETRIEVE and OPEN: the page tells a new store's owner where files go in and
// opens that folder, as the tray's menu does.
#include "server/import_folder.h"

#include <string>

#include "app/config.h"
#include "app/json_request.h"
#include "util/open.h"

namespace vandrel::server {
namespace {

struct ImportFolder {
  std::string path;
  VANDREL_JSON_FIELDS(ImportFolder, path)
};

}  // namespace

app::HandlerResult JsonImportFolderRetrieve(std::string_view payload) {
  return app::HandleRequest<util::EmptyRecord>(
      "IMPORTFOLDER RETRIEVE", payload, [](util::EmptyRecord&) -> util::Result<ImportFolder> {
        return ImportFolder{app::Path.Get().Import};
      });
}

app::HandlerResult JsonImportFolderOpen(std::string_view payload) {
  return app::HandleRequest<util::EmptyRecord>(
      "IMPORTFOLDER OPEN", payload, [](util::EmptyRecord&) -> util::Result<ImportFolder> {
        std::string path = app::Path.Get().Import;
        VANDREL_TRY(util::OpenRessource(path, false));
        return ImportFolder{path};
      });
}

}  // namespace vandrel::server
