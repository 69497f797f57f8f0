/*
 * Runs the text formatting, quoting and rune counting functions on fixed operands and compares
 * each result with a literal string. Most cases are rows of got/want pairs that go through
 * ExpectAll, so all the calls in a table run before its first comparison. The small types at the
 * top give the formatter operands of three kinds: a flat record, a record that nests other values,
 * and a type that supplies its own text. The tests share only constant data and may run in any
 * order.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "text/strconv.h"

namespace bm {
namespace {

// The defaults matter to the expected texts: P{} prints as "{0 }" with %v and as "{A:0 B:}" with
// %+v, where the empty string leaves nothing after its separator or label.
struct P {
  int a = 0;
  std::string b;
};
// The labels printed by %+v are the strings given here, not the member names, and the order of the
// Field calls is the order of the output. P{1, "x"} becomes "{1 x}" with %v and "{A:1 B:x}" with
// %+v.
void FormatRecord(const P& p, RecordWriter& w) { w.Field("A", p.a).Field("B", p.b); }

struct Q {
  std::string n;
  P p;
  std::vector<int> l;
  std::optional<Error> e;
  Duration d{0};
};
// Passing q.p as a field nests one record in another. The plus flag carries down into it, so %+v
// yields "P:{A:2 B:y}" inside the outer braces, and an empty q.e prints as "<nil>".
void FormatRecord(const Q& q, RecordWriter& w) {
  w.Field("N", q.n).Field("P", q.p).Field("L", q.l).Field("E", q.e).Field("D", q.d);
}

// A type with its own text form.
struct S {
  // The returned text is formatted as a string under the string verbs: %q adds quotes, %x gives
  // the hex of its two bytes, "5321", and %-4v pads it to four columns.
  std::string String() const { return "S!"; }
};

// A named object is needed because some rows format its address, and a record behind a pointer
// prints with a leading "&".
const P kP{1, "x"};

struct Case {
  std::string got;
  std::string want;
};

// The index is the row's zero-based position in the table, and it is what identifies a failing
// row, since the reported source line is the one in this loop. A mismatch does not end the loop,
// so one run reports all the bad rows.
void ExpectAll(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// The examples of the agent's documented text forms.
TEST(Sprintf, DocumentedForms) {
  // Separates the rules of Sprintln and Sprint. Sprintln puts a space between all operands, while
  // Sprint does so only between two operands that are both not strings. An Error is not a string
  // here, hence the space before e1 in "1 2a3 e1".
  const Error err("e1");
  const std::optional<Error> no_error;
  // Width counts runes, not bytes: "éé" is four bytes but two runes, so %-6s adds four spaces.
  // Durations are built from nanoseconds, so 1500000 prints as 1.5ms. For doubles %v changes to
  // exponent form from 1e6 upwards and below 0.0001, which is why 0.0001 stays plain and 1e-05
  // does not.
  ExpectAll({
      {Sprintf("%v", no_error), "<nil>"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", kP), "{1 x}"},
      {Sprintf("%+v", kP), "{A:1 B:x}"},
      {Sprintf("%v", &kP), "&{1 x}"},
      {Sprintf("%q", std::string("a\u00a0b")), "\"a\\u00a0b\""},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {Sprintf("%q", std::string("é")), "\"é\""},
      {Sprintf("%t %t", true, false), "true false"},
      {Sprintf("%016x", uint64_t{0xabc}), "0000000000000abc"},
      {Sprintln(1, 2, "a", 3, err), "1 2 a 3 e1\n"},
      {Sprint(1, 2, "a", 3, err), "1 2a3 e1"},
      {Sprintf("%-6s|", "éé"), "éé    |"},
      {Sprintf("%v %v %v %v", Duration(1500000), Duration(90000000000), Duration(0), Duration(1000)),
       "1.5ms 1m30s 0s 1µs"},
      {Sprintf("%v %v %v %v", 1e6, 1234567.0, 0.0001, 1e-05), "1e+06 1.234567e+06 0.0001 1e-05"},
      {Sprintf("invalid value %q for flag -%s: %v", "08", "i", "parse error"),
       "invalid value \"08\" for flag -i: parse error"},
  });
}

// Expected texts produced by Go 1.19's fmt package for the same operands.
TEST(Sprintf, AgreesWithReference) {
  // Formatting mistakes appear in the output instead of failing the call: a wrong verb gives verb,
  // type and value, a lacking operand gives MISSING and leftovers give EXTRA. An integer precision
  // is a minimum digit count and turns off zero padding, so %08.3d of 7 is five spaces and "007",
  // and %.0d of 0 is empty. An explicit index moves the cursor for later verbs: with 7 and 4,
  // "%[2]*[1]d" takes width 4 and value 7, then after "%[1]d" a plain %d reads 4 and the next is
  // MISSING. Formats with an index report no EXTRA.
  ExpectAll({
      {Sprintf("%d|%5d|%-5d|%05d|%+d|% d|%x|%X|%#x|%o|%#o|%O|%b|%#b", 42, 42, 42, -42, 42, 42, 255, 255, 255,
               8, 8, 8, 5, 5),
       "42|   42|42   |-0042|+42| 42|ff|FF|0xff|10|010|0o10|101|0b101"},
      {Sprintf("%016x", uint64_t{3735928559ULL}), "00000000deadbeef"},
      {Sprintf("%016x|%x", uint64_t{18446744073709551615ULL}, std::numeric_limits<int64_t>::min()),
       "ffffffffffffffff|-8000000000000000"},
      {Sprintf("%d %d %d %d", int8_t{-128}, uint8_t{255}, std::numeric_limits<int64_t>::min(),
               uint64_t{18446744073709551615ULL}),
       "-128 255 -9223372036854775808 18446744073709551615"},
      {Sprintf("%.3d|%8.3d|%-8.3d|%08.3d|%.0d|%5.0d|", 7, -7, 7, 7, 0, 0),
       "007|    -007|007     |     007||     |"},
      {Sprintf("%c|%c|%c|%q|%q|%+q|%q", 65, 233, 1114112, 39, 233, 233, 7),
       "A|é|\xef\xbf\xbd|'\\''|'é'|'\\u00e9'|'\\a'"},
      {Sprintf("%3c|%-4q|", 20320, 120), "  你|'x' |"},
      {Sprintf("%v %v", 7u, -1), "7 -1"},
      {Sprintf("%v %v %v %v %v %v", double{1e6}, double{1234567}, double{0.0001}, double{1e-05},
               double{123456}, double{0.1}),
       "1e+06 1.234567e+06 0.0001 1e-05 123456 0.1"},
      {Sprintf("%f|%.2f|%5.1f|%-8.3f|%+.1f|%08.2f|% .2f", double{3.14159}, double{2.675}, double{-0.05},
               double{1}, double{2}, double{-3.5}, double{1}),
       "3.141590|2.67| -0.1|1.000   |+2.0|-0003.50| 1.00"},
      {Sprintf("%e|%E|%.2e|%g|%G|%.3g|%g", double{123456.789}, double{0.000123}, double{1}, double{1e-7},
               double{1e21}, double{1234.5678}, double{100000}),
       "1.234568e+05|1.230000E-04|1.00e+00|1e-07|1E+21|1.23e+03|100000"},
      {Sprintf("%v|%5v|%-6v|%08v", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity()),
       "+Inf| -Inf|+Inf  |    -Inf"},
      {Sprintf("%v|%f|%+v|% v|%08v", float{0.1f}, float{0.1f}, double{0}, double{0}, double{-1.5}),
       "0.1|0.100000|0| 0|-00001.5"},
      {Sprintf("%6.2f%%", double{99.5}), " 99.50%"},
      {Sprintf("%s|%q|%v|%x|%X|% x|%#x", std::string("héllo"), std::string("héllo"), std::string("héllo"),
               std::string("hi"), std::string("hi"), std::string("abc"), std::string("abc")),
       "héllo|\"héllo\"|héllo|6869|6869|61 62 63|0x616263"},
      {Sprintf("%-6s|%6s|%.2s|%-6.1s|%06s|", std::string("éé"), std::string("日本"), std::string("日本語"),
               std::string("éé"), std::string("ab")),
       "éé    |    日本|日本|é     |0000ab|"},
      {Sprintf("%q|%q|%q|%q|%+q|%#q|%#q",
               std::string("a\xc2\xa0"
                           "b"),
               std::string("\xff"), std::string("é"), std::string("tab\there"), std::string("é"),
               std::string("back`q"), std::string("plain")),
       "\"a\\u00a0b\"|\"\\xff\"|\"é\"|\"tab\\there\"|\"\\u00e9\"|\"back`q\"|`plain`"},
      {Sprintf("%q", std::string("line\nbreak \"quoted\" \\ \x01 \x7f \xe2\x80\x8b \xf3\xa0\x80\x81")),
       "\"line\\nbreak \\\"quoted\\\" \\\\ \\x01 \\x7f \\u200b \\U000e0001\""},
      {Sprintf("%10q|%-10q|", std::string("ab"), std::string("ab")), "      \"ab\"|\"ab\"      |"},
      {Sprintf("%t|%v|%5t|%-6t|", true, false, true, false), "true|false| true|false |"},
      {Sprintf("%d", std::string("x")), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%t %z", 1, true), "%!t(int=1) %!z(bool=true)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, std::string("x"), true), "1%!(EXTRA string=x, bool=true)"},
      {Sprintf("%s", std::optional<Error>()), "%!s(<nil>)"},
      {Sprintf("%v %d", std::optional<Error>(), static_cast<const Error*>(nullptr)), "<nil> %!d(<nil>)"},
      {Sprintf("%!"), "%!!(MISSING)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%5"), "%!(NOVERB)"},
      {Sprintf("%."), "%!.(MISSING)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%*d|%-*d|%.*f|", 5, 1, 5, 2, 2, double{3.14159}), "    1|2    |3.14|"},
      {Sprintf("%*d", -4, 1), "1   "},
      {Sprintf("%*d", std::string("x"), 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", std::string("x"), 1), "%!(BADPREC)1"},
      {Sprintf("%5%|%-5%"), "%|%"},
      {Sprintf("%é", 1), "%!é(int=1)"},
      {Sprintf("%[1]d", 1), "1"},
      {Sprintf("%d %s", double{1.5}, true), "%!d(float64=1.5) %!s(bool=true)"},
      {Sprintf("%e", std::string("x")), "%!e(string=x)"},
      {Sprintf("%s", uint8_t{65}), "%!s(uint8=65)"},
      {Sprintf("%c", std::string("x")), "%!c(string=x)"},
      {Sprintf("%5z", 3), "%!z(int=    3)"},
      {Sprintf("%!d(string=x)"), "%!!(MISSING)d(string=x)"},
      {Sprintf("%v|%s|%q|%-6v|%x", Error("boom"), Error("boom"), Error("bo\"om"), Error("ab"), Error("ab")),
       "boom|boom|\"bo\\\"om\"|ab    |6162"},
      {Sprintf("%v|%s", std::optional<Error>(), static_cast<const Error*>(nullptr)), "<nil>|%!s(<nil>)"},
      // An error is not a record: a verb that does not fit shows its message.
      {Sprintf("%d", Error("boom")), "%!d(error=boom)"},
      {Sprintf("%v %s %d %q", Duration(1500000LL), Duration(90000000000LL), Duration(1000LL),
               Duration(3600000000000LL)),
       "1.5ms 1m30s 1000 \"1h0m0s\""},
      {Sprintf("%v %v %v %v %v %v", Duration(0LL), Duration(100LL), Duration(1000LL),
               Duration(600250000000LL), Duration(-1500LL), Duration(9223372036854775807LL)),
       "0s 100ns 1µs 10m0.25s -1.5µs 2562047h47m16.854775807s"},
      {Sprintf("%t", Duration(5LL)), "%!t(time.Duration=5)"},
      {Sprintf("%8v|%-8v|", Duration(1000000LL), Duration(1000000LL)), "     1ms|1ms     |"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
      {Sprintf("%v|%d|%q|%x|%5v|%+v", std::vector<int>{1, 2, 3}, std::vector<int>{1, 2},
               std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "hi"},
               std::vector<int>{1, 2}, std::vector<int>{1, 2}),
       "[1 2 3]|[1 2]|[\"a\" \"b\"]|[61 6869]|[    1     2]|[1 2]"},
      {Sprintf("%v|%q", std::vector<std::string>{}, std::vector<std::string>{"a b", "c"}),
       "[]|[\"a b\" \"c\"]"},
      {Sprintf("%v|%d", std::vector<double>{1.5, 1e6, 0.25}, std::vector<double>{1}),
       "[1.5 1e+06 0.25]|[%!d(float64=1)]"},
      {Sprintf("%v %v %v", std::vector<std::optional<Error>>{Error("a"), std::nullopt},
               std::vector<bool>{true, false}, std::vector<std::vector<int>>{{1, 2}, {}, {3}}),
       "[a <nil>] [true false] [[1 2] [] [3]]"},
      {Sprintf("%v|%+v|%d|%q", std::map<std::string, int>{{"b", 2}, {"a", 1}, {"c", -3}},
               std::map<std::string, int>{{"b", 2}, {"a", 1}, {"c", -3}},
               std::map<std::string, int>{{"b", 2}, {"a", 1}, {"c", -3}},
               std::map<int, std::string>{{10, "x"}, {-1, "y"}, {2, ""}}),
       "map[a:1 b:2 c:-3]|map[a:1 b:2 c:-3]|map[%!d(string=a):1 %!d(string=b):2 "
       "%!d(string=c):-3]|map['\xef\xbf\xbd':\"y\" '\\x02':\"\" '\\n':\"x\"]"},
      {Sprintf("%v %v", std::map<std::string, std::vector<int>>{{"k", {1, 2}}}, std::map<std::string, int>{}),
       "map[k:[1 2]] map[]"},
      {Sprintf("%v|%+v|%d|%q|%6v|", P{1, "x"}, P{1, "x"}, P{1, "x"}, P{1, "x"}, P{1, "x"}),
       "{1 x}|{A:1 B:x}|{1 %!d(string=x)}|{'\\x01' \"x\"}|{     1      x}|"},
      {Sprintf("%v|%+v", &kP, &kP), "&{1 x}|&{A:1 B:x}"},
      // A null pointer of any kind is an absent value.
      {Sprintf("%v|%+v|%s", static_cast<const P*>(nullptr), static_cast<const P*>(nullptr),
               static_cast<const P*>(nullptr)),
       "<nil>|<nil>|%!s(<nil>)"},
      {Sprintf("%v", Q{"n", P{2, "y"}, {1, 2}, Error("boom"), Duration(1500000000)}),
       "{n {2 y} [1 2] boom 1.5s}"},
      {Sprintf("%+v", Q{"n", P{2, "y"}, {1, 2}, Error("boom"), Duration(1500000000)}),
       "{N:n P:{A:2 B:y} L:[1 2] E:boom D:1.5s}"},
      {Sprintf("%v|%+v", Q{"", P{}, {}, std::nullopt, Duration(0)},
               Q{"", P{}, {}, std::nullopt, Duration(0)}),
       "{ {0 } [] <nil> 0s}|{N: P:{A:0 B:} L:[] E:<nil> D:0s}"},
      {Sprintf("%v|%+v", std::vector<P>{P{1, "a"}, P{2, "b"}}, std::vector<P>{P{1, "a"}, P{2, "b"}}),
       "[{1 a} {2 b}]|[{A:1 B:a} {A:2 B:b}]"},
      {Sprintf("%v|%s|%q|%x|%-4v|", S{}, S{}, S{}, S{}, S{}), "S!|S!|\"S!\"|5321|S!  |"},
      {Sprintf("%v", std::vector<S>{S{}, S{}}), "[S! S!]"},
      {Sprintf("%!v(MISSING)"), "%!!(MISSING)v(MISSING)"},
      {Sprintf("%d %!", 1), "1 %!!(MISSING)"},
      {Sprint(1, 2, std::string("a"), 3, Error("e1")), "1 2a3 e1"},
      {Sprint(std::string("a"), std::string("b")), "ab"},
      {Sprint(1, std::string("a"), 2), "1a2"},
      {Sprint(nullptr, nullptr, std::string("x"), nullptr), "<nil> <nil>x<nil>"},
      {Sprint(true, double{1.5}, Duration(1000LL)), "true 1.5 1µs"},
      {Sprint(Error("x"), Error("y")), "x y"},
      {Sprint(std::vector<int>{1, 2}, std::map<std::string, int>{{"b", 2}, {"a", 1}, {"c", -3}}, P{1, "x"}),
       "[1 2] map[a:1 b:2 c:-3] {1 x}"},
      {Sprint(), ""},
      {Sprintln(1, 2, std::string("a"), 3, Error("e1")), "1 2 a 3 e1\n"},
      {Sprintln(std::string("a"), std::string("b")), "a b\n"},
      {Sprintln(), "\n"},
      {Sprintln(std::optional<Error>(), &kP, double{1e6}), "<nil> &{1 x} 1e+06\n"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[3]d|%[0]d|%[x]d|%[1d|%[]d", 1, 2),
       "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {Sprintf("%[2]*[1]d|%[1]d %d %d", 7, 4), "   7|7 4 %!d(MISSING)"},
      {Sprintf("%[1]2d|%[1].2d|%.[2]d|%[1]", 7, 4), "%!d(BADINDEX)|%!d(BADINDEX)|4|%!(NOVERB)"},
      {Sprintf("%[2]v %v", std::string("a"), std::string("b"), std::string("c")), "b c"},
      {Sprintf("%d %d %[1]d", 1, 2, 3), "1 2 1"},
  });
}

TEST(Sprintf, OperandKinds) {
  // A null C string counts as an absent value, not as an empty string, so %v must print "<nil>".
  const char* null_text = nullptr;
  // The text of a char array ends at its first NUL, so the expected result is "ab" although more
  // characters follow in the array.
  const char array[8] = "ab\0cd";
  // An enum prints as its underlying number, so both %v and %d give 2.
  enum class Color : std::uint8_t { kRed = 2 };
  const Error err("bad");
  // Unlike a pointer to a record, a pointer to an Error prints the bare message without "&".
  const Error* err_ptr = &err;
  // A char operand is a number unless the verb asks for a character, so 'a' gives 97 with %v. A
  // filled optional prints its content. A vector of bytes is formatted element by element, giving
  // "[1 ff]" and not a joined hex string, and map entries come out in key order whatever order
  // they were listed in.
  ExpectAll({
      {Sprintf("%s|%s|%v", std::string_view("sv"), array, null_text), "sv|ab|<nil>"},
      {Sprintf("%v %d", Color::kRed, Color::kRed), "2 2"},
      {Sprintf("%v %v", err_ptr, std::optional<Error>(err)), "bad bad"},
      {Sprintf("%v %v", std::chrono::seconds(90), std::chrono::milliseconds(-1500)), "1m30s -1.5s"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%v", std::optional<int>(4)), "4"},
      {Sprintf("%v|%c", 'a', 'a'), "97|a"},
      {Sprintf("%v", std::vector<std::optional<P>>{std::nullopt, P{3, "z"}}), "[<nil> {3 z}]"},
      {Sprintf("%x", std::vector<uint8_t>{1, 255}), "[1 ff]"},
      {Sprintf("%v", std::map<int, std::map<std::string, bool>>{{2, {{"k", true}}}, {1, {}}}),
       "map[1:map[] 2:map[k:true]]"},
  });
}

TEST(Sprintf, AppendfAddsToTheEnd) {
  std::string line = "prefix ";
  Appendf(line, "%d-%s", 7, "x");
  // An empty format without operands must leave the text already in the string untouched.
  Appendf(line, "");
  EXPECT_EQ(line, "prefix 7-x");
}

TEST(Sprintf, HugeWidthsAreRejectedNotAllocated) {
  // A width with too many digits makes the parser give up on the rest of the format, including the
  // d. The operand is then never used and is reported as EXTRA.
  EXPECT_EQ(Sprintf("%99999999999d", 1), "%!(NOVERB)%!(EXTRA int=1)");
  // A width taken from an operand is dropped when too large, but the value is still printed,
  // without padding.
  EXPECT_EQ(Sprintf("%*d", 2000000, 1), "%!(BADWIDTH)1");
  // A negative precision is an error, whereas a negative width operand means left alignment, as in
  // the "%*d" row with -4 above.
  EXPECT_EQ(Sprintf("%.*d", -1, 1), "%!(BADPREC)1");
  // Zero padding goes between sign and digits, and the sign counts towards the width: -5 in eight
  // columns is "-0000005". With the minus flag the padding is spaces on the right instead.
  EXPECT_EQ(Sprintf("%08d|%-08d|", -5, -5), "-0000005|-5      |");
}

TEST(Quote, EscapesByRune) {
  ExpectAll({
      {Quote(""), "\"\""},
      {Quote("é\x01\xff"), "\"é\\x01\\xff\""},
      {Quote("\a\b\f\n\r\t\v\\\""), "\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\""},
      {Quote("\x7f\u0085\u00ad"), "\"\\x7f\\u0085\\u00ad\""},
      {Quote("\U0001F600\U000E0001"), "\"\U0001F600\\U000e0001\""},
      // Surrogates, overlong forms, truncated and too large sequences are
      // invalid bytes, one escape each; U+FFFD itself is printable.
      {Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\""},
      {Quote("\xc0\x80"), "\"\\xc0\\x80\""},
      {Quote("\xe6\x97"), "\"\\xe6\\x97\""},
      {Quote("\xf4\x90\x80\x80"), "\"\\xf4\\x90\\x80\\x80\""},
      {Quote("\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},
      {QuoteToAscii("é日\U0001F600\xff"), "\"\\u00e9\\u65e5\\U0001f600\\xff\""},
  });
  // Four valid runes, then three invalid bytes that count as one each: the lone \xff and both
  // bytes of the truncated sequence, 4 + 3 = 7.
  EXPECT_EQ(RuneCount("aé日\U0001F600\xff\xe6\x97"), 7u);
}

}  // namespace
}  // namespace bm
