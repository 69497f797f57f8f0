// Error values and value-or-error results.
//
// Operations that can fail in ordinary ways (bad input, a peer that is down,
// end of data) return a Result<T>; exceptions are kept for faults (see
// fault.h). An Error carries the exact message text that callers print.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace bm {

class Error {
 public:
  enum class Kind { kOther, kEof, kTimeout, kClosed };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kOther) : message_(std::move(message)), kind_(kind) {}

  // End of data: nothing more will come. Its text is "EOF".
  static Error Eof() { return Error("EOF", Kind::kEof); }

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  bool is_eof() const { return kind_ == Kind::kEof; }

  // Wraps this error in a prefix, Go style: "prefix: message".
  Error Wrap(std::string_view prefix) const {
    std::string m(prefix);
    m += ": ";
    m += message_;
    return Error(std::move(m), kind_);
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  Kind kind_ = Kind::kOther;
};

// Marker that lets `return Err("...")` convert into any Result<T>.
struct Unexpected {
  Error error;
};
inline Unexpected Err(std::string message) { return Unexpected{Error(std::move(message))}; }
inline Unexpected Err(Error e) { return Unexpected{std::move(e)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}        // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(google-explicit-constructor)
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, Unexpected> &&
                                 !std::is_same_v<std::decay_t<U>, Error>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Unexpected u)
      : v_(std::in_place_index<1>, std::move(u.error)) {}        // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Unexpected u) : error_(std::move(u.error)), failed_(true) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : error_(std::move(e)), failed_(true) {}             // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return error_;
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace bm
