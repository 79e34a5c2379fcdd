/*
 * Wraps POSIX file calls into results that carry an error text, and adds path handling, atomic
 * writes and first-run setup of directories and files. New content goes through one path: a
 * temporary file beside the target is filled, flushed if asked, closed and renamed, so readers of
 * the target see the old or the new content and no mixture. FileCopy and WriteFileAtomic differ
 * only in how they fill that file, and CheckCreateFile builds on FileCopy. Path cleaning works on
 * text alone. The home directory is looked up once and then shared under a mutex.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "util/log.h"
#include "util/random.h"

namespace vandrel::util {
// Forgets the descriptor even when close fails: Linux has released the number by then, and a
// second close could hit a file opened since. Calling it again is harmless and returns 0.
int Fd::Close() {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

Result<Fd> OpenForReading(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + path);
  return fd;
}

// Leaves the descriptor's own position alone. A result below size means that the file ended:
// asking for 10 bytes at offset 6 of a 12-byte file gives 6.
Result<size_t> ReadAt(int fd, char* buf, size_t size, uint64_t offset, std::string_view name) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError(fmt::format("read {}", name));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

namespace {

// A write may accept only part of the data, so the loop moves past what was taken until nothing is
// left.
Status WriteFull(int fd, const char* data, size_t n, const std::string& name) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return ErrnoError("write " + name);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// Copies the rest of `in` to `out`: in-kernel where the file systems allow, else by blocks.
Status CopyContent(int in, int out, const std::string& src, const std::string& dst) {
  bool kernel_copy = true;
  std::vector<char> buf;
  for (;;) {
    if (kernel_copy) {
      // Null offsets make both descriptors' positions advance, so if a later round has to fall
      // back, read and write go on exactly where the kernel copy stopped.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return Ok();
      if (errno == EINTR) continue;
      // These codes mean that this pair of files cannot be copied in the kernel; others, such as a
      // full disk, are real failures and end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return ErrnoError("copy " + src);
      }
      kernel_copy = false;
      buf.resize(size_t{1} << 20);
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read " + src);
    if (n == 0) return Ok();
    VANDREL_TRY(WriteFull(out, buf.data(), static_cast<size_t>(n), dst));
  }
}

// Creates a new hidden file beside dst; the temporary name keeps it out of the watcher's way.
Result<int> CreateTempBeside(const std::string& dst, std::string& tmp_path) {
  // The same directory means the same file system, which rename needs in order to replace the
  // target atomically.
  std::string dir = DirName(dst);
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_path = JoinPath(dir, UnfinishedName(std::to_string(RandomInRange(0, 1'000'000'000))));
    // O_EXCL refuses a name that is already taken, and the loop then draws another number. The
    // mode stays with the file after the rename, so the target does not inherit the mode of a
    // source or of the file it replaces.
    int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return ErrnoError("open " + tmp_path);
  }
  return Error("open " + dst + ": no free temporary name");
}

// Makes a rename in dir durable where the file system can; some cannot sync a directory, and
// the file's own data was synced and checked already.
void SyncDir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) (void)::fsync(d.get());
}

// Guards user_home_dir, where an empty string means that no lookup has succeeded yet.
std::mutex home_mu;
std::string user_home_dir;

}  // namespace

// For calls that return their error code instead of setting errno. ENOENT alone gets a code of its
// own, so callers can tell a missing file from other failures.
Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)),
               err == ENOENT ? Error::Code::kNotFound : Error::Code::kNone);
}

// Reads errno, so no other system call may come between the failure and this one.
Error ErrnoError(std::string_view what) { return ErrnoError(what, errno); }

// Resolves "." and ".." without asking the file system, so symbolic links are not considered.
// "/a/./b//../c" gives "/a/c", "a/.." gives "." and "/.." gives "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A ".." cancels the part before it. With nothing to cancel, a relative path keeps it, so
      // "../../x" stays as it is, while at the root it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

// An empty side is skipped, and two empty sides give "" instead of ".". A leading slash in b does
// not restart the path: "/a" and "/b" give "/a/b", while "/a" and "../b" give "/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

// Trailing slashes are ignored, so "/a/b/" gives "b"; "/" and "" come back unchanged.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// Unlike BaseName, this counts a trailing slash as the separator: "/a/b/" gives "/a/b". Keeping
// the slash in the cut lets "/a" give "/" and not ".".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

// Follows links, so a link whose target is gone counts as missing. Failures other than ENOENT
// leave the answer unknown and are returned as errors.
Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return ErrnoError("stat " + path);
}

Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return ErrnoError("statvfs " + path);
  // f_bavail leaves out the blocks reserved for the superuser.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Writes dst beside itself under a hidden name with `fill`, flushes (when durable) and renames
// it into place; on failure the temporary file is gone and dst untouched.
template <class Fill>
Status WriteBeside(const std::string& dst, Fill&& fill, Durable durable = Durable::kYes) {
  std::string tmp;
  VANDREL_ASSIGN_OR_RETURN(int out_fd, CreateTempBeside(dst, tmp));
  Fd out(out_fd);
  // The error is built by the caller before this runs, since the clean-up here may change errno.
  auto fail = [&](Error e) {
    out.Close();
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto st = fill(out.get()); !st) return fail(st.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on incomplete content.
  if (durable == Durable::kYes && ::fsync(out.get()) != 0) return fail(ErrnoError("sync " + dst));
  // Some file systems report a failed write only at close, so this too is checked before the
  // target is replaced.
  if (out.Close() != 0) return fail(ErrnoError("close " + dst));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(ErrnoError("rename " + tmp));
  if (durable == Durable::kYes) SyncDir(DirName(dst));
  return Ok();
}

std::string UnfinishedName(std::string_view base) {
  return fmt::format(".vandrel-copy-{}.tmp", base);
}

bool IsUnfinished(std::string_view name) {
  // Expects a bare file name, not a path, and must match the pattern that UnfinishedName builds.
  return name.starts_with(".vandrel-copy-") && name.ends_with(".tmp");
}

Status WriteFileAtomic(const std::string& path, std::string_view data, Durable durable) {
  return WriteBeside(
      path, [&](int fd) { return WriteFull(fd, data.data(), data.size(), path); }, durable);
}

Status FileCopy(const std::string& src, const std::string& dst, CopyModTime copy_mod_time) {
  // Opened before the temporary file is created, so a missing source leaves nothing behind.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return ErrnoError("open " + src);
  VANDREL_TRY(WriteBeside(dst, [&](int fd) { return CopyContent(in.get(), fd, src, dst); }));
  in.Close();

  if (copy_mod_time == CopyModTime::kNo) return Ok();
  struct stat st {};
  // The content is in place by now, so trouble with the time is only logged and the copy still
  // succeeds.
  if (::stat(src.c_str(), &st) != 0) {
    LogWarning("application", "cannot stat source file", ErrnoError("stat " + src));
    return Ok();
  }
  LogInfo("application",
          fmt::format("applying mod time of '{}' to '{}'", FormatFileTime(st.st_mtim), dst));
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) {
    LogWarning("application", "cannot apply mod time to copied file", ErrnoError("chtimes " + dst));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open " + path);
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read " + path);
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

std::string RemoveUtf8Bom(std::string input) {
  if (input.size() >= 3 && input.compare(0, 3, "\xEF\xBB\xBF") == 0) input.erase(0, 3);
  return input;
}

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return ErrnoError("readlink /proc/self/exe");
  // readlink cuts a long path without saying so; a completely filled buffer is therefore taken as
  // too long.
  if (static_cast<size_t>(n) >= buf.size()) return Error("executable path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::string> GetHomeDir() {
  std::lock_guard lock(home_mu);
  // Once found, the directory stays fixed for the process, even if HOME changes later. A failed
  // lookup is not stored, so the next call tries again.
  if (!user_home_dir.empty()) return user_home_dir;
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // A return code of 0 with no entry found means that the user is unknown, which is why both are
    // tested.
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
      LogError("application", "cannot ascertain user home directory");
      return rc != 0 ? ErrnoError("user: lookup of home directory", rc)
                     : Error("user: no home directory for the current user");
    }
    home = pw.pw_dir;
  }
  user_home_dir = home;
  return home;
}

namespace {

// Exists, with a failed query logged as "unexpected error".
Result<bool> ExistsLogged(const std::string& path) {
  auto exists = Exists(path);
  if (!exists) LogError("application", "unexpected error", exists.error());
  return exists;
}

// Creates dir with its missing parents, rwx for the owner alone: the person's files are theirs,
// and a directory needs search permission to be usable.
Status MakeDirs(const std::string& dir) {
  std::string clean = CleanPath(dir);
  // Starting the search at pos + 1 skips a leading slash. For "/a/b" the rounds make "/a" and then
  // "/a/b", where no further slash is found and the loop ends.
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = clean.find('/', pos + 1);
    std::string partial = clean.substr(0, pos);
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return ErrnoError("mkdir " + partial);
    }
  }
  struct stat st {};
  // EEXIST was accepted above, but it is also given when a plain file has the name, so the final
  // path is checked to be a directory.
  if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("mkdir " + clean + ": not a directory");
  }
  return Ok();
}

}  // namespace

Status CheckCreateDir(const std::string& dir) {
  VANDREL_ASSIGN_OR_RETURN(bool exists, ExistsLogged(dir));
  if (exists) return Ok();
  LogInfo("application", "working directory '" + dir + "' not found, attempting to create it");
  if (auto st = MakeDirs(dir); !st) {
    LogError("application", "could not create working directory '" + dir + "'");
    return st;
  }
  return Ok();
}

Status CheckCreateFile(const std::string& file, const std::string& template_file) {
  VANDREL_ASSIGN_OR_RETURN(bool exists, ExistsLogged(file));
  if (exists) return Ok();
  LogInfo("application", "file '" + file + "' not found, attempting to create it");
  if (auto st = FileCopy(template_file, file, CopyModTime::kNo); !st) {
    LogError("application", "could not copy file from template", st.error());
    return st;
  }
  return Ok();
}

std::string FormatFileTime(const struct timespec& ts) {
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (ts.tv_nsec != 0) {
    // Nine digits keep the leading zeros: 120000000 ns becomes ".12" and 5000 ns ".000005". The
    // trimming loop stops because a non-zero value has a non-zero digit.
    std::string frac = fmt::format("{:09d}", ts.tv_nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

}  // namespace vandrel::util
