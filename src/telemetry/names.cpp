/*
 * Rewrites outside text byte by byte into pieces fit for metric names; digits can be digested
 * before scrubbing because the scrubber lets '?' through.
 */
#include "telemetry/names.h"

namespace bm::telemetry {

std::string ScrubMetricNameComponent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      // An underscore in the input lands here too, so "a__b" gives "a_b"; a trailing run keeps its
      // '_'.
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool in_run = false;
  for (const char c : in) {
    if (c >= '0' && c <= '9') {
      if (!in_run) out.push_back('?');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

}  // namespace bm::telemetry
