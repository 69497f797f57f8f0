#include "api/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/features.h"
#include "api/gzip.h"
#include "api/state.h"
#include "api/traffic.h"
#include "base/fault.h"
#include "net/testing/peers.h"

namespace bm::api {
namespace {

using telemetry::Ts;
using ::testing::HasSubstr;

// A clock the test moves.
struct FakeClock {
  // Atomic because the test moves the clock while a loop thread may read it.
  std::atomic<uint32_t> now{1'700'000'000};
  // The returned function refers to this object, so the clock must outlive the table that uses it.
  std::function<Ts()> fn() {
    return [this] { return Ts(now.load()); };
  }
};

std::chrono::system_clock::time_point At(uint32_t s) { return std::chrono::system_clock::from_time_t(s); }

// An absent component gives an empty string, so a comparison with a real state fails with a
// readable message.
std::string StatusOf(const ComponentTable& t, const std::string& name) {
  for (const auto& e : t.Snapshot()) {
    if (e.name == name) return e.status;
  }
  return "";
}

TEST(ComponentStateTest, ExitStatesFollowTheLastState) {
  ComponentTable table;
  struct Case {
    std::vector<const char*> states;
    const char* effective;
  } cases[] = {
      {{kStateOk, kStateExited}, kStateExitedOk},
      {{kStateError, kStateExited}, kStateExited},
      {{kStateWarn, kStateExited}, kStateExitedWarn},
      {{kStateStarted, kStateExited}, kStateExitedOk},
      {{kStateExited}, kStateExitedOk},
      {{kStateWarn, kStateExited, kStateExited}, kStateExitedWarn},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "c" + std::to_string(n++);
    for (const char* s : c.states) table.Update(name, s, "");
    EXPECT_EQ(StatusOf(table, name), c.effective) << name;
  }
}

TEST(ComponentStateTest, HandleRecordsSubscribesAndRefusesAfterExit) {
  ComponentTable table;
  auto h = StartWithTimeout("Pcap", 0, &table);
  EXPECT_EQ(StatusOf(table, "Pcap"), kStateStarted);
  std::vector<std::string> seen;
  // Subscribed after the start, so Started is missing from the expected list below. The subscriber
  // sees the final ExitedOk and not the plain Exited.
  h->Subscribe([&](const std::string& s) { seen.push_back(s); });
  h->Warn("slow");
  h->Ok();
  h->Exit();
  EXPECT_EQ(seen, (std::vector<std::string>{kStateWarn, kStateOk, kStateExitedOk}));
  // A handle cannot be used again after its exit: a further report is a fault that names the
  // component.
  try {
    h->Ok();
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_THAT(f.what(), HasSubstr("checkin OK for exited Pcap"));
  }

  // Exit while a fault unwinds the task leaves plain "Exited".
  auto faulty = StartWithTimeout("SampleMetrics", 0, &table);
  faulty->Ok();
  try {
    // The destructor runs during unwinding, before the catch block is entered. The last state was
    // Ok, so the same exit outside a fault would give ExitedOk; only the unwinding makes the
    // difference.
    struct ExitOnUnwind {
      State& s;
      ~ExitOnUnwind() { s.Exit(); }
    } guard{*faulty};
    Panic("boom");
  } catch (const Fault&) {
  }
  EXPECT_EQ(StatusOf(table, "SampleMetrics"), kStateExited);
}

TEST(ComponentStateTest, RandIsHex) {
  EXPECT_THAT(Rand(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  // The argument counts bytes, each written as two hex digits, so 4 gives 8 digits and the default
  // of 32 digits stands for 16 bytes.
  EXPECT_THAT(Rand(4), ::testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_NE(Rand(), Rand());
}

TEST(CheckinTest, ShaAndPlan) {
  struct {
    const char* build;
    const char* sha;
  } shas[] = {{"1.2.3 abc123", "abc123"}, {"1.2.3", ""}, {" abc", ""}, {"a b c", "c"}};
  for (const auto& s : shas) {
    Checkin c;
    c.Setup("bm-redis-query", "1.0", s.build, nullptr);
    EXPECT_EQ(c.status().sha, s.sha) << s.build;
  }
  const uint32_t salt = Checkin::Salt("token", 42);
  const uint32_t minute = 1'700'000'040;  // a whole minute
  static_assert(1'700'000'040 % 60 == 0);
  // Several salts are tried because the offset within the minute depends on the salt, and the
  // bounds must hold for each of them.
  for (uint32_t salt_try : {salt, 0u, 7u, 123456u}) {
    // Second 59 rounds up to the next whole minute, so the plan falls within that minute whatever
    // the offset.
    Ts at59 = Checkin::Plan(Ts(minute + 59), salt_try);
    EXPECT_GE(at59.seconds(), minute + 60);
    EXPECT_LT(at59.seconds(), minute + 120);
    // A whole minute rounds to itself. Offsets 1 to 59 stay in this minute, while offset 0 would
    // mean now and moves to the following one, hence the wider range.
    Ts whole = Checkin::Plan(Ts(minute), salt_try);
    EXPECT_GT(whole.seconds(), minute);  // never the current second
    EXPECT_LT(whole.seconds(), minute + 120);
  }
}

TEST(CheckinTest, SendLoopChecksInOnTheFirstTickThenOnceAMinute) {
  aws::testing::HttpServer server([](const aws::testing::ServedRequest&) {
    return aws::testing::Reply{200, ""};
  });
  ASSERT_TRUE(SetBaseUrl(server.url()).ok());
  auto client = Client::NewClient("tok");
  client->SetTransport(*net::Transport::Create({}));
  FakeClock clock;
  clock.now = 1'700'000'040 + 30;
  ComponentTable table(clock.fn());
  table.Update("Pcap", kStateOk, "");
  Checkin c(table);
  c.Setup("bm-redis-query", "1.0", "1.0 sha1", client);

  TickQueue ticks(1000);
  std::thread loop([&] { c.SendLoop("tok", 9, ticks); });
  // Three minutes of ticks, one per second, with the clock following.
  for (uint32_t s = clock.now; s < 1'700'000'040 + 240; ++s) {
    while (ticks.size() > 0) std::this_thread::yield();
    clock.now = s;
    ticks.Put(At(s));
  }
  ticks.Close();
  loop.join();
  auto got = server.requests();
  ASSERT_EQ(got.size(), 4u);  // the first tick, then one in each following minute
  Json first = Json::parse(*Gunzip(got[0].body));
  EXPECT_EQ(first["sha"], "sha1");
  EXPECT_EQ(first["ts"], 1'700'000'070u);
  EXPECT_EQ(first["tasks"][0]["name"], "Pcap");
  uint32_t minute_of[4];
  for (int i = 0; i < 4; ++i) minute_of[i] = Json::parse(*Gunzip(got[i].body))["ts"].get<uint32_t>() / 60;
  EXPECT_EQ(minute_of[1], minute_of[0] + 1);
  EXPECT_EQ(minute_of[2], minute_of[1] + 1);
  EXPECT_EQ(minute_of[3], minute_of[2] + 1);
  (void)SetBaseUrl(kDefaultBaseUrl);
}

TEST(CheckinTest, StartupAndShutdownEvents) {
  aws::testing::HttpServer server([](const aws::testing::ServedRequest&) {
    return aws::testing::Reply{200, ""};
  });
  ASSERT_TRUE(SetBaseUrl(server.url()).ok());
  auto client = Client::NewClient("tok");
  client->SetTransport(*net::Transport::Create({}));
  SendStartupEvent(*client, 5, "bm-redis-query", "1.2", Ts(100));
  SendShutdownEvent(*client, 5, "signal terminated", Ts(200));
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  Json up = Json::parse(*Gunzip(got[0].body));
  EXPECT_EQ(up["type"], "Agent Startup");
  EXPECT_EQ(up["message"], "bm-redis-query starting version 1.2");
  EXPECT_EQ(up["level"], "info");
  EXPECT_EQ(up["host"], 5);
  EXPECT_EQ(up["start"], 100);
  EXPECT_THAT(up["uuid"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  Json down = Json::parse(*Gunzip(got[1].body));
  EXPECT_EQ(down["type"], "Agent Shutdown");
  EXPECT_EQ(down["message"], "signal terminated");
  (void)SetBaseUrl(kDefaultBaseUrl);
}

TEST(FeatureTest, StateReports) {
  FakeClock clock;
  FeatureTable table(clock.fn());
  auto f = table.Register("Query Metrics", "On-host query metrics");
  f->SetState(ServiceState::kOk);
  auto a = f->Get();
  clock.now += 5;
  // Repeating a state keeps its starting time but moves the last time and adds to the report
  // count.
  f->SetState(ServiceState::kOk);
  auto b = f->Get();
  EXPECT_EQ(b.starting_ts, a.starting_ts);
  EXPECT_EQ(b.last_ts, a.last_ts + 5);
  EXPECT_EQ(b.total_reports, 2u);

  // A severity of 0 lets the state choose, which gives 2 here. The second report repeats the
  // state, so the first extra text stays until the state changes.
  f->SetStateExtra(ServiceState::kTemporaryFailure, 0, "A");
  f->SetStateExtra(ServiceState::kTemporaryFailure, 0, "B");
  EXPECT_EQ(f->Get().extra, "A");
  EXPECT_EQ(f->Get().severity, 2);
  f->SetState(ServiceState::kOk);
  EXPECT_EQ(f->Get().extra, "");
  // Uninitialized cannot be set by a caller, and 4 is outside the accepted severities; both are
  // faults.
  EXPECT_THROW(f->SetState(ServiceState::kUninitialized), Fault);
  EXPECT_THROW(f->SetStateExtra(ServiceState::kOk, 4, ""), Fault);

  ComponentTable components;
  auto pcap = StartWithTimeout("Pcap", 0, &components);
  // From here the feature follows the component: Ok maps to Ok, Warn to a temporary failure, and
  // an exit after Warn to a failure.
  f->MirrorCheckin(*pcap);
  struct {
    std::function<void()> set;
    ServiceState state;
    Severity severity;
  } mirror[] = {
      {[&] { pcap->Ok(); }, ServiceState::kOk, 1},
      {[&] { pcap->Warn("w"); }, ServiceState::kTemporaryFailure, 2},
      {[&] { pcap->Exit(); }, ServiceState::kFailed, 3},  // after Warn: ExitedWarn
  };
  for (const auto& m : mirror) {
    m.set();
    // Read right after the component's report, so the mirroring has to happen within that call.
    EXPECT_EQ(f->Get().state, m.state);
    EXPECT_EQ(f->Get().severity, m.severity);
  }
  // A second component is needed because the first has exited. Its clean exit maps to Cancelled
  // with severity 1, unlike the exit after Warn above.
  auto other = StartWithTimeout("Other", 0, &components);
  f->MirrorCheckin(*other);
  other->Exit();  // Started then Exited: ExitedOK
  EXPECT_EQ(f->Get().state, ServiceState::kCancelled);
  EXPECT_EQ(f->Get().severity, 1);
}

// A feature that follows a component reported by name (the link to the
// metrics agent) carries the component's failure text.
TEST(FeatureTest, FollowsAComponentWithItsText) {
  FakeClock clock;
  FeatureTable table(clock.fn());
  auto f = table.Register("Query Samples", "Query samples");
  f->FollowComponentState(kStateStarted, "");
  EXPECT_EQ(f->Get().state, ServiceState::kInitializing);
  f->FollowComponentState(kStateError, "dial unix /run/x/ipc: connect: permission denied");
  EXPECT_EQ(f->Get().state, ServiceState::kTemporaryFailure);
  EXPECT_EQ(f->Get().severity, 2);
  EXPECT_EQ(f->Get().extra, "dial unix /run/x/ipc: connect: permission denied");
  f->FollowComponentState(kStateOk, "");
  EXPECT_EQ(f->Get().state, ServiceState::kOk);
  EXPECT_EQ(f->Get().extra, "");
  f->FollowComponentState(kStateExited, "");
  EXPECT_EQ(f->Get().state, ServiceState::kFailed);
}

TEST(FeatureTest, SendLoopSettlesRetriesAndSkipsReverts) {
  FakeClock clock;
  const uint32_t start = clock.now;
  FeatureTable table(clock.fn());
  auto metrics = table.Register("Query Metrics", "On-host query metrics");
  auto samples = table.Register("Query Samples", "Query samples");
  metrics->SetState(ServiceState::kInitializing);
  samples->SetState(ServiceState::kDisabled);

  // Records each attempt with its time, failed ones included, so the gaps between attempts can be
  // checked.
  std::vector<std::pair<uint32_t, std::vector<AgentFeature>>> sent;
  bool fail = false;
  PublishFn publish = [&](uint64_t, std::string_view agent, const std::vector<AgentFeature>& list) {
    EXPECT_EQ(agent, "bm-redis-query");
    sent.emplace_back(clock.now.load(), list);
    ApiReply r;
    if (fail) r.error = Error("HTTP Status Code: 503 Service Unavailable [sending 10 bytes]");
    return r;
  };
  FeaturePublisher publisher(table, "bm-redis-query", 1, publish);
  // Runs the publisher through second `until`, doing `at` before each tick.
  uint32_t s = start;
  // The second s lives outside the lambda, so each call goes on where the last one stopped and no
  // second is ticked twice. Running to start + 14 and then to start + 15 makes exactly one tick in
  // the second call.
  auto run = [&](uint32_t until, const std::function<void(uint32_t)>& at = {}) {
    for (; s <= until; ++s) {
      clock.now = s;
      if (at) at(s);
      publisher.OnTick(s);
    }
  };
  run(start + 14);
  run(start + 15);  // first publication at 15 s, no settling
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, start + 15);
  EXPECT_EQ(sent[0].second[1].name, "Query Samples");
  EXPECT_EQ(sent[0].second[1].state, "Disabled");
  EXPECT_EQ(sent[0].second[1].severity, "info");

  // A change reverted within the settling time publishes nothing.
  run(start + 40, [&](uint32_t now) {
    if (now == start + 32) metrics->SetState(ServiceState::kOk);
    if (now == start + 33) metrics->SetState(ServiceState::kInitializing);
  });
  EXPECT_EQ(sent.size(), 1u);

  // A failure is retried 37 s later at once, with the whole list.
  fail = true;
  // The change at 60 s is published after settling and fails, which is sent[1]; sent[2] is its
  // retry. Both must fit before 100 s, which leaves the settling at most 3 s beside the 37 s wait.
  run(start + 100, [&](uint32_t now) {
    if (now == start + 60) metrics->SetState(ServiceState::kOk);
    if (now == start + 70) fail = true;
  });
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[2].first - sent[1].first, FeatureTable::kAfterFailure);
  EXPECT_EQ(sent[2].second.size(), 2u);
  fail = false;
  // Long enough for another retry, which now succeeds and carries the state set at 60 s.
  run(start + 200);
  EXPECT_EQ(sent.back().second[0].state, "Ok");
  const std::size_t after_success = sent.size();
  // A further 100 s without a change must add no publication, so a success ends the retries.
  run(start + 300);
  EXPECT_EQ(sent.size(), after_success);  // nothing changed since

  TickQueue ticks(4);
  ticks.Put(At(s));
  ticks.Close();
  // Nothing is asserted afterwards: the test would hang here if the loop did not return on the
  // closed queue.
  table.SendLoop("bm-redis-query", 1, publish, ticks);  // ends when the ticks end
}

TEST(ApiTrafficTest, SamplesCarryTotalsAndIncrements) {
  // Hold the totals of the previous call, from which the increments are computed, so the three
  // calls below depend on their order.
  uint64_t prev_req = 0, prev_bytes = 0;
  // With no traffic the two totals are still present as zeros, but there are no increments and no
  // entries for single endpoints.
  auto idle = ApiTrafficSample({}, 3, "bm-redis-query", Ts(10), &prev_req, &prev_bytes);
  EXPECT_EQ(idle.GetNumMetrics(), 2u);
  EXPECT_EQ(idle.Points.at("agents.bm_redis_query.api.total.req_count").Value, 0);
  EXPECT_EQ(idle.Points.at("agents.bm_redis_query.api.total.bytes_sent").Value, 0);

  // 3 requests and 300 bytes in all, of which 200 went to hosts and 100 to events.
  Stats s{3, 300, {{"hosts", 200}, {"events", 100}}};
  auto busy = ApiTrafficSample(s, 3, "bm-redis-query", Ts(11), &prev_req, &prev_bytes);
  EXPECT_EQ(busy.Points.at("agents.all.api.total.req_count").Value, 3);
  // The increment, 3 - 0, is a count under the name shared by all agents, while the agent's own
  // running total has type d.
  EXPECT_EQ(busy.Points.at("agents.all.api.total.req_count").Type, 'c');
  EXPECT_EQ(busy.Points.at("agents.all.api.total.bytes_sent").Value, 300);
  EXPECT_EQ(busy.Points.at("agents.bm_redis_query.api.hosts.bytes_sent").Value, 200);
  EXPECT_EQ(busy.Points.at("agents.bm_redis_query.api.total.req_count").Type, 'd');

  // The same totals again make the increments 0, so those metrics are left out; the running total
  // stays at 3.
  auto quiet = ApiTrafficSample(s, 3, "bm-redis-query", Ts(12), &prev_req, &prev_bytes);
  EXPECT_FALSE(quiet.Has("agents.all.api.total.req_count"));
  EXPECT_EQ(quiet.Points.at("agents.bm_redis_query.api.total.req_count").Value, 3);

  StatsQueue out(4);
  TickQueue ticks(4);
  ComponentTable components;
  auto handle = StartWithTimeout("GetApiTraffic", 0, &components);
  ticks.Put(At(20));
  ticks.Close();
  // Runs in the test's own thread: one tick is waiting and the queue is closed, so the call
  // handles that tick and returns.
  GetApiTraffic(out, 3, "bm-redis-query", ticks, *handle, [] { return Stats{1, 10, {}}; });
  auto sample = out.Take();
  ASSERT_TRUE(sample.has_value());
  // The sample takes its time from the tick, not from the real clock.
  EXPECT_EQ(sample->Timestamp.seconds(), 20u);
  EXPECT_EQ(StatusOf(components, "GetApiTraffic"), kStateOk);
}

}  // namespace
}  // namespace bm::api
