// Basic file-system operations and path texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace vandrel::util {

// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; close's result.
  int Close();
  // Hands the descriptor over to a caller that closes it.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens path for reading only; fails with the errno's words.
Result<Fd> OpenForReading(const std::string& path);

// Reads up to `size` bytes at `offset` without moving the descriptor's position; fewer only
// at the end of the file. `name` words the failure.
Result<size_t> ReadAt(int fd, char* buf, size_t size, uint64_t offset, std::string_view name);

// An error from errno, worded "<what>: <reason>".
Error ErrnoError(std::string_view what);
Error ErrnoError(std::string_view what, int err);

// Lexical clean-up of a path: no doubled separators, no "." elements, ".." resolved where
// possible, no trailing separator; the empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

// The last element of a path, as the shell's basename; the folder part, as dirname.
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

// True when path exists; false without error when it does not; false and the error otherwise.
Result<bool> Exists(const std::string& path);

// The room, in bytes, that writes of an unprivileged process may still take on the file system
// holding path.
Result<uint64_t> FreeSpace(const std::string& path);

enum class CopyModTime { kNo, kYes };

// Copies src to dst byte for byte. The copy is written beside dst under a hidden temporary
// name, flushed to disk and renamed over dst, so a failed copy leaves no partial destination
// and an existing dst stays intact. With CopyModTime::kYes dst gets src's access and
// modification time to the nanosecond; failures of that step are only logged.
Status FileCopy(const std::string& src, const std::string& dst, CopyModTime copy_mod_time);

// The hidden name a file has while it is written beside its destination; only a process that
// died while writing leaves one behind.
std::string UnfinishedName(std::string_view base);
bool IsUnfinished(std::string_view name);

// Whether a write reaches the disk before it counts as done. Data the system can make again
// (thumbnails) need not wait for it.
enum class Durable { kYes, kNo };

// Writes data to path the way FileCopy writes: beside it under a hidden name, flushed (unless
// not durable), renamed.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       Durable durable = Durable::kYes);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Returns input without one leading UTF-8 byte-order mark.
std::string RemoveUtf8Bom(std::string input);

// The user's home directory: $HOME, else the password database. Cached after the first success.
// Logs "cannot ascertain user home directory" on failure.
// The running executable's path, from /proc/self/exe.
Result<std::string> ExecutablePath();

Result<std::string> GetHomeDir();

// Makes sure dir exists, creating it with its parents; logs and returns any failure.
Status CheckCreateDir(const std::string& dir);

// Makes sure file exists, copying it from template_file when it does not.
Status CheckCreateFile(const std::string& file, const std::string& template_file);

// Formats a file time as "2006-01-02 15:04:05.123456789 -0700 MST" in local time, with
// trailing zeros of the fraction dropped.
std::string FormatFileTime(const struct timespec& ts);

}  // namespace vandrel::util
