/*
 * Applies one JSON request to a stored object: recovering a file version, changing details, adding
 * and removing tags, clearing the created flag, trashing or restoring. JsonUpdate hands the
 * payload to app::HandleRequest, whose transaction callback runs Update_tx, and that calls a
 * helper for each part asked for. Renaming a thumbnail cannot be rolled back, so the transaction
 * only records the two names in a ThumbnailMove and a second callback renames after the commit.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/reserve.h"
#include "index/index.h"
#include "object/object.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace vandrel::object {
namespace {

// The defaults ask for nothing: a recoverVersion of 0 recovers no version and empty tag lists are
// skipped. The fields name, url, extension and creationDate count only with updateDetails, and
// then replace the stored values together, not one by one.
struct UpdateRequest {
  uint64_t id = 0;
  std::string name;
  std::string url;
  std::string extension;
  uint64_t creationDate = 0;
  bool updateDetails = false;
  std::vector<uint64_t> tagIdsAdd;
  std::vector<uint64_t> tagIdsRemove;
  bool createdRemove = false;
  bool trash = false;
  bool restore = false;
  uint64_t recoverVersion = 0;
  VANDREL_JSON_FIELDS(UpdateRequest, id, name, url, extension, creationDate, updateDetails,
                      tagIdsAdd, tagIdsRemove, createdRemove, trash, restore, recoverVersion)
};

// A thumbnail to be renamed once the update is committed: it is named after the extension.
struct ThumbnailMove {
  // Both stay empty unless the extension changes; an empty `from` means there is nothing to
  // rename.
  std::string from, to;
};

// Runs for objects of type "file" only. Recovery comes before the details, so one request may do
// both.
util::Status UpdateFile_tx(util::Tx& tx, const UpdateRequest& req, int64_t now,
                           ThumbnailMove& move) {
  fileObject file;
  VANDREL_TRY(file.init_tx(tx, req.id));
  if (req.recoverVersion != 0) {
    if (!file.getFileVersionState(req.recoverVersion)) {
      return util::Error("version to be recovered does not exist");
    }
    VANDREL_TRY(file.removeExport_tx(tx));
    // Written beside the current version's file and renamed over it: never half-written.
    VANDREL_TRY(util::FileCopy(file.getFileVersionPath(req.recoverVersion), file.path,
                               util::CopyModTime::kYes));
    VANDREL_TRY(createEvent_tx(tx, req.id, 0, "RECOVERED", now));
  }
  if (req.updateDetails) {
    VANDREL_ASSIGN_OR_RETURN(std::string extension, util::GetValidFileString(req.extension));
    // Dots go wherever they stand, not just in front: ".tar.gz" would be stored as "targz".
    extension.erase(std::remove(extension.begin(), extension.end(), '.'), extension.end());
    VANDREL_TRY(tx.Exec("UPDATE object SET name = ?, extension = ?, creationDate = ? WHERE id = ?",
                        req.name, extension, req.creationDate, req.id));
    // The text index follows in the same transaction.
    VANDREL_TRY(ApplyStaleTexts_tx(tx));
    // `file` was loaded before the UPDATE and still holds the old extension. The old path must be
    // taken before the new extension is assigned, as thumbnailPath() depends on it.
    if (extension != file.extension) {
      move.from = file.thumbnailPath();
      file.extension = extension;
      move.to = file.thumbnailPath();
    }
  }
  return util::Ok();
}

// Adds all the tags or fails: the ids are checked and existing assignments counted before the
// first insert. The caller skips an empty list.
util::Status AddTags_tx(util::Tx& tx, const UpdateRequest& req, int64_t now) {
  VANDREL_TRY(util::CheckTableIds_tx(tx, "tag", req.tagIdsAdd));
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt count,
      tx.QueryRow("SELECT COUNT(*) FROM objectTag WHERE objectId = ? AND tagId IN (" +
                      util::SqlIntSeq(req.tagIdsAdd) + ")",
                  req.id));
  // One tag the object already has refuses the whole request.
  if (count.Int64(0) != 0) return util::Error("duplicate tags found");
  VANDREL_ASSIGN_OR_RETURN(util::Stmt assign,
                           tx.Prepare("INSERT INTO objectTag (objectId, tagId) VALUES (?,?)"));
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt popular,
      tx.Prepare("INSERT INTO tagPopular (tagId, date, assignment, selection) VALUES (?,?,1,0)"));
  for (uint64_t tag : req.tagIdsAdd) {
    VANDREL_TRY(assign.Exec(req.id, tag));
    // Each assignment also leaves a dated row in tagPopular, with 1 for assignment and 0 for
    // selection.
    VANDREL_TRY(popular.Exec(tag, now));
  }
  return util::Ok();
}

util::Status RemoveTags_tx(util::Tx& tx, const UpdateRequest& req) {
  VANDREL_TRY(util::CheckTableIds_tx(tx, "tag", req.tagIdsRemove));
  VANDREL_ASSIGN_OR_RETURN(util::Stmt remove,
                           tx.Prepare("DELETE FROM objectTag WHERE objectId = ? AND tagId = ?"));
  // A tag the object does not have deletes no row and is no error, unlike adding one twice.
  for (uint64_t tag : req.tagIdsRemove) VANDREL_TRY(remove.Exec(req.id, tag));
  return util::Ok();
}

// The type comes from the database, never from the request. Tags are added before others are
// removed, so a new tag named in both lists ends up removed, though its tagPopular row stays.
util::Status Update_tx(util::Tx& tx, const UpdateRequest& req, int64_t now, ThumbnailMove& move) {
  VANDREL_ASSIGN_OR_RETURN(util::Stmt row,
                           tx.QueryRow("SELECT type FROM object WHERE id = ?", req.id));
  std::string type = row.Text(0);
  index::MarkObject(tx, req.id);
  if (type == "file") VANDREL_TRY(UpdateFile_tx(tx, req, now, move));
  // Of the details, a url object takes the url alone; name, extension and creationDate are written
  // for files.
  if (type == "url" && req.updateDetails) {
    VANDREL_TRY(tx.Exec("UPDATE object SET url = ? WHERE id = ?", req.url, req.id));
  }
  if (!req.tagIdsAdd.empty()) VANDREL_TRY(AddTags_tx(tx, req, now));
  if (!req.tagIdsRemove.empty()) VANDREL_TRY(RemoveTags_tx(tx, req));
  if (req.createdRemove) VANDREL_TRY(tx.Exec("UPDATE object SET created = 0 WHERE id = ?", req.id));
  // With both flags set trash wins: the object is trashed and a single TRASHED event is written.
  if (req.trash || req.restore) {
    VANDREL_TRY(tx.Exec(req.trash ? "UPDATE object SET trashed = 1 WHERE id = ?"
                                  : "UPDATE object SET trashed = 0 WHERE id = ?",
                        req.id));
    VANDREL_TRY(createEvent_tx(tx, req.id, 0, req.trash ? "TRASHED" : "RETRIEVED", now));
  }
  return util::Ok();
}

}  // namespace

app::HandlerResult JsonUpdate(util::Db& db, std::string_view payload) {
  // Read once, so that the events and tag rows of one request carry the same time.
  int64_t now = util::GetTimeUnix();
  auto update = [&] {
    // Declared inside the lambda, so each run of `update` starts with empty names.
    ThumbnailMove move;
    return app::HandleRequest<UpdateRequest>(
        db, "OBJECT UPDATE", payload,
        [&](util::Tx& tx, UpdateRequest& req) -> util::Result<util::EmptyRecord> {
          VANDREL_TRY(Update_tx(tx, req, now, move));
          return util::EmptyRecord{};
        },
        [&] {
          // ENOENT is the ordinary case of an object without a thumbnail. Other errors are only
          // logged, as the update is already committed by now.
          if (!move.from.empty() && ::rename(move.from.c_str(), move.to.c_str()) != 0 &&
              errno != ENOENT) {
            util::LogWarning("application", "thumbnail could not follow the new extension",
                             util::ErrnoError("rename " + move.from));
          }
        });
  };
  // Trashing is the first step of making room, so it may use the store's reserve.
  UpdateRequest asked;
  // This decoding serves only to learn whether trash is set. A payload that does not decode takes
  // the plain path, where HandleRequest gets the same bytes.
  if (util::DecodeJson(payload, asked) && asked.trash) return app::MakeRoom(db, update);
  return update();
}

}  // namespace vandrel::object
