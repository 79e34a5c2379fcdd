#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "app/config.h"
#include "app/database.h"
#include "object/import_steps.h"
#include "object/object.h"
#include "util/files.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::object {

namespace {

// Walks storing files now; the text extraction waits for them.
std::atomic<int> imports_running{0};

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The change time is the file system's own: every write moves it to the clock's time, while a
// modification time may be set to anything (a camera with a wrong clock, an unpacked archive).
// A file changed this recently may still be being written; importing it now would store part of
// it, and a copy across file systems would then lose the rest.
bool StillBeingWritten(const struct stat& st, int64_t quiet_seconds) {
  return util::GetTimeUnix() - st.st_ctim.tv_sec < quiet_seconds;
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

// At most this many files are taken in one walk; the next walk takes the rest, so what a walk
// holds in memory stays bounded whatever lies in the import folder.
constexpr size_t kWalkFiles = 100000;

// What a walk found: the files to import, in the order of the listings, and the folders to
// delete once emptied, each after the folders inside it.
struct Found {
  const ImportOptions& options;
  std::string import_dir;
  std::vector<ImportCandidate> files;
  std::vector<std::string> folders;
  int64_t& deferred;
};

// Adds what lies at path to `found`; fails only when path cannot be read.
util::Status Collect(const std::string& path, bool deleteIfEmpty, Found& found) {
  // Links are not followed: a link could lead the import to files outside the import folder.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return util::ErrnoError("stat " + path);
  if (S_ISREG(st.st_mode)) {
    if (StillBeingWritten(st, found.options.quiet_seconds)) {
      util::LogInfo("import", fmt::format("file '{}' is still being written, import later", path));
      ++found.deferred;
    } else if (found.files.size() >= kWalkFiles) {
      ++found.deferred;
    } else {
      std::string shown = path.starts_with(found.import_dir + "/")
                              ? path.substr(found.import_dir.size() + 1)
                              : util::BaseName(path);
      found.files.push_back({path, RelativePath(path, found.import_dir), std::move(shown)});
    }
    return util::Ok();
  }
  if (!S_ISDIR(st.st_mode)) return util::Ok();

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
  for (const auto& name : names) {
    std::string entry = util::JoinPath(path, name);
    if (auto st = Collect(entry, true, found); !st) {
      util::LogError("import", fmt::format("error importing path '{}'", entry), st.error());
    }
  }
  if (deleteIfEmpty) found.folders.push_back(path);
  return util::Ok();
}

}  // namespace

bool ImportRunning() { return imports_running.load() > 0; }

util::Result<int64_t> ImportFromPath_db(util::Db& db, const std::string& path, bool deleteIfEmpty,
                                        int64_t& deferred, ImportObserver* observer,
                                        const ImportOptions& options) {
  // Walks take turns (the load's and the watcher's may meet): a walk that lists the files
  // another walk is storing would only fail on each of them.
  static std::mutex walks;
  std::lock_guard turn(walks);
  ++imports_running;
  struct Done {
    ~Done() { --imports_running; }
  } done;
  Found found{options, app::Path.Get().Import, {}, {}, deferred};
  VANDREL_TRY(Collect(path, deleteIfEmpty, found));
  if (observer != nullptr && !found.files.empty()) {
    observer->Found(static_cast<int64_t>(found.files.size()));
  }
  int64_t imported = StoreInGroups(db, found.files, observer, options, deferred);
  for (const auto& folder : found.folders) {
    auto empty = util::IsEmpty(folder);
    if (!empty || !*empty) continue;
    util::LogInfo("import", fmt::format("cleaning up directory '{}'", folder));
    if (::rmdir(folder.c_str()) != 0) {
      util::LogInfo("import", "cannot delete directory, probably still being accessed");
    }
  }
  return imported;
}

util::Status CleanUpTempDir() {
  std::string temp = app::Path.Get().Temp;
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

namespace {

// The object id a content file ("7_1") or thumbnail ("7.jpg") belongs to; 0 for other names.
uint64_t IdOfStoredName(std::string_view name) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || end == name.data() || end == name.data() + name.size()) return 0;
  return *end == '_' || *end == '.' ? id : 0;
}

// The highest object id ever committed; no lower id is handed out again.
util::Result<uint64_t> HighestObjectId_tx(util::Tx& tx) {
  VANDREL_ASSIGN_OR_RETURN(
      util::Stmt row,
      tx.QueryRow("SELECT MAX(IFNULL((SELECT seq FROM sqlite_sequence WHERE name = 'object'), 0), "
                  "IFNULL((SELECT MAX(id) FROM object), 0))"));
  return row.Uint64(0);
}

}  // namespace

void RemoveLeftovers() {
  app::pathType paths = app::Path.Get();
  auto db = app::DbInit();
  if (!db) return;
  // Files of ids above the highest committed one belong to creations killed before they
  // committed. They are found without a lock and deleted holding the write lock, when no
  // creation can be between placing its content and committing.
  std::optional<uint64_t> highest;
  if (auto tx = util::Tx::Begin(*db)) {
    if (auto h = HighestObjectId_tx(*tx)) highest = *h;
  }
  std::vector<std::pair<uint64_t, std::string>> uncommitted;
  for (const std::string& dir : {paths.Files, paths.Thumbnails}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (uint64_t id = IdOfStoredName(name); highest && id > *highest) {
        uncommitted.emplace_back(id, it->path().string());
      }
      if (!util::IsUnfinished(name)) continue;
      util::LogInfo("application", "deleting unfinished copy '" + it->path().string() + "'");
      if (::unlink(it->path().c_str()) != 0) {
        util::LogWarning("application", "unfinished copy could not be deleted",
                         util::ErrnoError("remove " + it->path().string()));
      }
    }
  }
  if (uncommitted.empty()) return;
  auto tx = util::Tx::Begin(*db, util::TxMode::kImmediate);
  if (!tx) return;
  auto h = HighestObjectId_tx(*tx);
  if (!h) return;
  for (const auto& [id, path] : uncommitted) {
    if (id <= *h) continue;
    util::LogInfo("application", "deleting '" + path + "' of an object that was never stored");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      util::LogWarning("application", "leftover could not be deleted",
                       util::ErrnoError("remove " + path));
    }
  }
}

}  // namespace vandrel::object
