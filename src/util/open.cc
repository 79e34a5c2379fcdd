#include "util/open.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "util/fs.h"

extern char** environ;

namespace vandrel::util {

Status RunAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return ErrnoError(fmt::format("exec \"{}\"", argv[0]), rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError(fmt::format("wait \"{}\"", argv[0]));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  return Error(fmt::format("signal: {}", WTERMSIG(status)));
}

Status OpenRessource(const std::string& path, bool /*open_with*/) {
  // A relative name that starts with "-" must not be read as an option of the opener.
  std::string arg = path.starts_with("-") ? "./" + path : path;
  return RunAndWait({"xdg-open", arg});
}

}  // namespace vandrel::util
