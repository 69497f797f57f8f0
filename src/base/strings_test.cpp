#include "base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bm {
namespace {

using ::testing::ElementsAre;

TEST(Strings, TrimSpaceRemovesEveryAsciiSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"", ""},
                                   {" \t\n\v\f\r", ""},
                                   {"\t a b \r\n", "a b"},
                                   {"x", "x"},
                                   {"\x85x\xa0", "\x85x\xa0"},  // bytes past ASCII stay
                                   {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)}}) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << '"' << c.in << '"';
  }
}

TEST(Strings, SplitKeepsEmptyPieces) {
  EXPECT_THAT(Split("", ','), ElementsAre(""));
  EXPECT_THAT(Split("a,,b,", ','), ElementsAre("a", "", "b", ""));
}

TEST(Strings, ToLowerAndJoin) {
  EXPECT_EQ(ToLower("AbZ@[`\xc4"), "abz@[`\xc4");
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
}

}  // namespace
}  // namespace bm
