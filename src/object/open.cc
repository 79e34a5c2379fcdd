// Deleting objects, opening them, and trimming the open records.
#include "util/open.h"

#include <fmt/format.h>

#include "app/config.h"
#include "app/database.h"
#include "app/reserve.h"
#include "index/index.h"
#include "object/object.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/random.h"

namespace vandrel::object {
namespace {

struct DeleteRequest {
  uint64_t id = 0;
  VANDREL_JSON_FIELDS(DeleteRequest, id)
};

struct OpenEntry {
  uint64_t id = 0;
  std::string name;
  VANDREL_JSON_FIELDS(OpenEntry, id, name)
};

// openFolder matters only when Objects holds exactly one entry; for other sizes Open_tx opens the
// folder whatever the flag says.
struct OpenRequest {
  std::vector<OpenEntry> Objects;
  bool openFolder = false;
  bool openWith = false;
  VANDREL_JSON_FIELDS(OpenRequest, Objects, openFolder, openWith)
};

constexpr int kFolderAttempts = 30;

// The type is read first because it decides whether a stored file has to go too; an object of
// another type has only rows to delete. A failing step returns at once, so the caller must not
// commit after an error.
util::Status Delete_tx(util::Tx& tx, uint64_t id) {
  VANDREL_ASSIGN_OR_RETURN(util::Stmt row, tx.QueryRow("SELECT type FROM object WHERE id = ?", id));
  index::MarkObject(tx, id);
  if (row.Text(0) == "file") {
    fileObject file;
    VANDREL_TRY(file.init_tx(tx, id));
    VANDREL_TRY(file.remove_tx(tx));
  }
  // Each statement takes the id as its one parameter, and the object row goes last, after the rows
  // that refer to it by objectId.
  for (const char* sql :
       {"DELETE FROM objectTag WHERE objectId = ?", "DELETE FROM objectEvent WHERE objectId = ?",
        "DELETE FROM objectExport WHERE objectId = ?", "DELETE FROM objectOpen WHERE objectId = ?",
        "DELETE FROM object WHERE id = ?"}) {
    VANDREL_TRY(tx.Exec(sql, id));
  }
  // Its text leaves the index in the same transaction.
  return ApplyStaleTexts_tx(tx);
}

// A shared export folder "s" + seven digits that does not exist yet.
util::Result<std::string> SharedFolderName(const std::string& exports) {
  for (int attempt = 0;; ++attempt) {
    // The offset keeps the number at seven digits: a draw of 0 gives s1000000, one of 8999999
    // gives s9999999.
    std::string name = fmt::format("s{}", 1000000 + util::RandomInRange(0, 8999999));
    VANDREL_ASSIGN_OR_RETURN(bool taken, util::Exists(util::JoinPath(exports, name)));
    if (!taken) return name;
    if (attempt + 1 > kFolderAttempts) {
      return util::Error("could not find random folder out name after 30 attempts");
    }
  }
}

// A single object is exported to a folder named after its id, so opening it again uses the same
// folder; several share a newly named one. The opening is recorded before the launch, whose status
// is the result.
util::Status Open_tx(util::Tx& tx, const OpenRequest& req, int64_t now, std::string& dirToWatch) {
  std::string exports = app::Path.Get().Export;
  std::string folderName;
  if (req.Objects.size() == 1) {
    uint64_t id = req.Objects[0].id;
    VANDREL_ASSIGN_OR_RETURN(util::Stmt row,
                             tx.QueryRow("SELECT type, url FROM object WHERE id = $1", id));
    // A lone url object ends here: nothing is exported, no opening is recorded and dirToWatch
    // stays as it was.
    if (row.Text(0) == "url") return util::OpenRessource(row.Text(1), false);
    folderName = std::to_string(id);
  } else {
    VANDREL_ASSIGN_OR_RETURN(folderName, SharedFolderName(exports));
  }
  bool shared = req.Objects.size() != 1;
  std::string exported;
  VANDREL_ASSIGN_OR_RETURN(util::Stmt record,
                           tx.Prepare("INSERT INTO objectOpen (objectId, date) VALUES (?,?)"));
  for (const auto& entry : req.Objects) {
    fileObject file;
    VANDREL_TRY(file.init_tx(tx, entry.id));
    // Each pass overwrites exported, which is enough because the name is used below only when
    // there is a single object.
    VANDREL_ASSIGN_OR_RETURN(exported, file.export_tx(tx, folderName, entry.name, shared));
    VANDREL_TRY(record.Exec(entry.id, now));
    index::MarkObject(tx, entry.id);
  }
  std::string folder = util::JoinPath(exports, folderName);
  dirToWatch = folder;
  // With object 42 exported as a.pdf, this opens 42/a.pdf under the export folder, or 42 itself
  // when openFolder is set.
  bool whole_folder = req.openFolder || req.Objects.size() != 1;
  return util::OpenRessource(whole_folder ? folder : util::JoinPath(folder, exported),
                             req.openWith);
}

}  // namespace

app::HandlerResult JsonDelete(util::Db& db, std::string_view payload) {
  // Deleting for good is how the person makes room: it may use the store's reserve.
  return app::MakeRoom(db, [&] {
    return app::HandleRequest<DeleteRequest>(
        db, "OBJECT DELETE", payload,
        [](util::Tx& tx, DeleteRequest& req) -> util::Result<util::EmptyRecord> {
          VANDREL_TRY(Delete_tx(tx, req.id));
          return util::EmptyRecord{};
        });
  });
}

app::HandlerResult JsonOpen(util::Db& db, std::string_view payload, std::string& dirToWatch) {
  // Read once, so all objects opened by one request carry the same date.
  int64_t now = util::GetTimeUnix();
  std::string dir;
  return app::HandleRequest<OpenRequest>(
      db, "OBJECT OPEN", payload,
      [&](util::Tx& tx, OpenRequest& req) -> util::Result<util::EmptyRecord> {
        VANDREL_TRY(Open_tx(tx, req, now, dir));
        return util::EmptyRecord{};
      },
      [&] { dirToWatch = dir; });
}

// Keeps every record of the 100 objects opened last, not 100 records: an object opened at 100 and
// 900 ranks by 900 and keeps both rows.
util::Status PruneOpenRecords() {
  VANDREL_ASSIGN_OR_RETURN(util::Db db, app::DbInit());
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db));
  // An object's last opening ranks it; a bare date column in the grouping would pick any one.
  VANDREL_TRY(
      tx.Exec("DELETE FROM objectOpen WHERE objectId NOT IN ( SELECT objectId FROM objectOpen "
              "GROUP BY objectId ORDER BY MAX(date) DESC LIMIT 100 )"));
  index::MarkOpens(tx);
  return tx.Commit();
}

}  // namespace vandrel::object
