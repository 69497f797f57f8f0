#include "process/affinity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace bm::process {
namespace {

TEST(Affinity, ProcessorsAreTheLeastBusyTheHighestOnATie) {
  struct Case {
    std::vector<int> allowed;
    std::map<int, uint64_t> busy;
    int64_t n;
    std::vector<int> want;
  } cases[] = {
      {{0, 1, 2, 3}, {}, 1, {3}},                                   // idle: the highest
      {{0, 1, 2, 3}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 2, {2, 3}},  //
      {{0, 1, 2, 3}, {{0, 0}, {1, 9}, {2, 9}, {3, 9}}, 1, {0}},     // only 0 is idle
      {{0, 1, 2, 3}, {{0, 25}, {1, 3}, {2, 25}, {3, 25}}, 2, {1, 3}},
      {{2, 5, 7}, {{7, 25}}, 1, {5}},  // unknown counts as idle
      {{0, 1}, {}, 2, {0, 1}},
      {{0, 1}, {}, 0, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.allowed) + " n=" + std::to_string(c.n));
    EXPECT_EQ(ChooseProcessors(c.allowed, c.busy, c.n), c.want);
  }
}

}  // namespace
}  // namespace bm::process
