/*
 * Builds the tray menu and keeps slow work off the main thread. Clicks post jobs to one of two
 * worker queues, while a signal thread turns quit signals into exitChan posts and a quit thread
 * turns the first post into Tray::Quit. BlockQuitSignals must run before other threads start,
 * onSystrayReady before the tray's loop, and StopTrayTasks after the loop but before the tray is
 * destroyed, because handlers and tasks hold references to it.
 */
#include "vandrel/tray_menu.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#include "app/config.h"
#include "app/icon.h"
#include "app/records.h"
#include "autostart/autostart.h"
#include "server/server.h"
#include "util/log.h"
#include "util/open.h"
#include "util/quit_queue.h"

namespace vandrel {
namespace {

// Runs posted jobs one after the other on a thread of its own, off the tray's main thread.
class ClickTask {
 public:
  ClickTask() : thread_([this] { Run(); }) {}
  ~ClickTask() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        // Stop is tested before the queue, so jobs still waiting are dropped; one already running
        // is finished before the destructor's join returns.
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs with the mutex released, so Post does not wait for a long job.
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  // Declared last because the thread starts in the constructor and uses the members above at once.
  std::thread thread_;
};

std::atomic<bool> stopping{false};
std::unique_ptr<ClickTask> fixed_items;
// Kept apart from fixed_items so that a slow instance switch does not hold up the other menu
// items.
std::unique_ptr<ClickTask> store_items;
std::thread signal_thread;
std::thread quit_thread;
int start_at_login_item = -1;  // set before the tray's loop runs

// The signals that end the application; blocked in every thread and taken by the signal task.
sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&set, sig);
  return set;
}

// Installs the tray's signal queue: from now on the operating system's quit signals arrive in
// exitChan.
void SetExitChan() {
  signal_thread = std::thread([] {
    sigset_t set = QuitSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Once stopping is set, a signal is only the wake-up from StopTrayTasks and is not passed on
      // as a quit request.
      if (stopping) return;
      util::exitChan.Post(sig);
    }
  });
}

void OpenLogged(const std::string& path) { (void)util::OpenRessource(path, false); }

void SwitchTo(const std::string& name) {
  if (name == app::Cfg.Get().instanceActive) return;
  if (auto st = server::InstanceLoad(name); !st) {
    util::LogFatalError("application", fmt::format("failed to switch to instance '{}'", name),
                        st.error());
  }
  server::BroadcastMessage("INSTANCE_SWITCH");
}

// The start-at-login switch: the entry's existence is its state, whichever side changes it.
void AddStartAtLogin(Tray& tray, const std::string& title) {
  auto enabled = autostart::Enabled();
  if (!enabled) util::LogError("application", "cannot read start at login", enabled.error());
  start_at_login_item = tray.AddCheckItem(title, enabled.value_or(false), [&tray](bool wanted) {
    fixed_items->Post([&tray, wanted] {
      if (auto st = autostart::SetEnabled(wanted); !st) {
        util::LogError("application", "cannot change start at login", st.error());
        // The click has already flipped the item, so a failed change puts back the state read from
        // the entry. SetChecked does not call on_toggle, so this posts no further job.
        tray.SetChecked(start_at_login_item, autostart::Enabled().value_or(false));
      }
    });
  });
  autostart::SetChangeHandler([&tray](bool on) { tray.SetChecked(start_at_login_item, on); });
}

}  // namespace

// Threads inherit the mask, and sigwait needs the signals blocked; in an unblocked thread the
// default action would end the process.
void BlockQuitSignals() {
  sigset_t set = QuitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void onSystrayReady(Tray& tray) {
  SetExitChan();
  app::SetSystrayIconDisplay([&tray](int frame) { tray.SetIcon(frame); });
  app::SetSystrayIcon("running");
  app::capType cap = app::Cap.Get();
  tray.SetTooltip(cap.appName);

  fixed_items = std::make_unique<ClickTask>();
  store_items = std::make_unique<ClickTask>();
  auto fixed = [](std::function<void()> job) {
    // Posts a copy, since the same item can be clicked again.
    return [job = std::move(job)] { fixed_items->Post(job); };
  };
  tray.AddItem(cap.openApp,
               fixed([] { OpenLogged(fmt::format("http://localhost:{}", app::PortUsed.load())); }));
  tray.AddSeparator();
  tray.AddItem(cap.openInstance, fixed([] { OpenLogged(app::Path.Get().Instance); }));
  tray.AddItem(cap.openImport, fixed([] { OpenLogged(app::Path.Get().Import); }));
  tray.AddSeparator();
  tray.AddItem(cap.openConfig, fixed([] { OpenLogged(app::ConfigFilePath); }));
  tray.AddItem(cap.openLog, fixed([] { OpenLogged(app::LogFilePath); }));
  app::cfgType cfg = app::Cfg.Get();
  if (cfg.instances.size() > 1) {
    tray.AddSeparator();
    for (const auto& inst : cfg.instances) {
      std::string title = cap.switchInstance;
      // Replaces the first placeholder only: "Open {INSTANCE_NAME}" with the name "work" gives
      // "Open work". A title without it stays as it is.
      if (size_t pos = title.find("{INSTANCE_NAME}"); pos != std::string::npos) {
        title.replace(pos, std::string_view("{INSTANCE_NAME}").size(), inst.name);
      }
      std::string name = inst.name;
      tray.AddItem(title, [name] { store_items->Post([name] { SwitchTo(name); }); });
    }
  }
  tray.AddSeparator();
  AddStartAtLogin(tray, cap.startAtLogin);
  tray.AddSeparator();
  tray.AddItem(cap.quit, [&tray] { tray.Quit(); });

  // A quit request (a signal or a fatal error) ends the tray's loop.
  quit_thread = std::thread([&tray] {
    util::exitChan.Wait();
    if (!stopping) tray.Quit();
  });
}

void StopTrayTasks() {
  // Set before either thread is woken, as both read it to tell shutdown from a real request.
  stopping = true;
  app::SetSystrayIconDisplay(nullptr);
  autostart::SetChangeHandler(nullptr);
  app::StopSystrayAnimation();
  if (quit_thread.joinable()) {
    util::exitChan.Post(0);  // wakes the task when the quit came from the menu
    quit_thread.join();
  }
  if (signal_thread.joinable()) {
    // The signal is blocked in that thread, so it stays pending until sigwait takes it, even if
    // sent before the wait begins.
    pthread_kill(signal_thread.native_handle(), SIGTERM);
    signal_thread.join();
  }
  // Joins the worker, whose start-at-login job may still be using the tray.
  fixed_items.reset();
  store_items.reset();
}

}  // namespace vandrel
