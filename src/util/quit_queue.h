// The quit queue: room for one pending signal number; posting never blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vandrel::util {

class QuitQueue {
 public:
  // Queues sig unless a request is pending already; a second request merges into the first.
  // Returns whether sig was queued.
  bool Post(int sig);
  // Waits for a request and takes it.
  int Wait();
  // Waits at most `timeout`; returns the request or nothing.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  // Takes a pending request without waiting.
  std::optional<int> TryTake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> pending_;
};

// The process's quit queue: fatal errors and operating-system signals post into it.
extern QuitQueue exitChan;

}  // namespace vandrel::util
