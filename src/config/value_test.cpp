/*
 * Checks that option values parse, render and fail as promised. A table drives the scalar kinds:
 * for each row a fresh variable is bound through MakeValue, set from a text, and compared by its
 * rendered form. Rows that expect an error also require the earlier value to survive. Separate
 * tests cover enums, lists and named choices, including the fault raised by a bad default.
 */
#include "config/value.h"

#include <gtest/gtest.h>

#include "base/fault.h"

namespace bm::config {
namespace {

// Lets a table row name the variable type to bind, since MakeValue chooses by static type.
enum class Kind { kBool, kInt64, kInt32, kUint64, kFloat, kDuration, kString };

// A fresh variable of the kind, at a known starting value, bound to a Value.
struct Bound {
  // The starting values are not zero or empty, so a failed set that cleared the variable would be
  // noticed.
  bool b = true;
  int64_t i64 = 5;
  int32_t i32 = 5;
  uint64_t u64 = 5;
  double f = 2.5;
  Duration d = std::chrono::seconds(7);
  std::string s = "start";

  // The returned Value points into this object, so the Bound must outlive it and stay in place.
  std::unique_ptr<Value> Make(Kind k) {
    switch (k) {
      case Kind::kBool:
        return MakeValue(&b);
      case Kind::kInt64:
        return MakeValue(&i64);
      case Kind::kInt32:
        return MakeValue(&i32);
      case Kind::kUint64:
        return MakeValue(&u64);
      case Kind::kFloat:
        return MakeValue(&f);
      case Kind::kDuration:
        return MakeValue(&d);
      case Kind::kString:
        return MakeValue(&s);
    }
    // Not reached for the listed kinds, as each case returns; it gives the function a result on
    // the remaining path.
    return nullptr;
  }
};

// Each row is text in, rendered text out. The rendered form may differ from the input, as with
// "0x1F" becoming "31" or "1.5h" becoming "1h30m0s".
TEST(Value, ParseAndRenderKinds) {
  const struct {
    Kind kind;
    std::string text;
    std::string want;  // rendered value after a successful set
    std::string err;   // expected error; empty for success
  } cases[] = {
      {Kind::kBool, "1", "true", ""},
      {Kind::kBool, "t", "true", ""},
      {Kind::kBool, "T", "true", ""},
      {Kind::kBool, "TRUE", "true", ""},
      {Kind::kBool, "True", "true", ""},
      {Kind::kBool, "0", "false", ""},
      {Kind::kBool, "F", "false", ""},
      {Kind::kBool, "False", "false", ""},
      {Kind::kBool, "yes", "", "parse error"},
      {Kind::kBool, "tRUE", "", "parse error"},
      {Kind::kBool, "", "", "parse error"},

      {Kind::kInt64, "0x1F", "31", ""},
      {Kind::kInt64, "0o17", "15", ""},
      {Kind::kInt64, "017", "15", ""},
      {Kind::kInt64, "0b101", "5", ""},
      {Kind::kInt64, "1_000", "1000", ""},
      {Kind::kInt64, "0_17", "15", ""},
      {Kind::kInt64, "+7", "7", ""},
      {Kind::kInt64, "-9223372036854775808", "-9223372036854775808", ""},
      {Kind::kInt64, "08", "", "parse error"},
      {Kind::kInt64, "_1000", "", "parse error"},
      {Kind::kInt64, "1__000", "", "parse error"},
      {Kind::kInt64, " 7", "", "parse error"},
      {Kind::kInt64, "", "", "parse error"},
      {Kind::kInt64, "9223372036854775808", "", "value out of range"},
      {Kind::kInt32, "2147483647", "2147483647", ""},
      {Kind::kInt32, "2147483648", "", "value out of range"},

      {Kind::kUint64, "18446744073709551615", "18446744073709551615", ""},
      {Kind::kUint64, "0b101", "5", ""},
      {Kind::kUint64, "18446744073709551616", "", "value out of range"},
      {Kind::kUint64, "+1", "", "parse error"},
      {Kind::kUint64, "-1", "", "parse error"},

      {Kind::kFloat, "1e6", "1e+06", ""},
      {Kind::kFloat, "1234567", "1.234567e+06", ""},
      {Kind::kFloat, "123456", "123456", ""},
      {Kind::kFloat, "0.0001", "0.0001", ""},
      {Kind::kFloat, "0.00001", "1e-05", ""},
      {Kind::kFloat, "360", "360", ""},
      {Kind::kFloat, "1_000.5", "1000.5", ""},
      {Kind::kFloat, "0x1p-2", "0.25", ""},
      {Kind::kFloat, "inf", "+Inf", ""},
      {Kind::kFloat, "1e400", "", "value out of range"},
      {Kind::kFloat, "1,5", "", "parse error"},

      {Kind::kDuration, "300ms", "300ms", ""},
      {Kind::kDuration, "1m30s", "1m30s", ""},
      {Kind::kDuration, "1.5h", "1h30m0s", ""},
      {Kind::kDuration, "3600s", "1h0m0s", ""},
      {Kind::kDuration, ".5s", "500ms", ""},
      {Kind::kDuration, "+5s", "5s", ""},
      {Kind::kDuration, "0", "0s", ""},
      {Kind::kDuration, "1us", "1\u00b5s", ""},
      {Kind::kDuration, "10m0.25s", "10m0.25s", ""},
      {Kind::kDuration, "5", "", "parse error"},
      {Kind::kDuration, "1e3s", "", "parse error"},
      {Kind::kDuration, "1d", "", "parse error"},
      {Kind::kDuration, "1h 30m", "", "parse error"},

      {Kind::kString, "", "", ""},
      {Kind::kString, " a,b= ", " a,b= ", ""},
  };
  for (const auto& c : cases) {
    // Fresh variables for each row keep one row's result from leaking into the next.
    Bound vars;
    auto v = vars.Make(c.kind);
    const std::string before = v->String();
    Status st = v->Set(c.text);
    if (c.err.empty()) {
      // ASSERT stops the test here, because String() would say nothing useful about a set that
      // failed.
      ASSERT_TRUE(st.ok()) << c.text << ": " << st.error().message();
      EXPECT_EQ(v->String(), c.want) << c.text;
    } else {
      // Must stop on success, since the next check reads error().
      ASSERT_FALSE(st.ok()) << c.text;
      EXPECT_EQ(st.error().message(), c.err) << c.text;
      EXPECT_EQ(v->String(), before) << c.text << ": a failed set must leave the value";
    }
  }
}

// MakeValue gets the plain variables here, so the rendered defaults come from their current
// contents, without any Set before.
TEST(Value, DefaultsRenderAndOnlyBooleansStandAlone) {
  bool b = false;
  int i = -3;
  unsigned u = 7;
  double f = 10;
  Duration d = std::chrono::hours(1);
  std::string s = "= ";
  EXPECT_EQ(MakeValue(&b)->String(), "false");
  EXPECT_EQ(MakeValue(&i)->String(), "-3");
  EXPECT_EQ(MakeValue(&u)->String(), "7");
  EXPECT_EQ(MakeValue(&f)->String(), "10");
  EXPECT_EQ(MakeValue(&d)->String(), "1h0m0s");
  EXPECT_EQ(MakeValue(&s)->String(), "= ");
  EXPECT_TRUE(MakeValue(&b)->IsBoolFlag());
  EXPECT_FALSE(MakeValue(&i)->IsBoolFlag());
  EXPECT_FALSE(MakeValue(&s)->IsBoolFlag());
}

// 0xc8 is 12 * 16 + 8 = 200, which fits the eight bits of uint8_t, while 256 needs nine and is
// refused. The value renders as the digit "1" and not as a character, because std::to_string works
// on the promoted integer.
TEST(Value, EnumsBindAsTheirUnderlyingType) {
  enum class Level : uint8_t { kLow = 1, kHigh = 200 };
  Level l = Level::kLow;
  auto v = MakeValue(&l);
  EXPECT_EQ(v->String(), "1");
  ASSERT_TRUE(v->Set("0xc8").ok());
  EXPECT_EQ(l, Level::kHigh);
  EXPECT_EQ(v->Set("256").error().message(), "value out of range");
  EXPECT_EQ(l, Level::kHigh);
}

TEST(StringSlice, SetSplitsDropsEmptyAndReplaces) {
  StringSlice s{"uuid"};
  // The initial "uuid" must be gone afterwards: Set replaces the list and does not append to it.
  ASSERT_TRUE(s.Set("x,,y").ok());
  EXPECT_EQ(s.items(), (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(s.Set(" a , b").ok());  // spaces are kept
  EXPECT_EQ(s.items(), (std::vector<std::string>{" a ", " b"}));
  EXPECT_EQ(s.String(), " a , b");
  // Leading and trailing commas produce empty pieces, which are dropped, so one item remains.
  ASSERT_TRUE(s.Set(",z,").ok());
  EXPECT_EQ(s.String(), "z");

  // These texts consist of empty pieces alone. The list still holds "z" from the step before,
  // which shows that a failure does not clear it.
  for (const char* empty : {"", ",", ",,,"}) {
    Status st = s.Set(empty);
    ASSERT_FALSE(st.ok()) << empty;
    EXPECT_EQ(st.error().message(), "empty list");
    EXPECT_EQ(s.String(), "z") << "a failed set leaves the list unchanged";
  }
  // An empty list can be rendered, although Set would refuse the resulting text.
  EXPECT_EQ(StringSlice().String(), "");
}

// "default" and "aggressive" share the integer 1, so Int() cannot tell them apart and Is()
// compares the name instead.
TEST(StringChoose, AcceptsOnlyKeys) {
  StringChoose c({{"default", 1}, {"aggressive", 1}, {"hexterminator", 2}, {"cmdonly", 4}}, "default");
  EXPECT_EQ(c.String(), "default");
  EXPECT_EQ(c.Int(), 1);
  EXPECT_TRUE(c.Is("default"));
  ASSERT_TRUE(c.Set("cmdonly").ok());
  EXPECT_EQ(c.Int(), 4);
  EXPECT_TRUE(c.Is("cmdonly"));
  EXPECT_FALSE(c.Is("default"));
  // Matching is exact: another case, the empty text and a trailing space are each refused.
  for (const char* bad : {"CMDONLY", "", "cmdonly "}) {
    Status st = c.Set(bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "value not allowed");
    EXPECT_EQ(c.String(), "cmdonly");
  }
}

TEST(StringChoose, DefaultOutsideTheMapIsAFault) {
  try {
    StringChoose c({{"auto", 0}, {"true", 1}}, "maybe");
    // Reached only if the constructor accepted the default, which would mean the check is gone.
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "Invalid StringChoose map default option [maybe]");
  }
}

}  // namespace
}  // namespace bm::config
