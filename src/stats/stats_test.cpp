#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "base/fault.h"
#include "stats/primes.h"
#include "stats/quantile.h"
#include "stats/rate.h"
#include "stats/sketch.h"

namespace bm::stats {
namespace {

TEST(Primes, FromStart) {
  EXPECT_EQ(GetPrimesFrom(0, 3), (std::vector<uint32_t>{2, 3, 5}));
  EXPECT_EQ(GetPrimesFrom(10, 2), (std::vector<uint32_t>{11, 13}));
  EXPECT_TRUE(GetPrimesFrom(1'498'112, 7).empty());
  EXPECT_EQ(GetPrimesFrom(1'498'000, 100).back(), 1'498'097u);  // the last prime below the limit
}

TEST(Sketch, RowGeometry) {
  EXPECT_EQ(SketchRowLengths(128), (std::array<uint32_t, 7>{191, 193, 197, 199, 211, 223, 227}));
  EXPECT_EQ(SketchRowLengths(7500).front(), 10723u);
  EXPECT_EQ(SketchRowLengths(7500).back(), 10781u);
  EXPECT_EQ(SketchRowLengths(1'000'000).front(), 1'428'587u);
  EXPECT_EQ(SketchRowLengths(1'000'000).back(), 1'428'671u);
  EXPECT_NO_THROW(SketchRowLengths(1'048'588));
  EXPECT_THROW(SketchRowLengths(1'048'589), Fault);
}

TEST(Sketch, Crc64MatchesXzCheckValue) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64(""), 0u);
}

TEST(SetSketch, NewSeenAndZeroFingerprint) {
  SetSketch s(128);
  EXPECT_EQ(s.capacity(), (191u * 7 + 9) / 10);
  EXPECT_EQ(s.Update(42), 0);
  EXPECT_EQ(s.Update(42), 2);
  EXPECT_EQ(s.Update(0), 0);  // fingerprint 0x89A50209
  EXPECT_EQ(s.Update(0), 2);
  EXPECT_EQ(s.usedLower(), 2u);
  EXPECT_EQ(s.usedUpper(), 2u);
  SetByteSketch b(128);
  EXPECT_EQ(b.Update("get k?"), 0);
  EXPECT_EQ(b.Update("get k?"), 2);
}

TEST(SetSketch, FullCollisionCountsUpperOnly) {
  SetSketch s(1);  // rows of 2, 3, 5, 7, 11, 13, 17 slots
  // Fill every slot that key 0x100000000 + x would probe with other prints.
  uint32_t lower_before = 0;
  for (uint64_t k = 1; k < 2000; ++k) s.Update(k);
  lower_before = s.usedLower();
  const uint32_t upper_before = s.usedUpper();
  EXPECT_EQ(s.Update(0xABCDEF0000001234ULL), 1);
  EXPECT_EQ(s.usedLower(), lower_before);
  EXPECT_EQ(s.usedUpper(), upper_before + 1);
}

TEST(LastSeen32Sketch, LookupNeverBelowTruth) {
  LastSeen32Sketch s(128);
  EXPECT_EQ(s.Lookup(77), 0u);
  s.Update(77, 5);
  EXPECT_GE(s.Lookup(77), 5u);
  for (uint64_t k = 0; k < 1000; ++k) s.Update(k * 7919, static_cast<uint32_t>(k + 10));
  EXPECT_GE(s.Lookup(77), 5u);
  s.Reset();
  EXPECT_EQ(s.Lookup(77), 0u);
  LastSeen32Sketch tiny(1);
  tiny.Update(3, 9);
  EXPECT_EQ(tiny.String().substr(0, 15), "Modulus 2: [0 9");
}

TEST(LastSeen32pSketch, StatesAndClock) {
  LastSeen32pSketch s(128);
  auto r = s.LookupAndUpdate(1234, 100);
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.last, 0u);
  r = s.LookupAndUpdate(1234, 160);
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.last, 100u);
  r = s.LookupAndUpdate(1234, 50);  // an earlier time does not move the clock back
  EXPECT_EQ(r.last, 160u);
  EXPECT_EQ(s.lastValue(), 160u);
  EXPECT_EQ(s.firstValue(), 100u);
  LastSeen32pSketch z(128);
  z.LookupAndUpdate(1, 0);
  EXPECT_EQ(z.firstValue(), 1u);
}

TEST(QuantileStream, ExactBufferPath) {
  auto q = QuantileStream::NewTargeted({0.99}, 0.01);
  EXPECT_EQ(q.Query(0.99), 0);
  for (int i = 10; i >= 1; --i) q.Insert(i);
  EXPECT_EQ(q.Query(0.99), 9);
  EXPECT_EQ(q.Query(0.5), 5);
}

// The rank of the answer must lie within the targeted error of the true rank.
void ExpectWithinRankError(const std::vector<double>& data, double epsilon) {
  auto q = QuantileStream::NewTargeted({0.99}, epsilon);
  for (double v : data) q.Insert(v);
  std::vector<double> sorted = data;
  std::sort(sorted.begin(), sorted.end());
  const double got = q.Query(0.99);
  const auto rank =
      static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), got) - sorted.begin() + 1);
  const double n = static_cast<double>(data.size());
  const double allowed = 2 * epsilon * n + 1;
  EXPECT_NEAR(rank, 0.99 * n, allowed) << "n=" << n << " eps=" << epsilon << " got=" << got;
}

TEST(QuantileStream, ShuffledDataWithinBound) {
  std::mt19937_64 rng(7);
  std::vector<double> v(1000);
  std::iota(v.begin(), v.end(), 1);
  std::shuffle(v.begin(), v.end(), rng);
  auto q = QuantileStream::NewTargeted({0.99}, 0.001);
  for (double x : v) q.Insert(x);
  EXPECT_NEAR(q.Query(0.99), 990, 3);
  ExpectWithinRankError(v, 0.001);

  for (size_t n : {2'000u, 50'000u, 200'000u}) {
    std::vector<double> d(n);
    std::lognormal_distribution<double> lat(10, 1.5);
    for (auto& x : d) x = lat(rng);
    ExpectWithinRankError(d, 0.01);
    ExpectWithinRankError(d, 0.001);
  }
}

// Counts that leave part of the buffer to be merged by the query, on data
// with many equal values (latencies in whole microseconds), in order, in
// reverse and all equal: some value of the answer's ranks lies within
// epsilon * n of the 0.99 rank (plus two for the rounding of ranks). A
// sample merged below a compressed entry once took an uncertainty larger
// than the stream, which made the query stop at the smallest values.
TEST(QuantileStream, PartialBufferAtQueryWithinBound) {
  std::mt19937_64 rng(11);
  const std::vector<std::pair<const char*, std::function<double(size_t, size_t)>>> shapes = {
      {"uniform", [&](size_t, size_t) { return static_cast<double>(rng() % 1'000'000); }},
      {"microseconds",
       [&](size_t, size_t) {
         return 15'000.0 + 1'000.0 * static_cast<double>(rng() % 20 == 0 ? rng() % 80 : rng() % 5);
       }},
      {"ascending", [](size_t i, size_t) { return static_cast<double>(i); }},
      {"descending", [](size_t i, size_t n) { return static_cast<double>(n - i); }},
      {"equal", [](size_t, size_t) { return 42.0; }},
  };
  for (const double epsilon : {0.01, 0.001}) {
    for (size_t n : {499u, 501u, 611u, 999u, 1'174u, 1'526u, 2'071u, 2'826u, 3'389u, 10'007u}) {
      for (const auto& [name, make] : shapes) {
        auto q = QuantileStream::NewTargeted({0.99}, epsilon);
        std::vector<double> data(n);
        for (size_t i = 0; i < n; ++i) q.Insert(data[i] = make(i, n));
        std::sort(data.begin(), data.end());
        const double got = q.Query(0.99);
        const auto lo =
            static_cast<double>(std::lower_bound(data.begin(), data.end(), got) - data.begin() + 1);
        const auto hi = static_cast<double>(std::upper_bound(data.begin(), data.end(), got) - data.begin());
        const double target = 0.99 * static_cast<double>(n), bound = epsilon * static_cast<double>(n) + 2;
        EXPECT_TRUE(hi >= target - bound && lo <= target + bound)
            << name << " n=" << n << " eps=" << epsilon << ": answer at ranks " << lo << ".." << hi;
      }
    }
  }
}

TEST(RateDetector, HighRateCountedOneBucketLate) {
  const int64_t start = 90 * 20'000'000;
  RateDetector d(10, start);
  for (int64_t s = start; s < start + 4 * 90; ++s) {
    d.Inc(s, 20);
    if (s >= start + 90) {
      EXPECT_EQ(d.Rate(), 9) << s - start;
      EXPECT_EQ(d.RealRate(), 20);
    }
    EXPECT_FALSE(d.HighRate()) << s - start;
  }
  d.Inc(start + 360, 20);
  EXPECT_TRUE(d.HighRate());
  EXPECT_EQ(d.Rate(), 20);
}

TEST(RateDetector, Primed) {
  RateDetector quiet(10, 1000);
  EXPECT_FALSE(quiet.Primed(1000 + 179));
  EXPECT_TRUE(quiet.Primed(1000 + 180));

  const int64_t start = 90 * 1000;
  RateDetector busy(10, start);
  for (int64_t s = start; s <= start + 3 * 90; s += 1) busy.Inc(s, 20);
  EXPECT_FALSE(busy.Primed(start + 300));
  EXPECT_TRUE(busy.Primed(start + 360));
}

TEST(TagRateDetector, PairCountsAgainOnlyAfterThreshold) {
  const uint32_t s = 90 * 1000;
  TagRateDetector d(128, 10, 100, s);
  d.AddTag("user", "a", telemetry::Ts(s));
  d.AddTag("user", "b", telemetry::Ts(s));
  d.AddTag("user", "a", telemetry::Ts(s + 5));   // too soon: not counted
  d.AddTag("user", "a", telemetry::Ts(s + 15));  // ten seconds after the last sighting
  d.AddTag("user", "c", telemetry::Ts(s + 90));  // finishes the bucket
  EXPECT_DOUBLE_EQ(d.RealRate(), 1.5);           // 3 new pairs over 2 seconds
}

}  // namespace
}  // namespace bm::stats
