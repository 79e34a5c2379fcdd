/*
 * Decides whether an exported copy holds a newer version of its object and stores it if so. The
 * cheap tests on size, time and version wait run first in Candidate_tx; only a copy that passes
 * them is hashed, and StoreIfChanged_tx then acts on that hash. ApplyIfChanged_tx runs all of this
 * inside the caller's transaction and leaves the commit to the caller. ApplyIfChanged_db hashes
 * between two transactions of its own, so it repeats the file and row checks under the second
 * before it writes.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "app/config.h"
#include "app/records.h"
#include "index/index.h"
#include "object/object.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::object {
namespace {

void Note(const std::string& msg) { util::LogInfo("versioning", msg); }

// The export sub-folder of a copy: its path below the export folder, without the file name.
std::string ExportFolderName(const std::string& filePath, const std::string& exportDir) {
  std::string rest = filePath;
  // With an export folder of "/d/export", "/d/export/5/doc.txt" becomes "/5/doc.txt" and then "5".
  // The leading separator has to go because folderName is stored without one.
  if (size_t pos = rest.find(exportDir); pos != std::string::npos)
    rest.erase(pos, exportDir.size());
  std::string dir = util::DirName(rest);
  if (!dir.empty() && (dir[0] == '/' || dir[0] == '\\')) dir.erase(0, 1);
  return dir;
}

// The object an exported copy belongs to, when the copy's metadata and the version wait call
// for a look at its content.
util::Result<std::optional<fileObject>> Candidate_tx(util::Tx& tx, const std::string& filePath,
                                                     const struct stat& st,
                                                     const ChangeCheck& check, int64_t* wait_ends) {
  auto row = tx.QueryRow(
      "SELECT id, changeDate FROM object WHERE id IN ( SELECT objectId FROM objectExport WHERE "
      "folderName = $1 AND fileName = $2 )",
      ExportFolderName(filePath, app::Path.Get().Export), util::BaseName(filePath));
  if (!row) {
    // A file without an export row is an ordinary skip; any other query error goes back to the
    // caller.
    if (!row.error().is(util::Error::Code::kNoRows)) return row.error();
    Note("no export record available, skip");
    return std::nullopt;
  }
  uint64_t id = row->Uint64(0);

  fileObject file;
  if (auto loaded = file.init_tx(tx, id); !loaded) {
    util::LogError("versioning",
                   fmt::format("file object {} could not be initalised for version check", id),
                   loaded.error());
    return loaded.error();
  }
  int64_t size_kib = static_cast<int64_t>(st.st_size / 1024);
  int64_t mtime = st.st_mtim.tv_sec;
  // The row holds whole KiB and whole seconds. An edit from 6 to 7 bytes leaves the size at 0, so
  // the time has to reveal it, and a copy with a fraction of a second never counts as equal here.
  if (size_kib == file.size && st.st_mtim.tv_nsec == 0 && mtime == file.changeDate) {
    Note("file size and file change time are equal to last record, skip");
    return std::nullopt;
  }
  if (!check.ignoreVersionWait) {
    // Negative for a copy older than the record: 60 seconds older gives -1.0, which is below even
    // a wait of 0. Older copies therefore get past this test only with ignoreVersionWait.
    double minutes = (static_cast<double>(mtime - file.changeDate) +
                      static_cast<double>(st.st_mtim.tv_nsec) / 1e9) /
                     60.0;
    uint64_t wait = app::Stg.Get().versionWait;
    if (static_cast<double>(wait) > minutes) {
      if (wait_ends != nullptr) {
        // The cap keeps the product with 60 within int64_t. A wait of 10 minutes after a change at
        // 1000000 ends at 1000600. Nothing is written to wait_ends on the other paths, so the
        // caller sets its starting value.
        constexpr uint64_t kMaxMinutes = uint64_t{1} << 40;
        *wait_ends = file.changeDate + static_cast<int64_t>(std::min(wait, kMaxMinutes) * 60);
      }
      Note(
          fmt::format("version wait time ({} minutes) not reached - difference to last saved "
                      "version: {:.6f} minutes, skip",
                      wait, minutes));
      return std::nullopt;
    }
  }
  return file;
}

// Stores the copy, whose content hashes to `hash`, as the object's next version when it is a
// real and newer change.
util::Status StoreIfChanged_tx(util::Tx& tx, fileObject& file, const std::string& filePath,
                               const struct stat& st, const std::string& hash,
                               const ChangeCheck& check) {
  if (hash == file.hash) {
    Note("file hash identical to last record, skip");
    return util::Ok();
  }
  int64_t mtime = st.st_mtim.tv_sec;
  if (mtime < file.changeDate) {
    if (!check.overwriteNewer) {
      Note("change has been superseded, skip");
      return util::Ok();
    }
    Note("change has been superseded, overwrite with newer version");
    // The stored file's modification time goes along with its content, so the next check can skip
    // the copy by its metadata. A rollback of the transaction does not bring the overwritten copy
    // back.
    return util::FileCopy(file.path, filePath, util::CopyModTime::kYes);
  }
  index::MarkObject(tx, file.id);
  // Size and time are written in the units Candidate_tx compares: 3000 bytes become 2.
  VANDREL_TRY(tx.Exec("UPDATE object SET size = ?, hash = ?, changeDate = ? WHERE id = ?",
                      static_cast<int64_t>(st.st_size / 1024), hash, mtime, file.id));
  // The old text leaves the index in the same transaction.
  VANDREL_TRY(ApplyStaleTexts_tx(tx));
  Note("creating new file version for '" + filePath + "'");
  VANDREL_TRY(file.generateVersion_tx(tx, filePath, mtime));
  // `file` was loaded before the update and still carries the old content's hash; the thumbnail
  // belongs to the new content.
  file.hash = hash;
  return file.generateThumbnail_tx(tx);
}

util::Result<struct stat> StatCopy(const std::string& filePath) {
  struct stat st {};
  if (::stat(filePath.c_str(), &st) != 0) return util::ErrnoError("stat " + filePath);
  return st;
}

// The inode tells a copy replaced by another file, and the change time an edit whose modification
// time was set back. Access time is left out, since hashing itself may move it.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

util::Status ApplyIfChanged_tx(util::Tx& tx, const std::string& filePath,
                               const ChangeCheck& check) {
  Note("checking for new file version of '" + filePath + "'");
  VANDREL_ASSIGN_OR_RETURN(struct stat st, StatCopy(filePath));
  VANDREL_ASSIGN_OR_RETURN(std::optional<fileObject> file,
                           Candidate_tx(tx, filePath, st, check, nullptr));
  if (!file) return util::Ok();
  VANDREL_ASSIGN_OR_RETURN(std::string hash, util::GetFileHash(filePath));
  return StoreIfChanged_tx(tx, *file, filePath, st, hash, check);
}

util::Status ApplyIfChanged_db(util::Db& db, const std::string& filePath, const ChangeCheck& check,
                               int64_t* wait_ends) {
  Note("checking for new file version of '" + filePath + "'");
  VANDREL_ASSIGN_OR_RETURN(struct stat st, StatCopy(filePath));
  {
    // The block ends the read transaction before hashing starts, so no snapshot is held meanwhile.
    VANDREL_ASSIGN_OR_RETURN(util::Tx read, util::Tx::Begin(db));
    VANDREL_ASSIGN_OR_RETURN(std::optional<fileObject> file,
                             Candidate_tx(read, filePath, st, check, wait_ends));
    if (!file) return util::Ok();
  }
  // A large copy takes a while to hash; writers are not kept waiting meanwhile.
  VANDREL_ASSIGN_OR_RETURN(std::string hash, util::GetFileHash(filePath));
  // Immediate mode takes the write lock at once, so no other writer can alter the row between the
  // second Candidate_tx and the update.
  VANDREL_ASSIGN_OR_RETURN(util::Tx tx, util::Tx::Begin(db, util::TxMode::kImmediate));
  // Equal results before and after the hashing tie `hash` to the file as it is now.
  VANDREL_ASSIGN_OR_RETURN(struct stat now, StatCopy(filePath));
  if (!SameFile(st, now)) {
    Note("file changed while it was checked, skip");  // its change brings another event
    return util::Ok();
  }
  // The row may have changed meanwhile (another check stored this copy): decide on it as it
  // is now.
  VANDREL_ASSIGN_OR_RETURN(std::optional<fileObject> file,
                           Candidate_tx(tx, filePath, st, check, wait_ends));
  if (!file) return util::Ok();
  VANDREL_TRY(StoreIfChanged_tx(tx, *file, filePath, st, hash, check));
  return tx.Commit();
}

}  // namespace vandrel::object
