#include "util/space_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/fs.h"

namespace vandrel::util {

Result<uint64_t> SpaceReserve::Held() const {
  std::lock_guard lock(mu_);
  return HeldLocked();
}

Result<uint64_t> SpaceReserve::HeldLocked() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) return static_cast<uint64_t>(st.st_size);
  if (errno == ENOENT) return uint64_t{0};
  return ErrnoError("stat " + path_);
}

Result<uint64_t> SpaceReserve::Fill() {
  std::lock_guard lock(mu_);
  VANDREL_ASSIGN_OR_RETURN(uint64_t held, HeldLocked());
  if (held >= bytes_) return uint64_t{0};
  VANDREL_ASSIGN_OR_RETURN(uint64_t room, FreeSpace(DirName(path_)));
  uint64_t want = std::min(bytes_, held + room);
  if (want <= held) return uint64_t{0};
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path_);
  // Allocated blocks count against the disk at once; a size set by truncation would not.
  int err = ::posix_fallocate(fd, 0, static_cast<off_t>(want));
  ::close(fd);
  // Another writer took the room meanwhile: the file keeps what it had.
  if (err == ENOSPC || err == EDQUOT) return uint64_t{0};
  if (err != 0) return ErrnoError("allocate " + path_, err);
  return want - held;
}

Result<uint64_t> SpaceReserve::GiveBack() {
  std::lock_guard lock(mu_);
  VANDREL_ASSIGN_OR_RETURN(uint64_t held, HeldLocked());
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + path_);
  return held;
}

}  // namespace vandrel::util
