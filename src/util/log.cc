/*
 * Filters log entries by context and writes them to standard output and, while one is open, to a
 * log file. The level-specific functions all pass through Log, which checks the threshold, builds
 * the line and writes it under log_mu. LogFileOpen and LogFileClose swap the descriptor under the
 * same lock, so an entry sees either the old file or the new one. A fatal entry goes on after the
 * lock is released: it shows the remembered log path and posts to exitChan.
 */
#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/fs.h"
#include "util/open.h"
#include "util/quit_queue.h"

namespace vandrel::util {
namespace {

constexpr off_t kRotateSize = 10485760;

// One lock serialises the thresholds, the file and both outputs, so records never interleave.
std::mutex log_mu;
std::map<std::string, uint64_t> thresholds = DefaultLogLevels();
int log_fd = -1;
std::string remembered_path;

const char* Label(unsigned level) {
  switch (level) {
    case kLevelFatal:
      return "FATAL ERROR";
    case kLevelError:
      return "ERROR";
    case kLevelWarning:
      return "WARNING";
    default:
      return "INFO";
  }
}

// Yields 20 characters, the last a space, so the entry can be appended directly. localtime_r fills
// a local buffer instead of the shared one that localtime uses.
std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Loops because write may accept only part of the text; an interrupted call is repeated, and a
// result of 0 ends the loop instead of spinning.
void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored by design
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::map<std::string, uint64_t> DefaultLogLevels() {
  return {{"application", 1}, {"database", 1},    {"export", 1},     {"fileSystemWatcher", 1},
          {"import", 1},      {"jsonRequest", 1}, {"versioning", 1}, {"webServer", 1}};
}

void SetLogThresholds(std::map<std::string, uint64_t> t) {
  std::lock_guard lock(log_mu);
  thresholds = std::move(t);
}

void Log(unsigned level, std::string_view context, std::string_view msg, const Error* err) {
  std::string path_to_show;
  {
    std::lock_guard lock(log_mu);
    if (level != kLevelFatal) {
      auto it = thresholds.find(std::string(context));
      uint64_t threshold = it == thresholds.end() ? 0 : it->second;
      // With threshold 1, an error (1) passes and a warning (2) is dropped. An unknown context has
      // threshold 0, so even its errors are dropped.
      if (threshold < level) return;
    }
    std::string line = Label(level);
    line += ' ';
    line += context;
    line += ": ";
    line += msg;
    if (err != nullptr) {
      if (!msg.empty()) line += ", ";
      line += err->message;
    }
    line += '\n';
    WriteAll(STDOUT_FILENO, line);
    if (log_fd >= 0) WriteAll(log_fd, LocalStamp() + line);
    // Copied under the lock and used after it, so that other logging threads need not wait while
    // the opener starts.
    if (level == kLevelFatal) path_to_show = remembered_path;
  }
  if (level != kLevelFatal) return;
  if (!path_to_show.empty()) (void)OpenRessource(path_to_show, false);
  exitChan.Post(15);
}

void LogFatalError(std::string_view c, std::string_view m, const Error& e) { Log(0, c, m, &e); }
void LogFatalError(std::string_view c, std::string_view m) { Log(0, c, m, nullptr); }
void LogError(std::string_view c, std::string_view m, const Error& e) { Log(1, c, m, &e); }
void LogError(std::string_view c, std::string_view m) { Log(1, c, m, nullptr); }
void LogWarning(std::string_view c, std::string_view m, const Error& e) { Log(2, c, m, &e); }
void LogWarning(std::string_view c, std::string_view m) { Log(2, c, m, nullptr); }
void LogInfo(std::string_view c, std::string_view m) { Log(3, c, m, nullptr); }

Status LogFileOpen(const std::string& path, LogRotation rotation) {
  {
    std::lock_guard lock(log_mu);
    // Stored before anything can fail, so a fatal entry can point to this path even if the open
    // below fails. Closing the file does not clear it.
    remembered_path = path;
  }
  VANDREL_ASSIGN_OR_RETURN(bool exists, Exists(path));
  if (exists && rotation == LogRotation::kIfLarge) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path);
    if (st.st_size > kRotateSize) {
      // Copy first, remove second: if the copy fails, the function returns with the original log
      // still in place. A file of exactly kRotateSize bytes is not rotated.
      VANDREL_TRY(FileCopy(path, path + ".1", CopyModTime::kNo));
      if (::unlink(path.c_str()) != 0) return ErrnoError("remove " + path);
    }
  }
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path);
  std::lock_guard lock(log_mu);
  // The old descriptor is closed only once the new one is open, so a failed open leaves the
  // current log file in use.
  if (log_fd >= 0) ::close(log_fd);
  log_fd = fd;
  return Ok();
}

void LogFileClose() {
  bool was_open;
  {
    std::lock_guard lock(log_mu);
    was_open = log_fd >= 0;
    if (was_open) {
      ::close(log_fd);
      log_fd = -1;
    }
  }
  // Logged outside the block above because Log takes log_mu itself, and a std::mutex must not be
  // locked twice by one thread.
  if (!was_open) LogWarning("application", "log file already closed");
}

}  // namespace vandrel::util
