// The worker's own user, mount and network namespaces: no network, a root that holds only
// read-only copies of what its libraries read, a thread count of its own, and no capability
// left once they are set up.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "decoder/walls.h"
#include "util/fs.h"

namespace vandrel::decoder {
namespace {

util::Status WriteProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return util::ErrnoError(fmt::format("open {}", path));
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size()))
    return util::ErrnoError(fmt::format("write {}", path), err);
  return util::Ok();
}

// Creates the folders of path below root, each 0755; the last one a folder or an empty file.
util::Status MakeMountPoint(const std::string& root, const std::string& path, bool folder) {
  std::string at = root;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    at += "/" + path.substr(pos, end - pos);
    bool last = end == path.size();
    if (last && !folder) {
      int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return util::ErrnoError("create " + at);
      ::close(fd);
    } else if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      return util::ErrnoError("create " + at);
    }
    pos = end + 1;
  }
  return util::Ok();
}

// The flags a mount must keep when it is made read-only inside a user namespace: those of the
// mount it copies are locked.
unsigned long KeptFlags(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  unsigned long flags = 0;
  if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

util::Status BindReadOnly(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return util::ErrnoError(fmt::format("bind {}", source));
  }
  unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | KeptFlags(target);
  if (::mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0) {
    return util::ErrnoError(fmt::format("read-only {}", source));
  }
  return util::Ok();
}

// Whether path lies in or beneath folder.
bool Beneath(const std::string& path, const std::string& folder) {
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

bool EnterNamespaces() {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  // Root counts no threads against any limit: a worker of root's runs as "nobody" instead, with
  // no supplementary group. Anyone else keeps their own ids, so files keep their owners.
  constexpr uid_t kNobody = 65534;
  bool root = uid == 0;
  uid_t outer_uid = root ? kNobody : uid;
  gid_t outer_gid = root ? kNobody : gid;
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if ((!root && !WriteProcFile("/proc/self/setgroups", "deny")) ||
      !WriteProcFile("/proc/self/uid_map", fmt::format("{} {} 1", uid, outer_uid)) ||
      !WriteProcFile("/proc/self/gid_map", fmt::format("{} {} 1", gid, outer_gid))) {
    return false;
  }
  if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
               ::setresuid(uid, uid, uid) != 0)) {
    return false;
  }
  // A change of ids makes the process undumpable, which would hide its own /proc entries.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  return true;
}

util::Status EnterMountView(const std::vector<std::string>& readable) {
  // Nothing done here reaches the person's mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return util::ErrnoError("private mounts");
  }
  // The new root is built on a folder every system has, hidden by a small file system.
  const std::string root = "/tmp";
  if (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0) {
    return util::ErrnoError("mount the worker's root");
  }
  std::vector<std::string> sources = readable;
  std::ranges::sort(sources);
  std::vector<std::string> bound;
  for (const std::string& source : sources) {
    if (std::ranges::any_of(bound, [&](const std::string& b) { return Beneath(source, b); })) {
      continue;  // already seen through the folder above it
    }
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) continue;  // not on this system
    std::string target = root + source;
    VANDREL_TRY(MakeMountPoint(root, source, S_ISDIR(st.st_mode)));
    VANDREL_TRY(BindReadOnly(source, target));
    bound.push_back(source);
  }
  // The links at the top (/lib to usr/lib on a merged system) point into what was bound.
  if (std::unique_ptr<DIR, int (*)(DIR*)> top(::opendir("/"), ::closedir); top) {
    while (dirent* e = ::readdir(top.get())) {
      if (e->d_type != DT_LNK) continue;
      char link[4096];
      std::string from = std::string("/") + e->d_name;
      ssize_t n = ::readlink(from.c_str(), link, sizeof(link) - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      if (::symlink(link, (root + from).c_str()) != 0 && errno != EEXIST) {
        return util::ErrnoError("link " + from);
      }
    }
  }
  if (::chdir(root.c_str()) != 0) return util::ErrnoError("enter the worker's root");
  // The old root goes under the new one and is then let go of.
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return util::ErrnoError("pivot_root");
  if (::umount2(".", MNT_DETACH) != 0) return util::ErrnoError("detach the old root");
  if (::chdir("/") != 0) return util::ErrnoError("enter the worker's root");
  if (::mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
              nullptr) != 0) {
    return util::ErrnoError("read-only root");
  }
  return util::Ok();
}

util::Status BoundThreads(int max_threads) {
  rlimit lim{static_cast<rlim_t>(max_threads), static_cast<rlim_t>(max_threads)};
  if (::setrlimit(RLIMIT_NPROC, &lim) != 0) return util::ErrnoError("limit threads");
  return util::Ok();
}

util::Status DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return util::ErrnoError("drop capabilities");
  return util::Ok();
}

}  // namespace vandrel::decoder
