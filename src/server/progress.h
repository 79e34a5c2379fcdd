// What the browsers see of an import walk or an upload while it runs (internal to the server
// package): the broadcast "IMPORT_PROGRESS", a few times a second at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "object/object.h"
#include "util/json.h"

namespace vandrel::server {

// A file that stayed where it was, and why.
struct importFailure {
  std::string path;
  std::string reason;
  VANDREL_JSON_FIELDS(importFailure, path, reason)
};

// The state of one job as the browsers see it.
struct importProgress {
  uint64_t job = 0;
  std::string source;  // "import" or "upload"
  int64_t found = 0;
  int64_t done = 0;  // stored or failed
  int64_t failed = 0;
  std::string folder;  // the folder of the file stored last
  bool finished = false;
  std::vector<importFailure> failures;  // the first ones, at most kListedFailures
  int64_t waiting = 0;  // files seen that are still being written: found once they are quiet
  VANDREL_JSON_FIELDS(importProgress, job, source, found, done, failed, folder, finished, failures,
                      waiting)
};

// One job. Its observer calls broadcast the state now and then; the last state goes out when
// the job ends, unless nothing was ever found or waited for.
class ProgressJob : public object::ImportObserver {
 public:
  static constexpr size_t kListedFailures = 50;

  explicit ProgressJob(std::string source);
  ~ProgressJob() override;
  ProgressJob(const ProgressJob&) = delete;
  ProgressJob& operator=(const ProgressJob&) = delete;

  void Found(int64_t files) override;
  void Imported(const std::string& relFolder) override;
  void Failed(const std::string& relPath, const util::Error& why) override;
  // Sets how many files were seen still being written, for a later walk of the same job.
  void Waiting(int64_t files);

 private:
  // Broadcasts the state if the last broadcast is long enough ago, or always when final.
  // Requires mu_.
  void SendLocked(bool final);

  std::mutex mu_;
  importProgress state_;
  std::chrono::steady_clock::time_point sent_{};
};

}  // namespace vandrel::server
