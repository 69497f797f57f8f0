// Three-part version numbers (a.b.c), as used to compare kernel releases.
//
//   NewGeneric("5.15.0-91-generic")      5.15.0
//   NewGeneric("4")                      4.0.0
//   Compare(Version("3.10.0"), Version("3.9.9"))   1
//
// Each part is a decimal number in 0..9999. Versions compare through their
// zero-padded forms ("0003.0010.0000").
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace bm::process {

class Version {
 public:
  explicit Version(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // The three numbers, each with at least `width` digits (4 when width is
  // below 1), zero-filled and joined by ".". Parts that do not parse are 0.
  std::string Padded(int width = 4) const;

 private:
  std::string text_;
};

// Cuts the text at its first character that is neither a digit nor ".", and
// reads up to three numbers from the rest; missing parts are 0. The error is
// "invalid version string '<cut text>'".
Result<Version> NewGeneric(std::string_view text);

// 1 when a is greater than b, -1 when smaller, 0 when equal. Never fails.
int Compare(const Version& a, const Version& b);

namespace detail {

struct Parsed {
  std::array<int, 3> numbers{};
  Status status;
};

// Exactly three parts, each a number in 0..9999.
Parsed ToArr(std::string_view text);
// See NewGeneric.
Parsed ToArrGeneric(std::string_view text);

}  // namespace detail
}  // namespace bm::process
