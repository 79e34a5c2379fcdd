#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "object/internal.h"
#include "object/object.h"
#include "util/config.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::object {

// A file changed this recently may still be being written; importing it now would store part of
// it, and a copy across file systems would then lose the rest.
int64_t import_quiet_seconds = 2;

namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The change time is the file system's own: every write moves it to the clock's time, while a
// modification time may be set to anything (a camera with a wrong clock, an unpacked archive).
bool StillBeingWritten(const struct stat& st) {
  return util::GetTimeUnix() - st.st_ctim.tv_sec < import_quiet_seconds;
}

// The folders between the import folder and the file, separated by "/".
std::string RelativePath(const std::string& path, const std::string& importDir) {
  std::string rest = path;
  if (size_t pos = rest.find(importDir); pos != std::string::npos)
    rest.erase(pos, importDir.size());
  std::string dir = util::DirName(rest);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  if (!dir.empty() && dir[0] == '/') dir.erase(0, 1);
  return dir == "." ? std::string() : dir;
}

util::Status importFile_db(util::Db& db, const std::string& path, const std::string& fileName) {
  auto tx = util::Tx::Begin(db);
  if (!tx) {
    util::LogInfo("import", "cannot start transaction, database is likely locked");
    return tx.error();
  }
  NewContent content;
  auto id = Create_tx(*tx, "import", "file", RelativePath(path, util::Path.Get().Import), fileName,
                      "", "", content);
  if (!id) return id.error();  // rolled back with the transaction; the file stays
  // Only a committed object may take the file out of the import folder.
  VANDREL_TRY(tx->Commit());
  content.Committed();
  return util::Ok();
}

}  // namespace

util::Result<int64_t> ImportFromPath_db(util::Db& db, const std::string& path, bool deleteIfEmpty,
                                        int64_t& deferred) {
  // Links are not followed: a link could lead the import to files outside the import folder.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return util::ErrnoError("stat " + path);
  if (S_ISREG(st.st_mode)) {
    if (StillBeingWritten(st)) {
      util::LogInfo("import", fmt::format("file '{}' is still being written, import later", path));
      ++deferred;
      return 0;
    }
    VANDREL_TRY(importFile_db(db, path, util::BaseName(path)));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) return 0;

  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, DirClose> dir(::opendir(path.c_str()));
    if (!dir) {
      util::Error e = util::ErrnoError("open " + path);
      util::LogError("import", fmt::format("cannot read directory '{}'", path), e);
      return e;
    }
    while (dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  int64_t total = 0;
  for (const auto& name : names) {
    std::string entry = util::JoinPath(path, name);
    auto count = ImportFromPath_db(db, entry, true, deferred);
    if (!count) {
      util::LogError("import", fmt::format("error importing path '{}'", entry), count.error());
      // A store busy with other work takes the file at the next walk.
      if (count.error().is(util::Error::Code::kBusy)) ++deferred;
      continue;
    }
    total += *count;
  }
  if (deleteIfEmpty) {
    auto empty = util::IsEmpty(path);
    if (empty && *empty) {
      util::LogInfo("import", fmt::format("cleaning up directory '{}'", path));
      if (::rmdir(path.c_str()) != 0) {
        util::LogInfo("import", "cannot delete directory, probably still being accessed");
      }
    }
  }
  return total;
}

util::Status CleanUpTempDir() {
  std::string temp = util::Path.Get().Temp;
  std::error_code ec;
  std::vector<std::string> entries;
  for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().filename().string());
  }
  if (ec) {
    util::Error e = util::ErrnoError("open " + temp, ec.value());
    util::LogError("import", "cannot read temp directory for cleanup", e);
    return e;
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& name : entries) {
    std::string entry = util::JoinPath(temp, name);
    util::LogInfo("import", "deleting file '" + entry + "' for clean up from temp directory");
    if (::remove(entry.c_str()) != 0) {
      util::Error e = util::ErrnoError("remove " + entry);
      util::LogError("import", "deletion of file '" + entry + "' during clean up failed", e);
      return e;
    }
  }
  return util::Ok();
}

void RemoveUnfinishedCopies() {
  util::pathType paths = util::Path.Get();
  for (const std::string& dir : {paths.Files, paths.Thumbnails}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!util::IsUnfinished(name)) continue;
      util::LogInfo("application", "deleting unfinished copy '" + it->path().string() + "'");
      if (::unlink(it->path().c_str()) != 0) {
        util::LogWarning("application", "unfinished copy could not be deleted",
                         util::ErrnoError("remove " + it->path().string()));
      }
    }
  }
}

}  // namespace vandrel::object
