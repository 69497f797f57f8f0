// What the capture path allocates for key statistics in steady state:
// nothing, whatever the keys (new keys take the slots of old ones).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "keystats/keystats.h"

namespace {

thread_local bool t_counting = false;
thread_local int t_allocations = 0;

}  // namespace

void* operator new(size_t size) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace bm::keystats {
namespace {

TEST(KeyStatsAllocation, NoneInSteadyState) {
  ServerStats s("127.0.0.1:6379", Options{});
  const auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(600));
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("user:" + std::to_string(i) + ":profile");
  const std::string value(4096, 'x');
  const auto run = [&] {
    for (const std::string& k : keys) {
      const std::string_view get[] = {k};
      s.Observe("get", "get", get, {}, ts);
      const std::string_view set[] = {k, value};
      s.Observe("set", "set", set, {}, ts);
      const std::string_view mset[] = {k, "1", "other", value};
      s.Observe("mset", "mset", mset, {}, ts);
      s.Observe("get", "GET a", {}, {}, ts);  // inline
    }
  };
  run();  // the first pass fills the slots and the per-thread buffers
  t_allocations = 0;
  t_counting = true;
  run();
  t_counting = false;
  EXPECT_EQ(t_allocations, 0);
}

}  // namespace
}  // namespace bm::keystats
