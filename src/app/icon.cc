/*
 * Animates the tray icon from one worker thread, started by the first "syncing" request and asleep
 * between periods. The public functions change flags under mu_ and wake the worker through cv_.
 * The display callback runs with mu_ released, on the worker or on the thread that reported
 * "running". Stopping is final: a later "syncing" does nothing.
 */
#include "app/icon.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vandrel::app {
namespace {

// One animation task serves every syncing period, so no thread outlives the tray.
class Animation {
 public:
  void SetDisplay(std::function<void(int)> show) {
    std::lock_guard lock(mu_);
    show_ = std::move(show);
  }
  void Running() {
    std::function<void(int)> show;
    {
      std::lock_guard lock(mu_);
      syncing_ = false;
      show = show_;
    }
    cv_.notify_all();
    if (show) show(0);
  }
  void Syncing() {
    {
      std::lock_guard lock(mu_);
      if (syncing_ || stopped_) return;
      syncing_ = true;
      counter_ = 0;
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    cv_.notify_all();
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      syncing_ = false;
    }
    cv_.notify_all();
    // Joins without holding mu_, which the worker needs in order to see stopped_ and return.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return syncing_ || stopped_; });
      if (stopped_) return;
      while (syncing_) {
        // The counter runs 0 to 3, so the frames go 1, 2, 3, 4 and then 1 again.
        int frame = counter_ + 1;
        counter_ = (counter_ + 1) % 4;
        if (show_) {
          auto show = show_;
          lock.unlock();
          show(frame);
          lock.lock();
        }
        // Waits out the frame time, but ends early once syncing_ is cleared.
        cv_.wait_for(lock, std::chrono::milliseconds(250), [&] { return !syncing_; });
      }
      if (stopped_) return;
      if (show_) {
        auto show = show_;
        lock.unlock();
        // Running has shown frame 0 already, but a frame this thread was just showing may have
        // landed after it; showing 0 again settles the icon.
        show(0);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(int)> show_;
  bool syncing_ = false;
  bool stopped_ = false;
  int counter_ = 0;
  std::thread thread_;
};

Animation& TheAnimation() {
  static Animation* animation = new Animation();  // lives as long as the process
  return *animation;
}

}  // namespace

void SetSystrayIcon(std::string_view mode) {
  if (mode == "running") {
    TheAnimation().Running();
  } else if (mode == "syncing") {
    TheAnimation().Syncing();
  }
}

void SetSystrayIconDisplay(std::function<void(int)> show) {
  TheAnimation().SetDisplay(std::move(show));
}

void StopSystrayAnimation() { TheAnimation().Stop(); }

}  // namespace vandrel::app
