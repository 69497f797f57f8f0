/*
 * Formats values into a caller's std::string, either by a percent-verb template or one after
 * another in default form, and also quotes UTF-8 text and counts its runes. Format, Print and
 * PrintLine each build a short-lived PrinterImpl over the output. Printf parses flags, width and
 * precision into that object's fields, then PrintArgImpl picks a Fmt method by the operand's kind;
 * the method reads those fields and usually ends in Pad. The fields are shared state, so
 * ClearFlags has to run before a new verb is parsed. Mistakes in a format are not returned as
 * errors but written into the output as %! text.
 */
#include "text/text.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/strconv.h"

namespace bm {
namespace {

// Doubles as the failure result of DecodeRune. Callers tell a failure from a real U+FFFD in the
// text by the width: 1 for a failure, 3 for the real rune.
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
// Index 16 holds the letter of the 0x prefix, so passing one of these tables selects the case of
// both the digits and the prefix.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// Both ends are inclusive.
struct Range {
  char32_t lo;
  char32_t hi;
};

// Must stay sorted by lo without overlaps, because IsPrint does a binary search and looks at one
// candidate range only.
constexpr Range kPrintable[] = {
#include "text/printable_ranges.inc"
};

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range that starts after r, so only the range before it can contain
  // r. When there is none before it, r lies below the whole table and is not printable.
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](char32_t v, const Range& rg) { return v < rg.lo; });
  return it != std::begin(kPrintable) && r <= (it - 1)->hi;
}

// Decodes the rune at the start of s (not empty). An invalid or truncated
// sequence gives U+FFFD with width 1.
char32_t DecodeRune(std::string_view s, int& width) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  width = 1;
  if (c < 0x80) return c;
  int n;
  // Limits for the second byte. Some lead bytes narrow them, which rejects overlong forms,
  // surrogates and values past U+10FFFF without checking the decoded rune afterwards.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out since they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, which fits in two
    // bytes. After 0xED one above 0x9F would give a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // The same idea for four bytes: 0xF0 needs at least 0x90 to reach 0x10000, and 0xF4 may not
    // pass 0x8F or the value exceeds 0x10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return kRuneError;
  }
  // This length check must precede the reads of b(1) and later bytes, which are not bounds
  // checked.
  if (s.size() < static_cast<std::size_t>(n)) {
    // Still invalid when the bytes present do not fit.
    return kRuneError;
  }
  if (b(1) < lo || b(1) > hi) return kRuneError;
  for (int i = 2; i < n; ++i) {
    if (b(static_cast<std::size_t>(i)) < 0x80 || b(static_cast<std::size_t>(i)) > 0xBF) return kRuneError;
  }
  // Keeps the payload bits of the lead byte, then adds six bits per continuation byte. For E2 82
  // AC: 0x2, then 0x82, then 0x20AC.
  char32_t r = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (int i = 1; i < n; ++i) r = (r << 6) | (b(static_cast<std::size_t>(i)) & 0x3F);
  width = n;
  return r;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Surrogates and values above kMaxRune are replaced by U+FFFD, so what is appended is always
// well-formed UTF-8.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    AppendRune(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Only ASCII control characters reach this, so two hex digits are enough: 0x1B becomes \x1b.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

// Escapes s rune by rune between two quote characters. DecodeRune sets a width of at least 1, so
// the loop always advances, even on invalid bytes.
void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  while (!s.empty()) {
    int width = 1;
    const char32_t r = DecodeRune(s, width);
    // An invalid byte is written as its own \x escape, which keeps its value. A genuine U+FFFD has
    // width 3 and takes the other branch.
    if (width == 1 && r == kRuneError) {
      const auto c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
    } else {
      AppendEscapedRune(out, r, quote, ascii_only);
    }
    s.remove_prefix(static_cast<std::size_t>(width));
  }
  out += quote;
}

// Tells whether s can stand unescaped between backquotes. Invalid UTF-8, the byte order mark, the
// backquote itself and control characters other than tab rule it out; newline counts as a control
// character here. An empty s is accepted.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    int width = 1;
    const char32_t r = DecodeRune(s, width);
    s.remove_prefix(static_cast<std::size_t>(width));
    if (width > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, int n) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Tested before decoding, so the cut falls on a rune boundary and n of 0 or less gives an
    // empty view. If s has n runes or fewer it is returned whole.
    if (n-- <= 0) return s.substr(0, i);
    int width = 1;
    DecodeRune(s.substr(i), width);
    i += static_cast<std::size_t>(width);
  }
  return s;
}

// Widths, precisions and * operands above this are taken as mistakes.
constexpr int kMaxNumber = 1000000;

}  // namespace

// Each invalid byte counts as one rune, in step with DecodeRune. ASCII bytes skip the decoder. Pad
// relies on this count to measure text in runes, not bytes.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int width = 1;
    DecodeRune(s.substr(i), width);
    i += static_cast<std::size_t>(width);
  }
  return n;
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and two quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, '"', false);
  return out;
}

std::string QuoteToAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, '"', true);
  return out;
}

namespace text_internal {

// State for one formatting call. It writes straight into the caller's string and keeps the flags
// of the current verb in fields, which the Fmt methods read instead of taking them as parameters.
// A custom operand printed through PrintArg or PrintStringer sees the same flags, so the width
// applies to each piece it prints that way, while Write bypasses padding.
class PrinterImpl : public Printer {
 public:
  explicit PrinterImpl(std::string& out) : buf_(out) {}

  void Printf(std::string_view format, const Arg* args, std::size_t n);
  void PrintOperands(const Arg* args, std::size_t n, bool line);
  void ArgNumber(std::string_view format, std::size_t& i, std::size_t n, std::size_t& arg_num, bool& found);

  void PrintArgImpl(const Arg& a, char32_t verb);
  void PrintStringerImpl(std::string_view text, char32_t verb);
  void Write(std::string_view s) { buf_ += s; }
  bool plus_v() const { return plus_v_; }

 private:
  // Resets only what belongs to a single verb. reordered_ has to survive until the end of the
  // format, and arg_ and erroring_ follow the nesting of operands.
  void ClearFlags() {
    plus_ = minus_ = sharp_ = space_ = zero_ = plus_v_ = sharp_v_ = false;
    wid_present_ = prec_present_ = false;
    wid_ = prec_ = 0;
  }

  void WritePadding(int n);
  void Pad(std::string_view s);
  void BadVerb(char32_t verb);
  void FmtBool(bool v, char32_t verb);
  void FmtInteger(std::uint64_t v, bool is_signed, char32_t verb);
  void FmtIntegerBase(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void FmtFloat(double v, int size, char32_t verb);
  void FmtFloatPrec(double v, int size, char verb, int prec);
  void FmtString(std::string_view s, char32_t verb);
  void FmtQ(std::string_view s);
  void FmtSx(std::string_view s, const char* digits);
  void FmtC(std::uint64_t c);
  void FmtQc(std::uint64_t c);

  // Not owned: the string must outlive this object.
  std::string& buf_;
  bool plus_ = false;
  bool minus_ = false;
  bool sharp_ = false;
  bool space_ = false;
  bool zero_ = false;
  bool plus_v_ = false;
  bool sharp_v_ = false;
  bool wid_present_ = false;
  bool prec_present_ = false;
  int wid_ = 0;
  int prec_ = 0;
  const Arg* arg_ = nullptr;  // the operand being printed, for BadVerb
  bool erroring_ = false;     // inside BadVerb: print the plain value
  bool reordered_ = false;    // an argument index was used
  bool good_arg_num_ = true;  // the verb's argument index is valid
};

// The public Printer methods forward to the implementation by a static downcast, so they are valid
// only on an object that really is a PrinterImpl.
void Printer::PrintArg(const Arg& a, char32_t verb) {
  static_cast<PrinterImpl*>(this)->PrintArgImpl(a, verb);
}
void Printer::Write(std::string_view s) { static_cast<PrinterImpl*>(this)->Write(s); }
bool Printer::plus_v() const { return static_cast<const PrinterImpl*>(this)->plus_v(); }
void Printer::PrintStringer(std::string_view text, char32_t verb) {
  static_cast<PrinterImpl*>(this)->PrintStringerImpl(text, verb);
}

// Accepts zero and negative counts, so callers can pass width minus length without checking it
// first.
void PrinterImpl::WritePadding(int n) {
  if (n <= 0) return;
  buf_.append(static_cast<std::size_t>(n), zero_ ? '0' : ' ');
}

// Writes s padded to wid_ runes. Text already as wide as that is written in full, never cut. Right
// padding consists of spaces because Printf keeps zero_ off whenever minus_ is set.
void PrinterImpl::Pad(std::string_view s) {
  if (!wid_present_ || wid_ == 0) {
    buf_ += s;
    return;
  }
  const int width = wid_ - static_cast<int>(RuneCount(s));
  if (!minus_) {
    WritePadding(width);
    buf_ += s;
  } else {
    buf_ += s;
    WritePadding(width);
  }
}

// Writes %!verb(type=value), or %!verb(<nil>) when there is no value. The value is printed with
// 'v', which the built-in kinds accept, so they do not come back here. The current flags still
// apply, so a width pads the inner value.
void PrinterImpl::BadVerb(char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += '(';
  if (arg_ != nullptr && arg_->kind != Arg::Kind::kNil) {
    const Arg* a = arg_;
    buf_ += a->type_name();
    buf_ += '=';
    PrintArgImpl(*a, 'v');
  } else {
    buf_ += "<nil>";
  }
  buf_ += ')';
  erroring_ = false;
}

void PrinterImpl::PrintArgImpl(const Arg& a, char32_t verb) {
  // Saved and restored because a custom operand can print other operands through PrintArg. Without
  // it, a BadVerb later in the outer operand would report the inner one.
  const Arg* saved = arg_;
  arg_ = &a;
  switch (a.kind) {
    case Arg::Kind::kNil:
      if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(verb);
      }
      break;
    case Arg::Kind::kBool:
      FmtBool(a.v.b, verb);
      break;
    case Arg::Kind::kInt:
      // The sign travels as two's complement bits; is_signed tells FmtIntegerBase to read them
      // back as negative.
      FmtInteger(static_cast<std::uint64_t>(a.v.i), true, verb);
      break;
    case Arg::Kind::kUint:
      FmtInteger(a.v.u, false, verb);
      break;
    case Arg::Kind::kFloat64:
      FmtFloat(a.v.f, 64, verb);
      break;
    case Arg::Kind::kFloat32:
      FmtFloat(a.v.f, 32, verb);
      break;
    case Arg::Kind::kString:
      FmtString(std::string_view(a.v.s.data, a.v.s.size), verb);
      break;
    case Arg::Kind::kError:
      PrintStringerImpl(std::string_view(a.v.s.data, a.v.s.size), verb);
      break;
    case Arg::Kind::kDuration:
      // A duration is a count of nanoseconds that prints itself as text;
      // other verbs (and the plain value inside an error form) see the count.
      if (!erroring_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
        FmtString(FormatDuration(Duration(a.v.i)), verb);
      } else {
        FmtInteger(static_cast<std::uint64_t>(a.v.i), true, verb);
      }
      break;
    case Arg::Kind::kCustom:
      a.v.c.print(*this, a.v.c.object, verb);
      break;
  }
  arg_ = saved;
}

// Shared by error operands and Printer::PrintStringer: the text accepts the string verbs and 'v',
// and other verbs take the error form.
void PrinterImpl::PrintStringerImpl(std::string_view text, char32_t verb) {
  if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
    FmtString(text, verb);
  } else {
    BadVerb(verb);
  }
}

void PrinterImpl::FmtBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(verb);
  }
}

void PrinterImpl::FmtInteger(std::uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      FmtIntegerBase(v, 10, is_signed, verb, kLowerHex);
      break;
    case 'b':
      FmtIntegerBase(v, 2, is_signed, verb, kLowerHex);
      break;
    case 'o':
    case 'O':
      FmtIntegerBase(v, 8, is_signed, verb, kLowerHex);
      break;
    case 'x':
      FmtIntegerBase(v, 16, is_signed, verb, kLowerHex);
      break;
    case 'X':
      FmtIntegerBase(v, 16, is_signed, verb, kUpperHex);
      break;
    case 'c':
      FmtC(v);
      break;
    case 'q':
      FmtQc(v);
      break;
    default:
      BadVerb(verb);
  }
}

// Builds the number backwards in a buffer: digits, then zeros up to the precision, then the base
// prefix, then the sign, and passes the result to Pad. The order matters because each step writes
// in front of the one before.
void PrinterImpl::FmtIntegerBase(std::uint64_t u, int base, bool is_signed, char32_t verb,
                                 const char* digits) {
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  // Negating as unsigned is well defined even for the smallest int64, whose magnitude has no
  // signed form.
  if (negative) u = -u;
  // Two ways to ask for leading zeros: %.3d or %03d. With both, the zero
  // flag is ignored and the padding is spaces.
  int prec = 0;
  if (prec_present_) {
    prec = prec_;
    if (prec == 0 && u == 0) {
      // Precision 0 and value 0 print nothing but the padding.
      const bool old_zero = zero_;
      zero_ = false;
      WritePadding(wid_);
      zero_ = old_zero;
      return;
    }
  } else if (zero_ && wid_present_) {
    // Turns zero padding into a digit count. For %05d and -42, prec is 5, less 1 for the sign,
    // which gives 0042 and then -0042.
    prec = wid_;
    if (negative || plus_ || space_) --prec;  // room for the sign
  }
  // Digits are written right to left, ending at the end of the buffer; 68
  // bytes hold 64 binary digits with a sign and a prefix.
  char small[128];
  std::string large;
  const std::size_t size = static_cast<std::size_t>(68 + std::max(prec, 0));
  char* b = small;
  // Reached when prec is above 60. The size includes prec, so the zeros, prefix and sign always
  // fit in front of the digits.
  if (size > sizeof small) {
    large.resize(size);
    b = large.data();
  }
  std::size_t i = size;
  const auto ubase = static_cast<std::uint64_t>(base);
  while (u >= ubase) {
    b[--i] = digits[u % ubase];
    u /= ubase;
  }
  // Written outside the loop so that zero still yields one digit.
  b[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(size - i)) b[--i] = '0';
  if (sharp_) {
    switch (base) {
      case 2:
        b[--i] = 'b';
        b[--i] = '0';
        break;
      case 8:
        // Zeros from the precision may already supply the leading 0, so none is added then: 8
        // prints as 010, and 0 stays 0.
        if (b[i] != '0') b[--i] = '0';
        break;
      case 16:
        b[--i] = digits[16];
        b[--i] = '0';
        break;
      default:
        break;
    }
  }
  if (verb == 'O') {
    b[--i] = 'o';
    b[--i] = '0';
  }
  if (negative) {
    b[--i] = '-';
  } else if (plus_) {
    b[--i] = '+';
  } else if (space_) {
    b[--i] = ' ';
  }
  // Zero padding was done above as precision, or is off because a
  // precision was given.
  const bool old_zero = zero_;
  // Left on, it would make Pad put zeros in front of the sign or prefix.
  zero_ = false;
  Pad(std::string_view(b + i, size - i));
  zero_ = old_zero;
}

void PrinterImpl::FmtC(std::uint64_t c) {
  // Compared at 64 bits, before narrowing. A negative integer arrives as a huge unsigned value and
  // so becomes U+FFFD instead of wrapping to some other rune.
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendRune(s, r);
  Pad(s);
}

void PrinterImpl::FmtQc(std::uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s = "'";
  AppendEscapedRune(s, ValidRune(r) ? r : kRuneError, '\'', plus_);
  s += '\'';
  Pad(s);
}

// Chooses the format letter and default precision for each verb. -1 stands for no fixed precision;
// an explicit one in the format replaces the default in FmtFloatPrec.
void PrinterImpl::FmtFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloatPrec(v, size, 'g', -1);
      break;
    case 'g':
    case 'G':
      FmtFloatPrec(v, size, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
      FmtFloatPrec(v, size, static_cast<char>(verb), 6);
      break;
    case 'F':
      FmtFloatPrec(v, size, 'f', 6);
      break;
    default:
      BadVerb(verb);
  }
}

void PrinterImpl::FmtFloatPrec(double v, int size, char verb, int prec) {
  if (prec_present_) prec = prec_;
  // The number with a leading sign, + when positive.
  std::string num = "+";
  AppendFloat(num, v, verb, prec, size);
  // AppendFloat wrote its own sign, so the provisional + goes. From here on num[0] is the sign and
  // num[1] the first character of the number.
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  }
  if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
  // Infinities and NaN are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = zero_;
    zero_ = false;
    // NaN loses the provisional sign unless a flag asked for one. Positive infinity keeps its +
    // even without a flag.
    if (num[1] == 'N' && !space_ && !plus_) num.erase(0, 1);
    Pad(num);
    zero_ = old_zero;
    return;
  }
  // The # flag keeps the point and the trailing zeros.
  if (sharp_) {
    // Counts the significant digits still owed. It stays at 0 or below for verbs other than g and
    // G, which then gain at most a point. For %#g and a num of +1.5, 6 drops to 4 and the result
    // is 1.50000.
    int digits = 0;
    if (verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'e' || c == 'E') {
        // The exponent is set aside so that the point and zeros go before it, then put back.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      // A lone 0 was not counted in the loop, as it is not a nonzero digit, but it does use up one
      // place: %#g of zero gives 0.00000.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    while (digits > 0) {
      num += '0';
      --digits;
    }
    num += tail;
  }
  if (plus_ || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (zero_ && wid_present_ && wid_ > static_cast<int>(num.size())) {
      buf_ += num[0];
      // For %08.2f and a num of -3.14, the sign goes out first, then three zeros, then 3.14,
      // giving -0003.14.
      WritePadding(wid_ - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // A positive number without a sign flag drops its +. No sign is left to get in the way, so Pad
  // can do the zero padding itself.
  Pad(std::string_view(num).substr(1));
}

void PrinterImpl::FmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's':
      // Here precision is a limit in runes, whereas FmtSx counts it in bytes.
      Pad(prec_present_ ? TruncateRunes(s, prec_) : s);
      break;
    case 'x':
      FmtSx(s, kLowerHex);
      break;
    case 'X':
      FmtSx(s, kUpperHex);
      break;
    case 'q':
      FmtQ(s);
      break;
    default:
      BadVerb(verb);
  }
}

void PrinterImpl::FmtQ(std::string_view s) {
  // Cut before quoting, so the quotes and escapes do not count towards the precision.
  if (prec_present_) s = TruncateRunes(s, prec_);
  std::string q;
  if (sharp_ && CanBackquote(s)) {
    q.reserve(s.size() + 2);
    q.push_back('`');
    q.append(s.data(), s.size());
    q.push_back('`');
  } else {
    AppendQuoted(q, s, '"', plus_);
  }
  Pad(q);
}

// Writes the bytes of s as hex directly into the output. Since it does not build a string for Pad,
// it must work out the full width beforehand.
void PrinterImpl::FmtSx(std::string_view s, const char* digits) {
  std::size_t length = s.size();
  if (prec_present_ && static_cast<std::size_t>(prec_) < length) length = static_cast<std::size_t>(prec_);
  if (length == 0) {
    if (wid_present_) WritePadding(wid_);
    return;
  }
  std::size_t width = 2 * length;
  // With the space flag each byte has its own prefix, otherwise one prefix serves the whole
  // string. For "% #x" and "hi" the width is 2*2*2 + 1 = 9, matching 0x68 0x69.
  if (space_) {
    if (sharp_) width *= 2;
    width += length - 1;
  } else if (sharp_) {
    width += 2;
  }
  const int pad = wid_present_ ? wid_ - static_cast<int>(width) : 0;
  if (!minus_) WritePadding(pad);
  if (sharp_) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (space_ && i > 0) {
      buf_ += ' ';
      if (sharp_) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 0xF];
  }
  if (minus_) WritePadding(pad);
}

namespace {

// Digits of a width or precision; returns false when there are none or when
// they pass kMaxNumber (then all of the format is consumed).
bool ParseNumber(std::string_view format, std::size_t& i, int& num) {
  num = 0;
  bool is_num = false;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    // Checked before the next digit is added, so num stays at or below 10000009 and cannot
    // overflow an int.
    if (num > kMaxNumber) {
      i = format.size();
      num = 0;
      return false;
    }
    num = num * 10 + (format[i] - '0');
    is_num = true;
  }
  return is_num;
}

// The int value of a * operand.
bool IntFromArg(const Arg* args, std::size_t n, std::size_t& arg_num, int& num) {
  num = 0;
  if (arg_num >= n) return false;
  // The operand is consumed even when its kind or value is unsuitable, so the verb that follows
  // takes the next one.
  const Arg& a = args[arg_num++];
  bool ok = false;
  if (a.kind == Arg::Kind::kInt || a.kind == Arg::Kind::kDuration) {
    if (a.v.i >= -kMaxNumber && a.v.i <= kMaxNumber) {
      num = static_cast<int>(a.v.i);
      ok = true;
    }
  } else if (a.kind == Arg::Kind::kUint) {
    if (a.v.u <= static_cast<std::uint64_t>(kMaxNumber)) {
      num = static_cast<int>(a.v.u);
      ok = true;
    }
  }
  if (!ok) num = 0;
  return ok;
}

}  // namespace

// An argument index "[n]" at format[i], if there is one: moves arg_num to
// operand n (counted from 1). found says whether an index was read; an index
// that is malformed or out of range makes the verb print %!v(BADINDEX).
void PrinterImpl::ArgNumber(std::string_view format, std::size_t& i, std::size_t n, std::size_t& arg_num,
                            bool& found) {
  found = false;
  if (i >= format.size() || format[i] != '[') return;
  reordered_ = true;
  const std::string_view rest = format.substr(i);
  std::size_t close = 1;
  while (close < rest.size() && rest[close] != ']') ++close;
  if (rest.size() < 3 || close >= rest.size()) {
    // No closing bracket: skip the '[' alone.
    good_arg_num_ = false;
    // The text after the bracket is then parsed as the rest of the verb.
    i += 1;
    return;
  }
  std::size_t j = 1;
  int index = 0;
  // The digits have to fill the brackets exactly, so [2x] and [] fail. The whole bracket is
  // skipped in either case.
  const bool ok = ParseNumber(rest.substr(0, close), j, index) && j == close;
  i += close + 1;
  if (ok && index >= 1 && static_cast<std::size_t>(index) <= n) {
    arg_num = static_cast<std::size_t>(index - 1);
    found = true;
    return;
  }
  good_arg_num_ = false;
  // A well-formed index that is out of range still counts as read, so Printf does not look for a
  // second one before the verb.
  found = ok;
}

// Copies literal text and handles one verb per turn of the loop: flags, optional index, width,
// precision, optional index, verb letter. arg_num is the next operand to use; an index moves it,
// and later verbs carry on from there.
void PrinterImpl::Printf(std::string_view format, const Arg* args, std::size_t n) {
  const std::size_t end = format.size();
  std::size_t arg_num = 0;
  std::size_t i = 0;
  bool after_index = false;  // the last item was an argument index
  reordered_ = false;
  while (i < end) {
    good_arg_num_ = true;
    const std::size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf_.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // the '%'
    ClearFlags();
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        sharp_ = true;
      } else if (c == '0') {
        zero_ = !minus_;  // zeros pad on the left only
      } else if (c == '+') {
        plus_ = true;
      } else if (c == '-') {
        minus_ = true;
        zero_ = false;
      } else if (c == ' ') {
        space_ = true;
      } else {
        break;
      }
    }
    ArgNumber(format, i, n, arg_num, after_index);
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      // If the operand is unsuitable, the notice is written first and the value still follows,
      // with no width.
      wid_present_ = IntFromArg(args, n, arg_num, wid_);
      if (!wid_present_) buf_ += "%!(BADWIDTH)";
      // A negative width operand means left alignment: "%*d" with -5 and 42 prints 42 and three
      // spaces.
      if (wid_ < 0) {
        wid_ = -wid_;
        minus_ = true;
        zero_ = false;
      }
      // The index was spent on the star operand, so the verb may have one of its own. For
      // "%[2]*[1]d" with operands 42 and 6, the width is 6 and the value 42.
      after_index = false;
    } else {
      wid_present_ = ParseNumber(format, i, wid_);
      if (after_index && wid_present_) good_arg_num_ = false;  // "%[3]2d"
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      ArgNumber(format, i, n, arg_num, after_index);
      if (i < end && format[i] == '*') {
        ++i;
        prec_present_ = IntFromArg(args, n, arg_num, prec_);
        // A negative precision operand is treated as missing and reported like one of the wrong
        // kind.
        if (prec_ < 0) {
          prec_ = 0;
          prec_present_ = false;
        }
        if (!prec_present_) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        prec_present_ = ParseNumber(format, i, prec_);
        // A point with no digits after it means precision 0, as in "%.f".
        if (!prec_present_) {
          prec_ = 0;
          prec_present_ = true;
        }
      }
    }
    // Skipped when an index was just read, since that one already selects the verb's operand.
    if (!after_index) ArgNumber(format, i, n, arg_num, after_index);
    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }
    char32_t verb = static_cast<unsigned char>(format[i]);
    int size = 1;
    // An invalid byte as verb decodes to U+FFFD with size 1, so parsing still moves on.
    if (verb >= 0x80) verb = DecodeRune(format.substr(i), size);
    i += static_cast<std::size_t>(size);
    if (verb == '%') {
      buf_ += '%';  // takes no operand, ignores width and precision
    } else if (!good_arg_num_) {
      // No operand is consumed here, and arg_num is left where it was.
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= n) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        // %+v asks for field names; %#v is taken as %v.
        sharp_v_ = sharp_;
        sharp_ = false;
        plus_v_ = plus_;
        plus_ = false;
      }
      PrintArgImpl(args[arg_num++], verb);
    }
  }
  // Operands left over, unless an index picked them out of order.
  if (!reordered_ && arg_num < n) {
    // Keeps the last verb's flags and width from affecting the leftover operands.
    ClearFlags();
    buf_ += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < n; ++k) {
      if (k > arg_num) buf_ += ", ";
      if (args[k].kind == Arg::Kind::kNil) {
        buf_ += "<nil>";
      } else {
        buf_ += args[k].type_name();
        buf_ += '=';
        PrintArgImpl(args[k], 'v');
      }
    }
    buf_ += ')';
  }
}

void PrinterImpl::PrintOperands(const Arg* args, std::size_t n, bool line) {
  bool prev_string = false;
  for (std::size_t k = 0; k < n; ++k) {
    const bool is_string = args[k].kind == Arg::Kind::kString;
    // Without line, a space goes only between two operands that are both not strings: 1, 2, "a", 3
    // prints as 1 2a3. With line, it goes between all operands.
    if (k > 0 && (line || (!is_string && !prev_string))) buf_ += ' ';
    ClearFlags();
    PrintArgImpl(args[k], 'v');
    prev_string = is_string;
  }
  if (line) buf_ += '\n';
}

// Appends to out without clearing it. Neither format nor the operands' text may point into out,
// because growing the string can move its storage and leave such views dangling.
void Format(std::string& out, std::string_view format, const Arg* args, std::size_t n) {
  // A rough guess of 16 bytes per operand to save reallocations; longer output still fits, as the
  // string grows.
  out.reserve(out.size() + format.size() + 16 * n);
  PrinterImpl p(out);
  p.Printf(format, args, n);
}

void Print(std::string& out, const Arg* args, std::size_t n) {
  PrinterImpl p(out);
  p.PrintOperands(args, n, false);
}

void PrintLine(std::string& out, const Arg* args, std::size_t n) {
  PrinterImpl p(out);
  p.PrintOperands(args, n, true);
}

}  // namespace text_internal
}  // namespace bm
