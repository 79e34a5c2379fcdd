#include "server/watcher.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "app/config.h"
#include "app/icon.h"
#include "object/object.h"
#include "server/progress.h"
#include "server/server.h"
#include "server/store_handles.h"
#include "util/database.h"
#include "util/fs.h"
#include "util/log.h"

namespace vandrel::server {
namespace {

constexpr auto kCollectPause = std::chrono::milliseconds(100);
constexpr auto kRepeatPause = std::chrono::seconds(1);

void Note(const std::string& msg) { util::LogInfo("fileSystemWatcher", msg); }

}  // namespace

fsWatcherType fsWatcher;

util::Status fsWatcherType::init() {
  Note("starting");
  auto notifier = Notifier::Create();
  if (!notifier) {
    util::LogError("fileSystemWatcher", "could not start", notifier.error());
    return notifier.error();
  }
  std::lock_guard lock(mu_);
  watcher_ = std::move(*notifier);
  checking_ = false;
  stopping_ = false;
  waiting_.clear();
  return util::Ok();
}

void fsWatcherType::run() {
  Notifier* notifier = watcher_.get();
  run_thread_ = std::thread([this, notifier] {
    while (auto ev = notifier->Next()) {
      std::lock_guard lock(mu_);
      if (ev->overflow) {
        // Events were lost: a walk over the import folder catches whatever was dropped.
        util::LogWarning("fileSystemWatcher",
                         "change events were lost, the import folder is checked again");
        QueueLocked(app::Path.Get().Import, kCreated);
        continue;
      }
      if (ev->op != kCreated && ev->op != kWritten && ev->op != kRemoved) continue;
      QueueLocked(ev->path, ev->op);
    }
  });
  wait_thread_ = std::thread([this] { WaitEndsTask(); });
}

void fsWatcherType::QueueLocked(const std::string& path, int op) {
  if (std::find(eventNames_.begin(), eventNames_.end(), path) != eventNames_.end()) return;
  Note(fmt::format("new event({}) on file '{}'", op, path));
  eventNames_.push_back(path);
  if (checking_) {
    Note("already checking a different event, added to queue");
    return;
  }
  StartCheckingLocked();
}

void fsWatcherType::StartCheckingLocked() {
  if (stopping_) return;
  checking_ = true;
  // The previous task has set checking_ to false and is at most finishing its last line.
  if (checking_thread_.joinable()) checking_thread_.join();
  checking_thread_ = std::thread([this] { CheckingTask(); });
}

void fsWatcherType::CheckingTask() {
  {
    // A burst of events for one save collects in the queue meanwhile.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kCollectPause, [&] { return stopping_; });
  }
  app::SetSystrayIcon("syncing");
  std::shared_ptr<ProgressJob> ended;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (eventNames_.empty() || stopping_) {
        checking_ = false;
        // Nothing left to check, not even a deferred file: the import folder is quiet. (The
        // last events may have named files already gone, which start no walk that ends it.)
        ended = std::move(import_job_);
        break;
      }
    }
    check();
  }
  ended.reset();
  app::SetSystrayIcon("running");
}

void fsWatcherType::add(const std::string& dir) {
  Note(fmt::format("adding directory '{}'", dir));
  std::lock_guard lock(mu_);
  if (watcher_) watcher_->Add(dir);
}

void fsWatcherType::stop() {
  Note("stopping");
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (watcher_) watcher_->Close();
  }
  cv_.notify_all();
  // The loaded store's work ends here, before another store's paths take over.
  for (std::thread* t : {&run_thread_, &checking_thread_, &initial_thread_, &wait_thread_}) {
    if (t->joinable()) t->join();
  }
  std::shared_ptr<ProgressJob> ended;
  std::lock_guard lock(mu_);
  watcher_.reset();
  checking_ = false;
  ended = std::move(import_job_);
}

void fsWatcherType::check() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (eventNames_.empty()) return;
    path = eventNames_.front();
    eventNames_.pop_front();
  }
  Note(fmt::format("checking event '{}'", path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Note("cannot check event, skip");
    return;
  }
  std::string name = util::BaseName(path);
  if (name.starts_with("~") || name.starts_with(".")) {
    Note("hidden file/directory detected (starts with '~' or '.'), skip");
    return;
  }
  if (!S_ISDIR(st.st_mode) && st.st_size == 0) {
    Note("reported file size = 0 bytes, skip");
    return;
  }
  eventExecute(path);
}

void fsWatcherType::eventExecute(const std::string& path) {
  app::pathType paths = app::Path.Get();
  util::DbPool::Lease handle = TakeStoreHandle();
  util::Db& db = handle.db();
  if (path.starts_with(paths.Export)) {
    util::LogInfo("export", "event received from fileSystemWatcher");
    int64_t wait_ends = 0;
    if (auto st = object::ApplyIfChanged_db(db, path, {}, &wait_ends); !st) {
      if (st.error().is(util::Error::Code::kBusy)) {
        util::LogInfo("export",
                      "cannot start transaction, database is likely locked, try again later");
        eventRepeat(path);
        return;
      }
      util::LogError("export", fmt::format("error checking event '{}'", path), st.error());
      return;
    }
    if (wait_ends != 0) CheckWhenWaitEnds(path, wait_ends);
  }
  if (path.starts_with(paths.Import)) {
    util::LogInfo("import", "event received from fileSystemWatcher");
    int64_t deferred = 0;
    std::shared_ptr<ProgressJob> progress = ImportJob();
    util::Result<int64_t> imported =
        object::ImportFromPath_db(db, paths.Import, false, deferred, progress.get());
    progress->Waiting(deferred);
    progress.reset();
    EndImportJobIfQuiet(imported ? deferred : 1);
    if (!imported) {
      util::LogInfo("import", "error during event check, try again later");
      eventRepeat(path);
      return;
    }
    if (*imported != 0) BroadcastMessage("IMPORTS_RECEIVED");
    // Files still being written are imported once they have been quiet for a while.
    if (deferred != 0) eventRepeat(path);
  }
}

std::shared_ptr<ProgressJob> fsWatcherType::ImportJob() {
  std::lock_guard lock(mu_);
  if (!import_job_) {
    // Whoever lets the job go last, the browsers hear that it finished.
    import_job_ = std::make_shared<ProgressJob>("import");
  }
  return import_job_;
}

void fsWatcherType::EndImportJobIfQuiet(int64_t deferred) {
  std::shared_ptr<ProgressJob> ended;
  {
    std::lock_guard lock(mu_);
    std::string import_dir = app::Path.Get().Import;
    bool more = std::any_of(eventNames_.begin(), eventNames_.end(),
                            [&](const std::string& p) { return p.starts_with(import_dir); });
    if (deferred != 0 || (more && !stopping_)) return;
    ended = std::move(import_job_);
  }
  // The last holder tells the browsers that the job finished, outside the lock.
}

void fsWatcherType::eventRepeat(const std::string& path) {
  std::unique_lock lock(mu_);
  eventNames_.push_back(path);
  cv_.wait_for(lock, kRepeatPause, [&] { return stopping_; });
  // Called from the initial import, the path would wait for the next event; a checking task
  // takes it up now instead.
  if (!checking_) StartCheckingLocked();
}

void fsWatcherType::CheckWhenWaitEnds(const std::string& path, int64_t wait_ends) {
  auto left = std::chrono::seconds(std::max<int64_t>(0, wait_ends - std::time(nullptr)));
  {
    std::lock_guard lock(mu_);
    // A second past the end: the copy's time and the clock count in whole seconds.
    waiting_[path] = std::chrono::steady_clock::now() + left + kRepeatPause;
  }
  cv_.notify_all();
}

void fsWatcherType::WaitEndsTask() {
  for (;;) {
    std::string path;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (stopping_) return;
        auto first = std::min_element(waiting_.begin(), waiting_.end(),
                                      [](auto& a, auto& b) { return a.second < b.second; });
        if (first == waiting_.end()) {
          cv_.wait(lock);
        } else if (std::chrono::steady_clock::now() < first->second) {
          cv_.wait_until(lock, first->second);
        } else {
          path = first->first;
          waiting_.erase(first);
          break;
        }
      }
    }
    util::LogInfo("export", fmt::format("version wait over, checking '{}' again", path));
    util::DbPool::Lease handle = TakeStoreHandle();
    // The wait is over: whatever the copy holds now is the next version.
    auto st = object::ApplyIfChanged_db(handle.db(), path, {.ignoreVersionWait = true});
    if (!st && st.error().is(util::Error::Code::kBusy)) {
      CheckWhenWaitEnds(path, 0);
    } else if (!st) {
      util::LogError("export", fmt::format("error checking '{}' again", path), st.error());
    }
  }
}

void fsWatcherType::StartInitialImport(const std::string& import_dir) {
  if (initial_thread_.joinable()) initial_thread_.join();
  initial_thread_ = std::thread([this, import_dir] { eventExecute(import_dir); });
}

}  // namespace vandrel::server
