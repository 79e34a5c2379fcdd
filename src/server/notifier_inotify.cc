// The notifier on Linux's inotify.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "server/notifier.h"
#include "util/fs.h"

namespace vandrel::server {
namespace {

// Every bit here has a case in OpCode; an event with a bit missing there gets code 0 and is
// dropped by ReadEvents.
constexpr uint32_t kMask =
    IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;

// The first match wins, so a mask with several bits gives one code. A rename within a watched
// folder arrives as two events: kRenamed for the old name, then kCreated for the new one.
int OpCode(uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return kCreated;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return kWritten;
  if (mask & IN_DELETE) return kRemoved;
  if (mask & IN_MOVED_FROM) return kRenamed;
  if (mask & IN_ATTRIB) return kAttributes;
  return 0;
}

// Owns both descriptors. Next must have returned before destruction, since it polls them without
// holding mu_.
class InotifyNotifier : public Notifier {
 public:
  InotifyNotifier(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~InotifyNotifier() override {
    ::close(fd_);
    ::close(wake_);
  }

  void Add(const std::string& dir) override {
    std::lock_guard lock(mu_);
    // mu_ is held across the call so that ReadEvents cannot look up the new descriptor before
    // dirs_ knows it.
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd >= 0) dirs_[wd] = dir;
  }

  std::optional<ChangeEvent> Next() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // Checked before the queue, so events still pending at Close are not delivered.
        if (closed_) return std::nullopt;
        if (!pending_.empty()) {
          ChangeEvent ev = std::move(pending_.front());
          pending_.pop_front();
          return ev;
        }
      }
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      // The eventfd is never read, so it stays readable after Close and later polls return at
      // once.
      if (fds[1].revents != 0) return std::nullopt;
      if (fds[0].revents != 0) ReadEvents();
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  void ReadEvents() {
    alignas(struct inotify_event) char buf[64 * 1024];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    std::lock_guard lock(mu_);
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      // len is the size of the name field including its padding, so this lands on the next record.
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        pending_.push_back({"", 0, true});
        continue;
      }
      // The kernel has ended this watch, for example because the folder was deleted.
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(ev->wd);
        continue;
      }
      auto dir = dirs_.find(ev->wd);
      int op = OpCode(ev->mask);
      // A length of 0 means the event concerns the watched folder itself, not an entry in it.
      if (dir == dirs_.end() || op == 0 || ev->len == 0) continue;
      pending_.push_back({util::JoinPath(dir->second, ev->name), op, false});
    }
  }

  int fd_;
  int wake_;
  std::mutex mu_;
  std::map<int, std::string> dirs_;
  std::deque<ChangeEvent> pending_;
  bool closed_ = false;
};

}  // namespace

util::Result<std::unique_ptr<Notifier>> Notifier::Create() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return util::ErrnoError("inotify_init1");
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    // Taken before the close below, which could change errno.
    util::Error e = util::ErrnoError("eventfd");
    ::close(fd);
    return e;
  }
  return std::unique_ptr<Notifier>(new InotifyNotifier(fd, wake));
}

}  // namespace vandrel::server
