// Failures as values: Result<T> holds a value or an Error, Status is Result<void>.
// The interface follows std::expected so the type can become an alias of it later.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vandrel::util {

// What went wrong, in the system's own words. `code` is set only where a caller branches on it.
struct Error {
  // kBusy: another connection held the database lock too long; trying again later may succeed.
  // kTooLarge: the input exceeds a limit set to protect the process.
  // kTransient: the work failed for a passing reason (a file could not be read or written, a
  // helper process could not start or was stopped); the same work may succeed later.
  // kFull: the disk had no room for a write of the database; it may succeed once room is made.
  enum class Code { kNone, kNoRows, kNotFound, kBusy, kTooLarge, kTransient, kFull };
  std::string message;
  Code code = Code::kNone;

  Error() = default;
  explicit Error(std::string msg, Code c = Code::kNone) : message(std::move(msg)), code(c) {}
  bool is(Code c) const { return code == c; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(v) {}          // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::move(v)) {}    // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
           !std::is_same_v<std::decay_t<U>, Result>) Result(U&& v)
      : v_(T(std::forward<U>(v))) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& alt) const& {
    return has_value() ? value() : T(std::forward<U>(alt));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), e_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  void value() const {}
  const Error& error() const { return e_; }

 private:
  bool failed_ = false;
  Error e_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace vandrel::util

// Passes the error of a Result or Status up unchanged.
#define VANDREL_TRY(expr)                                         \
  do {                                                            \
    auto&& vandrel_try_result_ = (expr);                          \
    if (!vandrel_try_result_) return vandrel_try_result_.error(); \
  } while (0)

#define VANDREL_CONCAT_INNER_(a, b) a##b
#define VANDREL_CONCAT_(a, b) VANDREL_CONCAT_INNER_(a, b)

// Declares or assigns `lhs` from the value of a Result, or passes its error up unchanged.
#define VANDREL_ASSIGN_OR_RETURN(lhs, expr) \
  VANDREL_ASSIGN_OR_RETURN_IMPL_(VANDREL_CONCAT_(vandrel_result_, __LINE__), lhs, expr)
#define VANDREL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                   \
  if (!tmp) return tmp.error();                        \
  lhs = std::move(*tmp)
