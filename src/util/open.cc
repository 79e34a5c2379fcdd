#include "util/open.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/fs.h"
#include "util/log.h"

extern char** environ;

namespace vandrel::util {
namespace {

std::mutex open_with_mu;
std::function<Status(const std::string&)> open_with_handler;

bool HasGraphicalSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

namespace {

// Starts argv[0] (searched in PATH) with argv, no shell; the child's quit signals are normal.
Result<pid_t> Start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The process blocks its quit signals for a signal thread; a child starts with them normal.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoError(fmt::format("exec \"{}\"", argv[0]), rc);
  return pid;
}

Status Wait(pid_t pid, const std::string& name) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError(fmt::format("wait \"{}\"", name));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  return Error(fmt::format("signal: {}", WTERMSIG(status)));
}

}  // namespace

Status RunAndWait(const std::vector<std::string>& argv) {
  VANDREL_ASSIGN_OR_RETURN(pid_t pid, Start(argv));
  return Wait(pid, argv[0]);
}

Status RunInBackground(const std::vector<std::string>& argv,
                       std::function<void(const Status&)> done) {
  VANDREL_ASSIGN_OR_RETURN(pid_t pid, Start(argv));
  // Reaped on a thread of its own: an opener without a desktop runs the browser in the
  // foreground until the person closes it, and nobody may wait for that.
  std::thread([pid, name = argv[0], done = std::move(done)] {
    Status st = Wait(pid, name);
    if (done) done(st);
  }).detach();
  return Ok();
}

void SetOpenWithHandler(std::function<Status(const std::string&)> handler) {
  std::lock_guard lock(open_with_mu);
  open_with_handler = std::move(handler);
}

Status OpenRessource(const std::string& path, bool open_with) {
  if (open_with) {
    std::function<Status(const std::string&)> handler;
    {
      std::lock_guard lock(open_with_mu);
      handler = open_with_handler;
    }
    if (handler) return handler(path);
  }
  bool web = path.starts_with("http://") || path.starts_with("https://");
  if (web && !HasGraphicalSession()) {
    // Without a desktop nobody could see a browser; the user opens the address themselves.
    std::printf("open %s in your browser\n", path.c_str());
    std::fflush(stdout);
    return Ok();
  }
  // A relative name that starts with "-" must not be read as an option of the opener.
  std::string arg = path.starts_with("-") ? "./" + path : path;
  return RunInBackground({"xdg-open", arg}, [path, web](const Status& st) {
    if (st) return;
    LogWarning("application", fmt::format("the desktop could not open '{}'", path), st.error());
    if (web) {
      std::printf("open %s in your browser\n", path.c_str());
      std::fflush(stdout);
    }
  });
}

}  // namespace vandrel::util
