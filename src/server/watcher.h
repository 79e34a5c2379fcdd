// The watcher of the import folder and the export folders in use (internal to the server
// package): change events are queued by path and checked one after another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/notifier.h"
#include "server/progress.h"
#include "util/result.h"

namespace vandrel::server {

class fsWatcherType {
 public:
  // Creates the notifier of a store load. Fails with "could not start" logged.
  util::Status init();
  // Starts the run loop, which queues events until stop.
  void run();
  // Watches a folder's direct entries; a failure is not reported.
  void add(const std::string& dir);
  // Closes the notifier and waits for the run loop, the checking task and the initial import.
  void stop();
  // Handles an event's path: change detection for a copy in the export folder, a walk over the
  // whole import folder for a path in it.
  void eventExecute(const std::string& path);
  // Runs eventExecute on the import folder in the background: what was dropped meanwhile.
  void StartInitialImport(const std::string& import_dir);

 private:
  // Queues a path unless queued already and makes sure a checking task runs. Requires mu_.
  void QueueLocked(const std::string& path, int op);
  void StartCheckingLocked();
  void CheckingTask();
  void check();
  void eventRepeat(const std::string& path);
  // Checks an exported copy again once the version wait that held its edit back is over
  // (`wait_ends`, Unix seconds): its latest content becomes one version.
  void CheckWhenWaitEnds(const std::string& path, int64_t wait_ends);
  void WaitEndsTask();
  // The job the import folder's walks count in, made by the first walk after a quiet time.
  std::shared_ptr<ProgressJob> ImportJob();
  // Ends the import job unless files are still arriving: some were deferred or more events
  // wait in the queue.
  void EndImportJobIfQuiet(int64_t deferred);

  std::mutex mu_;
  std::condition_variable cv_;  // wakes pauses when stopping
  bool checking_ = false;
  bool stopping_ = false;
  std::deque<std::string> eventNames_;
  // Exported copies to check again, and when.
  std::map<std::string, std::chrono::steady_clock::time_point> waiting_;
  // One job counts the import folder's files from the first that arrives until the folder has
  // been quiet, over as many walks as that takes.
  std::shared_ptr<ProgressJob> import_job_;
  std::unique_ptr<Notifier> watcher_;
  std::thread run_thread_;
  std::thread checking_thread_;
  std::thread initial_thread_;
  std::thread wait_thread_;
};

extern fsWatcherType fsWatcher;

}  // namespace vandrel::server
