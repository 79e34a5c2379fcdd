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
  util::JsonRequest r;
  util::EmptyRecord req;
  if (auto st = r.Start("IMPORTFOLDER RETRIEVE", payload, req); !st) return r.Abort(st.error());
  return r.Finish(ImportFolder{util::Path.Get().Import});
}

util::HandlerResult JsonImportFolderOpen(std::string_view payload) {
  util::JsonRequest r;
  util::EmptyRecord req;
  if (auto st = r.Start("IMPORTFOLDER OPEN", payload, req); !st) return r.Abort(st.error());
  std::string path = util::Path.Get().Import;
  if (auto st = util::OpenRessource(path, false); !st) return r.Abort(st.error());
  return r.Finish(ImportFolder{path});
}

}  // namespace vandrel::server
