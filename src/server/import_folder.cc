// importFolder RETRIEVE and OPEN: the page tells a new store's owner where files go in and
// opens that folder, as the tray's menu does.
#include "server/import_folder.h"

#include <string>

#include "util/config.h"
#include "util/json_request.h"
#include "util/open.h"

namespace vandrel::server {
namespace {

struct ImportFolder {
  std::string path;
  VANDREL_JSON_FIELDS(ImportFolder, path)
};

}  // namespace

util::HandlerResult JsonImportFolderRetrieve(std::string_view payload) {
  return util::HandleRequest<util::EmptyRecord>(
      "IMPORTFOLDER RETRIEVE", payload, [](util::EmptyRecord&) -> util::Result<ImportFolder> {
        return ImportFolder{util::Path.Get().Import};
      });
}

util::HandlerResult JsonImportFolderOpen(std::string_view payload) {
  return util::HandleRequest<util::EmptyRecord>(
      "IMPORTFOLDER OPEN", payload, [](util::EmptyRecord&) -> util::Result<ImportFolder> {
        std::string path = util::Path.Get().Import;
        VANDREL_TRY(util::OpenRessource(path, false));
        return ImportFolder{path};
      });
}

}  // namespace vandrel::server
