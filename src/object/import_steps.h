// The steps of an import below the walk (internal to the object package): preparing the files
// found on worker threads, and storing them in groups of savepoints.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "object/object.h"
#include "util/database.h"

namespace vandrel::object {

// A file a walk found to import.
struct ImportCandidate {
  std::string path;     // full path
  std::string relPath;  // the folders between the import folder and the file, "/" between them
  std::string shown;    // the path below the import folder, as its owner sees it
};

// The worker threads of an import, as many as there are cores: they prepare its files
// (PrepareContent) a bounded number ahead of the one who takes them, and hand them over in order.
class ImportPool {
 public:
  explicit ImportPool(const std::vector<ImportCandidate>& files);
  ~ImportPool();
  ImportPool(const ImportPool&) = delete;
  ImportPool& operator=(const ImportPool&) = delete;

  // Whether file i is prepared, without waiting.
  bool Ready(size_t i);
  // File i once it is prepared; files are taken in order.
  util::Result<PreparedContent> Take(size_t i);

 private:
  void Work();

  const std::vector<ImportCandidate>& files_;
  std::mutex mu_;
  std::condition_variable ready_;  // a file was prepared
  std::condition_variable room_;   // a file was taken, or stopping
  size_t next_ = 0;                // the next file a worker starts on
  size_t taken_ = 0;               // files handed over
  bool stopping_ = false;
  std::vector<std::optional<util::Result<PreparedContent>>> slots_;  // file i in slot i % size
  std::vector<std::thread> workers_;
};

// Stores files in groups: one write transaction holds many files, each in its own savepoint,
// and commits when it is full, old, when another writer of the process waits, or before the
// writer would wait for the next file. A file that fails rolls back only its savepoint and
// stays; sources go once their group has committed. Failures are logged; a busy store leaves
// the remaining files for a later walk (counted in `deferred`). Returns the number stored.
int64_t StoreInGroups(util::Db& db, const std::vector<ImportCandidate>& files,
                      ImportObserver* observer, const ImportOptions& options, int64_t& deferred);

}  // namespace vandrel::object
