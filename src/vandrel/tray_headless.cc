/*
 * Chooses the tray for the session and supplies the one without a display. That one ignores icon
 * and menu calls, so its item callbacks never run; Run just sleeps until Quit sets a flag under
 * the shared mutex.
 */
#include <condition_variable>
#include <mutex>

#include "vandrel/tray.h"

namespace vandrel {
namespace {

class HeadlessTray : public Tray {
 public:
  void SetIcon(int) override {}
  void SetTooltip(const std::string&) override {}
  void AddItem(const std::string&, std::function<void()>) override {}
  int AddCheckItem(const std::string&, bool, std::function<void(bool)>) override { return 0; }
  void SetChecked(int, bool) override {}
  void AddSeparator() override {}
  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void Run(const std::function<void()>& on_ready) override {
    on_ready();
    std::unique_lock lock(mu_);
    // Testing the flag lets a Quit made during on_ready end the wait at once.
    cv_.wait(lock, [&] { return quit_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<Tray> MakeHeadlessTray() { return std::make_unique<HeadlessTray>(); }

std::unique_ptr<Tray> MakeTray() {
  if (auto tray = MakeAppIndicatorTray()) return tray;
  return MakeHeadlessTray();
}

}  // namespace vandrel
