/*
 * Drives the sampling filters with made-up events and clock times and compares the marks they
 * return. Scenario tables run whole chains built by PrepareSampling and BuildFilterChain, so they
 * cover the order of the filters as well as their rules. The limit and pattern filters are also
 * called directly, with a hand-made incoming result. The remaining tests check option handling:
 * refused patterns and sizes, clamped lengths and the parsing of debug ids with its warnings.
 * Filters remember what they have seen, so within a scenario each step depends on the ones before
 * it.
 */
#include "sampling/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "digest/query_id.h"
#include "sampling/testing.h"

namespace bm::sampling {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::Logs;
using testing::TestEvent;

// Each case pairs raw mark bits with their text. Bits may be set and still not be written: AUDIT
// with SAMPLE alone reads "[SAMPLE]", so equal strings don't prove equal bits.
TEST(ResultTest, String) {
  const std::pair<uint8_t, std::string> cases[] = {
      {0, "[PASSTHROUGH]"},
      {kSample, "[SAMPLE]"},
      {kSample | kImportant | kAudit, "[SAMPLE|IMPORTANT|AUDIT]"},
      {kDrop | kSample | kImportant | kAudit | kRateLimited, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {kAudit | kSample, "[SAMPLE]"},              // AUDIT only with IMPORTANT
      {kUnimportant | kImportant, "[IMPORTANT]"},  // UNIMPORTANT only without it
      {kDrop | kUnimportant, "[DROP|UNIMPORTANT]"},
      {kRateLimited, "[RATELIMITED]"},
  };
  for (const auto& [bits, want] : cases) EXPECT_EQ(Result(bits).String(), want) << int(bits);
}

// One event at a time through a chain, at simulated times, with the next
// value of the random source chosen per step.
struct Step {
  // Times may go backwards from one step to the next, which is how a clock that was set back is
  // simulated.
  int64_t at;  // seconds after the base time
  uint64_t id;
  std::string want;
  // Higher values favour a sample: at 180 of 360 seconds 0.5 is chosen and 0.49 is not. The
  // default 0 therefore passes the probability filter only where the choice is certain.
  double random = 0;
  // Runs after the id is set and changes the event of this step only; null leaves the event as it
  // is.
  std::function<void(TestEvent&)> tweak = nullptr;
};

// One chain serves all steps of a scenario, and each scenario gets a new chain with its own
// options.
struct Scenario {
  std::string name;
  SamplingOptions options;
  std::vector<Step> steps;
};

// Two seconds lie above the default threshold of 1.0 second, so scenarios that use this must leave
// sample_min_family_time alone.
void Important(TestEvent& e) { e.duration = 2s; }
// Exactly 1 µs stands for "not timed" and yields UNIMPORTANT, not merely a very short run.
void Untimed(TestEvent& e) { e.duration = 1us; }
// The text is captured by value because the returned function runs long after the argument, often
// a temporary, is gone.
std::function<void(TestEvent&)> Text(const std::string& text) {
  return [text](TestEvent& e) { e.text = text; };
}
// Sets the user, not the query text; the audit-first filter keys on user and query id together.
std::function<void(TestEvent&)> UserText(const std::string& user) {
  return [user](TestEvent& e) { e.user = user; };
}

// Starts from the default options, so a case names only what it changes.
SamplingOptions With(const std::function<void(SamplingOptions&)>& f) {
  SamplingOptions o;
  f(o);
  return o;
}

// Steps share last-seen times and the counters per second and per minute, so adding or moving one
// can change the results after it. The expected strings also tell where a drop happened: a bare
// "[DROP]" means that no earlier filter left a mark, while "[DROP|SAMPLE]" means that a sample was
// granted and then discarded by a later filter. The limit steps need the base time to fall on a
// whole minute: 7259 is still in the minute of 7200, and 7260 opens the next.
TEST(FilterChainTest, DecisionsOverSimulatedTime) {
  // Computed from the text rather than written as a number, so that it follows the digest code.
  // With an empty text this id collects UNIMPORTANT, then SAMPLE from the probability filter, and
  // is then dropped by the error filter; with "GET" it becomes important instead.
  const uint64_t malformed = digest::QueryId("malformed query");
  const Scenario scenarios[] = {
      {"defaults",
       {},
       {
           {0, 1, "[SAMPLE]"},             // first sight: certain
           {0, 1, "[DROP]"},               // same second: left alone, then dropped unsampled
           {0, 2, "[SAMPLE]"},             //
           {180, 1, "[SAMPLE]", 0.5},      // half the interval: chosen when r >= 0.5
           {180, 2, "[DROP]", 0.49},       // ... and not below
           {540, 2, "[SAMPLE]", 0},        // a whole interval since last considered: certain
           {1000, 10, "[SAMPLE]"},         // five a second
           {1000, 11, "[SAMPLE]"},         //
           {1000, 12, "[SAMPLE]"},         //
           {1000, 13, "[SAMPLE]"},         //
           {1000, 14, "[SAMPLE]"},         //
           {1000, 15, "[DROP]"},           // the sixth waits ...
           {1001, 15, "[DROP]", 0},        // ... and is now remembered as seen
           {1002, 15, "[SAMPLE]", 0.999},  // chosen again only by chance
           {2000, 20, "[SAMPLE|UNIMPORTANT]", 0, Untimed},
           {2010, 20, "[DROP|UNIMPORTANT]", 0.999, Untimed},  // ignored within the interval
           {2360, 20, "[SAMPLE|UNIMPORTANT]", 0, Untimed},
           {2361, 21, "[SAMPLE|UNIMPORTANT]", 0, [](TestEvent& e) { e.duration = 0ns; }},
           {2362, 22, "[SAMPLE|UNIMPORTANT]", 0, Text("")},
           {3000, 30, "[SAMPLE|IMPORTANT]", 0, Important},
           {3001, 30, "[DROP|IMPORTANT|RATELIMITED]", 0, Important},  // one a minute per query
           {3060, 30, "[SAMPLE|IMPORTANT]", 0, Important},
           {5000, 50, "[SAMPLE]"},
           {4000, 50, "[SAMPLE]", 0},  // the clock stepped back: long ago, not in the future
           {5000, 50, "[SAMPLE]", 0},  // and forward again: last seen at 4000, not in this second
           {6000, 60, "[SAMPLE|IMPORTANT]", 0, [](TestEvent& e) { e.error = "ERR wrong type"; }},
           {6000, 67, "[SAMPLE|IMPORTANT]", 0, [](TestEvent& e) { e.warnings = 1; }},
           {6001, malformed, "[DROP|SAMPLE|UNIMPORTANT]", 0, Text("")},
           {6002, malformed, "[SAMPLE|IMPORTANT]", 0, Text("GET")},
           {6003, 61, "[DROP]", 0, [](TestEvent& e) { e.action = "connect"; }},
           {6003, 62, "[SAMPLE]", 0, [](TestEvent& e) { e.action = "execute"; }},
           {6003, 63, "[DROP]", 0, [](TestEvent& e) { e.cursor = true; }},
           {6003, 64, "[DROP]", 0,
            [](TestEvent& e) {
              // The tag is caught by the first filter, so no SAMPLE is left in the result. The
              // same word in the query text, in the step for id 66, is caught only near the end of
              // the chain and leaves "[DROP|SAMPLE]".
              e.tags = {{"bmopts", "sampleexplain"}};
            }},
           {6003, 65, "[SAMPLE]", 0,
            [](TestEvent& e) {
              // The tag name alone doesn't drop the event; the value has to be sampleexplain.
              e.tags = {{"bmopts", "other"}};
            }},
           {6004, 66, "[DROP|SAMPLE]", 0, Text("GET sampleexplain")},
       }},
      {"important limit per minute",
       With([](SamplingOptions& o) { o.sample_rate_limit = 2; }),
       {
           {7200, 70, "[SAMPLE|IMPORTANT]", 0, Important},
           {7201, 71, "[SAMPLE|IMPORTANT]", 0, Important},
           {7202, 72, "[DROP|IMPORTANT|RATELIMITED]", 0, Important},
           {7259, 73, "[DROP|IMPORTANT|RATELIMITED]", 0, Important},
           {7260, 72, "[SAMPLE|IMPORTANT]", 0, Important},  // a new minute
       }},
      {"audit",
       With([](SamplingOptions& o) {
         // The optional group makes both "GET secret" and "GET sec" match, anywhere in the text.
         o.query_audit_pattern = "sec(ret)?";
         // The limit filter runs before the audit filter and so never sees the marks set there.
         // That is why ids 80, 82 and 83 are all sampled within three seconds despite a limit of
         // 1.
         o.sample_rate_limit = 1;
       }),
       {
           {8000, 80, "[SAMPLE|IMPORTANT|AUDIT]", 0, Text("GET secret")},
           {8000, 80, "[DROP|IMPORTANT|AUDIT|RATELIMITED]", 0, Text("GET secret")},  // one a second
           {8001, 80, "[SAMPLE|IMPORTANT|AUDIT]", 0, Text("GET other")},             // the id is remembered
           {8001, 81, "[SAMPLE]", 0, Text("GET other")},
           {8002, 82, "[SAMPLE|IMPORTANT|AUDIT]", 0, Text("GET sec")},  // no per-minute cap for audits
           {8003, 83, "[SAMPLE|IMPORTANT|AUDIT]", 0, Text("GET sec")},
           {7990, 80, "[SAMPLE|IMPORTANT|AUDIT]", 0, Text("GET secret")},  // clock stepped back
       }},
      {"audit first, per user per hour",
       With([](SamplingOptions& o) {
         // A refused sight still renews the stored time. Alice's query 100 is sampled at 10000 and
         // seen again at 10010, so at 13609 only 3599 seconds have passed and it is dropped,
         // though the sample is 3609 seconds old. At 17209 a full 3600 seconds have passed since
         // 13609, and it is sampled again.
         o.enable_audit_first_filter = true;
         // Otherwise the first sight of each id would be sampled by the probability filter too,
         // which would blur what audit-first decides.
         o.sample_interval = 0;  // no probability filter
       }),
       {
           {10000, 100, "[SAMPLE|IMPORTANT|AUDIT]", 0, UserText("alice")},
           {10010, 100, "[DROP]", 0, UserText("alice")},
           {10010, 100, "[SAMPLE|IMPORTANT|AUDIT]", 0, UserText("bob")},
           {10010, 101, "[SAMPLE|IMPORTANT|AUDIT]", 0, UserText("alice")},
           {13609, 100, "[DROP]", 0, UserText("alice")},  // within the hour of the last sight
           {17209, 100, "[SAMPLE|IMPORTANT|AUDIT]", 0, UserText("alice")},
           {17000, 100, "[SAMPLE|IMPORTANT|AUDIT]", 0, UserText("alice")},  // clock stepped back
       }},
      {"debug queries",
       With([](SamplingOptions& o) {
         // One id in each accepted form, decimal and 16 hexadecimal digits.
         o.debug_queries = "12345 0123456789abcdef";
         o.sample_interval = 0;
       }),
       {
           {0, 12345, "[SAMPLE|IMPORTANT]"},
           {0, 0x0123456789abcdef, "[SAMPLE|IMPORTANT]"},
           {0, 99, "[DROP]"},
       }},
      {"blacklist after audit",
       With([](SamplingOptions& o) {
         // Both patterns match the same text. The blacklist is applied last, so the first event
         // carries all the audit marks beside DROP. The second comes in the same second, is
         // refused by the audit filter and is dropped as unsampled before the blacklist is
         // reached.
         o.query_audit_pattern = "secret";
         o.query_blacklist_pattern = "secret";
       }),
       {
           {11000, 110, "[DROP|SAMPLE|IMPORTANT|AUDIT]", 0, Text("GET secret")},
           // Dropped, but the audit filter has counted its sample.
           {11000, 110, "[DROP|IMPORTANT|AUDIT|RATELIMITED]", 0, Text("GET secret")},
           {11000, 111, "[SAMPLE]", 0, Text("GET plain")},
       }},
      {"whitelist",
       With([](SamplingOptions& o) { o.query_whitelist_pattern = "^GET "; }),
       {
           {0, 120, "[SAMPLE]", 0, Text("GET a")},
           {0, 121, "[DROP|SAMPLE]", 0, Text("SET a 1")},
       }},
  };
  for (const Scenario& sc : scenarios) {
    auto setup = PrepareSampling(sc.options);
    ASSERT_TRUE(setup.ok()) << sc.name << ": " << setup.error().message();
    // The chain's random source reads this variable by reference, so it is declared before the
    // chain and outlives it.
    double next = 0;
    FilterChain chain = BuildFilterChain(*setup, [&next] { return next; });
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& s = sc.steps[i];
      // A new event for each step keeps one tweak from leaking into the next. Steps without a
      // tweak rely on the defaults of TestEvent passing as an eligible, timed and fast query with
      // some text.
      TestEvent e;
      e.id = s.id;
      if (s.tweak) s.tweak(e);
      // Must be set before Check, which may draw the number.
      next = s.random;
      EXPECT_EQ(chain.Check(At(s.at), e).String(), s.want)
          << sc.name << ", step " << i << " (id " << s.id << " at +" << s.at << "s)";
    }
  }
}

// Starting from seven filters, the second case loses long-running, probability and limit, which
// leaves 4. The fourth gains audit, audit-first, debug-queries and patterns, which makes 11.
TEST(FilterChainTest, FiltersThatDoNothingAreLeftOut) {
  const std::pair<SamplingOptions, size_t> cases[] = {
      // eligible, long-running, probability, error, limit, drop-unsampled, own queries
      {{}, 7},
      {With([](SamplingOptions& o) {
         o.sample_min_family_time = 0;
         // Not zero, but below 1, which already turns the probability filter off.
         o.sample_interval = 0.5;
         o.sample_rate_limit = 0;
       }),
       4},
      {With([](SamplingOptions& o) { o.max_sample_slots = 0; }), 6},
      {With([](SamplingOptions& o) {
         o.query_audit_pattern = "a";
         o.enable_audit_first_filter = true;
         o.debug_queries = "1";
         o.query_blacklist_pattern = "b";
       }),
       11},
      {With([](SamplingOptions& o) { o.debug_queries = "1,2"; }), 7},  // no valid id: no filter
  };
  // Collects the warning that the "1,2" case causes; its wording is checked in DebugQueriesTest.
  Logs logs(log::kWarn);
  for (const auto& [options, want] : cases) {
    auto setup = PrepareSampling(options);
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(BuildFilterChain(*setup).size(), want);
  }
}

// Calls the filter directly because in a built chain the audit marks are added only after it, so a
// chain wouldn't exercise the audit counter.
TEST(LimitFilterTest, AuditSamplesHaveTheirOwnCounterAndNoPerQueryLimit) {
  // The 2 applies twice: two important samples and, counted apart, two audit samples in each
  // minute.
  LimitFilter f(2);
  TestEvent e;
  const Result audit = Result(kSample | kImportant | kAudit);
  const Result important = Result(kSample | kImportant);
  EXPECT_EQ(f.Check(At(0), e, audit), audit);
  EXPECT_EQ(f.Check(At(1), e, audit), audit);  // the same query again: fine for audits
  EXPECT_EQ(f.Check(At(2), e, audit), Result(kImportant | kAudit | kRateLimited));
  // Also shows that the audit samples of this query weren't recorded as its important sample for
  // the minute.
  EXPECT_EQ(f.Check(At(3), e, important), important);  // the important counter is untouched
  // A new id is needed to get past the limit of one a minute per query; this sample uses up the
  // second and last important place.
  e.id = 2;
  EXPECT_EQ(f.Check(At(4), e, important), important);
  e.id = 3;
  // Query 3 has had no sample yet, so it is the shared counter that refuses it here.
  EXPECT_EQ(f.Check(At(5), e, important), Result(kImportant | kRateLimited));
  EXPECT_EQ(f.Check(At(5), e, Result(kSample)), Result(kSample));  // not important: not its business
  // Second 60 starts a new minute and refills the counter. The earlier refusal of query 3 doesn't
  // count as a sample, so it passes now.
  EXPECT_EQ(f.Check(At(60), e, important), important);
  EXPECT_EQ(NewLimitFilter(0), nullptr);
  EXPECT_EQ(NewLimitFilter(-3), nullptr);
}

// The columns are whitelist, blacklist, text and whether it is dropped. With "a" in both lists the
// blacklist wins. Matching is case-sensitive unless the pattern says (?i), and "\\d{3}" needs
// three digits in a row, so "k12" stays and "k123" goes.
TEST(PatternFilterTest, BlacklistFirstThenWhitelist) {
  struct Case {
    std::string white, black, text;
    bool dropped;
  };
  const Case cases[] = {
      {"", "", "GET a", false},         {"^GET", "", "GET a", false},     {"^GET", "", "SET a", true},
      {"", "FLUSH", "FLUSHALL", true},  {"", "FLUSH", "GET a", false},    {"a", "a", "GET a", true},
      {"get", "", "GET a", true},       {"(?i)get", "", "GET a", false},  {"b$", "", "GET ab", false},
      {"", "\\d{3}", "GET k12", false}, {"", "\\d{3}", "GET k123", true},
  };
  for (const Case& c : cases) {
    auto f = NewPatternFilter(c.white, c.black);
    ASSERT_TRUE(f.ok()) << f.error().message();
    TestEvent e;
    e.text = c.text;
    EXPECT_EQ((*f)->Check(At(0), e, Result(kSample)).Has(kDrop), c.dropped)
        << "white=" << c.white << " black=" << c.black << " text=" << c.text;
  }
}

// Full messages are compared where the wording is fixed by the test's input; elsewhere only the
// prefix is, which leaves the rest to the pattern library.
TEST(ConstructorsTest, BadPatternsAreErrorsWithTheirPrefix) {
  auto audit = NewAuditFilter("(");
  ASSERT_FALSE(audit.ok());
  EXPECT_EQ(audit.error().message(), "Invalid audit pattern: missing ): (");
  auto white = NewPatternFilter("a[", "");
  ASSERT_FALSE(white.ok());
  EXPECT_THAT(white.error().message(), ::testing::StartsWith("Invalid whitelist pattern: missing ]"));
  auto black = NewPatternFilter("ok", "*x");
  ASSERT_FALSE(black.ok());
  EXPECT_THAT(black.error().message(), ::testing::StartsWith("Invalid blacklist pattern: "));
  auto backref = NewAuditFilter("(a)\\1");  // no back-references: linear time only
  EXPECT_FALSE(backref.ok());
  // One byte over the limit is refused although the pattern itself is valid; exactly 4096 bytes
  // must still compile.
  auto huge = NewPatternFilter(std::string(kMaxPatternLength + 1, 'a'), "");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "Invalid whitelist pattern: pattern too long (4097 bytes, at most 4096)");
  EXPECT_TRUE(NewPatternFilter(std::string(kMaxPatternLength, 'a'), "").ok());

  // The same bad pattern given as an option must surface from PrepareSampling with the same
  // prefix, before any chain is built.
  SamplingOptions o;
  o.query_blacklist_pattern = "(";
  auto setup = PrepareSampling(o);
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error().message(), "Invalid blacklist pattern: missing ): (");
}

// Each case spoils one option and leaves the others at their defaults, so the message can only
// come from that option. The message must name the option, its bound and the refused value.
TEST(ConstructorsTest, StartupRefusesEmptyQueuesAndOversizedSketches) {
  const std::pair<std::function<void(SamplingOptions&)>, std::string> cases[] = {
      {[](SamplingOptions& o) { o.digest_queue_size = 0; }, "digest-queue-size must be at least 1, not 0"},
      {[](SamplingOptions& o) { o.digest_queue_size = -5; }, "digest-queue-size must be at least 1, not -5"},
      {[](SamplingOptions& o) { o.max_query_slots = 0; },
       "max-query-slots must be between 1 and 4294967295, not 0"},
      {[](SamplingOptions& o) { o.max_sample_slots = 2000000; },
       "max-sample-slots must be at most 1048588, not 2000000"},
      {[](SamplingOptions& o) { o.sample_rate_limit = 2000000; },
       "sample-rate-limit must be at most 1048588, not 2000000"},
  };
  for (const auto& [set, want] : cases) {
    auto setup = PrepareSampling(With(set));
    ASSERT_FALSE(setup.ok()) << want;
    EXPECT_EQ(setup.error().message(), want);
  }
  // The bound itself is allowed; only larger values are refused.
  EXPECT_TRUE(PrepareSampling(With([](SamplingOptions& o) { o.max_sample_slots = 1048588; })).ok());
}

// The normal length is settled first and the important one is then compared with the result. For 0
// and 16384 the normal length becomes 63488, and 16384, though in range, is raised to match. For
// 4096 and 100 the important length rises only to 4096.
TEST(ConstructorsTest, SampleLengthsAreClamped) {
  struct Case {
    int64_t normal, important, want_normal, want_important;
  };
  const Case cases[] = {
      {4096, 16384, 4096, 16384}, {0, 16384, 63488, 63488}, {4096, 100, 4096, 4096},
      {70000, -1, 63488, 63488},  {1, 63488, 1, 63488},     {63489, 63489, 63488, 63488},
  };
  for (const Case& c : cases) {
    SamplingOptions o;
    o.max_sample_length = c.normal;
    o.max_important_sample_length = c.important;
    ClampSampleLengths(o);
    EXPECT_EQ(o.max_sample_length, c.want_normal) << c.normal << "/" << c.important;
    EXPECT_EQ(o.max_important_sample_length, c.want_important) << c.normal << "/" << c.important;
  }
}

// Only spaces separate, so "1,2" is one bad piece, while the empty pieces in "  7  " pass without
// a warning. A bad piece doesn't cost the good ones: "5 abc" still yields 5. Sixteen digits that
// also read as decimal are taken as decimal, so "0000000000000010" is 10 and not 16.
TEST(DebugQueriesTest, DecimalOrSixteenHexDigitsSeparatedBySpaces) {
  struct Case {
    std::string text;
    std::vector<uint64_t> ids;
    std::string warnings;
  };
  const Case cases[] = {
      {"12345 0123456789abcdef", {12345, 0x0123456789abcdef}, ""},
      {"", {}, ""},
      {"  7  ", {7}, ""},
      {"0123456789ABCDEF", {0x0123456789abcdef}, ""},
      {"0000000000000010", {10}, ""},  // a decimal reading comes first
      {"1,2",
       {},
       "[WARN] debugQueries(1,2) parsing error for [1,2]: strconv.ParseUint: parsing \"1,2\": invalid "
       "syntax\n"},
      {"5 abc",
       {5},
       "[WARN] debugQueries(5 abc) parsing error for [abc]: query id \"abc\": want a non-zero decimal number "
       "or "
       "exactly 16 hexadecimal digits\n"},
      {"0",
       {},
       "[WARN] debugQueries(0) parsing error for [0]: query id \"0\": want a non-zero decimal number or "
       "exactly 16 "
       "hexadecimal digits\n"},
      {"10000000000000000", {10000000000000000ull}, ""},
      {"fffffffffffffffff",
       {},
       "[WARN] debugQueries(fffffffffffffffff) parsing error for [fffffffffffffffff]: strconv.ParseUint: "
       "parsing "
       "\"fffffffffffffffff\": value out of range\n"},
      {"+5",
       {},
       "[WARN] debugQueries(+5) parsing error for [+5]: strconv.ParseUint: parsing \"+5\": invalid syntax\n"},
  };
  for (const Case& c : cases) {
    // Created anew for each case, so that text() holds the warnings of this case alone; an empty
    // expectation thus proves that nothing was logged.
    Logs logs(log::kWarn);
    const auto got = ParseDebugQueries(c.text);
    EXPECT_EQ(got, std::unordered_set<uint64_t>(c.ids.begin(), c.ids.end())) << c.text;
    EXPECT_EQ(logs.text(), c.warnings) << c.text;
  }
}

}  // namespace
}  // namespace bm::sampling
