/*
 * Pins down how version text is read, compared and padded, mostly through tables whose rows are
 * traced by name on failure. The rows cover both sides of each rule, such as a suffix that is cut
 * and a part that is empty or too large.
 */
#include "process/version.h"

#include <gtest/gtest.h>

namespace bm::process {
namespace {

// The cut happens before parsing, which explains two of the errors: "-1" is cut at its first
// character and reported as '', and "5..1-rc" is reported without "-rc".
TEST(Version, NewGenericReadsKernelReleases) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: the error below
    const char* error;
  };
  const Case cases[] = {
      {"3.10.0-1160.el7.x86_64", "3.10.0", nullptr},
      {"5.15.0-91-generic", "5.15.0", nullptr},
      {"4", "4.0.0", nullptr},
      {"5.15", "5.15.0", nullptr},
      {"1.2.3.4", "1.2.3", nullptr},  // only three parts are read
      {"0009.0010.0000", "9.10.0", nullptr},
      {"6.1.0+", "6.1.0", nullptr},
      {"", nullptr, "invalid version string ''"},
      {"-1", nullptr, "invalid version string ''"},
      {"12345.1.1", nullptr, "invalid version string '12345.1.1'"},
      {"5..1-rc", nullptr, "invalid version string '5..1'"},
      {"5.", nullptr, "invalid version string '5.'"},
      {"99999999999999999999", nullptr, "invalid version string '99999999999999999999'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Version> v = NewGeneric(c.text);
    if (c.want != nullptr) {
      // Stops the test here on an error, before v->text() would read a value that is not there.
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(v->text(), c.want);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

TEST(Version, CompareUsesPaddedForms) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"3.10.0", "3.9.9", 1}, {"3.9.9", "3.10.0", -1}, {"3.10.0", "3.10.0", 0}, {"3.0.0", "2.99.9999", 1},
      {"0.0.1", "0.0.0", 1},  {"4.0.0", "4.0.1", -1},  {"x.y.z", "0.0.0", 0},  // unparsable parts count as 0
      {"4.0", "0.0.0", 0},                                                     // not three parts
      {"2.x.3", "1.9.9", 1},  // parsed so far, zeros for the rest
      {"1.x.3", "1.0.0", 0},
  };
  // "4.0" fails on its part count before a number is read, so it equals 0.0.0, while "2.x.3" keeps
  // its 2 and beats 1.9.9.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Compare(Version(c.a), Version(c.b)), c.want);
  }
}

TEST(Version, PaddedWidth) {
  EXPECT_EQ(Version("3.10.0").Padded(), "0003.0010.0000");
  EXPECT_EQ(Version("3.10.0").Padded(2), "03.10.00");
  EXPECT_EQ(Version("3.10.0").Padded(0), "0003.0010.0000");
  EXPECT_EQ(Version("3.10.0").Padded(1), "3.10.0");
  EXPECT_EQ(Version("+3.10.0").Padded(1), "3.10.0");
  // 10000 is above the limit, so reading stops at the second part and the third keeps its initial
  // 0.
  EXPECT_EQ(Version("3.10000.0").Padded(1), "3.0.0");
}

}  // namespace
}  // namespace bm::process
