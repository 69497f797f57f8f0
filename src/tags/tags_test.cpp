/*
 * Checks the option parsers and the tag batching with fixed times and a fixed random draw, so that
 * deadlines are exact. One test drives a TagProcessor directly and records what its uploader
 * receives; another runs ProcessTags on the test's own thread, with a tick queue filled and closed
 * beforehand.
 */
#include "tags/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "net/testing/peers.h"

namespace bm::tags {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

TEST(TagListTest, DenyListAndDelimiters) {
  net::testing::LogCapture logs(log::kInfo);
  // Trimming and the blank middle item leave the set {origin, user}.
  auto d = ApplyDenyList(ParseTagList(" origin, ,user"));
  EXPECT_TRUE(d.origin);
  EXPECT_TRUE(d.user);
  EXPECT_FALSE(d.db);
  EXPECT_THAT(logs.text(), HasSubstr("Disabling 'origin' query tag metrics"));
  EXPECT_THAT(logs.text(), HasSubstr("Disabling 'user' query tag metrics"));

  EXPECT_EQ(*ParseTagDelimiters("="), "= ");
  EXPECT_EQ(*ParseTagDelimiters("= "), "= ");
  EXPECT_EQ(*ParseTagDelimiters(""), "");
  EXPECT_EQ(*ParseTagDelimiters("=:;,"), "=:;,");
  EXPECT_EQ(ParseTagDelimiters("=: ").error().message(), "invalid number of delimiters");
}

TEST(TagProcessorTest, FiltersSuppressesBatchesAndSendsOnePerMinute) {
  std::vector<std::vector<api::Query>> sent;
  TagOptions o;
  o.max_tag_slots = 1000;
  o.deny = {"secret"};
  o.uniform = [] { return 0.5; };  // 60 s * (0.9 + 0.1) = 60 s
  // Held by pointer so that the test can destroy it before reading sent, which the send task fills
  // without a lock.
  auto owned = std::make_unique<TagProcessor>(o, [&](const std::vector<api::Query>& l) {
    sent.push_back(l);
    return api::ApiReply{};
  });
  TagProcessor& p = *owned;
  Clock::time_point t0 = Clock::from_time_t(1'700'000'000);
  EXPECT_EQ(p.OnTick(t0).GetNumMetrics(), 0u);  // idle: nothing to count
  p.OnTag({7, "db", "0"});
  p.OnTag({7, "db", "0"});      // already seen
  p.OnTag({7, "secret", "x"});  // denied
  p.OnTag({8, "user", "app"});
  auto counts = p.OnTick(t0 + std::chrono::seconds(1));
  // The two are (7, db, 0) and (8, user, app); the denied tag reaches no counter.
  EXPECT_EQ(counts.Points.at("agents.bm_redis_query.querytag.sketch.never_seen.tput").Value, 2);
  EXPECT_EQ(counts.Points.at("agents.bm_redis_query.querytag.sketch.definitely_seen.tput").Value, 1);
  EXPECT_TRUE(sent.empty());  // not before the first minute
  auto due = p.OnTick(t0 + std::chrono::seconds(60));
  EXPECT_EQ(due.Points.at("agents.bm_redis_query.querytag.new.tput").Value, 2);
  owned.reset();  // waits for the send, which runs on its own task
  ASSERT_EQ(sent.size(), 1u);
  // The batch is a map ordered by id, so query 7 comes before query 8.
  ASSERT_EQ(sent[0].size(), 2u);
  EXPECT_EQ(sent[0][0].id, 7u);
  EXPECT_EQ((*sent[0][0].tags)["db"], std::vector<std::string>{"0"});
}

TEST(TagProcessorTest, IdleTaskSendsNothing) {
  QueryTagQueue tags(8);
  TickQueue ticks(8);
  StatsQueue stats(8);
  int uploads = 0;
  // Ticks at 0, 61 and 122 s pass the first deadline at 60 s, so only the empty batch holds back a
  // send.
  for (int i = 0; i < 3; ++i) ticks.Put(Clock::from_time_t(1'700'000'000 + i * 61));
  ticks.Close();
  TagOptions o;
  o.max_tag_slots = 1000;
  ProcessTags(
      tags, ticks,
      [&](const auto&) {
        ++uploads;
        return api::ApiReply{};
      },
      stats, o);
  EXPECT_EQ(uploads, 0);
  telemetry::Sample s;
  EXPECT_EQ(stats.TryTake(s), TakeStatus::kTimeout);
}

}  // namespace
}  // namespace bm::tags
