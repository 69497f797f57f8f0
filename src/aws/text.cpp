/*
 * Makes arbitrary bytes printable for messages, byte by byte, so UTF-8 letters come out as
 * escapes.
 */
#include "aws/text.h"

namespace bm::aws {

std::string QuoteText(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      // High half first: a newline becomes \x0a.
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  out += '"';
  return out;
}

std::string QuoteTextCut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return QuoteText(s);
  // Cutting first keeps escapes whole; max counts input bytes.
  return QuoteText(s.substr(0, max)) + "...";
}

}  // namespace bm::aws
