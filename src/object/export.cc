/*
 * Copies an object's current content into the export folder under a readable name and records the
 * copy in the table objectExport. A later export first takes in changes made to the earlier copy,
 * then uses it again or replaces it through removeExport_tx. CleanUpExportDir does the same check
 * for all recorded copies, deletes those of objects unchanged for a day, and then removes what has
 * no record. The records thus decide what survives in the folder: an entry that no row names is
 * deleted at the next clean-up that gets that far.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/config.h"
#include "app/database.h"
#include "object/object.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"

namespace vandrel::object {
namespace {

// Limits the whole path in bytes: folder, slash, base name, dot and extension.
constexpr size_t kMaxExportPath = 200;
constexpr int kNameAttempts = 30;

void Note(const std::string& msg) { util::LogInfo("export", msg); }

// Cuts a UTF-8 text to at most `bytes` bytes without splitting a character.
std::string CutToBytes(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte to be dropped. If it continues a character, the cut moves back to
  // where that character starts: "aé" is three bytes, and cutting it to two gives "a".
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The sum runs from 1000000 to at most 9999999, so the number has seven digits.
std::string RandomSuffix() { return fmt::format("_{}", 1000000 + util::RandomInRange(0, 8999999)); }

}  // namespace

// Returns the file name without its folder. When the earlier copy is used again, this is the
// recorded name, and both desired names are ignored. That happens only for an export that is not
// shared and whose recorded folder is the object's own id.
util::Result<std::string> fileObject::export_tx(util::Tx& tx, const std::string& desiredFolderName,
                                                const std::string& desiredFileName, bool shared) {
  std::string exports = app::Path.Get().Export;
  auto record =
      tx.QueryRow("SELECT folderName, fileName FROM objectExport WHERE objectId = $1", id);
  // Having no row just means that there was no earlier export; other errors end the call.
  if (!record && !record.error().is(util::Error::Code::kNoRows)) return record.error();
  if (record) {
    std::string folderName = record->Text(0), fileName = record->Text(1);
    std::string previous = util::JoinPath(exports, folderName, fileName);
    // A record whose file is gone is treated like no export; removeExport_tx deletes it further
    // down.
    VANDREL_ASSIGN_OR_RETURN(bool exists, util::Exists(previous));
    if (exists) {
      Note("checking prev. exported file '" + previous + "' for changes");
      VANDREL_TRY(
          ApplyIfChanged_tx(tx, previous, {.ignoreVersionWait = true, .overwriteNewer = !shared}));
      auto folder_id = util::ParseUint64(folderName);
      if (!shared && folder_id && *folder_id == id) {
        Note("re-using exported file");
        return fileName;
      }
      // The check may have stored the copy as a new version; copy what is current now.
      VANDREL_TRY(init_tx(tx, id));
    }
  }

  std::string folder = util::JoinPath(exports, desiredFolderName);
  VANDREL_ASSIGN_OR_RETURN(std::string base, util::GetValidFileString(desiredFileName));
  size_t fixed = folder.size() + extension.size();
  // Slash and dot take two bytes and the base needs at least one. With fixed at 197 one byte is
  // left; at 198 the export is refused. This also keeps the subtraction below from wrapping
  // around.
  if (fixed + 2 > kMaxExportPath - 1) {
    return util::Error(fmt::format("export folder '{}' leaves no room for a file name", folder));
  }
  if (folder.size() + 1 + base.size() + 1 + extension.size() > kMaxExportPath) {
    // With a folder of 40 bytes and an extension of 3, the base may have 155: 40 + 1 + 155 + 1 + 3
    // = 200.
    base = CutToBytes(base, kMaxExportPath - 2 - fixed);
  }
  std::string fileName;
  for (int attempt = 0;; ++attempt) {
    // An empty base gets a suffix at once. Each further attempt appends another suffix to the one
    // before.
    if (attempt > 0 || base.empty()) base += RandomSuffix();
    fileName = base + "." + extension;
    VANDREL_ASSIGN_OR_RETURN(bool taken, util::Exists(util::JoinPath(folder, fileName)));
    if (!taken) break;
    // Attempts count from 0, so the error comes after the first name and 30 more were all taken.
    if (attempt + 1 > kNameAttempts) {
      util::Error e(fmt::format("max. attempts reached ({})", kNameAttempts));
      util::LogError("export", "could not create unique file name", e);
      return e;
    }
  }
  std::string filePath = util::JoinPath(folder, fileName);
  Note("generating file '" + filePath + "'");
  // The old copy goes only after a free name is found, so a failure up to there leaves it in
  // place. This may also remove the folder, which is why its existence is checked afterwards.
  if (auto st = removeExport_tx(tx); !st) {
    util::LogError("export", "old export could not be removed", st.error());
    return st.error();
  }
  VANDREL_ASSIGN_OR_RETURN(bool folder_exists, util::Exists(folder));
  if (!folder_exists && ::mkdir(folder.c_str(), 0700) != 0)
    return util::ErrnoError("mkdir " + folder);
  VANDREL_TRY(util::FileCopy(path, filePath, util::CopyModTime::kYes));
  VANDREL_TRY(tx.Exec("INSERT INTO objectExport (objectId, folderName, fileName) VALUES (?,?,?)",
                      id, desiredFolderName, fileName));
  return fileName;
}

// Files and folders that cannot be deleted are only logged, and the records go regardless. A
// rollback brings the records back but not the files; export_tx allows for that by checking that
// the file exists.
util::Status fileObject::removeExport_tx(util::Tx& tx) {
  std::string exports = app::Path.Get().Export;
  std::vector<std::pair<std::string, std::string>> records;
  {
    VANDREL_ASSIGN_OR_RETURN(
        util::Stmt rows,
        tx.Query("SELECT folderName, fileName FROM objectExport WHERE objectId = $1", id));
    for (;;) {
      VANDREL_ASSIGN_OR_RETURN(bool row, rows.Next());
      if (!row) break;
      records.emplace_back(rows.Text(0), rows.Text(1));
    }
  }
  for (const auto& [folderName, fileName] : records) {
    std::string folder = util::JoinPath(exports, folderName);
    std::string file = util::JoinPath(folder, fileName);
    if (::unlink(file.c_str()) != 0) {
      util::LogWarning("export", "exported file '" + file + "' could not be deleted",
                       util::ErrnoError("remove " + file));
    }
    // Another export may be recorded in the same folder, so it is removed only when nothing is
    // left in it.
    auto empty = util::IsEmpty(folder);
    if (!empty) {
      util::LogWarning("export", "export folder '" + folder + "' could not be accessed",
                       empty.error());
    } else if (*empty && ::rmdir(folder.c_str()) != 0) {
      util::LogWarning("export", "export folder '" + folder + "' could not be deleted",
                       util::ErrnoError("remove " + folder));
    }
  }
  return tx.Exec("DELETE FROM objectExport WHERE objectId = $1", id);
}

// Works on a database connection of its own. With addWatchers set, the folder of each copy that is
// kept is appended to dirsToWatch, more than once if several records share it.
util::Status CleanUpExportDir(bool addWatchers, std::vector<std::string>& dirsToWatch) {
  Note("starting clean up");
  std::string exports = app::Path.Get().Export;
  VANDREL_ASSIGN_OR_RETURN(util::Db db, app::DbInit());
  auto tx = util::Tx::Begin(db);
  if (!tx) {
    util::LogError("export", "error starting transaction for clean up", tx.error());
    return tx.error();
  }
  // Errors end the clean-up, but what was done so far is kept.
  auto finish = [&](util::Status st) -> util::Status {
    // The first error wins: a failed commit is returned only if the clean-up itself had succeeded.
    if (auto committed = tx->Commit(); !committed) {
      util::LogError("export", "cannot commit clean up", committed.error());
      if (st) return committed;
    }
    return st;
  };
  int64_t limit = util::GetTimeUnix() - 86400;

  struct Record {
    std::string folderName, fileName;
    int64_t changeDate;
  };
  // Read completely before the loop, because the version check works in the same transaction while
  // the loop runs.
  std::vector<Record> records;
  {
    auto rows = tx->Query(
        "SELECT oo.folderName, oo.fileName, o.changeDate FROM objectExport AS oo INNER JOIN "
        "object AS o on o.id = oo.objectId");
    if (!rows) return finish(rows.error());
    for (;;) {
      auto row = rows->Next();
      if (!row) return finish(row.error());
      if (!*row) break;
      records.push_back({rows->Text(0), rows->Text(1), rows->Int64(2)});
    }
  }
  for (const auto& r : records) {
    std::string folder = util::JoinPath(exports, r.folderName);
    std::string file = util::JoinPath(folder, r.fileName);
    // Comes before the deletion, so that a change made in the copy can be stored as a new version
    // first.
    if (auto st = ApplyIfChanged_tx(*tx, file, {.ignoreVersionWait = true}); !st) {
      util::LogWarning("export", "version check of '" + file + "' for clean up failed", st.error());
      continue;
    }
    if (r.changeDate > limit) {
      if (addWatchers) dirsToWatch.push_back(folder);
      continue;
    }
    Note("deleting file '" + file + "' (last change > 1 day) for clean up");
    if (::unlink(file.c_str()) != 0) {
      util::LogWarning("export", "deletion of file '" + file + "' during clean up failed",
                       util::ErrnoError("remove " + file));
      continue;
    }
    auto empty = util::IsEmpty(folder);
    if (!empty) {
      util::LogWarning("export", "could not check folder '" + folder + "' during clean up",
                       empty.error());
    } else if (*empty) {
      Note("deleting empty folder '" + folder + "' for clean up");
      if (::rmdir(folder.c_str()) != 0) {
        util::LogWarning("export", "deletion of '" + folder + "' during clean up failed",
                         util::ErrnoError("remove " + folder));
      }
    }
  }
  // Once these records are gone, folders that no other row names are caught by the pass below.
  if (auto st = tx->Exec("DELETE FROM objectExport WHERE objectId IN ( SELECT id FROM object WHERE "
                         "changeDate < ? )",
                         limit);
      !st) {
    return finish(st);
  }

  std::error_code ec;
  // The names are collected first, so nothing is deleted while the folder is still being listed.
  std::vector<std::string> entries;
  for (std::filesystem::directory_iterator it(exports, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(it->path().filename().string());
  }
  if (ec) {
    util::Error e = util::ErrnoError("open " + exports, ec.value());
    util::LogError("export", "cannot read directory for clean up", e);
    return finish(e);
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& name : entries) {
    auto rec = tx->QueryRow("SELECT objectId FROM objectExport WHERE folderName = ?", name);
    // A single row naming the folder keeps all of its contents.
    if (rec) continue;
    if (!rec.error().is(util::Error::Code::kNoRows)) {
      util::LogError("export", "could not query object export record", rec.error());
      return finish(rec.error());
    }
    std::string entry = util::JoinPath(exports, name);
    Note("deleting folder '" + entry + "' for clean up");
    // Also handles an entry that is a plain file. A failure is logged and the next entry is tried.
    std::filesystem::remove_all(entry, ec);
    if (ec) {
      util::LogWarning("export", "deletion of folder '" + entry + "' during clean up failed",
                       util::ErrnoError("remove " + entry, ec.value()));
    }
  }
  return finish(util::Ok());
}

}  // namespace vandrel::object
