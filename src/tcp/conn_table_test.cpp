#include "tcp/conn_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "tcp/connection.h"

namespace bm::tcp {
namespace {

// Random inserts and erases against a reference map, with keys drawn from a
// small range so that probe runs collide, wrap around the array and grow it.
TEST(ConnTableTest, MatchesAReferenceMap) {
  for (uint64_t spread : {uint64_t{40}, uint64_t{1} << 40}) {
    ConnTable t(1);
    std::unordered_map<uint64_t, std::shared_ptr<tcpConnection>> ref;
    std::mt19937_64 rng(static_cast<uint64_t>(spread));
    for (int i = 0; i < 20000; ++i) {
      const uint64_t key = (rng() % 64) * spread;
      if (ref.count(key) != 0) {
        std::shared_ptr<tcpConnection> got = t.erase(key);
        ASSERT_EQ(got, ref[key]) << i;
        ref.erase(key);
      } else {
        auto c = std::make_shared<tcpConnection>(key, nullptr, nullptr);
        t.insert(key, c);
        ref[key] = c;
      }
      ASSERT_EQ(t.size(), ref.size());
      for (const auto& [k, c] : ref) {
        std::shared_ptr<tcpConnection>* slot = t.find(k);
        ASSERT_NE(slot, nullptr) << "lost key " << k << " at step " << i;
        ASSERT_EQ(*slot, c);
      }
      ASSERT_EQ(t.find(64 * spread + 1), nullptr);
    }
    std::size_t seen = 0;
    t.forEach([&](uint64_t k, std::shared_ptr<tcpConnection>& c) {
      ++seen;
      EXPECT_EQ(ref.at(k), c);
    });
    EXPECT_EQ(seen, ref.size());
    EXPECT_EQ(t.erase(64 * spread + 1), nullptr);
  }
}

}  // namespace
}  // namespace bm::tcp
