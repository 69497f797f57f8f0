// The text and JSON option listings.
#include <cstdint>

#include "config/config.h"
#include "text/text.h"

namespace bm::config {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t Utf8Length(std::string_view s, std::size_t i, char32_t* rune) {
  // Bytes are read as unsigned because plain char may be signed; a lead byte such as 0xC3 would
  // then be negative and pass the ASCII test below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // The lead byte sets the length, its own payload bits and the smallest code point that needs
    // that length. For C3 A9, r starts as 3 and the loop makes it 3 << 6 | 0x29 = 0xE9.
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, so that a sequence cut off by the end of the text counts as invalid
  // and is not read past.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // C0 80 decodes to 0, below its minimum of 0x80, and is refused as overlong; F4 90 80 80 gives
  // 0x110000, past the last code point.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

// A JSON string literal: control characters, '"' and '\\' escaped, U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD; '<', '>' and '&' kept.
std::string JsonQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = Utf8Length(s, i, &r);
    if (n == 0) {
      out += "\\ufffd";
      // Moves on by one byte only, so a valid character right after a bad byte is still decoded.
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x2028 || r == 0x2029) {
      out += "\\u";
      // Writes the highest nibble first, so 0x2028 gives 2, 0, 2, 8. Four digits are enough for
      // the values that reach this branch.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Config::UsageText(bool show_hidden) {
  Options();
  std::string out = Sprintf("%s is %s\n\n", Name, Synopsis);
  const auto flags = options_->Sorted();
  for (const Flag* f : flags) {
    if (!show_hidden && IsHidden(f->name)) continue;
    std::string_view def = f->def_value;
    // An empty default stays empty, so the listing still tells that there is none.
    if (IsSensitive(f->name) && !def.empty()) def = kSensitiveValue;
    std::string head = Sprintf("  -%s=%q", f->name, def);
    std::size_t width = RuneCount(head);
    // A head of 12 gets 18 spaces; one wider than 30 keeps its own line. Either way the usage text
    // starts in the same column.
    if (width <= 30) {
      head.append(30 - width, ' ');
    } else {
      head += '\n';
      head.append(30, ' ');
    }
    out += head;
    out += ' ';
    out += f->usage;
    out += '\n';
  }
  out += Sprintf("\n%-31sCurrent value\n", "  Flag");
  // 44 is the 31 columns before the value plus the 13 letters of "Current value".
  out.append(44, '-');
  out += '\n';
  for (const Flag* f : flags) {
    if (!show_hidden && IsHidden(f->name)) continue;
    // Unlike a default, a sensitive current value is masked even when empty, so the table does not
    // show whether it is set.
    const std::string value = IsSensitive(f->name) ? std::string(kSensitiveValue) : f->value().String();
    out += Sprintf("  -%-27s %q\n", f->name, value);
  }
  return out;
}

std::string Config::UsageJSONText(bool show_hidden) {
  Options();
  std::string out = "{\"name\":" + JsonQuote(Name) + ",\"version\":" + JsonQuote(Version);
  if (!Synopsis.empty()) out += ",\"synopsis\":" + JsonQuote(Synopsis);
  out += ",\"buildVersion\":" + JsonQuote(BuildVersion) + ",\"options\":[";
  bool first = true;
  for (const Flag* f : options_->Sorted()) {
    const bool is_hidden = IsHidden(f->name);
    if (!show_hidden && is_hidden) continue;
    std::string_view def = f->def_value;
    if (IsSensitive(f->name) && !def.empty()) def = kSensitiveValue;
    if (!first) out += ',';
    // Cleared only after the hidden check, so a skipped option leaves no stray comma.
    first = false;
    out += "{\"name\":" + JsonQuote(f->name) + ",\"description\":" + JsonQuote(f->usage) +
           ",\"default\":" + JsonQuote(def);
    // Without show_hidden the scope is left out, as only public options get this far.
    if (show_hidden) out += std::string(",\"scope\":") + (is_hidden ? "\"hidden\"" : "\"public\"");
    out += '}';
  }
  out += "]}\n";
  return out;
}

}  // namespace bm::config
