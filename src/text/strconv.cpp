/*
 * Turns text into integers, floating point numbers, durations and booleans, and numbers and
 * durations back into text. The parsers strip a sign, hand the rest to a scanner (ParseUnsigned,
 * ReadFloat, LeadingInt) and wrap a failure in an error that quotes the caller's whole input.
 * Durations are written backwards from the end of a small buffer. Floats go through a Decimal,
 * digits plus a point position, which AppendE and AppendF lay out, except for 'e' and 'f' with a
 * given precision, which come straight from std::to_chars. No state is kept between calls.
 */
#include "text/strconv.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "text/text.h"

namespace bm {
namespace {

constexpr std::string_view kSyntax = "invalid syntax";
// NumErrorCause looks for this wording at the end of a message and ParseInt compares causes with
// it, so a new wording has to be changed there too.
constexpr std::string_view kRange = "value out of range";

// Sets the one bit in which ASCII upper and lower case letters differ. Other characters may change
// as well ('_' becomes 0x7f), so the result is only good for comparing with lower case letters.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Builds the message all strconv errors share, such as: strconv.ParseInt: parsing "08": invalid
// syntax. The cause comes last, which is what NumErrorCause relies on.
Error NumError(std::string_view fn, std::string_view num, std::string_view cause) {
  std::string m = "strconv.";
  m += fn;
  m += ": parsing ";
  m += Quote(num);
  m += ": ";
  m += cause;
  return Error(std::move(m));
}

// Underscores must separate digits: each one follows a digit (or the base
// prefix) and precedes a digit.
bool UnderscoreOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  // ReadFloat passes its text with the sign still on; ParseInt has already removed it.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" passes while "_1000" fails.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore was just before this character, which is no digit, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// On a range error value holds the largest number of the requested width instead of 0, and
// ParseInt goes on to compare that value with its own limits.
struct UintResult {
  std::uint64_t value = 0;
  std::string_view cause;  // empty when ok
};

// The digits of an unsigned number with its base prefix, as for ParseUint;
// s0 is the whole text for the underscore check.
UintResult ParseUnsigned(std::string_view s, int bits) {
  if (s.empty()) return {0, kSyntax};
  const std::string_view s0 = s;
  unsigned base = 10;
  // A bare prefix is too short for the first three branches and falls to octal, where "0x" fails
  // because x is no octal digit. A lone "0" leaves nothing to scan and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits. In base 10 it is
  // 1844674407370955162, and ten times that passes 18446744073709551615.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  const std::uint64_t max_value =
      bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {0, kSyntax};
    }
    if (d >= base) return {0, kSyntax};
    // A range error ends the scan at once, so what follows is not looked at:
    // "99999999999999999999x" is out of range, not a syntax error.
    if (n >= cutoff) return {max_value, kRange};
    n *= base;
    const std::uint64_t n1 = n + d;
    // n1 < n catches a sum that wrapped past 64 bits, as with the last digit of
    // 18446744073709551616; the second test applies the narrower widths.
    if (n1 < n || n1 > max_value) return {max_value, kRange};
    n = n1;
  }
  // Placement is checked after the digits, so a number that is too large reports its range first:
  // "1000_" read with 8 bits is out of range, with 64 bits invalid syntax.
  if (underscores && !UnderscoreOk(s0)) return {0, kSyntax};
  return {n, {}};
}

Error BitSizeError(std::string_view fn, std::string_view s, int bits) {
  return NumError(fn, s, "invalid bit size " + std::to_string(bits));
}

// The quoting of duration errors: bytes outside printable ASCII as \x escapes.
std::string DurationQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Works byte by byte, so each byte of a multi-byte character gets its own escape: é becomes
    // \xc3\xa9.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + DurationQuote(orig));
}

// Consumes leading decimal digits; fails when the value passes 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // Keeps the multiplication below from wrapping. The value 2^63 itself is let through, because
    // "-9223372036854775808ns" needs it.
    if (x > (std::uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(c - '0');
    if (x > (std::uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading decimal digits of a fraction; digits past the precision
// of 63 bits are skipped.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // Digits past the limit are still consumed, so that the unit is found after them, but they
    // change neither x nor scale.
    if (overflow) continue;
    if (x > ((std::uint64_t{1} << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(c - '0');
    if (y > (std::uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit, which no real unit uses. Both micro signs, U+00B5 and U+03BC, are
// accepted.
std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

// Writes the fraction v / 10^prec into the end of buf, before *w, without
// trailing zeros (and without the point when the fraction is zero); returns
// v / 10^prec.
std::uint64_t FormatFraction(char* buf, int& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Turns true at the first nonzero digit from the right and stays so. For v = 1500 and prec = 3
    // the two zeros are dropped, ".5" is written and 1 is returned.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInteger(char* buf, int& w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs its 0.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// ---- Floating point text ----

// The decimal digits of a finite |v|: v = 0.digits × 10^dp, without
// trailing zeros; zero has no digits and dp 0.
struct Decimal {
  // RoundedDecimal asks for at most 800 digits, so they fit here.
  char d[1000];
  int nd = 0;
  int dp = 0;
};

// Reads the digits out of a to_chars scientific form "d.ddde±x" or "de±x".
void DecimalFromScientific(const char* first, const char* last, Decimal& out) {
  out.nd = 0;
  const char* p = first;
  if (p < last && *p == '-') ++p;
  for (; p < last && *p != 'e'; ++p) {
    if (*p != '.') out.d[out.nd++] = *p;
  }
  int exp = 0;
  // std::from_chars reads a minus sign but not a plus sign, so the plus is stepped over.
  if (p < last) std::from_chars(p[1] == '+' ? p + 2 : p + 1, last, exp);
  // The scientific form has one digit before the point and Decimal has none, hence the 1:
  // "1.5e+00" gives digits 15 with dp 1, and "1e-05" gives digit 1 with dp -4.
  out.dp = exp + 1;
  while (out.nd > 0 && out.d[out.nd - 1] == '0') --out.nd;
  if (out.nd == 0) out.dp = 0;
}

// Shortest digits that read back to v (as a float when bits is 32).
void ShortestDecimal(double v, int bits, Decimal& out) {
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  DecimalFromScientific(buf, r.ptr, out);
}

// v correctly rounded to n significant digits (n <= 800).
void RoundedDecimal(double v, int n, Decimal& out) {
  char buf[1000];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, n - 1);
  DecimalFromScientific(buf, r.ptr, out);
}

// prec counts the digits after the point, and missing ones are filled with zeros: digits 15, dp 1
// and prec 3 give "1.500e+00". The exponent has at least two digits, and zero is written with
// exponent 0.
void AppendE(std::string& dst, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) dst += '-';
  dst += d.nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    dst += '.';
    int i = 1;
    const int m = std::min(d.nd, prec + 1);
    if (i < m) {
      dst.append(d.d + i, static_cast<std::size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) dst += '0';
  }
  dst += fmt;
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    dst += '-';
    exp = -exp;
  } else {
    dst += '+';
  }
  if (exp < 10) {
    dst += '0';
    dst += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    dst += static_cast<char>('0' + exp / 10);
    dst += static_cast<char>('0' + exp % 10);
  } else {
    dst += static_cast<char>('0' + exp / 100);
    dst += static_cast<char>('0' + exp / 10 % 10);
    dst += static_cast<char>('0' + exp % 10);
  }
}

// The integer part is filled with zeros up to the point, so digits 15 with dp 4 give "1500". In
// the fraction, positions before the first digit or after the last become zeros: digit 1 with dp
// -4 and prec 5 gives "0.00001".
void AppendF(std::string& dst, bool neg, const Decimal& d, int prec) {
  if (neg) dst += '-';
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    dst.append(d.d, static_cast<std::size_t>(m));
    for (; m < d.dp; ++m) dst += '0';
  } else {
    dst += '0';
  }
  if (prec > 0) {
    dst += '.';
    for (int i = 0; i < prec; ++i) {
      const int j = d.dp + i;
      dst += (0 <= j && j < d.nd) ? d.d[j] : '0';
    }
  }
}

void AppendDigits(std::string& dst, bool shortest, bool neg, const Decimal& d, int prec, char fmt) {
  switch (fmt) {
    case 'e':
    case 'E':
      AppendE(dst, neg, d, prec, fmt);
      return;
    case 'f':
      AppendF(dst, neg, d, prec);
      return;
    default: {  // 'g', 'G'
      int eprec = prec;
      // Zeros that were trimmed from the digits do not count towards the limit, unless the integer
      // part needs them: 100 with prec 3 has nd 1 and dp 3, keeps the limit 3 and prints as "100".
      if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
      // Shortest forms switch to an exponent from 1e+06 on.
      if (shortest) eprec = 6;
      // The exponent of the scientific form. In shortest form 999999 has exponent 5 and stays
      // plain, while 1000000 has 6 and becomes "1e+06".
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > d.nd) prec = d.nd;
        // Maps 'g' to 'e' and 'G' to 'E'. AppendE counts digits after the point, one fewer than
        // the significant ones.
        AppendE(dst, neg, d, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
        return;
      }
      // Leaves out trailing zeros: 1.5 with prec 5 falls back to its two digits and prints one
      // decimal.
      if (prec > d.dp) prec = d.nd;
      AppendF(dst, neg, d, std::max(prec - d.dp, 0));
    }
  }
}

// ---- Floating point parsing ----

struct FloatText {
  // For decimal input ParseFloat only asks whether this is zero, since std::from_chars does the
  // conversion from the text; for hexadecimal input it goes to HexToDouble.
  std::uint64_t mantissa = 0;
  int exp = 0;  // value = mantissa × base^exp (base 10, or 2 for hex)
  int dp = 0;   // decimal point position relative to the first digit
  bool neg = false;
  bool trunc = false;
  bool hex = false;
  std::size_t n = 0;  // bytes read
  // Stays false on each early return of ReadFloat, so a caller must test it, and compare n with
  // the length of the text, before using the rest.
  bool ok = false;
};

// Reads the longest prefix of s that forms a number.
FloatText ReadFloat(std::string_view s) {
  FloatText t;
  bool underscores = false;
  std::size_t i = 0;
  if (i >= s.size()) return t;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    t.neg = true;
    ++i;
  }
  std::uint64_t base = 10;
  // The most digits that surely fit in 64 bits: 19 decimal digits stay below 10^19, and 16
  // hexadecimal digits fill the word exactly.
  int max_mant_digits = 19;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    max_mant_digits = 16;
    i += 2;
    exp_char = 'p';
    t.hex = true;
  }
  bool saw_dot = false;
  bool saw_digits = false;
  int nd = 0;
  int nd_mant = 0;
  int dp = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      // Also discards what leading zeros before the point took off dp.
      dp = nd;
      continue;
    }
    if (c >= '0' && c <= '9') {
      saw_digits = true;
      // Leading zeros are not stored but move the point: for "0.05" dp ends at -1, as 0.05 is 0.5
      // × 10^-1.
      if (c == '0' && nd == 0) {
        --dp;
        continue;
      }
      ++nd;
      if (nd_mant < max_mant_digits) {
        t.mantissa = t.mantissa * base + static_cast<std::uint64_t>(c - '0');
        ++nd_mant;
      } else if (c != '0') {
        t.trunc = true;
      }
      continue;
    }
    if (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f') {
      saw_digits = true;
      ++nd;
      if (nd_mant < max_mant_digits) {
        t.mantissa = t.mantissa * 16 + static_cast<std::uint64_t>(Lower(c) - 'a' + 10);
        ++nd_mant;
      } else {
        t.trunc = true;
      }
      continue;
    }
    break;
  }
  t.n = i;
  if (!saw_digits) return t;
  if (!saw_dot) dp = nd;
  t.dp = dp;
  if (base == 16) {
    // One hexadecimal digit is four binary places, and the exponent after p counts binary ones.
    // "0x1.8p1" has mantissa 24, dp 4 + 1 and nd_mant 8, so exp is -3 and the value 24 / 8 = 3.
    dp *= 4;
    nd_mant *= 4;
  }
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    t.n = i;
    if (i >= s.size()) return t;
    int esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    t.n = i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return t;
    int e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Stops growing at five digits, so a very long exponent cannot overflow the int and is still
      // far outside a double's range.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    dp += e * esign;
    t.dp += e * esign;
  } else if (base == 16) {
    return t;  // a hexadecimal number needs its exponent
  }
  t.n = i;
  if (t.mantissa != 0) t.exp = dp - nd_mant;
  if (underscores && !UnderscoreOk(s.substr(0, i))) return t;
  t.ok = true;
  return t;
}

// mantissa × 2^exp rounded to the nearest double, ties to even; trunc says
// that nonzero bits were dropped after the mantissa.
double HexToDouble(std::uint64_t mantissa, int exp, bool neg, bool trunc, bool& overflow) {
  constexpr int kMantBits = 52;
  constexpr int kBias = -1023;
  constexpr int kMaxExp = (1 << 11) + kBias - 2;
  constexpr int kMinExp = kBias + 1;
  // Reads the mantissa as having 52 fraction bits. The loops below bring it to 55 bits, the 53 a
  // double keeps and two for rounding. For 0x1p-2, mantissa 1 and exp -2 become 2^54 and -4, and
  // dropping the two extra bits gives 2^52 and -2.
  exp += kMantBits;
  while (mantissa != 0 && mantissa >> (kMantBits + 2) == 0) {
    mantissa <<= 1;
    --exp;
  }
  if (trunc) mantissa |= 1;
  while (mantissa >> (1 + kMantBits + 2) != 0) {
    // A set bit that is shifted out stays in the lowest place, so rounding can still tell an exact
    // half from a little more.
    mantissa = (mantissa >> 1) | (mantissa & 1);
    ++exp;
  }
  // Below the smallest normal exponent precision is given up bit by bit, which yields a subnormal
  // or zero.
  while (mantissa > 1 && exp < kMinExp - 2) {
    mantissa = (mantissa >> 1) | (mantissa & 1);
    ++exp;
  }
  std::uint64_t round = mantissa & 3;
  mantissa >>= 2;
  // Merging in the lowest kept bit makes 3 mean "round up": for more than a half, or for exactly a
  // half when the kept value is odd.
  round |= mantissa & 1;
  exp += 2;
  if (round == 3) {
    ++mantissa;
    // Rounding up carried into a 54th bit, so the value is halved and the exponent raised.
    if (mantissa == std::uint64_t{1} << (1 + kMantBits)) {
      mantissa >>= 1;
      ++exp;
    }
  }
  // Without the leading 52nd bit the number is subnormal or zero, which the format marks with an
  // exponent field of 0.
  if (mantissa >> kMantBits == 0) exp = kBias;
  overflow = false;
  if (exp > kMaxExp) {
    mantissa = std::uint64_t{1} << kMantBits;
    exp = kMaxExp + 1;
    overflow = true;
  }
  std::uint64_t bits = mantissa & ((std::uint64_t{1} << kMantBits) - 1);
  bits |= static_cast<std::uint64_t>((exp - kBias) & ((1 << 11) - 1)) << kMantBits;
  if (neg) bits |= std::uint64_t{1} << 63;
  double f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view prefix) {
  std::size_t n = 0;
  while (n < s.size() && n < prefix.size() && Lower(s[n]) == prefix[n]) ++n;
  return n;
}

// inf, infinity (with an optional sign) and nan, in any case.
bool Special(std::string_view s, double& f) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
      f = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  // Exactly three or all eight letters are accepted, so "infin" fails. A signed "nan" is not
  // matched here either and ends as a syntax error.
  if (rest.size() == 3 && CommonPrefixIgnoreCase(rest, "infinity") == 3) {
    f = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  if (rest.size() == 8 && CommonPrefixIgnoreCase(rest, "infinity") == 8) {
    f = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 has no
  // signed counterpart.
  if (neg) u = -u;
  if (u < 1000000000) {
    int prec;
    buf[--w] = 's';
    // Reserves the place before 's' for n, m or the second byte of the two-byte µ.
    --w;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      --w;
      std::memcpy(buf + w, "\u00b5", 2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction(buf, w, u, 9);
    FormatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInteger(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "+0" and "-0" pass without a unit as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  while (!s.empty()) {
    std::uint64_t v = 0;
    std::uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    std::size_t before = s.size();
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    const bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);
    std::size_t i = 0;
    // The unit runs to the next digit or point, so a stray character becomes part of it: "1h 30m"
    // reports the unknown unit "h ".
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Error("time: missing unit in duration " + DurationQuote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Error("time: unknown unit " + DurationQuote(u) + " in duration " + DurationQuote(orig));
    }
    // Divides instead of multiplying so the test itself cannot overflow: for hours the limit is
    // 2562047, and "2562048h" fails.
    if (v > (std::uint64_t{1} << 63) / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double is exact to the nanosecond here: f × unit / scale is at
      // most 3.6e12 (the nanoseconds of an hour).
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (std::uint64_t{1} << 63)) return InvalidDuration(orig);
    }
    d += v;
    if (d > (std::uint64_t{1} << 63)) return InvalidDuration(orig);
  }
  // A magnitude of 2^63 is allowed with a minus sign, where it is the smallest int64; the next
  // line refuses it for positive input.
  if (neg) return Duration(static_cast<std::int64_t>(-d));
  if (d > (std::uint64_t{1} << 63) - 1) return InvalidDuration(orig);
  return Duration(static_cast<std::int64_t>(d));
}

Result<std::uint64_t> ParseUint(std::string_view s, int bits) {
  constexpr std::string_view kFn = "ParseUint";
  if (bits == 0) bits = 64;
  if (s.empty()) return NumError(kFn, s, kSyntax);
  if (bits < 0 || bits > 64) return BitSizeError(kFn, s, bits);
  const UintResult r = ParseUnsigned(s, bits);
  if (!r.cause.empty()) return NumError(kFn, s, r.cause);
  return r.value;
}

Result<std::int64_t> ParseInt(std::string_view s, int bits) {
  constexpr std::string_view kFn = "ParseInt";
  if (bits == 0) bits = 64;
  if (s.empty()) return NumError(kFn, s, kSyntax);
  if (bits < 0 || bits > 64) return BitSizeError(kFn, s, bits);
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  const UintResult r = ParseUnsigned(digits, bits);
  // A range cause goes on with the capped value. With bits 8, "300" comes back as 255 and is
  // refused by the limit of 128 below.
  if (!r.cause.empty() && r.cause != kRange) return NumError(kFn, s, r.cause);
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!neg && r.value >= cutoff) return NumError(kFn, s, kRange);
  // Greater than, not equal: with bits 8 the magnitude 128 is valid as -128.
  if (neg && r.value > cutoff) return NumError(kFn, s, kRange);
  // Two's complement negation: -cutoff is the smallest value of the range.
  return neg ? static_cast<std::int64_t>(~r.value + 1) : static_cast<std::int64_t>(r.value);
}

Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view kFn = "ParseFloat";
  double special;
  if (Special(s, special)) return special;
  const FloatText t = ReadFloat(s);
  // ReadFloat stops at the first character it cannot use, so a trailing blank as in "1 " shows up
  // as a length that differs.
  if (!t.ok || t.n != s.size()) return NumError(kFn, s, kSyntax);
  if (t.hex) {
    bool overflow = false;
    const double f = HexToDouble(t.mantissa, t.exp, t.neg, t.trunc, overflow);
    if (overflow) return NumError(kFn, s, kRange);
    return f;
  }
  // The digits with sign and underscores removed, for from_chars.
  std::string clean;
  clean.reserve(s.size());
  // std::from_chars takes neither a plus sign nor underscores. s is not empty here, since
  // ReadFloat fails on empty text.
  for (const char c : s.substr(s[0] == '+' || s[0] == '-' ? 1 : 0)) {
    if (c != '_') clean += c;
  }
  double f = 0;
  const std::from_chars_result r =
      std::from_chars(clean.data(), clean.data() + clean.size(), f, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small a value becomes zero; too large a one is out of range.
    if (t.mantissa != 0 && t.dp > 0) return NumError(kFn, s, kRange);
    f = 0;
  } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
    return NumError(kFn, s, kSyntax);
  }
  // The sign is put back last, so "-0" and "-1e-400" give negative zero.
  return t.neg ? -f : f;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return NumError("ParseBool", s, kSyntax);
}

std::string FormatFloat(double v) { return FormatFloat(v, 'g', -1, 64); }

std::string FormatFloatFixed(double v) { return FormatFloat(v, 'f', -1, 64); }

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string out;
  AppendFloat(out, v, fmt, prec, bits);
  return out;
}

void AppendFloat(std::string& dst, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    dst += "NaN";
    return;
  }
  const bool neg = std::signbit(v);
  if (std::isinf(v)) {
    dst += neg ? "-Inf" : "+Inf";
    return;
  }
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') {
    dst += '%';
    dst += fmt;
    return;
  }
  // Digits are made from the magnitude, and the sign bit read above supplies the minus, so
  // negative zero prints as "-0".
  const double a = std::fabs(v);
  if (prec < 0) {
    Decimal d;
    ShortestDecimal(a, bits, d);
    if (fmt == 'e' || fmt == 'E') {
      // The shortest digits decide the precision: 1234.5 has five digits with dp 4, so 'e' gets 4
      // decimals and 'f' gets 1.
      prec = std::max(d.nd - 1, 0);
    } else if (fmt == 'f') {
      prec = std::max(d.nd - d.dp, 0);
    } else {
      prec = d.nd;
    }
    AppendDigits(dst, true, neg, d, prec, fmt);
    return;
  }
  if (fmt != 'g' && fmt != 'G') {
    // Correctly rounded digits straight from the exact value.
    const std::chars_format cf = fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific;
    // The largest double has 309 digits before the point, so 400 bytes beyond prec leave room for
    // them, the point and an exponent.
    std::string buf(static_cast<std::size_t>(prec) + 400, '\0');
    std::to_chars_result r = std::to_chars(buf.data(), buf.data() + buf.size(), a, cf, prec);
    if (neg) dst += '-';
    for (char* p = buf.data(); p < r.ptr; ++p) dst += (*p == 'e' && fmt == 'E') ? 'E' : *p;
    return;
  }
  // A double has at most 767 significant digits: more are zeros.
  if (prec == 0) prec = 1;
  Decimal d;
  RoundedDecimal(a, std::min(prec, 800), d);
  AppendDigits(dst, false, neg, d, prec, fmt);
}

std::string_view NumErrorCause(const Error& e) {
  // Goes by the message text alone. Duration errors do not end this way, so a duration that is too
  // large also counts as a parse error.
  if (std::string_view(e.message()).ends_with(": value out of range")) return "value out of range";
  return "parse error";
}

}  // namespace bm
