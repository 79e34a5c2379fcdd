/*
 * Holds one pending number under mu_: Post fills the empty slot and wakes the waiters, and each
 * taking method empties it.
 */
#include "util/quit_queue.h"

namespace vandrel::util {

QuitQueue exitChan;

bool QuitQueue::Post(int sig) {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = sig;
  }
  cv_.notify_all();
  return true;
}

int QuitQueue::Wait() {
  std::unique_lock lock(mu_);
  // The condition covers a request posted before the wait began, and wake-ups where another waiter
  // took the number first.
  cv_.wait(lock, [&] { return pending_.has_value(); });
  int sig = *pending_;
  pending_.reset();
  return sig;
}

std::optional<int> QuitQueue::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return pending_.has_value(); })) return std::nullopt;
  auto sig = pending_;
  pending_.reset();
  return sig;
}

std::optional<int> QuitQueue::TryTake() {
  std::lock_guard lock(mu_);
  auto sig = pending_;
  pending_.reset();
  return sig;
}

}  // namespace vandrel::util
