#include "tcp/conn_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "tcp/connection.h"

namespace bm::tcp {
namespace {

// Random inserts and erases against a reference map. The number of live keys
// wanders between a few and a few dozen, so that the array grows and probe
// runs collide and wrap around its end, and erasing shifts runs back.
TEST(ConnTableTest, MatchesAReferenceMap) {
  for (uint64_t seed : {1, 2, 3}) {
    ConnTable t(1);
    std::unordered_map<uint64_t, std::shared_ptr<tcpConnection>> ref;
    std::vector<uint64_t> live;
    std::mt19937_64 rng(seed);
    std::size_t target = 4;
    for (int i = 0; i < 30000; ++i) {
      if (i % 500 == 0) target = 2 + rng() % (seed == 3 ? 60 : 10);
      if (live.size() < target) {
        const uint64_t key = (rng() % 100000) << 16 | (rng() % 4);
        if (ref.count(key) != 0) continue;
        auto c = std::make_shared<tcpConnection>(key, nullptr, nullptr);
        t.insert(key, c);
        ref[key] = c;
        live.push_back(key);
      } else {
        const std::size_t at = rng() % live.size();
        const uint64_t key = live[at];
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        ASSERT_EQ(t.erase(key), ref[key]) << i;
        ref.erase(key);
      }
      ASSERT_EQ(t.size(), ref.size());
      for (const auto& [k, c] : ref) {
        std::shared_ptr<tcpConnection>* slot = t.find(k);
        ASSERT_NE(slot, nullptr) << "lost key " << k << " at step " << i;
        ASSERT_EQ(*slot, c);
      }
    }
    std::size_t seen = 0;
    t.forEach([&](uint64_t k, std::shared_ptr<tcpConnection>& c) {
      ++seen;
      EXPECT_EQ(ref.at(k), c);
    });
    EXPECT_EQ(seen, ref.size());
    EXPECT_EQ(t.erase(1), nullptr);
  }
}

// The array follows the number of connections: it grows for many, shrinks
// back when they go, and never below its first size.
TEST(ConnTableTest, ArrayFollowsTheNumberOfConnections) {
  ConnTable t;
  const std::size_t first = t.slotCount();
  auto c = std::make_shared<tcpConnection>(1, nullptr, nullptr);
  for (uint64_t k = 1; k <= 10000; ++k) t.insert(k << 16, c);
  EXPECT_GE(t.slotCount(), 20000u);
  EXPECT_LE(t.slotCount(), 32768u);
  for (uint64_t k = 1; k <= 9990; ++k) ASSERT_EQ(t.erase(k << 16), c);
  EXPECT_EQ(t.size(), 10u);
  EXPECT_EQ(t.slotCount(), first);
  for (uint64_t k = 9991; k <= 10000; ++k) EXPECT_NE(t.find(k << 16), nullptr);
  for (uint64_t k = 9991; k <= 10000; ++k) t.erase(k << 16);
  EXPECT_EQ(t.slotCount(), first);
}

}  // namespace
}  // namespace bm::tcp
