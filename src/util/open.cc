#include "util/open.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "util/fs.h"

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

Status RunAndWait(const std::vector<std::string>& argv) {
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

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError(fmt::format("wait \"{}\"", argv[0]));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  return Error(fmt::format("signal: {}", WTERMSIG(status)));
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
  return RunAndWait({"xdg-open", arg});
}

}  // namespace vandrel::util
