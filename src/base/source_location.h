// The position of a call, taken at the call site through a defaulted
// argument: `void f(SourceLocation loc = SourceLocation::current())`.
// Works with every compiler the project builds with (clang 14's library
// support lacks std::source_location).
#pragma once

#include <cstdint>

namespace bm {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    loc.function_ = function;
    return loc;
  }

  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return static_cast<std::uint_least32_t>(line_); }
  constexpr std::uint_least32_t column() const noexcept { return 0; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  int line_ = 0;
  const char* function_ = "";
};

}  // namespace bm
