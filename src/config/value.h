// Option values: the kinds an option can hold, each set from a text and
// rendered as a text.
//
// An option is bound to a variable of the caller. Variables of the kinds
// below are bound directly (MakeValue picks the kind from the type); a class
// derived from Value is bound as it is. A failed set leaves the variable as it
// was.
//
//   bool                 "1" "t" "T" "TRUE" "true" "True" and the false forms
//   signed integers      decimal, 0x / 0o / 0 / 0b prefixes, '_' between digits
//   unsigned integers    as above, no sign
//   double               decimal, exponent, hexadecimal, inf
//   Duration             "300ms", "1m30s", "1.5h"
//   std::string          anything
//   enums                as their underlying integer type
//   StringSlice          comma-separated items
//   StringChoose         one name of a fixed map
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace bm::config {

using Duration = std::chrono::nanoseconds;

class Value {
 public:
  virtual ~Value() = default;
  // Sets the value from a text. On failure the value is unchanged and the
  // error is the short cause ("parse error", "value out of range", ...).
  virtual Status Set(std::string_view text) = 0;
  // The value as a text, in the form Set accepts.
  virtual std::string String() const = 0;
  // A boolean option stands alone on the command line ("-b" means true).
  virtual bool IsBoolFlag() const { return false; }
};

// A list of texts. Set splits at every comma, drops empty pieces (spaces are
// kept) and replaces the whole list; a text without any item fails with
// "empty list" and leaves the list as it was.
class StringSlice : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  Status Set(std::string_view text) override;
  std::string String() const override;  // items joined with ","

  const std::vector<std::string>& items() const { return items_; }
  std::vector<std::string>& items() { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::string& operator[](std::size_t i) const { return items_[i]; }

 private:
  std::vector<std::string> items_;
};

// One name out of a fixed map of names to integers. The default must be a key
// of the map; anything else is the fault
// "Invalid StringChoose map default option [<name>]".
class StringChoose : public Value {
 public:
  StringChoose(std::map<std::string, int> choices, std::string default_choice);

  // Accepts only a key of the map; otherwise "value not allowed".
  Status Set(std::string_view text) override;
  std::string String() const override { return choice_; }

  // The integer mapped to the current choice.
  int Int() const;
  bool Is(std::string_view name) const { return choice_ == name; }

 private:
  std::map<std::string, int> choices_;
  std::string choice_;
};

namespace detail {

// Texts of the scalar kinds; the errors are the short causes.
Result<bool> ParseBoolText(std::string_view text);
Result<int64_t> ParseIntText(std::string_view text, int bits);
Result<uint64_t> ParseUintText(std::string_view text, int bits);
Result<double> ParseFloatText(std::string_view text);
Result<Duration> ParseDurationText(std::string_view text);
std::string FormatFloatText(double v);
std::string FormatDurationText(Duration d);

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* v) : v_(v) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *v_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* v_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* v) : v_(v) {}
  Status Set(std::string_view text) override {
    v_->assign(text);
    return Ok();
  }
  std::string String() const override { return *v_; }

 private:
  std::string* v_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* v) : v_(v) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return FormatFloatText(*v_); }

 private:
  double* v_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(Duration* v) : v_(v) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return FormatDurationText(*v_); }

 private:
  Duration* v_;
};

// Integers and enums, stored as T; parsed in the width of T (or of its
// underlying type), so a value that does not fit is "value out of range".
template <class T>
class IntegerValue final : public Value {
  using Raw =
      typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;

 public:
  explicit IntegerValue(T* v) : v_(v) {}

  Status Set(std::string_view text) override {
    constexpr int kBits = static_cast<int>(sizeof(Raw) * 8);
    if constexpr (std::is_signed_v<Raw>) {
      auto r = ParseIntText(text, kBits);
      if (!r.ok()) return r.error();
      *v_ = static_cast<T>(static_cast<Raw>(*r));
    } else {
      auto r = ParseUintText(text, kBits);
      if (!r.ok()) return r.error();
      *v_ = static_cast<T>(static_cast<Raw>(*r));
    }
    return Ok();
  }
  std::string String() const override { return std::to_string(static_cast<Raw>(*v_)); }

 private:
  T* v_;
};

// A caller's own Value, bound without taking ownership.
class ValueRef final : public Value {
 public:
  explicit ValueRef(Value* v) : v_(v) {}
  Status Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }
  bool IsBoolFlag() const override { return v_->IsBoolFlag(); }

 private:
  Value* v_;
};

template <class>
inline constexpr bool kUnsupported = false;

}  // namespace detail

// The Value that binds an option to *variable, chosen by the variable's type.
template <class T>
std::unique_ptr<Value> MakeValue(T* variable) {
  if constexpr (std::is_base_of_v<Value, T>) {
    return std::make_unique<detail::ValueRef>(variable);
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::make_unique<detail::BoolValue>(variable);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::make_unique<detail::StringValue>(variable);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::make_unique<detail::FloatValue>(variable);
  } else if constexpr (std::is_same_v<T, Duration>) {
    return std::make_unique<detail::DurationValue>(variable);
  } else if constexpr ((std::is_integral_v<T> && !std::is_same_v<T, char>) || std::is_enum_v<T>) {
    return std::make_unique<detail::IntegerValue<T>>(variable);
  } else {
    static_assert(detail::kUnsupported<T>, "variable type not supported for option");
  }
}

}  // namespace bm::config
