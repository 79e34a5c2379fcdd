#include "app/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/config.h"
#include "util/fs.h"
#include "util/text.h"

namespace vandrel::app {
namespace {

int lock_fd = -1;

std::string LockPath() { return util::JoinPath(Path.Get().Work, "application.lock"); }

}  // namespace

bool LockFileHeld() {
  int fd = ::open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock is refused while the holder keeps its exclusive one.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

util::Result<int> LockFileDeleteOrGetPort() {
  std::string path = LockPath();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    return util::ErrnoError("open " + path);
  }
  // A lock that can be taken means the process that wrote the file has ended.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    int rc = ::unlink(path.c_str());
    int err = errno;
    ::close(fd);
    if (rc != 0 && err != ENOENT) return util::ErrnoError("remove " + path, err);
    return 0;
  }
  int lock_err = errno;
  ::close(fd);
  if (lock_err != EWOULDBLOCK) return util::ErrnoError("lock " + path, lock_err);
  VANDREL_ASSIGN_OR_RETURN(std::string content, util::ReadFile(path));
  VANDREL_ASSIGN_OR_RETURN(int64_t port, util::ParseInt64(content));
  if (port < INT32_MIN || port > INT32_MAX) return util::Error("lock file port out of range");
  return static_cast<int>(port);
}

util::Status LockFileCreateAndKeepOpen() {
  std::string path = LockPath();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return util::ErrnoError("open " + path);
  lock_fd = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return util::ErrnoError("lock " + path);
  // Truncate only once the lock is ours, so a running holder's port is never wiped.
  if (::ftruncate(fd, 0) != 0) return util::ErrnoError("truncate " + path);
  std::string port = std::to_string(PortUsed.load());
  if (::pwrite(fd, port.data(), port.size(), 0) != static_cast<ssize_t>(port.size())) {
    return util::ErrnoError("write " + path);
  }
  // Only a running process reads the port, from the page cache: a failed sync loses nothing.
  (void)::fsync(fd);
  return util::Ok();
}

void LockFileClose() {
  if (lock_fd >= 0) ::close(lock_fd);
  lock_fd = -1;
}

}  // namespace vandrel::app
