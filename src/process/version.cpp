#include "process/version.h"

#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace bm::process {
namespace {

// A decimal integer with an optional sign that fits 32 bits and lies in
// 0..9999.
bool ParsePart(std::string_view s, int& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Leaving inside the loop keeps v far from 64-bit overflow, however many digits follow.
    if (v > INT32_MAX + std::int64_t{1}) return false;
  }
  if (negative) v = -v;
  if (v < 0 || v > 9999) return false;
  out = static_cast<int>(v);
  return true;
}

Status Invalid(std::string_view text) { return Err("invalid version string '" + std::string(text) + "'"); }

}  // namespace

namespace detail {

Parsed ToArr(std::string_view text) {
  Parsed p;
  const std::vector<std::string_view> parts = Split(text, '.');
  if (parts.size() != 3) {
    p.status = Invalid(text);
    return p;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!ParsePart(parts[i], p.numbers[i])) {
      p.status = Invalid(text);
      return p;
    }
  }
  return p;
}

Parsed ToArrGeneric(std::string_view text) {
  const std::size_t cut = text.find_first_not_of("0123456789.");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  Parsed p;
  const std::vector<std::string_view> parts = Split(text, '.');
  for (std::size_t i = 0; i < parts.size() && i < 3; ++i) {
    if (!ParsePart(parts[i], p.numbers[i])) {
      p.numbers[i] = 0;
      p.status = Invalid(text);
      return p;
    }
  }
  return p;
}

}  // namespace detail

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  // The status is ignored: numbers read before a bad part are kept, so "2.x.3" becomes
  // 0002.0000.0000.
  const detail::Parsed p = detail::ToArr(text_);
  std::string out;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) out += '.';
    std::string digits = std::to_string(p.numbers[i]);
    if (digits.size() < static_cast<std::size_t>(width)) out.append(width - digits.size(), '0');
    out += digits;
  }
  return out;
}

Result<Version> NewGeneric(std::string_view text) {
  const detail::Parsed p = detail::ToArrGeneric(text);
  if (!p.status.ok()) return p.status.error();
  return Version(std::to_string(p.numbers[0]) + "." + std::to_string(p.numbers[1]) + "." +
                 std::to_string(p.numbers[2]));
}

int Compare(const Version& a, const Version& b) {
  // Four digits hold the largest part, 9999, so both strings have 14 characters and 0010 sorts
  // above 0009.
  const int c = a.Padded().compare(b.Padded());
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // namespace bm::process
