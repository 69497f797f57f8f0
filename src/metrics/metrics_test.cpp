/*
 * Checks the metrics tasks and their helpers by feeding events, ticks and clock values by hand and
 * reading the samples that come out. The plain classes are called directly with made-up times.
 * Tasks run either on a second thread, with queues as the only hand-off, or on the test's own
 * thread with their input queued beforehand. In the threaded tests the order of puts, takes,
 * closes and joins matters: a tick sent too early misses events, and an output left unread can
 * block a task.
 */
#include <gtest/gtest.h>

#include <thread>

#include "digest/digest.h"
#include "metrics/capture_metrics.h"
#include "metrics/fanout.h"
#include "metrics/query_metrics.h"
#include "text/text.h"

namespace bm::metrics {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;
using telemetry::Ts;

// The digest text is built from the verb, so events that share a verb share a digest even when
// their ids differ. Fields not set here keep their defaults, which the edge-case test then changes
// one at a time.
std::shared_ptr<query::BasicQueryEvent> Event(std::string verb, uint64_t id, std::chrono::nanoseconds d,
                                              std::string origin = "192.168.1.10:51000") {
  auto e = std::make_shared<query::BasicQueryEvent>();
  e->verb = std::move(verb);
  e->query = id;
  e->digest = e->verb + " k?";
  e->duration = d;
  e->origin = std::move(origin);
  return e;
}

// A missing point is recorded as a failure and yields -1, so the test runs on and reports its
// other mismatches too.
double At(const Sample& s, const std::string& name) {
  auto it = s.Points.find(name);
  if (it == s.Points.end()) {
    ADD_FAILURE() << "missing " << name;
    return -1;
  }
  return it->second.Value;
}

TEST(ScrubOriginTag, Cases) {
  // Ports, brackets, quotes and outer spaces go; dots, dashes and runs of colons become one
  // underscore. The unclosed bracket in the fifth case must not lose the address.
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.10:51000", "192_168_1_10"},
      {"[::1]:6379", "1"},
      {"  \"'10.0.0.1:5'\" ", "10_0_0_1"},
      {"", ""},
      {"[fe80::1", "fe80_1"},
      {"host-a", "host_a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubOriginTag(in), want) << in;
}

TEST(QueryMetrics, OneGetInASecond) {
  QueryMetrics m(MetricsOptions{.host_id = 9});
  const auto now = std::chrono::steady_clock::now();
  m.Add(*Event("get", 0xab, 2ms), now);
  auto s = m.Second(Ts(100));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 9u);
  const std::string q = "host.queries.q.00000000000000ab";
  EXPECT_EQ(At(*s, q + ".tput"), 1);
  EXPECT_EQ(At(*s, q + ".time_us"), 2000);
  // With a single event the percentile is that event's own duration, 2 ms.
  EXPECT_EQ(At(*s, q + ".p99_latency_us"), 2000);
  EXPECT_EQ(At(*s, "host.totals.queries.tput"), 1);
  EXPECT_EQ(At(*s, "host.totals.queries.p99_latency_us"), 2000);
  EXPECT_EQ(At(*s, "host.verbs.get.tput"), 1);
  EXPECT_EQ(At(*s, "host.callers.192_168_1_10.tput"), 1);
  // 2000 us falls in the band from 1000 to 5000 us. The bands that got nothing are still
  // published, as zero.
  EXPECT_EQ(At(*s, "host.totals.queries.latency.band_0001000us_0005000us.count"), 1);
  EXPECT_EQ(At(*s, "host.totals.queries.latency.band_1000000us_inf.count"), 0);
  EXPECT_EQ(At(*s, "agents.bm_redis_query.queries.tput"), 1);
  // The agent's own count is a running total of type 'd', while the per-query count has type 'c'
  // and starts again each second. That is why the quiet second below repeats the first and lacks
  // the second.
  EXPECT_EQ(s->Points.at("agents.bm_redis_query.queries.tput").Type, 'd');
  EXPECT_EQ(s->Points.at(q + ".tput").Type, 'c');

  // A quiet second still produces a sample while families exist.
  auto quiet = m.Second(Ts(101));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->Has(q + ".tput"));
  EXPECT_EQ(At(*quiet, "agents.bm_redis_query.queries.tput"), 1);
  // Nothing was added since the last Second call, so the minute forgets all families, and with
  // none left Second returns no sample.
  m.Minute();
  EXPECT_EQ(m.families(), 0u);
  EXPECT_FALSE(m.Second(Ts(102)));
}

TEST(QueryMetrics, ManyFamiliesGrowAndIdleOnesAreForgotten) {
  // Enough query ids to make the family table grow several times; ids that
  // differ only in their high bits must stay apart.
  QueryMetrics m(MetricsOptions{});
  const auto now = std::chrono::steady_clock::now();
  // The shift binds tighter than the or, so id(5) is 0x0000050000000007 and the low 40 bits are
  // the same for every id.
  auto id = [](uint64_t i) { return i << 40 | 7; };
  for (uint64_t i = 1; i <= 1000; ++i) m.Add(*Event("get", id(i), 1ms), now);
  m.Add(*Event("get", id(5), 1ms), now);
  EXPECT_EQ(m.families(), 1000u + 2u) << "1000 queries, one verb, one caller";
  auto s = m.Second(Ts(100));
  ASSERT_TRUE(s);
  // Id 5 was added once in the loop and once after it.
  EXPECT_EQ(At(*s, "host.queries.q.0000050000000007.tput"), 2);
  EXPECT_EQ(At(*s, "host.queries.q.0003e80000000007.tput"), 1);
  // Only the ids seen again since the last second survive the minute.
  for (uint64_t i = 1; i <= 10; ++i) m.Add(*Event("get", id(i), 1ms), now);
  m.Minute();
  // The verb and the caller were seen again along with the ten ids, so they survive too.
  EXPECT_EQ(m.families(), 10u + 2u);
  m.Add(*Event("get", id(3), 1ms), now);
  s = m.Second(Ts(101));
  ASSERT_TRUE(s);
  // One event came before the minute and one after: forgetting idle families must not clear the
  // pending counts of the others. Id 20, 0x14 in the name below, was idle and is gone.
  EXPECT_EQ(At(*s, "host.queries.q.0000030000000007.tput"), 2);
  EXPECT_FALSE(s->Has("host.queries.q.0000140000000007.tput"));
}

// Callers and verbs are found by name through a small table of recent
// names: more names than it has slots, names that share an address and
// differ in the port, and names seen again after the minute forgot their
// family all count where they belong.
TEST(QueryMetrics, CallersAndVerbsAcrossManyNamesAndAMinute) {
  QueryMetrics m(MetricsOptions{});
  const auto now = std::chrono::steady_clock::now();
  // Hosts above 255 spill into the third octet: host 299 is 10.0.1.43. The port changes with each
  // round, yet the rounds must add up under one caller.
  auto origin = [](int host, int port) { return Sprintf("10.0.%d.%d:%d", host / 256, host % 256, port); };
  const std::vector<std::string> verbs = {"get", "set", "incr", "lpush"};
  for (int round = 0; round < 3; ++round) {
    for (int host = 0; host < 300; ++host) {
      m.Add(*Event(verbs[static_cast<size_t>(host) % verbs.size()], 1, 1ms, origin(host, 40000 + round)),
            now);
    }
  }
  auto s = m.Second(Ts(100));
  ASSERT_TRUE(s);
  EXPECT_EQ(At(*s, "host.callers.10_0_0_7.tput"), 3);
  EXPECT_EQ(At(*s, "host.callers.10_0_1_43.tput"), 3);
  // The verb is picked by host modulo 4, so lpush gets 75 of the 300 hosts in each of 3 rounds,
  // 225 events.
  EXPECT_EQ(At(*s, "host.verbs.lpush.tput"), 225);
  // Only host 7 and "get" are seen again before the minute.
  m.Add(*Event("get", 1, 1ms, origin(7, 1)), now);
  m.Minute();
  // One query id, one verb and one caller are left.
  EXPECT_EQ(m.families(), 1u + 1u + 1u);
  m.Add(*Event("set", 1, 1ms, origin(299, 2)), now);
  m.Add(*Event("get", 1, 1ms, origin(7, 3)), now);
  s = m.Second(Ts(101));
  ASSERT_TRUE(s);
  // Host 7 has one event from before the minute and one from after it. Host 299 was forgotten in
  // between and starts again at 1.
  EXPECT_EQ(At(*s, "host.callers.10_0_0_7.tput"), 2);
  EXPECT_EQ(At(*s, "host.callers.10_0_1_43.tput"), 1);
  EXPECT_EQ(At(*s, "host.verbs.set.tput"), 1);
  EXPECT_EQ(At(*s, "host.verbs.get.tput"), 2);
}

TEST(QueryMetrics, EdgeEvents) {
  QueryMetrics m(MetricsOptions{});
  const auto now = std::chrono::steady_clock::now();
  // One microsecond is the smallest duration that still shows up as a whole unit in time_us.
  m.Add(*Event("ping", 1, 1us), now);
  auto blacklisted = Event("get", 2, 5ms);
  blacklisted->blacklist = true;
  m.Add(*blacklisted, now);
  auto other = Event("get", 3, 5ms);
  other->action = "xyz";
  m.Add(*other, now);
  auto s = m.Second(Ts(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(At(*s, "host.queries.q.0000000000000001.tput"), 1);
  EXPECT_EQ(At(*s, "host.queries.q.0000000000000001.time_us"), 1);
  EXPECT_FALSE(s->Has("host.queries.q.0000000000000002.tput"));
  EXPECT_FALSE(s->Has("host.queries.q.0000000000000003.tput"));
  // The ping was counted as a query, yet it must not enter the latency histogram; the other two
  // events are left out altogether.
  for (size_t b = 0; b < LatencyHistogram::kBands; ++b) EXPECT_EQ(m.histogram().count(b), 0u);
  // Only the ping counts as processed.
  EXPECT_EQ(m.processed(), 1u);
}

TEST(QueryMetrics, ScalingFactor) {
  // An exponent of 2 scales by 2^2 = 4, so one 3 ms query is reported as 4 queries and 12000 us.
  MetricsOptions o{.subsample_exponent = 2, .subsample_scaling = true};
  QueryMetrics m(o);
  const auto now = std::chrono::steady_clock::now();
  m.Add(*Event("get", 1, 3ms), now);
  m.Add(*Event("get", 2, 3ms, "[::1]:5000"), now + 1s);
  auto s = m.Second(Ts(1));
  EXPECT_EQ(At(*s, "host.queries.q.0000000000000001.tput"), 4);
  EXPECT_EQ(At(*s, "host.queries.q.0000000000000001.time_us"), 12000);
  // The loopback caller is not scaled and stays at 1.
  EXPECT_EQ(At(*s, "host.queries.q.0000000000000002.tput"), 1);
  // The factor stops at 2^8 = 256. The exponent of 64 matters on its own, since shifting a 64-bit
  // value by 64 is undefined in C++.
  EXPECT_EQ(ScalingFactor(MetricsOptions{.subsample_exponent = 9, .subsample_scaling = true}, "1.2.3.4:5"),
            256u);
  EXPECT_EQ(ScalingFactor(MetricsOptions{.subsample_exponent = 64, .subsample_scaling = true}, "1.2.3.4:5"),
            256u);
  EXPECT_EQ(ScalingFactor(MetricsOptions{.subsample_exponent = 3, .subsample_scaling = false}, "1.2.3.4:5"),
            1u);
}

TEST(QueryMetrics, P99SamplingIsThrottledAcrossFamilies) {
  QueryMetrics m(MetricsOptions{});
  const auto t0 = std::chrono::steady_clock::now();
  m.Add(*Event("get", 1, 2ms), t0);
  m.Add(*Event("set", 2, 7ms), t0 + 100ns);  // too soon: counted, not sampled
  auto s = m.Second(Ts(1));
  EXPECT_EQ(At(*s, "host.queries.q.0000000000000002.tput"), 1);
  EXPECT_FALSE(s->Has("host.queries.q.0000000000000002.p99_latency_us"));
  // The 7 ms event came 100 ns after the first, so the total percentile rests on the 2 ms event
  // alone.
  EXPECT_EQ(At(*s, "host.totals.queries.p99_latency_us"), 2000);
}

// The status that the process-wide check-in table holds for a component.
std::string ComponentStatus(const std::string& name) {
  // The table is shared by the whole process, so components started by earlier tests may still be
  // listed. An unknown name gives an empty string.
  for (const api::AgentTaskStatus& t : api::Components().Snapshot()) {
    if (t.name == name) return t.status;
  }
  return "";
}

TEST(SampleMetricsTask, TicksEventsAndLastSampleOnClose) {
  query::QueryEventQueue events(16);
  StatsQueue stats(16);
  TickQueue seconds(4), minutes(4);
  CheckPoint cp;
  std::shared_ptr<api::State> checkin = api::StartWithTimeout("SampleMetrics", 0);
  // Every event goes on to the forwarder's output, which closes with the
  // input.
  Forwarder forward(16, 1, 0);
  // The forwarder's output has room for all three batches put below, so the task does not block on
  // it although it is read only after the join.
  std::thread t([&] {
    SampleMetrics(events, stats, seconds, minutes, MetricsOptions{}, &cp, checkin.get(), &forward);
  });
  events.Put(query::BatchOf(*Event("get", 1, 2ms)));
  events.Put(query::BatchOf(*Event("get", 1, 4ms)));
  // Wait until the task has taken both, then tick.
  while (events.size() > 0) std::this_thread::sleep_for(1ms);
  // An empty queue shows that the events were taken, not that they were counted; the pause gives
  // the task time to finish them before the tick.
  std::this_thread::sleep_for(20ms);
  // The ticker's clock runs ahead of the system clock (as a test clock may).
  const auto tick = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
                    std::chrono::hours(1);
  const auto tickSecs = static_cast<uint32_t>(tick.time_since_epoch().count());
  seconds.Put(tick);
  auto s = stats.Take();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, Ts(tickSecs));
  EXPECT_EQ(At(*s, "host.queries.q.0000000000000001.tput"), 2);
  minutes.Close();  // a closed minute ticker must not spin or end the task
  events.Put(query::BatchOf(*Event("set", 2, 1ms)));
  // Closing the events ends the task, which first publishes the partial second holding the "set"
  // query.
  events.Close();
  t.join();
  EXPECT_TRUE(cp.IsAlive());
  EXPECT_EQ(ComponentStatus("SampleMetrics"), "OK") << "each sample reports OK";
  auto last = stats.Take();
  ASSERT_TRUE(last);
  EXPECT_EQ(At(*last, "host.queries.q.0000000000000002.tput"), 1);
  // The tick lies an hour ahead, so a stamp taken from the system clock would go backwards.
  EXPECT_EQ(last->Timestamp, Ts(tickSecs))
      << "the last partial second must not be stamped before the last tick";
  std::vector<uint64_t> forwarded;
  while (auto b = forward.output(0).Take()) {
    for (const query::EventRecord& r : (*b)->records()) forwarded.push_back(r.query_id);
  }
  // The forwarded ids keep the input order, including the event that came after the tick.
  EXPECT_EQ(forwarded, (std::vector<uint64_t>{1, 1, 2}));
}

TEST(CheckPoint, AliveForFifteenSeconds) {
  CheckPoint cp;
  const auto t = std::chrono::steady_clock::now();
  // A check point that was never set is not alive.
  EXPECT_FALSE(cp.IsAliveAt(t));
  cp.SetAt(t);
  EXPECT_TRUE(cp.IsAliveAt(t + 14999ms));
  // The limit itself is excluded: 14.999 s is alive and 15 s is not.
  EXPECT_FALSE(cp.IsAliveAt(t + 15s));
}

TEST(FanOut, DroppingOutputNeverHoldsUpMetrics) {
  query::QueryEventQueue in(8);
  // Two outputs of two batches each, the first blocking and the second dropping. The input holds
  // 8, so the five puts below do not wait for the task.
  auto h = FanOut(in, 2, 1, 1);
  for (int i = 0; i < 5; ++i) in.Put(query::BatchOf(*Event("get", static_cast<uint64_t>(i), 1ms)));
  in.Close();
  int metrics = 0;
  while (auto e = h.outputs[0]->Take()) ++metrics;
  // Joining has to come after output 0 is drained: it holds two of the five batches, so an unread
  // queue would block the task and the join with it.
  h.task.Join();
  EXPECT_EQ(metrics, 5);
  int sampling = 0;
  while (auto e = h.outputs[1]->Take()) ++sampling;
  // Nobody reads the second output while the task runs, so it keeps at most its capacity of two
  // and the other batches are dropped.
  EXPECT_GE(sampling, 1);
  EXPECT_LE(sampling, 2);
  EXPECT_TRUE(h.outputs[1]->closed());
}

// PostEvent runs on the tracking thread. The test may look at the events once it has the sample of
// the same tick, because the tracker posts before it queues that sample.
class RecordingPoster : public api::ApiEventPoster {
 public:
  Status PostEvent(const api::ApiEvent& e) override {
    events.push_back(e);
    return Ok();
  }
  std::vector<api::ApiEvent> events;
};

TEST(TrackSamplesDigests, CountersAndDigestLevelRaise) {
  std::atomic<uint32_t> flags{0};
  digest::Level level(flags);
  // A multiple of 90, so the clock starts on the edge of one of the detector's 90-second buckets.
  // The tracker reads this variable through now_unix, so the test must move it only between ticks,
  // once the last sample has arrived.
  int64_t now = 90 * 100'000;
  TrackingOptions o{.host_id = 3,
                    .autolimit_digest_rate = true,
                    .max_avg_digest_rate = 10,
                    .level = &level,
                    .now_unix = [&] { return now; }};
  Channel<uint8_t> states(4096);
  TickQueue ticks(4);
  StatsQueue stats(1024);
  RecordingPoster api;
  std::thread t([&] { TrackSamplesDigests(&api, states, ticks, stats, o); });

  auto tick = [&] {
    // The task handles one value per wake-up, so once the queue is empty
    // every state was counted before the tick is served.
    while (states.size() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ticks.Put(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
    // Waits for the sample that answers this tick. One tick yields one sample, so the two sides
    // stay in step.
    return *stats.Take();
  };
  // Codes 0 to 7 add one to each counter; 8 has none and must leave the totals alone.
  for (uint8_t v = 0; v <= 8; ++v) states.Put(v);
  Sample s = tick();
  EXPECT_EQ(ComponentStatus("TrackSamplesDigests"), "Started") << "the task answered a tick: it has started";
  EXPECT_EQ(At(s, "agents.bm_redis_query.samples_sent.tput"), 1);
  EXPECT_EQ(At(s, "agents.bm_redis_query.digests_discarded.tput"), 1);
  EXPECT_FALSE(s.Has("agents.bm_redis_query.digests.high_rate"));

  // 20 new digests a second for four 90-second buckets, then one more.
  bool raised = false;
  for (int sec = 0; sec <= 4 * 90 && !raised; ++sec) {
    // Starts at the next bucket edge, one bucket after the start time, so seconds 0 to 359 fill
    // exactly four buckets.
    now = 90 * 100'001 + sec;
    for (int i = 0; i < 20; ++i) states.Put(static_cast<uint8_t>(SampleDigestState::kDigestSent));
    s = tick();
    raised = s.Has("agents.bm_redis_query.digests.high_rate");
    // The rate is twice the limit from the first second, but it must last for four full buckets:
    // the flag may first appear at second 360.
    if (sec < 4 * 90) {
      EXPECT_FALSE(raised) << sec;
    }
  }
  EXPECT_TRUE(raised);
  // The loop stops at the first raise, so exactly one event was posted.
  ASSERT_EQ(api.events.size(), 1u);
  EXPECT_EQ(api.events[0].type, "High Distinct Query Rate");
  EXPECT_EQ(api.events[0].metric, "agents.bm_redis_query.digests.avg_tput");
  EXPECT_EQ(api.events[0].level, "warn");
  EXPECT_EQ(api.events[0].uuid.size(), 36u);
  // The raise is visible in the flags that the level was built on.
  EXPECT_NE(flags.load() & digest::kCommandOnly, 0u);
  // The tick queue stays open; closing the states alone must end the task.
  states.Close();
  t.join();
  EXPECT_EQ(ComponentStatus("TrackSamplesDigests"), "ExitedOK");
}

TEST(ConnectionCounters, RunningTotalsAndTracked) {
  ConnectionCounters c;
  for (int i = 0; i < 3; ++i) c.Add(tcp::ConnectionState::kOpenSyn);
  c.Add(tcp::ConnectionState::kCloseFin);
  // 0 and 10 lie just outside the valid range and must change neither a counter nor the tracked
  // count.
  c.Add(static_cast<tcp::ConnectionState>(0));
  c.Add(static_cast<tcp::ConnectionState>(10));
  for (uint32_t t : {1u, 2u}) {  // the next second repeats the same values
    Sample s = c.Sample(1, Ts(t), "bm-redis-query");
    EXPECT_EQ(At(s, "agents.bm_redis_query.connections.open.syn.tput"), 3);
    EXPECT_EQ(At(s, "agents.bm_redis_query.connections.close.fin.tput"), 1);
    // Three opened minus one closed.
    EXPECT_EQ(At(s, "agents.bm_redis_query.connections.tracked.count"), 2);
    // Nine event counters, zeros included, and the tracked count.
    EXPECT_EQ(s.GetNumMetrics(), 10u);
  }
}

TEST(PacketStats, NamesWrapAndLiveness) {
  EXPECT_EQ(Counter64().Update(5), 5u);
  Counter64 c;
  // The second reading is smaller, which means the 32-bit counter wrapped: the step is 0x20, and
  // 0xFFFFFFF0 + 0x20 = 0x100000010.
  c.Update(0xFFFFFFF0u);
  EXPECT_EQ(c.Update(0x10), 0x100000010ULL);

  capture::Stat st;
  st.Received = 10;
  st.Captured = 9;
  st.DecodeErr["short"] = 2;
  st.ConnTracked = 4;
  int calls = 0;
  PacketStatsSource src{[&]() -> Result<capture::Stat> {
                          // Two good readings, then the end of the statistics.
                          if (++calls > 2) return Error::Eof();
                          return st;
                        },
                        [] { return std::make_pair<uint64_t, uint64_t>(100, 200); }};
  TickQueue ticks(4);
  StatsQueue stats(4);
  CheckPoint alive;
  alive.Set();
  // Three ticks for two readings. The queue is not closed, so only the end-of-statistics error
  // lets the call below return.
  ticks.Put({});
  ticks.Put({});
  ticks.Put({});
  SamplePacketStats("eth0", src, ticks, stats, true, &alive, 2, CaptureMetricsOptions{});
  Sample s = *stats.Take();
  EXPECT_EQ(At(s, "agents.all.libpcap.eth0.packets_received.tput"), 10);
  EXPECT_EQ(At(s, "agents.all.libpcap.eth0.packets_decerr_short.tput"), 2);
  EXPECT_EQ(At(s, "agents.all.libpcap.eth0.connections_tracked.count"), 4);
  // The byte totals are multiplied by the scaling of 2: 100 becomes 200, and 200 becomes 400.
  EXPECT_EQ(At(s, "host.status.bytes_received"), 200);
  EXPECT_EQ(At(s, "host.status.bytes_sent"), 400);
  EXPECT_EQ(stats.size(), 1u);  // the third tick saw the end of the statistics

  // Lets the source give readings again. The sample left over from the first run is taken out
  // below, so the next one read comes from the second run.
  calls = 0;
  // Never set, so not alive: the byte totals must be missing while the packet counters are still
  // written.
  CheckPoint dead;
  TickQueue one(2);
  one.Put({});
  // The tick queued before the close is still served, and after it the call returns.
  one.Close();
  (void)stats.Take();
  SamplePacketStats("any", src, one, stats, true, &dead, 1, CaptureMetricsOptions{});
  s = *stats.Take();
  EXPECT_TRUE(s.Has("agents.all.libpcap.any.packets_captured.tput"));
  EXPECT_FALSE(s.Has("host.status.bytes_received"));
}

TEST(LoginFailures, ZeroEverySecondAndDoneOnClose) {
  Channel<uint8_t> logins(4);
  TickQueue ticks(4);
  StatsQueue stats(4);
  CloseSignal done;
  // Everything is queued before the call, so it can run on the test's own thread. The tick queue
  // stays open, so the return and the closed signal both come from the end of the logins. Whether
  // the tick is served first is left open, so no sample is checked.
  ticks.Put({});
  logins.Put(1);
  logins.Close();
  SampleLoginFailureEvents(logins, ticks, stats, CaptureMetricsOptions{}, &done);
  EXPECT_TRUE(done.closed());
}

}  // namespace
}  // namespace bm::metrics
