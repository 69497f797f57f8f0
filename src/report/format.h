// The report's two forms: aligned plain text for people, one JSON object for
// programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/workload.h"

namespace bm::report {

struct FormatOptions {
  // Query rows to print; 0 for all.
  std::size_t top = 20;
  std::string binding;
};

// "850 ns", "12.3 µs", "4.56 ms", "1.23 s", "123 s": three significant digits.
std::string HumanDuration(uint64_t ns);
// "999", "12.3k", "1.23M", "4.56G".
std::string HumanCount(uint64_t n);
// The text with control characters, backslashes and bytes that are not UTF-8
// written as escapes (\n, \t, \\, \xff), cut to at most maxChars characters
// (with "…").
std::string Printable(std::string_view text, std::size_t maxChars);

// The one line under the tables that says what was not counted (unknown
// commands, corrupt requests, losses) and what was counted but not timed;
// empty when there is nothing to say.
std::string NotCountedLine(const Summary& s);

std::string TextReport(const Summary& s, const FormatOptions& o);
// The JSON object and a final newline. Texts that are not UTF-8 have their
// bad bytes replaced by U+FFFD.
std::string JsonReport(const Summary& s, const FormatOptions& o);

}  // namespace bm::report
