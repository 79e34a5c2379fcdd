// Running work on a thread of normal stack size.
#pragma once

#include <future>
#include <thread>
#include <type_traits>

namespace vandrel::util {

// Runs fn on a new thread with the platform's default stack and waits for its result. The web
// server's threads have stacks of 100 KiB, too small for database and JSON work.
template <class F>
std::invoke_result_t<F> RunOnLargeStack(F&& fn) {
  std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(fn));
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

}  // namespace vandrel::util
