/*
 * Runs events through the sampler and compares the exact sequence of states, the samples and the
 * query log that come out. Most tests use Rig, which owns the queues and the setup and builds a
 * new Sampler for each Run, so filter state starts afresh while queued digests and samples carry
 * over. The last two tests call SampleStats itself on a closed event queue, which lets it drain
 * the queue and return on the test's own thread. Clock and random source are fixed, so results
 * repeat.
 */
#include "sampling/sampler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "api/state.h"
#include "sampling/testing.h"
#include "testsupport/temp_dir.h"

namespace bm::sampling {
namespace {

using namespace std::chrono_literals;
using metrics::SampleDigestState;
using testing::At;
using testing::Logs;
using testing::TestEvent;

using States = std::vector<SampleDigestState>;

// The sampling task on real queues: events go in, the task runs until the
// event queue is closed, and the states, samples and digests come out.
class Rig {
 public:
  struct Config {
    SamplingOptions options;
    size_t sample_capacity = link::kSampleQueueCapacity;  // 0: no sample queue
    int digest_queue_size = 500;                          // 0: no digest queue
    bool query_log = false;
    bool dry_run = false;
    bool truncated_digest = false;
  };

  // A size of 0 leaves the pointer null, which the sampler takes as having no such consumer. The
  // options pass through PrepareSampling, so the limits in force may differ from those in Config.
  explicit Rig(Config c) : config_(std::move(c)) {
    if (config_.sample_capacity > 0) samples_ = std::make_unique<link::SampleQueue>(config_.sample_capacity);
    if (config_.digest_queue_size > 0) {
      // The digest queue gets the address of components_, which is declared earlier and therefore
      // destroyed later. The sender callback answers with an empty reply, so no server is needed.
      digests_ = std::make_unique<sampling::DigestQueue>(
          sampling::DigestQueueOptions{config_.digest_queue_size, 20000, 0, &components_},
          [](const std::vector<api::Query>&) { return api::ApiReply{}; });
    }
    if (config_.query_log) {
      tmp_.emplace("bm_sampler");
      dir_ = tmp_->path();
      // Size 0 gives the smallest buffer, so short rows reach the file only when QueryLogText
      // flushes.
      auto log = QueryLog::Open((dir_ / "q.csv").string(), 0);
      EXPECT_TRUE(log.ok());
      log_ = std::move(*log);
    }
    auto setup = PrepareSampling(config_.options);
    EXPECT_TRUE(setup.ok());
    setup_ = std::move(*setup);
  }

  // Runs one sampler over the events, all seen at time `now` (as the
  // sampling task does with what it took at once).
  States Run(const std::vector<TestEvent>& events, query::TimePoint now = At(0)) {
    std::vector<query::QueryEventPtr> in;
    for (const TestEvent& e : events) in.push_back(std::make_shared<TestEvent>(e));
    // Nothing reads this queue until the batch is done, so it must hold all of its states. An
    // event yields at most five (one for the digest, then important, audit, rate limited and
    // dropped), so up to 200 events fit.
    StateQueue states(1000);
    SamplerLinks links{.digests = digests_.get(),
                       .samples = samples_.get(),
                       .states = &states,
                       .query_log = log_.get(),
                       .host_id = 77,
                       .dry_run = config_.dry_run,
                       .truncated_digest = config_.truncated_digest,
                       .clock = [now] { return now; },
                       .random = [] { return 0.0; }};
    // The temporary sampler is gone after this statement. The links are passed as a copy, with
    // pointers to queues that Rig or this function owns.
    Sampler(setup_, links).ProcessBatch(in);
    // Closing ends the loop below once the queued states have been taken.
    states.Close();
    States out;
    while (auto s = states.Take()) out.push_back(static_cast<SampleDigestState>(*s));
    return out;
  }

  // Takes the samples off the queue, so a second call returns only what later runs added. Without
  // a sample queue the result is empty.
  std::vector<link::QuerySample> Samples() {
    std::vector<link::QuerySample> out;
    if (samples_) samples_->TakeBatch(out, 1000);
    return out;
  }
  // Flushes first, since rows may still be in the buffer. Needs a Rig made with query_log set.
  std::string QueryLogText() {
    EXPECT_TRUE(log_->Flush().ok());
    std::ifstream in(dir_ / "q.csv");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Valid only when digest_queue_size is above 0, as the pointer is null otherwise.
  sampling::DigestQueue& digests() { return *digests_; }

 private:
  Config config_;
  SamplingSetup setup_;
  api::ComponentTable components_;
  std::unique_ptr<link::SampleQueue> samples_;
  std::unique_ptr<sampling::DigestQueue> digests_;
  std::optional<testsupport::TempDir> tmp_;
  std::filesystem::path dir_;
  std::unique_ptr<QueryLog> log_;
};

// The events share one digest text and differ by id. The time lies 250 ms past a whole second,
// which lets a test see that a sample's Ts drops the fraction.
TestEvent Event(uint64_t id, std::string text = "GET k") {
  TestEvent e;
  e.id = id;
  e.text = std::move(text);
  e.digest = "GET ?";
  e.timestamp = At(0) + 250ms;
  return e;
}

// One event with nearly every field set, compared as a whole with the expected sample. Its 1500 us
// become a Latency of 0.0015, and Ts is the base second without the 250 ms. The internal value has
// a NUL in the middle, so its length of 3 is given on both sides.
TEST(SampleStatsTest, ChosenEventBecomesAFullSample) {
  Rig rig({});
  TestEvent e = Event(5);
  e.database = "0";
  e.user = "alice";
  e.origin = "10.1.2.3";
  e.application = "app";
  e.connection = "c-17";
  e.empty_reason = "";
  e.duration = 1500us;
  e.tags = {{"a", "b"}};
  e.internal = {{"k", std::string("v\0w", 3)}};
  Logs logs(log::kDebug);
  EXPECT_EQ(rig.Run({e}), (States{SampleDigestState::kDigestSent, SampleDigestState::kSampleSent}));
  const auto samples = rig.Samples();
  ASSERT_EQ(samples.size(), 1u);
  link::QuerySample want;
  want.Query = 5;
  want.Database = "0";
  want.User = "alice";
  want.Origin = "10.1.2.3";
  want.ApplicationName = "app";
  want.Host = 77;
  want.Ts = static_cast<uint32_t>(testing::kBaseSeconds);
  want.Latency = 0.0015;
  want.Text = "GET k";
  want.ConnectionId = "c-17";
  want.Internal = {{"k", std::string("v\0w", 3)}};
  EXPECT_EQ(samples[0], want);
  // The id is logged as sixteen hexadecimal digits, and len=5 is the size of GET k.
  EXPECT_NE(logs.text().find(
                "capturing sample for 0000000000000005/query db=\"0\" len=5 warn=false error=false tags=1\n"),
            std::string::npos)
      << logs.text();
}

TEST(SampleStatsTest, OutcomesOfOneSecond) {
  // The lambda is called on the spot, so that two options can be changed within the initialiser
  // while the others keep their defaults.
  Rig rig({.options = [] {
    SamplingOptions o;
    o.query_audit_pattern = "secret";
    o.sample_rate_limit = 1;
    return o;
  }()});
  TestEvent blacklisted = Event(1);
  blacklisted.blacklisted = true;
  TestEvent qmo = Event(2);
  qmo.application = "QMO";
  TestEvent slow = Event(3);
  slow.duration = 2s;
  slow.warnings = 1;
  TestEvent slow2 = Event(4);
  slow2.duration = 2s;
  TestEvent no_id = Event(0, "GET secret");
  TestEvent no_time = Event(6);
  no_time.timestamp = {};
  no_time.digest = "";
  // The order matters, since the filters and the digest queue remember earlier events of the run.
  // Id 2 comes three times but its digest is queued once, by the first, although that event's
  // sample is dropped.
  const std::vector<TestEvent> events = {
      blacklisted,             // nothing at all
      qmo,                     // digest queued, sample dropped without touching the filters
      Event(2),                // so the same query in the same second is still new to them
      Event(2),                // ... but not twice
      slow,                    // important
      slow2,                   // important, over the limit of one a minute
      Event(5, "GET secret"),  // audit
      Event(5, "GET secret"),  // audit, one a second
      no_time,                 // no digest: nothing queued; the fifth chosen by chance this second
      no_id,                   // audited, but never sampled without an id
  };
  using S = SampleDigestState;
  // Each line lists the states of one event, in the order in which Process sends them; the
  // blacklisted event has none. An audited query is also important, so it reports both. The event
  // without an id has a digest text, yet no digest state is expected for it, and its states end
  // after the audit because Process returns before a sample is built.
  EXPECT_EQ(
      rig.Run(events, At(30)),
      (States{
          S::kDigestSent,      S::kSampleDropped,                    // qmo
          S::kSampleSent,                                            // the same id again
          S::kSampleDropped,                                         //
          S::kDigestSent,      S::kSampleImportant, S::kSampleSent,  // slow
          S::kDigestSent,      S::kSampleImportant, S::kSampleRateLimited, S::kSampleDropped,  // slow2
          S::kDigestSent,      S::kSampleImportant, S::kSampleAudit,       S::kSampleSent,     // audit
          S::kSampleImportant, S::kSampleAudit,     S::kSampleRateLimited, S::kSampleDropped,  // audit again
          S::kSampleSent,                                                                      // no time
          S::kSampleImportant, S::kSampleAudit,                                                // no id
      }));
  const auto samples = rig.Samples();
  // Four kSampleSent states above, so four samples: ids 2, 3, 5 and 6, in the order of the events.
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].Query, 2u);
  EXPECT_EQ(samples[1].Query, 3u);
  EXPECT_EQ(samples[1].SampleWarnings, 1u);
  EXPECT_DOUBLE_EQ(samples[1].Latency, 2.0);
  EXPECT_EQ(samples[2].Query, 5u);
  EXPECT_EQ(samples[3].Query, 6u);
  EXPECT_EQ(samples[3].Ts, static_cast<uint32_t>(testing::kBaseSeconds + 30));  // stamped when sampled
}

TEST(SampleStatsTest, LongTextsAreCutToTheirLimit) {
  // Three rigs share the test: this one for limits out of range, one with defaults, and one that
  // passes on truncated digests.
  Rig rig({.options = [] {
    SamplingOptions o;
    o.max_sample_length = 0;             // clamped to the largest
    o.max_important_sample_length = 10;  // raised to the normal one
    return o;
  }()});
  Rig defaults({});
  Rig flagged({.truncated_digest = true});
  TestEvent important = Event(2, std::string(20000, 'i'));
  // The error makes this event important, so the larger default limit of 16384 applies and 20000
  // bytes are cut to that.
  important.error = "ERR";
  TestEvent marked = Event(3);
  marked.digest_truncated = true;
  Logs logs(log::kDebug);
  // By default the normal limit is 4096: 5000 bytes are cut, while exactly 4096 stay whole and
  // unmarked. The ids all differ, so that no event is dropped as a repeat of another.
  defaults.Run({Event(1, std::string(5000, 'x')), important, Event(4, std::string(4096, 'y')), marked});
  auto s = defaults.Samples();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].Text, std::string(4096, 'x'));
  EXPECT_TRUE(s[0].Truncated);
  EXPECT_EQ(s[1].Text, std::string(16384, 'i'));
  EXPECT_TRUE(s[1].Truncated);
  EXPECT_EQ(s[1].SampleError, "ERR");
  EXPECT_EQ(s[2].Text.size(), 4096u);
  EXPECT_FALSE(s[2].Truncated);
  EXPECT_FALSE(s[3].Truncated);  // a truncated digest counts only when asked to
  const std::string text = logs.text();
  EXPECT_NE(text.find("Sample text for query 0000000000000001/query is too long, truncating sample.\n"),
            std::string::npos);
  EXPECT_NE(
      text.find("Sample text for important query 0000000000000002/query is too long, truncating sample.\n"),
      std::string::npos);

  // The limit of 0 has become 63488, so 70000 bytes are cut to that and not to nothing.
  rig.Run({Event(1, std::string(70000, 'x'))});
  s = rig.Samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Text.size(), 63488u);

  // GET k is far below the limit, so the mark can come only from the truncated digest.
  flagged.Run({marked});
  s = flagged.Samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].Truncated);
  EXPECT_NE(logs.text().find("Sample text for query 0000000000000003/query was truncated.\n"),
            std::string::npos);
}

TEST(SampleStatsTest, AFullSampleQueueLosesTheSample) {
  Rig rig({.sample_capacity = 1});
  Logs logs(log::kDebug);
  using S = SampleDigestState;
  // Nothing takes samples during the run, so the first fills the single place and the second is
  // refused. Both digests are still sent, as they do not depend on the sample queue.
  EXPECT_EQ(rig.Run({Event(1), Event(2)}),
            (States{S::kDigestSent, S::kSampleSent, S::kDigestSent, S::kSampleFailedSend}));
  EXPECT_EQ(rig.Samples().size(), 1u);
  EXPECT_NE(logs.text().find("unable to send sample for 0000000000000002/query\n"), std::string::npos);
}

TEST(SampleStatsTest, NewDigestsAreQueuedOnceAndLogged) {
  using S = SampleDigestState;
  {
    Rig rig({.sample_capacity = 0, .digest_queue_size = 1, .query_log = true});
    TestEvent a = Event(1, "GET \"a,b\"");
    a.digest = "GET ?";
    TestEvent b = Event(2, "SET k v");
    b.digest = "SET ? ?";
    // Without a sample queue only digests are reported; the second new one
    // finds the queue full.
    EXPECT_EQ(rig.Run({a, a, b}), (States{S::kDigestSent, S::kDigestDiscarded}));
    const std::string log = rig.QueryLogText();
    // The search starts at the comma after the time, which leaves the local time zone out of the
    // test. The text is quoted for its comma and has its inner quotes doubled.
    EXPECT_NE(log.find(",1,GET ?,\"GET \"\"a,b\"\"\"\n"), std::string::npos) << log;
    // One line feed means one row: neither the repeat of a nor the discarded b was logged.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(rig.digests().OnTick());                // the sender takes the queued one
    EXPECT_EQ(rig.Run({b}), (States{S::kDigestSent}));  // offered again, accepted
  }
  {
    // Both this rig and the next send no digest state: here the queue exists but dry_run keeps it
    // unused, below it is null. Sampling goes on in either case.
    Rig rig({.dry_run = true});
    EXPECT_EQ(rig.Run({Event(1)}), (States{S::kSampleSent}));
  }
  {
    Rig rig({.digest_queue_size = 0});
    EXPECT_EQ(rig.Run({Event(1)}), (States{S::kSampleSent}));
  }
}

TEST(SampleStatsTest, NoStateQueueAndNullEventsAreFine) {
  SamplingOptions o;
  auto setup = PrepareSampling(o);
  ASSERT_TRUE(setup.ok());
  link::SampleQueue samples(4);
  query::QueryEventQueue in(4);
  // A null batch counts as an item of the queue but carries no events, so one sample is expected
  // from two puts. With no state queue, Send drops the outcomes.
  in.Put(nullptr);
  in.Put(query::BatchOf(Event(1)));
  in.Close();
  SampleStats(in, *setup, SamplerLinks{.samples = &samples, .clock = [] { return At(0); }});
  EXPECT_EQ(samples.size(), 1u);
}

// Records of a batch have their text made only when a sample takes it:
// of many executions of one query in one second, the few sampled ones; each
// sample's text is the one the batch's maker gives.
int g_textsMade = 0;
// The counter is a global because the maker is handed over as a plain function, which has no state
// of its own. The prefix shows in a sample that its text came from here.
void CountingMaker(std::string_view bytes, std::string& out) {
  ++g_textsMade;
  out.append("made:").append(bytes);
}

TEST(SampleStatsTest, TextsAreMadeOnlyForSamples) {
  SamplingOptions o;
  auto setup = PrepareSampling(o);
  ASSERT_TRUE(setup.ok());
  std::shared_ptr<query::EventBatch> b = query::AcquireBatch();
  b->set_origin("10.0.0.1:5000");
  b->set_text_maker(&CountingMaker);
  // All 50 records have the same id and, by the fixed clock, the same time, so they differ only in
  // the number at the end of their text.
  for (int i = 0; i < 50; ++i) {
    query::EventRecord r;
    r.query_id = 7;
    r.verb = "get";
    r.digest = b->Append("get k");
    r.text = b->Append("GET k" + std::to_string(i));
    r.has_text = true;
    r.duration = std::chrono::milliseconds(1);
    b->mutable_records().push_back(r);
  }
  // Room for more samples than there are records, so no offer fails for want of space. A refused
  // sample would have had its text made already and would upset the comparison of counts.
  link::SampleQueue samples(100);
  query::QueryEventQueue in(2);
  in.Put(b);
  in.Close();
  g_textsMade = 0;
  SampleStats(in, *setup, SamplerLinks{.samples = &samples, .clock = [] { return At(0); }});
  std::vector<link::QuerySample> got;
  samples.TakeBatch(got, 100);
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), 50u);
  // Equal counts show that records not sampled had no text made, and that none was made twice. No
  // query log is linked, which would also ask for texts.
  EXPECT_EQ(g_textsMade, static_cast<int>(got.size()));
  // The first record is the first of its query, so it is chosen, and its text is the stored bytes
  // behind the maker's prefix.
  EXPECT_EQ(got[0].Text, "made:GET k0");
}

}  // namespace
}  // namespace bm::sampling
