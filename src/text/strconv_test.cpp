/*
 * Checks the conversions mostly with tables: a row holds an input beside the wanted value or the
 * full error text, and a loop runs it through the public functions. Doubles are compared by bit
 * pattern, through FromBits and ToBits, so a lost sign of zero or a wrong last bit shows. Errors
 * are compared as whole messages, which makes their wording and quoting part of the checked
 * behaviour. Two of the float tests read their rows from tab-separated files by a relative path,
 * so they need a working directory that contains testdata.
 */
#include "text/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "text/text.h"

namespace bm {
namespace {

// Expected values and error texts below were produced by Go 1.19's strconv
// and time packages for the same inputs.

double FromBits(std::uint64_t bits) {
  // Copies the bytes unchanged, which lets a table name an exact double: 0x3ff8000000000000 is
  // 1.5, and 1 is the smallest positive subnormal.
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The reverse of FromBits. Comparing the integers tells 0 from -0, which == on doubles does not.
// It would also compare the payload of a NaN, so the tests check NaN with std::isnan instead.
std::uint64_t ToBits(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Folds both outcomes into one string, so a single table column can hold either "15" or an error
// message. T has to be a type std::to_string accepts.
template <class T>
std::string ValueOrError(const Result<T>& r) {
  return r.ok() ? std::to_string(*r) : r.error().message();
}

TEST(Duration, Format) {
  struct Case {
    std::int64_t ns;
    std::string want;
  };
  // The rows sit on both sides of each change of unit: 999 stays in ns and 1000 becomes 1µs,
  // 59999999999 is still plain seconds and 60000000000 shows its zero seconds as "1m0s". The bytes
  // \xc2\xb5 are the UTF-8 form of U+00B5. The last row has a magnitude that no positive int64 can
  // hold.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {100, "100ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1001, "1.001\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {999999, "999.999\xc2\xb5s"},
      {1000000, "1ms"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {59999999999, "59.999999999s"},
      {60000000000, "1m0s"},
      {90000000000, "1m30s"},
      {600250000000, "10m0.25s"},
      {3600000000000, "1h0m0s"},
      {3661000000001, "1h1m1.000000001s"},
      {-1, "-1ns"},
      {-1500000, "-1.5ms"},
      {-90000000000, "-1m30s"},
      {9223372036854775807, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  // The raw count is printed on failure, since the formatted text alone would not say which row it
  // came from.
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want) << c.ns;
}

TEST(Duration, Parse) {
  struct Case {
    std::string in;
    // Read only for rows that should parse; the error rows hold 0 as a filler.
    std::int64_t ns;
    std::string error;  // empty when the text parses
  };
  // Accepted forms come first, then the errors. The accepted ones cover a missing integer or
  // fraction part (".5s", "5.s"), digits finer than a nanosecond, which are cut off, and both ends
  // of the int64 range. 9223372036854775808ns is accepted with a minus sign and refused without
  // one. Among the errors, "1..5s" lacks a unit because the second point ends the number "1."
  // before any unit was read.
  const Case cases[] = {
      {"0", 0, ""},
      {"+0", 0, ""},
      {"-0", 0, ""},
      {"0s", 0, ""},
      {".5s", 500000000, ""},
      {"5.s", 5000000000, ""},
      {"+5s", 5000000000, ""},
      {"-5s", -5000000000, ""},
      {"300ms", 300000000, ""},
      {"1m30s", 90000000000, ""},
      {"1.5h", 5400000000000, ""},
      {"1\xc2\xb5s", 1000, ""},
      {"1us", 1000, ""},
      {"1\xce\xbcs", 1000, ""},
      {"1ns", 1, ""},
      {"2h45m10.5s", 9910500000000, ""},
      {"1h1m1s1ms1us1ns", 3661001001001, ""},
      {"0.000000001s", 1, ""},
      {"0.0000000001s", 0, ""},
      {"1.0000000000000000000001s", 1000000000, ""},
      {"9223372036854775807ns", 9223372036854775807, ""},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"2562047h47m16.854775807s", 9223372036854775807, ""},
      {"", 0, "time: invalid duration \"\""},
      {"5", 0, "time: missing unit in duration \"5\""},
      {"-5", 0, "time: missing unit in duration \"-5\""},
      {"1e3s", 0, "time: unknown unit \"e\" in duration \"1e3s\""},
      {"1d", 0, "time: unknown unit \"d\" in duration \"1d\""},
      {"1h 30m", 0, "time: unknown unit \"h \" in duration \"1h 30m\""},
      {" 1s", 0, "time: invalid duration \" 1s\""},
      {"1s ", 0, "time: unknown unit \"s \" in duration \"1s \""},
      {".s", 0, "time: invalid duration \".s\""},
      {"-.s", 0, "time: invalid duration \"-.s\""},
      {"s", 0, "time: invalid duration \"s\""},
      {"-", 0, "time: invalid duration \"-\""},
      {"+", 0, "time: invalid duration \"+\""},
      {"1..5s", 0, "time: missing unit in duration \"1..5s\""},
      {"1.5.s", 0, "time: missing unit in duration \"1.5.s\""},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", 0, "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", 0, "time: invalid duration \"99999999999999999999s\""},
      {"1\xc3\xa9", 0, "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"1\xffs", 0, "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"1\"s", 0, "time: unknown unit \"\\\"s\" in duration \"1\\\"s\""},
      {"1ms5", 0, "time: missing unit in duration \"1ms5\""},
      {"1m-1s", 0, "time: unknown unit \"m-\" in duration \"1m-1s\""},
  };
  for (const Case& c : cases) {
    const Result<Duration> d = ParseDuration(c.in);
    if (c.error.empty()) {
      // An assertion that ends the test, because the next line reads the value and there is none
      // after an error.
      ASSERT_TRUE(d.ok()) << Quote(c.in) << ": " << d.error().message();
      EXPECT_EQ(d->count(), c.ns) << Quote(c.in);
    } else {
      ASSERT_FALSE(d.ok()) << Quote(c.in);
      EXPECT_EQ(d.error().message(), c.error);
      // Holds for durations that are too large as well, such as "2562048h": their message says
      // "invalid duration" and not "value out of range".
      EXPECT_EQ(NumErrorCause(d.error()), "parse error");
    }
  }
}

TEST(Duration, FormatParsesBack) {
  // The explicit std::int64_t values give the braced list a single element type, without which the
  // loop could not deduce it. The values reach from one nanosecond to both limits, and the
  // formatted text of INT64_MIN can be read back only because the parser accepts a magnitude of
  // 2^63 after a minus sign.
  for (std::int64_t ns : {std::int64_t{1}, std::int64_t{999}, std::int64_t{1001}, std::int64_t{123456789},
                          std::int64_t{3661000000001}, std::int64_t{-42}, INT64_MAX, INT64_MIN}) {
    const Result<Duration> d = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(d.ok()) << ns;
    EXPECT_EQ(d->count(), ns);
  }
}

// Each case is parsed as a 64-bit and an 8-bit signed integer and as a
// 64-bit and a 16-bit unsigned integer; each column holds the value or the
// error text.
TEST(Integers, ParseWithBasePrefix) {
  // The result columns are all strings, so they can be compared directly with what ValueOrError
  // returns for a value or for an error.
  struct Case {
    std::string in;
    std::string int64;
    // The 8-bit column meets two separate limits: 256 is already stopped by the unsigned scan,
    // whose maximum is 255, while 128 passes the scan and fails the signed limit of 127. -128 is
    // valid and -129 is not.
    std::string int8;
    // The unsigned columns refuse any sign, so "-1" and "+1" are syntax errors here although the
    // signed columns accept them.
    std::string uint64;
    std::string uint16;
  };
  // Some rows differ by width on purpose. "1000_" with 64 bits is read to the end and then refused
  // for its underscore, but with 8 bits the scan stops at 1000, before the underscore check, and
  // reports the range. "99999999999999999999x" shows the same order at full width. "08" fails
  // because the leading zero selects octal, and "0x", "0b" and "0o" fail for want of digits.
  const Case cases[] = {
      {"0", "0", "0", "0", "0"},
      {"1", "1", "1", "1", "1"},
      {"-1", "-1", "-1", "strconv.ParseUint: parsing \"-1\": invalid syntax",
       "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", "1", "1", "strconv.ParseUint: parsing \"+1\": invalid syntax",
       "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"017", "15", "15", "15", "15"},
      {"08", "strconv.ParseInt: parsing \"08\": invalid syntax",
       "strconv.ParseInt: parsing \"08\": invalid syntax",
       "strconv.ParseUint: parsing \"08\": invalid syntax",
       "strconv.ParseUint: parsing \"08\": invalid syntax"},
      {"0x1F", "31", "31", "31", "31"},
      {"0X1f", "31", "31", "31", "31"},
      {"0o17", "15", "15", "15", "15"},
      {"0O17", "15", "15", "15", "15"},
      {"0b101", "5", "5", "5", "5"},
      {"0B101", "5", "5", "5", "5"},
      {"1_000", "1000", "strconv.ParseInt: parsing \"1_000\": value out of range", "1000", "1000"},
      {"0_17", "15", "15", "15", "15"},
      {"0x_1F", "31", "31", "31", "31"},
      {"0b_1_0", "2", "2", "2", "2"},
      {"_1000", "strconv.ParseInt: parsing \"_1000\": invalid syntax",
       "strconv.ParseInt: parsing \"_1000\": value out of range",
       "strconv.ParseUint: parsing \"_1000\": invalid syntax",
       "strconv.ParseUint: parsing \"_1000\": invalid syntax"},
      {"1000_", "strconv.ParseInt: parsing \"1000_\": invalid syntax",
       "strconv.ParseInt: parsing \"1000_\": value out of range",
       "strconv.ParseUint: parsing \"1000_\": invalid syntax",
       "strconv.ParseUint: parsing \"1000_\": invalid syntax"},
      {"1__000", "strconv.ParseInt: parsing \"1__000\": invalid syntax",
       "strconv.ParseInt: parsing \"1__000\": value out of range",
       "strconv.ParseUint: parsing \"1__000\": invalid syntax",
       "strconv.ParseUint: parsing \"1__000\": invalid syntax"},
      {"0x", "strconv.ParseInt: parsing \"0x\": invalid syntax",
       "strconv.ParseInt: parsing \"0x\": invalid syntax",
       "strconv.ParseUint: parsing \"0x\": invalid syntax",
       "strconv.ParseUint: parsing \"0x\": invalid syntax"},
      {"0b", "strconv.ParseInt: parsing \"0b\": invalid syntax",
       "strconv.ParseInt: parsing \"0b\": invalid syntax",
       "strconv.ParseUint: parsing \"0b\": invalid syntax",
       "strconv.ParseUint: parsing \"0b\": invalid syntax"},
      {"0o", "strconv.ParseInt: parsing \"0o\": invalid syntax",
       "strconv.ParseInt: parsing \"0o\": invalid syntax",
       "strconv.ParseUint: parsing \"0o\": invalid syntax",
       "strconv.ParseUint: parsing \"0o\": invalid syntax"},
      {"0_", "strconv.ParseInt: parsing \"0_\": invalid syntax",
       "strconv.ParseInt: parsing \"0_\": invalid syntax",
       "strconv.ParseUint: parsing \"0_\": invalid syntax",
       "strconv.ParseUint: parsing \"0_\": invalid syntax"},
      {" 7", "strconv.ParseInt: parsing \" 7\": invalid syntax",
       "strconv.ParseInt: parsing \" 7\": invalid syntax",
       "strconv.ParseUint: parsing \" 7\": invalid syntax",
       "strconv.ParseUint: parsing \" 7\": invalid syntax"},
      {"7 ", "strconv.ParseInt: parsing \"7 \": invalid syntax",
       "strconv.ParseInt: parsing \"7 \": invalid syntax",
       "strconv.ParseUint: parsing \"7 \": invalid syntax",
       "strconv.ParseUint: parsing \"7 \": invalid syntax"},
      {"", "strconv.ParseInt: parsing \"\": invalid syntax", "strconv.ParseInt: parsing \"\": invalid syntax",
       "strconv.ParseUint: parsing \"\": invalid syntax", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-", "strconv.ParseInt: parsing \"-\": invalid syntax",
       "strconv.ParseInt: parsing \"-\": invalid syntax", "strconv.ParseUint: parsing \"-\": invalid syntax",
       "strconv.ParseUint: parsing \"-\": invalid syntax"},
      {"+", "strconv.ParseInt: parsing \"+\": invalid syntax",
       "strconv.ParseInt: parsing \"+\": invalid syntax", "strconv.ParseUint: parsing \"+\": invalid syntax",
       "strconv.ParseUint: parsing \"+\": invalid syntax"},
      {"--1", "strconv.ParseInt: parsing \"--1\": invalid syntax",
       "strconv.ParseInt: parsing \"--1\": invalid syntax",
       "strconv.ParseUint: parsing \"--1\": invalid syntax",
       "strconv.ParseUint: parsing \"--1\": invalid syntax"},
      {"+-1", "strconv.ParseInt: parsing \"+-1\": invalid syntax",
       "strconv.ParseInt: parsing \"+-1\": invalid syntax",
       "strconv.ParseUint: parsing \"+-1\": invalid syntax",
       "strconv.ParseUint: parsing \"+-1\": invalid syntax"},
      {"0x1g", "strconv.ParseInt: parsing \"0x1g\": invalid syntax",
       "strconv.ParseInt: parsing \"0x1g\": invalid syntax",
       "strconv.ParseUint: parsing \"0x1g\": invalid syntax",
       "strconv.ParseUint: parsing \"0x1g\": invalid syntax"},
      {"0b2", "strconv.ParseInt: parsing \"0b2\": invalid syntax",
       "strconv.ParseInt: parsing \"0b2\": invalid syntax",
       "strconv.ParseUint: parsing \"0b2\": invalid syntax",
       "strconv.ParseUint: parsing \"0b2\": invalid syntax"},
      {"0o8", "strconv.ParseInt: parsing \"0o8\": invalid syntax",
       "strconv.ParseInt: parsing \"0o8\": invalid syntax",
       "strconv.ParseUint: parsing \"0o8\": invalid syntax",
       "strconv.ParseUint: parsing \"0o8\": invalid syntax"},
      {"127", "127", "127", "127", "127"},
      {"128", "128", "strconv.ParseInt: parsing \"128\": value out of range", "128", "128"},
      {"-128", "-128", "-128", "strconv.ParseUint: parsing \"-128\": invalid syntax",
       "strconv.ParseUint: parsing \"-128\": invalid syntax"},
      {"-129", "-129", "strconv.ParseInt: parsing \"-129\": value out of range",
       "strconv.ParseUint: parsing \"-129\": invalid syntax",
       "strconv.ParseUint: parsing \"-129\": invalid syntax"},
      {"255", "255", "strconv.ParseInt: parsing \"255\": value out of range", "255", "255"},
      {"256", "256", "strconv.ParseInt: parsing \"256\": value out of range", "256", "256"},
      {"65535", "65535", "strconv.ParseInt: parsing \"65535\": value out of range", "65535", "65535"},
      {"65536", "65536", "strconv.ParseInt: parsing \"65536\": value out of range", "65536",
       "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"0xff", "255", "strconv.ParseInt: parsing \"0xff\": value out of range", "255", "255"},
      {"-0x80", "-128", "-128", "strconv.ParseUint: parsing \"-0x80\": invalid syntax",
       "strconv.ParseUint: parsing \"-0x80\": invalid syntax"},
      {"-0x81", "-129", "strconv.ParseInt: parsing \"-0x81\": value out of range",
       "strconv.ParseUint: parsing \"-0x81\": invalid syntax",
       "strconv.ParseUint: parsing \"-0x81\": invalid syntax"},
      {"9223372036854775807", "9223372036854775807",
       "strconv.ParseInt: parsing \"9223372036854775807\": value out of range", "9223372036854775807",
       "strconv.ParseUint: parsing \"9223372036854775807\": value out of range"},
      {"9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range", "9223372036854775808",
       "strconv.ParseUint: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775808", "-9223372036854775808",
       "strconv.ParseInt: parsing \"-9223372036854775808\": value out of range",
       "strconv.ParseUint: parsing \"-9223372036854775808\": invalid syntax",
       "strconv.ParseUint: parsing \"-9223372036854775808\": invalid syntax"},
      {"-9223372036854775809", "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range",
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range",
       "strconv.ParseUint: parsing \"-9223372036854775809\": invalid syntax",
       "strconv.ParseUint: parsing \"-9223372036854775809\": invalid syntax"},
      {"18446744073709551615", "strconv.ParseInt: parsing \"18446744073709551615\": value out of range",
       "strconv.ParseInt: parsing \"18446744073709551615\": value out of range", "18446744073709551615",
       "strconv.ParseUint: parsing \"18446744073709551615\": value out of range"},
      {"18446744073709551616", "strconv.ParseInt: parsing \"18446744073709551616\": value out of range",
       "strconv.ParseInt: parsing \"18446744073709551616\": value out of range",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"99999999999999999999x", "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range",
       "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range",
       "strconv.ParseUint: parsing \"99999999999999999999x\": value out of range",
       "strconv.ParseUint: parsing \"99999999999999999999x\": value out of range"},
      {"0x8000000000000000", "strconv.ParseInt: parsing \"0x8000000000000000\": value out of range",
       "strconv.ParseInt: parsing \"0x8000000000000000\": value out of range", "9223372036854775808",
       "strconv.ParseUint: parsing \"0x8000000000000000\": value out of range"},
      {"-0x8000000000000000", "-9223372036854775808",
       "strconv.ParseInt: parsing \"-0x8000000000000000\": value out of range",
       "strconv.ParseUint: parsing \"-0x8000000000000000\": invalid syntax",
       "strconv.ParseUint: parsing \"-0x8000000000000000\": invalid syntax"},
      {"1e3", "strconv.ParseInt: parsing \"1e3\": invalid syntax",
       "strconv.ParseInt: parsing \"1e3\": invalid syntax",
       "strconv.ParseUint: parsing \"1e3\": invalid syntax",
       "strconv.ParseUint: parsing \"1e3\": invalid syntax"},
      {"1.0", "strconv.ParseInt: parsing \"1.0\": invalid syntax",
       "strconv.ParseInt: parsing \"1.0\": invalid syntax",
       "strconv.ParseUint: parsing \"1.0\": invalid syntax",
       "strconv.ParseUint: parsing \"1.0\": invalid syntax"},
      {"\xd9\xa3", "strconv.ParseInt: parsing \"\xd9\xa3\": invalid syntax",
       "strconv.ParseInt: parsing \"\xd9\xa3\": invalid syntax",
       "strconv.ParseUint: parsing \"\xd9\xa3\": invalid syntax",
       "strconv.ParseUint: parsing \"\xd9\xa3\": invalid syntax"},
  };
  for (const Case& c : cases) {
    // The input is printed through Quote, so blanks as in " 7" and "7 " can be seen in a failure.
    EXPECT_EQ(ValueOrError(ParseInt(c.in, 64)), c.int64) << Quote(c.in);
    EXPECT_EQ(ValueOrError(ParseInt(c.in, 8)), c.int8) << Quote(c.in);
    EXPECT_EQ(ValueOrError(ParseUint(c.in, 64)), c.uint64) << Quote(c.in);
    EXPECT_EQ(ValueOrError(ParseUint(c.in, 16)), c.uint16) << Quote(c.in);
  }
}

TEST(Integers, ErrorCausesForOptionMessages) {
  // The error is a temporary, but the returned view points at a string literal, so it stays valid.
  // The lines from here on cover both causes with signed, unsigned, floating point and boolean
  // input.
  EXPECT_EQ(NumErrorCause(ParseInt("08").error()), "parse error");
  EXPECT_EQ(NumErrorCause(ParseInt("128", 8).error()), "value out of range");
  EXPECT_EQ(NumErrorCause(ParseUint("-1").error()), "parse error");
  // Infinity would be the nearest result, and the parser reports an error instead of returning it.
  EXPECT_EQ(NumErrorCause(ParseFloat("1e400").error()), "value out of range");
  EXPECT_EQ(NumErrorCause(ParseBool("yes").error()), "parse error");
  EXPECT_EQ(ParseBool("yes").error().message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  // A bit size of 0 means 64; sizes outside 0..64 are refused.
  EXPECT_EQ(*ParseInt("-9223372036854775808", 0), INT64_MIN);
  // An unusable bit size has a cause of its own, which ends with the size that was asked for.
  EXPECT_EQ(ParseUint("1", 65).error().message(), "strconv.ParseUint: parsing \"1\": invalid bit size 65");
  // One bit holds just -1 and 0 in two's complement, so the magnitude 1 is valid with a minus sign
  // and, as the next line shows, out of range without it.
  EXPECT_EQ(*ParseInt("-1", 1), -1);
  EXPECT_EQ(ParseInt("1", 1).error().message(), "strconv.ParseInt: parsing \"1\": value out of range");
}

TEST(Bools, Parse) {
  for (const char* s : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*ParseBool(s)) << s;
  for (const char* s : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*ParseBool(s)) << s;
  // Case may not be mixed freely, blanks are not trimmed, and other words or numbers are refused.
  // The test asks for ok() since there is no value to read.
  for (const char* s : {"", "tRUE", "yes", "on", " true", "2"}) EXPECT_FALSE(ParseBool(s).ok()) << s;
}

TEST(Floats, Parse) {
  struct Case {
    // Passed on as it stands, so blanks, signs and underscores reach the parser.
    std::string in;
    std::uint64_t bits;  // when no error
    // Empty for a text that should parse. Rows with an error carry a bit pattern too, but the loop
    // does not look at it.
    std::string error;
  };
  // Several rows pin down rounding. 9007199254740993 is 2^53 + 1, halfway between two doubles, and
  // goes to the even one, 2^53. 2.4703282292062328e-324 lies just above half the smallest
  // subnormal and rounds up to it, while the same text ending in 7 lies just below and gives 0.
  // 0x1p-1075 is exactly that half and goes to 0, but one more bit, as in 0x1.0000000000001p-1075,
  // tips it upwards.
  const Case cases[] = {
      {"0", 0x0000000000000000ULL, ""},
      {"-0", 0x8000000000000000ULL, ""},
      {"+0", 0x0000000000000000ULL, ""},
      {"1", 0x3ff0000000000000ULL, ""},
      {"1.5", 0x3ff8000000000000ULL, ""},
      {"-1.5", 0xbff8000000000000ULL, ""},
      {".5", 0x3fe0000000000000ULL, ""},
      {"5.", 0x4014000000000000ULL, ""},
      {"1_000.5", 0x408f440000000000ULL, ""},
      {"1_000_000", 0x412e848000000000ULL, ""},
      {"0x1p-2", 0x3fd0000000000000ULL, ""},
      {"0X1P+2", 0x4010000000000000ULL, ""},
      {"0x1.8p1", 0x4008000000000000ULL, ""},
      {"0x.8p1", 0x3ff0000000000000ULL, ""},
      {"0x1_0p0", 0x4030000000000000ULL, ""},
      {"0x1p1_0", 0x4090000000000000ULL, ""},
      {"inf", 0x7ff0000000000000ULL, ""},
      {"+inf", 0x7ff0000000000000ULL, ""},
      {"-Inf", 0xfff0000000000000ULL, ""},
      {"infinity", 0x7ff0000000000000ULL, ""},
      {"+INFINITY", 0x7ff0000000000000ULL, ""},
      {"-infinity", 0xfff0000000000000ULL, ""},
      {"1e10", 0x4202a05f20000000ULL, ""},
      {"1E-10", 0x3ddb7cdfd9d7bdbbULL, ""},
      {"1e+308", 0x7fe1ccf385ebc8a0ULL, ""},
      {"1.7976931348623157e308", 0x7fefffffffffffffULL, ""},
      {"4.9e-324", 0x0000000000000001ULL, ""},
      {"2.4703282292062328e-324", 0x0000000000000001ULL, ""},
      {"2.4703282292062327e-324", 0x0000000000000000ULL, ""},
      {"1e-400", 0x0000000000000000ULL, ""},
      {"-1e-400", 0x8000000000000000ULL, ""},
      {"0.1", 0x3fb999999999999aULL, ""},
      {"0.30000000000000004", 0x3fd3333333333334ULL, ""},
      {"123456789012345678901234567890", 0x45f8ee90ff6c373eULL, ""},
      {"9007199254740993", 0x4340000000000000ULL, ""},
      {"0x1.fffffffffffffp1023", 0x7fefffffffffffffULL, ""},
      {"0x1p-1074", 0x0000000000000001ULL, ""},
      {"0x1p-1075", 0x0000000000000000ULL, ""},
      {"0x1.0000000000001p-1075", 0x0000000000000001ULL, ""},
      {"", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {" 1", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1 ", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"1 \": invalid syntax"},
      {"1e", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"1e+", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"1e+\": invalid syntax"},
      {"e5", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"e5\": invalid syntax"},
      {".", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"-.", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"-.\": invalid syntax"},
      {"0x", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"0x\": invalid syntax"},
      {"0x1", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"0x1\": invalid syntax"},
      {"0xp1", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"0xp1\": invalid syntax"},
      {"0x1.8", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"0x1.8\": invalid syntax"},
      {"1_", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"1_\": invalid syntax"},
      {"_1", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"_1\": invalid syntax"},
      {"1__0", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"1__0\": invalid syntax"},
      {"1._5", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"1._5\": invalid syntax"},
      {"1e5_", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"1e5_\": invalid syntax"},
      {"infin", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"infin\": invalid syntax"},
      {"infx", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"infx\": invalid syntax"},
      {"+nan", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"-nan", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"-nan\": invalid syntax"},
      {"nan1", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"nan1\": invalid syntax"},
      {"1,5", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"1,5\": invalid syntax"},
      {"1e400", 0x7ff0000000000000ULL, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", 0xfff0000000000000ULL, "strconv.ParseFloat: parsing \"-1e400\": value out of range"},
      {"1.7976931348623159e308", 0x7ff0000000000000ULL,
       "strconv.ParseFloat: parsing \"1.7976931348623159e308\": value out of range"},
      {"0x1p1024", 0x7ff0000000000000ULL, "strconv.ParseFloat: parsing \"0x1p1024\": value out of range"},
      {"-0x1p1024", 0xfff0000000000000ULL, "strconv.ParseFloat: parsing \"-0x1p1024\": value out of range"},
      {"00x1p0", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"00x1p0\": invalid syntax"},
      {"1f", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"1f\": invalid syntax"},
      {"0b1", 0x0000000000000000ULL, "strconv.ParseFloat: parsing \"0b1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    // A failed parse reports either the syntax or the range. 1.7976931348623159e308 belongs to the
    // second kind: it is too far above the largest double to round down to it.
    const Result<double> f = ParseFloat(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(f.ok()) << Quote(c.in) << ": " << f.error().message();
      // Compared as bits because "-0" and "-1e-400" must keep their sign, which an ordinary
      // comparison of doubles would miss.
      EXPECT_EQ(ToBits(*f), c.bits) << Quote(c.in) << " gives " << *f;
    } else {
      ASSERT_FALSE(f.ok()) << Quote(c.in) << " gives " << *f;
      EXPECT_EQ(f.error().message(), c.error);
    }
  }
  // NaN is kept out of the table, since the test asks for some NaN and not for one bit pattern.
  // The signed forms "+nan" and "-nan" are among the errors above.
  for (const char* s : {"nan", "NaN", "NAN"}) {
    ASSERT_TRUE(ParseFloat(s).ok()) << s;
    EXPECT_TRUE(std::isnan(*ParseFloat(s))) << s;
  }
}

TEST(Floats, Format) {
  struct Case {
    std::uint64_t bits;
    // The fewest digits that read back to the same double, with an exponent from 1e+06 upwards and
    // from 1e-05 downwards. 999999 and 0.0001 are the neighbours that stay plain.
    std::string shortest;
    // The same digits laid out without an exponent, so 5e-324 needs 324 decimals and the largest
    // double has 17 digits followed by 292 zeros.
    std::string fixed;
  };
  // The values are given as bits so that the compiler's own reading of decimal constants plays no
  // part. The NaN row has a payload bit set, which the text does not show.
  const Case cases[] = {
      {0x0000000000000000ULL, "0", "0"},
      {0x8000000000000000ULL, "-0", "-0"},
      {0x3ff0000000000000ULL, "1", "1"},
      {0xbff0000000000000ULL, "-1", "-1"},
      {0x3fb999999999999aULL, "0.1", "0.1"},
      {0x3ff8000000000000ULL, "1.5", "1.5"},
      {0x412e848000000000ULL, "1e+06", "1000000"},
      {0x412e847e00000000ULL, "999999", "999999"},
      {0x40fe240000000000ULL, "123456", "123456"},
      {0x4132d68700000000ULL, "1.234567e+06", "1234567"},
      {0x4415af1d78b58c40ULL, "1e+20", "100000000000000000000"},
      {0x444b1ae4d6e2ef50ULL, "1e+21", "1000000000000000000000"},
      {0x4480f0cf064dd592ULL, "1e+22", "10000000000000000000000"},
      {0x3f1a36e2eb1c432dULL, "0.0001", "0.0001"},
      {0x3ee4f8b588e368f1ULL, "1e-05", "0.00001"},
      {0x3f202e4b6ce5dc68ULL, "0.00012345", "0.00012345"},
      {0x3fd5555555555555ULL, "0.3333333333333333", "0.3333333333333333"},
      {0x3fe5555555555555ULL, "0.6666666666666666", "0.6666666666666666"},
      {0x0000000000000001ULL, "5e-324",
       "0."
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000005"},
      {0x7fefffffffffffffULL, "1.7976931348623157e+308",
       "17976931348623157000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000"},
      {0x7ff0000000000000ULL, "+Inf", "+Inf"},
      {0xfff0000000000000ULL, "-Inf", "-Inf"},
      {0x7ff8000000000001ULL, "NaN", "NaN"},
      {0x4059000000000000ULL, "100", "100"},
      {0x41678c29dccccccdULL, "1.23456789e+07", "12345678.9"},
      {0x4340000000000000ULL, "9.007199254740992e+15", "9007199254740992"},
      {0x3fd3333333333333ULL, "0.3", "0.3"},
  };
  for (const Case& c : cases) {
    // Bits are printed in hexadecimal on failure, in the same base as the table, so the row can be
    // searched for.
    EXPECT_EQ(FormatFloat(FromBits(c.bits)), c.shortest) << std::hex << c.bits;
    EXPECT_EQ(FormatFloatFixed(FromBits(c.bits)), c.fixed) << std::hex << c.bits;
  }
  // 0.1f widened to a double is about 0.10000000149. With bits 32 the digits need only identify
  // the float, which makes "0.1" enough.
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 32), "0.1");
  // 2.5 is an exact tie and goes to the even digit.
  EXPECT_EQ(FormatFloat(2.5, 'f', 0), "2");
  // With a given precision the digits come from the exact stored value: the double nearest to 1e23
  // is a little below it, and no shortest form hides that.
  EXPECT_EQ(FormatFloat(1e23, 'f', 1), "99999999999999991611392.0");
  // An unsupported form is echoed after a percent sign and no number is written.
  EXPECT_EQ(FormatFloat(1.0, 'b', -1), "%b");
}

// Splits a file into rows at line ends and into fields at tabs, skipping empty lines and those
// starting with '#'.
std::vector<std::vector<std::string>> ReadTable(const std::string& path) {
  std::ifstream in(path);
  // Not fatal, because a function that returns a value cannot use ASSERT. A missing file is
  // recorded as a failure and gives no rows, and the callers then stop at their own check of the
  // row count.
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> row;
    // An empty field between two tabs is kept, but one after the last tab is dropped, so the
    // callers check the number of fields before they index a row.
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) row.push_back(field);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Random doubles with their reference texts in several forms.
TEST(Floats, FormatMatchesReferenceTable) {
  const auto rows = ReadTable("testdata/float_forms.tsv");
  // Without this a missing or cut-off table would let the loop pass after checking little or
  // nothing.
  ASSERT_GE(rows.size(), 100u);
  for (const auto& row : rows) {
    // Eight fields: the bits of the double, then its text in seven forms. The check is fatal since
    // the lines below index up to row[7].
    ASSERT_EQ(row.size(), 8u);
    // The first field is read in base 16. Starting from bits keeps the input independent of
    // ParseFloat, so a fault there cannot disturb this test.
    const double v = FromBits(std::stoull(row[0], nullptr, 16));
    EXPECT_EQ(Sprintf("%v", v), row[1]) << row[0];
    EXPECT_EQ(FormatFloatFixed(v), row[2]) << row[0];
    EXPECT_EQ(Sprintf("%e", v), row[3]) << row[0];
    // Three significant digits, so this column goes through the 'g' rounding that the table of
    // shortest forms above does not reach.
    EXPECT_EQ(Sprintf("%.3g", v), row[4]) << row[0];
    EXPECT_EQ(Sprintf("%.2f", v), row[5]) << row[0];
    EXPECT_EQ(Sprintf("%10.4f", v), row[6]) << row[0];
    // The value is narrowed to a float before formatting, so the wanted digits have to tell apart
    // floats and not doubles.
    EXPECT_EQ(Sprintf("%v", static_cast<float>(v)), row[7]) << row[0];
  }
}

// Decimal and hexadecimal texts, many of them long and close to the midpoint
// of two doubles, with the reference parse.
TEST(Floats, ParseMatchesReferenceTable) {
  const auto rows = ReadTable("testdata/float_texts.tsv");
  ASSERT_GE(rows.size(), 100u);
  for (const auto& row : rows) {
    // Two fields: the text to parse, then either the bits of the wanted double or the full error
    // message.
    ASSERT_EQ(row.size(), 2u);
    const Result<double> f = ParseFloat(row[0]);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // It tells an error message from a bit pattern.
    if (row[1].rfind("strconv.", 0) == 0) {
      ASSERT_FALSE(f.ok()) << row[0];
      EXPECT_EQ(f.error().message(), row[1]);
      // Leaves before the second field would be read as a hexadecimal number, which an error
      // message is not.
      continue;
    }
    ASSERT_TRUE(f.ok()) << row[0] << ": " << f.error().message();
    const double want = FromBits(std::stoull(row[1], nullptr, 16));
    // Any NaN will do, as the parser promises no particular payload.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(*f)) << row[0];
    } else {
      // An exact match is required: for texts close to a midpoint the likely mistake is the
      // neighbouring double, one bit away.
      EXPECT_EQ(ToBits(*f), ToBits(want)) << row[0];
    }
  }
}

}  // namespace
}  // namespace bm
