// A process-wide record that many tasks read while a few replace it.
#pragma once

#include <mutex>
#include <utility>

namespace vandrel::util {

// Holds one record; readers get a consistent copy, writers replace or edit it under the lock.
template <class T>
class Shared {
 public:
  // Returns a copy taken under the lock.
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Replaces the record whole.
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Runs fn(T&) under the lock; for edits of single fields.
  template <class F>
  auto Update(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace vandrel::util
