/*
 * Copies a live SQLite database into a temporary file, forces that file to disk and only then
 * renames it over the previous backup. The periodic check goes through its intervals in order and
 * makes a copy where the existing file is missing or too old. On the failures handled along the
 * way the temporary file is removed and the previous backup stays in place.
 */
#include "util/backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::util {
namespace {

struct Period {
  const char* name;
  const char* suffix;
  int64_t seconds;
};

// The lengths are 7 and 31 days in seconds.
constexpr Period kPeriods[] = {{"weekly", ".weekly", 604800}, {"monthly", ".monthly", 2678400}};

Error SqliteError(sqlite3* db, const std::string& what) {
  return Error(fmt::format("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

Status BackupDatabase(const std::string& src, const std::string& dst) {
  // Kept in the directory of dst so that the rename stays within one file system. A leftover from
  // an interrupted run is removed first, or SQLite would open it as the destination.
  std::string tmp = dst + ".tmp";
  ::unlink(tmp.c_str());
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  auto close = [&] {
    sqlite3_close_v2(from);
    sqlite3_close_v2(to);
  };
  if (sqlite3_open_v2(src.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is taken before closing. SQLite usually hands
    // out a handle even when opening fails, and closing a null one does nothing.
    Error e = SqliteError(from, "open " + src);
    close();
    return e;
  }
  if (sqlite3_open_v2(tmp.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Error e = SqliteError(to, "open " + tmp);
    close();
    ::unlink(tmp.c_str());
    return e;
  }
  sqlite3_busy_timeout(from, 500);
  // The online backup reads through the source's connection: pages still in the write-ahead
  // log are included, which a copy of the database file alone would miss.
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  // -1 copies all pages in one call. Success is SQLITE_DONE; SQLITE_OK would mean that pages
  // remain.
  int rc = backup != nullptr ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
  if (backup != nullptr) sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    Error e = SqliteError(to, "backup of " + src);
    close();
    ::unlink(tmp.c_str());
    return e;
  }
  close();
  // A backup that may not have reached the disk must not replace the one before it.
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Built before close and unlink, which may overwrite errno.
    Error e = ErrnoError("sync " + tmp);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    Error e = ErrnoError("rename " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return Ok();
}

Status DbBackup(const std::string& database) {
  for (const auto& p : kPeriods) {
    LogInfo("database", fmt::format("checking {} backup", p.name));
    std::string backup = database + p.suffix;
    struct stat st {};
    // A weekly copy modified at 1000000 is kept until 1604799 and renewed from 1604800 on.
    if (::stat(backup.c_str(), &st) == 0 && GetTimeUnix() < st.st_mtim.tv_sec + p.seconds) {
      LogInfo("database", "existing backup is still valid, skip");
      continue;
    }
    VANDREL_TRY(BackupDatabase(database, backup));
    LogInfo("database", fmt::format("backup of '{}' to '{}' was successful", database, backup));
  }
  return Ok();
}

}  // namespace vandrel::util
