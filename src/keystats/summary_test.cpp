#include "keystats/summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace bm::keystats {
namespace {

constexpr std::string_view kGet = "get";
constexpr std::string_view kSet = "set";

// Keys drawn from a Zipf distribution over n keys (exponent s).
std::vector<std::string> ZipfStream(std::size_t n, double s, std::size_t count, uint64_t seed) {
  std::vector<double> cdf(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) cdf[i] = sum += 1.0 / std::pow(static_cast<double>(i + 1), s);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const auto it = std::lower_bound(cdf.begin(), cdf.end(), u(rng));
    out.push_back("key:" + std::to_string(it - cdf.begin()));
  }
  return out;
}

// Every key first appears once, in a long tail, then a few heavy keys: the
// heavy keys take slots that the tail filled (the case where errors grow).
std::vector<std::string> TailThenHeavy() {
  std::vector<std::string> out;
  for (int i = 0; i < 50000; ++i) out.push_back("tail:" + std::to_string(i));
  for (int r = 0; r < 400; ++r)
    for (int h = 0; h < 20; ++h) out.push_back("heavy:" + std::to_string(h));
  return out;
}

// The guarantees of the summary, checked against exact counts.
void CheckBounds(const std::vector<std::string>& stream, std::size_t slots) {
  Summary s(slots);
  std::map<std::string, uint64_t> exact;
  for (const std::string& k : stream) {
    s.Add(k, kGet);
    ++exact[k];
  }
  ASSERT_EQ(s.Total(), stream.size());
  const uint64_t bound = s.Bound();
  EXPECT_LE(bound, stream.size() / slots) << "the bound is at most N/m";
  const std::vector<Summary::Entry> all = s.Top(slots);
  std::map<std::string, uint64_t> kept;
  for (const Summary::Entry& e : all) {
    const uint64_t truth = exact[e.key];
    EXPECT_LE(e.error, bound) << e.key;
    EXPECT_GE(e.count, truth) << e.key << " never under-counted";
    EXPECT_LE(e.count - e.error, truth) << e.key << " count - error is a lower bound";
    kept[e.key] = e.count;
  }
  for (const auto& [key, n] : exact) {
    if (n > stream.size() / slots) {
      EXPECT_TRUE(kept.count(key)) << key << " occurs " << n << " times";
    }
  }
  // Top is sorted by count.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].count, all[i].count);
}

TEST(Summary, BoundsHoldOnSkewedAndAdversarialStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> stream;
    std::size_t slots;
  };
  std::vector<Case> cases;
  cases.push_back({"zipf 1.1 over 100k keys", ZipfStream(100000, 1.1, 200000, 1), 1000});
  cases.push_back({"zipf 0.8 over 100k keys", ZipfStream(100000, 0.8, 200000, 2), 1000});
  cases.push_back({"uniform-ish (zipf 0)", ZipfStream(5000, 0.0, 50000, 3), 500});
  cases.push_back({"tail then heavy", TailThenHeavy(), 100});
  cases.push_back({"fewer keys than slots", ZipfStream(50, 1.0, 10000, 4), 100});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckBounds(c.stream, c.slots);
  }
}

TEST(Summary, ExactWhileSlotsLastAndVerbsCounted) {
  Summary s(4);
  for (int i = 0; i < 3; ++i) s.Add("a", kGet);
  s.Add("a", kSet);
  s.Add("b", kSet);
  EXPECT_EQ(s.Bound(), 0u);
  const std::vector<Summary::Entry> top = s.Top(10);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].key, "a");
  EXPECT_EQ(top[0].count, 4u);
  EXPECT_EQ(top[0].error, 0u);
  ASSERT_EQ(top[0].verbs.size(), 2u);
  EXPECT_EQ(top[0].verbs[0].verb, "get");
  EXPECT_EQ(top[0].verbs[0].count, 3u);
  EXPECT_EQ(top[0].verbs[1].count, 1u);
  EXPECT_EQ(top[1].key, "b");
}

TEST(Summary, EvictionInheritsTheSmallestCountAndKeepsTheIndexWhole) {
  // Two slots: "c" replaces the smaller of a (2) and b (1) and inherits 1.
  Summary s(2);
  s.Add("a", kGet);
  s.Add("a", kGet);
  s.Add("b", kGet);
  s.Add("c", kSet);
  std::vector<Summary::Entry> top = s.Top(2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].key, "a");
  EXPECT_EQ(top[1].key, "c");
  EXPECT_EQ(top[1].count, 2u);
  EXPECT_EQ(top[1].error, 1u);
  ASSERT_EQ(top[1].verbs.size(), 1u);
  EXPECT_EQ(top[1].verbs[0].verb, "set");
  EXPECT_EQ(s.Bound(), 2u);
  // The evicted key is no longer found: counting it again evicts once more.
  s.Add("b", kGet);
  top = s.Top(2);
  EXPECT_EQ(top[0].count + top[1].count, 5u);

  // Heavy churn through a small table: every kept key must still be found
  // (a broken deletion leaves keys unreachable, which shows as duplicates).
  Summary churn(16);
  for (int i = 0; i < 20000; ++i) churn.Add("k" + std::to_string(i % 37), kGet);
  std::map<std::string, int> seen;
  for (const Summary::Entry& e : churn.Top(16)) EXPECT_EQ(++seen[e.key], 1) << e.key;
  uint64_t sum = 0;
  for (const Summary::Entry& e : churn.Top(16)) sum += e.count;
  EXPECT_EQ(sum, 20000u) << "the counts of the slots add up to every occurrence";
}

TEST(Summary, LongKeysAreCutForDisplayButToldApart) {
  Summary s(8);
  const std::string a = std::string(200, 'x') + "a";
  const std::string b = std::string(200, 'x') + "b";
  s.Add(a, kGet);
  s.Add(b, kGet);
  s.Add(b, kGet);
  const std::vector<Summary::Entry> top = s.Top(8);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].count, 2u);
  EXPECT_EQ(top[0].key.size(), Summary::kKeyBytes);
  EXPECT_TRUE(top[0].cut);
}

}  // namespace
}  // namespace bm::keystats
