/*
 * Checks name scrubbing, digit digesting, timestamp spreading and sample lookups against fixed
 * inputs. The spreading tests cover the range, the ignored later salts, the wrap at 32 bits and
 * one digest worked out by hand.
 */
#include <gtest/gtest.h>

#include "telemetry/names.h"
#include "telemetry/sample.h"

namespace bm::telemetry {
namespace {

TEST(ScrubMetricNameComponent, Cases) {
  // The two bytes \xc3\xa9 make one run, so they give one '_' inside a name and nothing at its
  // start.
  const struct {
    std::string in, want;
  } cases[] = {
      {"bm-redis-query", "bm_redis_query"},
      {"Foo Bar!", "foo_bar_"},
      {"--x", "x"},
      {"a__b", "a_b"},
      {"", ""},
      {"-_. ", ""},
      {"ab?12", "ab?12"},
      {"a\xc3\xa9z", "a_z"},
      {"\xc3\xa9z", "z"},
      {"eth0.100", "eth0_100"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(DigestNumbers, Cases) {
  EXPECT_EQ(DigestNumbers("db123x45"), "db?x?");
  EXPECT_EQ(DigestNumbers("7"), "?");
  EXPECT_EQ(DigestNumbers("plain"), "plain");
  // Digesting gives "User ?", then scrubbing turns the space into '_' and keeps the '?'.
  EXPECT_EQ(ScrubMetricNameComponent(DigestNumbers("User 42")), "user_?");
}

TEST(Ts, TimeAndRandomWindow) {
  EXPECT_EQ(Ts(0).Time(), std::chrono::system_clock::time_point{});
  const Ts t(1700000000);
  // Any number modulo 1 is 0, so the digest has no influence here.
  EXPECT_EQ(t.RandomlyWithinNext(1, {99}), t);
  const Ts a = t.RandomlyWithinNext(60, {7});
  EXPECT_EQ(a, t.RandomlyWithinNext(60, {7, 1234}));  // later salts are ignored
  EXPECT_GE(a.seconds(), t.seconds());
  EXPECT_LT(a.seconds(), t.seconds() + 60);
  // t + salt wraps modulo 2^32 and the result wraps too.
  const Ts top(0xFFFFFFF0u);
  // The hashed value is 0xFFFFFFF0 + 0x20, which wraps to 0x10.
  const Ts w = top.RandomlyWithinNext(60, {0x20});
  // Unsigned subtraction recovers the offset even across the wrap: a result of 4 would give 4 -
  // 0xFFFFFFF0 = 20.
  EXPECT_EQ(static_cast<uint32_t>(w.seconds() - top.seconds()) < 60, true);
}

TEST(Ts, RandomWindowMatchesMd5OfBigEndianSeconds) {
  // MD5 of the bytes 00 00 00 00 is f1d3ff8443297732862df21dc4e57262:
  // r = 0xf1d3ff84 = 4057202564, and 4057202564 mod 1000 = 564.
  EXPECT_EQ(Ts(0).RandomlyWithinNext(1000).seconds(), 564u);
}

TEST(Sample, CountsAndLookups) {
  Sample s;
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  s.Set("host.connections.tput", 3, MetricType::kGauge);
  // Setting the same name again replaces the point, so the count stays 1 and the value becomes 4.
  s.Set("host.connections.tput", 4, MetricType::kGauge);
  EXPECT_EQ(s.GetNumMetrics(), 1u);
  EXPECT_TRUE(s.Has("host.connections.tput"));
  EXPECT_EQ(s.Points.at("host.connections.tput").Value, 4);
  EXPECT_TRUE(IsValidMetricType('c'));
  EXPECT_TRUE(IsValidMetricType('t'));
  EXPECT_FALSE(IsValidMetricType('x'));
}

}  // namespace
}  // namespace bm::telemetry
