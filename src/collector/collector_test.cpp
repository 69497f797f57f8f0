#include "collector/collector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "aggregator/encoding.h"
#include "aggregator/sender.h"
#include "api/gzip.h"
#include "collector/names.h"
#include "collector/page_json.h"
#include "collector/store.h"
#include "link/agents.h"
#include "link/encoder.h"
#include "testsupport/ports.h"
#include "testsupport/wait.h"

namespace bm::collector {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A store's answer as the JSON the page gets (null for an unknown family).
template <class T>
Result<json> Json(Result<T> a) {
  if (!a) return a.error();
  return ToJson(*a);
}
template <class T>
Result<json> Json(Result<std::optional<T>> a) {
  if (!a) return a.error();
  return *a ? ToJson(**a) : json(nullptr);
}

// Text lines as an agent sends them.
std::string Lines(std::initializer_list<std::tuple<uint64_t, std::string, double, char>> obs) {
  // No timestamp is set on these observations. BinaryRecordsFromTwoAgents covers records that
  // bring their own.
  std::string out;
  for (const auto& [host, name, value, type] : obs) {
    telemetry::Observation o;
    o.Host = host;
    o.Name = name;
    o.Value = value;
    o.Type = static_cast<uint8_t>(type);
    aggregator::AppendTextLine(out, o);
    out += '\n';
  }
  return out;
}

struct TempDir {
  fs::path dir;
  TempDir() {
    // The process id separates test programs that run at the same time, and the clock separates
    // the fixtures within one program.
    dir = fs::temp_directory_path() /
          ("bm-collector-test-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// ---- Names ------------------------------------------------------------------

TEST(NamesTest, ClassifiesTheAgentsMetricNames) {
  struct Case {
    std::string name;
    Series series;
    Field field;
    uint64_t id;
    std::string verb;
  };
  const std::vector<Case> cases = {
      {"host.queries.q.00000000000000ff.tput", Series::kFamily, Field::kCount, 255, ""},
      {"host.queries.c.00000000000000FF.time_us", Series::kFamily, Field::kTimeUs, 255, ""},
      {"host.queries.q.0123456789abcdef.p99_latency_us", Series::kFamily, Field::kP99Us,
       0x0123456789abcdefULL, ""},
      // Error counts are stored as they come, with the other metrics.
      {"host.queries.q.0123456789abcdef.errors.tput", Series::kOther, Field::kCount, 0, ""},
      {"host.queries.q.0123456789abcdef.errors.wrongtype.tput", Series::kOther, Field::kCount, 0, ""},
      {"host.queries.q.0123456789abcdef.rows_sent.tput", Series::kIgnored, Field::kCount, 0, ""},
      {"host.queries.q.0123456789abcdeg.tput", Series::kIgnored, Field::kCount, 0, ""},
      {"host.queries.q.123.tput", Series::kIgnored, Field::kCount, 0, ""},
      {"host.queries.", Series::kIgnored, Field::kCount, 0, ""},
      {"host.verbs.set.tput", Series::kVerb, Field::kCount, 0, "set"},
      {"host.verbs.get.p99_latency_us", Series::kVerb, Field::kP99Us, 0, "get"},
      {"host.verbs.set.errors.tput", Series::kOther, Field::kCount, 0, ""},
      {"host.verbs.set.errors.moved.tput", Series::kOther, Field::kCount, 0, ""},
      {"host.verbs..tput", Series::kIgnored, Field::kCount, 0, ""},
      {"host.totals.queries.time_us", Series::kTotal, Field::kTimeUs, 0, ""},
      {"host.totals.queries.digest_truncated.tput", Series::kOther, Field::kCount, 0, ""},
      {"agents.x.connections.opened.tput", Series::kOther, Field::kCount, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MetricName m = ClassifyMetric(c.name);
    EXPECT_EQ(m.series, c.series);
    if (m.series == Series::kIgnored || m.series == Series::kOther) continue;
    EXPECT_EQ(m.field, c.field);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(std::string(m.verb), c.verb);
  }
}

// The per-code error counts of families and verbs; totals and the engine's
// copies are not.
TEST(NamesTest, ErrorMetrics) {
  struct Case {
    std::string name;
    bool ok;
    bool family;
    uint64_t id;
    std::string verb, code;
  } cases[] = {
      {"host.queries.q.00000000000000ff.errors.wrongtype.tput", true, true, 255, "", "wrongtype"},
      {"host.verbs.get.errors.moved.tput", true, false, 0, "get", "moved"},
      {"host.verbs.get.errors.tput", false, false, 0, "", ""},
      {"host.verbs.get.errors.redis.err.tput", false, false, 0, "", ""},
      {"host.queries.q.00000000000000fg.errors.err.tput", false, false, 0, "", ""},
      {"host.queries.q.00000000000000ff.errors..tput", false, false, 0, "", ""},
      {"host.totals.queries.errors.err.tput", false, false, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorMetric e;
    ASSERT_EQ(ParseErrorMetric(c.name, &e), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(e.family, c.family);
    EXPECT_EQ(e.id, c.id);
    EXPECT_EQ(std::string(e.verb), c.verb);
    EXPECT_EQ(std::string(e.code), c.code);
  }
  EXPECT_TRUE(IsRedirectCode("moved"));
  EXPECT_TRUE(IsRedirectCode("ask"));
  EXPECT_FALSE(IsRedirectCode("err"));
}

TEST(NamesTest, KindsOfTheAgentsOtherMetrics) {
  const std::vector<std::tuple<std::string, char, MetricKind>> cases = {
      {"agents.bm_redis_query.connections.open.syn.tput", 'd', MetricKind::kRunningTotal},
      {"agents.bm_redis_query.connections.close.decoder.tput", 'd', MetricKind::kRunningTotal},
      {"agents.bm_redis_query.connections.encrypted.tput", 'd', MetricKind::kRunningTotal},
      {"agents.bm_redis_query.connections.tracked.count", 'g', MetricKind::kLevel},
      {"agents.all.libpcap.eth0.packets_dropped.tput", 'd', MetricKind::kRunningTotal},
      {"agents.all.libpcap.any.packets_decerr_tcp.tput", 'd', MetricKind::kRunningTotal},
      {"agents.all.libpcap.eth0.connections_tracked.count", 'g', MetricKind::kLevel},
      {"agents.bm_redis_query.queries.tput", 'd', MetricKind::kRunningTotal},
      {"host.totals.queries.digest_truncated.tput", 'd', MetricKind::kRunningTotal},
      {"host.status.bytes_received", 'd', MetricKind::kRunningTotal},
      {"host.connections.tput", 'g', MetricKind::kCount},
      {"host.auth.failure.tput", 'g', MetricKind::kCount},
      {"agents.bm_redis_query.samples_sent.tput", 'd', MetricKind::kRunningTotal},
      {"agents.bm_redis_query.digests.avg_tput", 'g', MetricKind::kLevel},
      {"agents.all.api.total.bytes_sent", 'c', MetricKind::kCount},
      {"agents.bm_redis_query.api.total.req_count", 'd', MetricKind::kRunningTotal},
      {"agents.bm_redis_query.api.hosts.bytes_sent", 'd', MetricKind::kRunningTotal},
      {"agents.bm_redis_query.metrics_sent.count", 'c', MetricKind::kCount},
      {"host.totals.queries.latency.band_0000000us_0000100us.count", 'c', MetricKind::kCount},
      // Names the table does not know go by their type code.
      {"something.else", 'd', MetricKind::kRunningTotal},
      {"something.else", 'g', MetricKind::kLevel},
      {"something.else", 't', MetricKind::kCount},
  };
  for (const auto& [name, type, kind] : cases) {
    EXPECT_EQ(KindOfMetric(name, static_cast<uint8_t>(type)), kind) << name << " " << type;
  }
}

TEST(NamesTest, LabelValuesAreEscapedBoundedAndValidUtf8) {
  // The second argument limits the length in bytes.
  EXPECT_EQ(PromLabelValue("SET ?", 96), "SET ?");
  EXPECT_EQ(PromLabelValue("a\"b\\c\nd", 96), "a\\\"b\\\\c\\nd");
  // Two invalid bytes become two replacement characters of three bytes each.
  EXPECT_EQ(PromLabelValue("\xff\xfe", 96), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // The dots come on top of the limit, so the result here is 13 bytes long. In the case after it,
  // a limit of 3 would fall inside the two-byte character, so the cut moves back to 2.
  EXPECT_EQ(PromLabelValue(std::string(200, 'x'), 10), std::string(10, 'x') + "...");
  // A character is never cut in the middle.
  EXPECT_EQ(PromLabelValue("ab\xC3\xA9", 3), "ab...");
  // The verb is the first word in lower case, which is the form the verb metrics use.
  EXPECT_EQ(VerbOfDigest("SET ?"), "set");
  EXPECT_EQ(HexId(0xabc), "0000000000000abc");
}

// ---- Store ------------------------------------------------------------------

class StoreTest : public ::testing::Test {
 protected:
  // An ASSERT in a helper leaves the helper and not the test, so a test that calls this goes on
  // after a failure. The short retention of seconds and the longer one of minutes are what the
  // roll-up test steps its clock across.
  void Open(uint64_t max_bytes = uint64_t{1} << 30) {
    StoreOptions o;
    o.path = (tmp_.dir / "c.db").string();
    // The store reads the test's clock through this, so moving now_ ages the data without waiting.
    o.now = [this] { return now_.load(); };
    o.maintain_every = std::chrono::hours(1);  // only when asked
    o.seconds_retention = std::chrono::seconds(600);
    o.retention = std::chrono::hours(24);
    o.max_bytes = max_bytes;
    auto s = Store::Open(o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }
  // Minutes [first, first + n) of one family and the whole server, one row a second.
  void Fill(uint32_t first, int seconds, uint64_t id, double count, double p99) {
    // Time is ten times the count, so the mean is 10 whatever the count. The 'd' metric is 1 in
    // each second and the 'g' metric is the index of the second, which tells a sum from a last
    // value: over 300 seconds they give 300 and 299.
    Batch b;
    for (int i = 0; i < seconds; ++i) {
      const uint32_t ts = first + static_cast<uint32_t>(i);
      b.families.push_back({ts, 7, id, {count, count * 10, p99}});
      b.totals.push_back({ts, 7, {count, count * 10, p99}});
      b.verbs.push_back({ts, 7, "set", {count, count * 10, p99}});
      b.others.push_back({ts, 7, "agents.x.connections.opened.tput", 'd', 1});
      b.others.push_back({ts, 7, "host.connections.tput", 'g', static_cast<double>(i)});
    }
    // True does not mean that the rows were committed. The test with a locked database passes
    // through here as well, and there the failure shows in write_errors.
    ASSERT_TRUE(store_->Write(std::move(b)));
  }
  void Maintain() {
    // A batch without rows whose flag asks for a turn of roll-up, retention and size cap.
    Batch b;
    b.maintain = true;
    ASSERT_TRUE(store_->Write(std::move(b)));
  }
  // Members are destroyed in reverse order: the store goes first, while its clock and its
  // directory still exist.
  TempDir tmp_;
  std::atomic<uint32_t> now_{1'700'000'000};
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, RangesAgreeBeforeAndAfterRollupAndRetention) {
  Open();
  const uint32_t t0 = 1'700'000'080;  // 40 s into a minute
  Fill(t0, 300, 0xaa, 2, 50);
  Batch d;
  d.digests.push_back({0xaa, "SET ?", t0});
  d.samples.push_back({0xaa, t0 + 5, 7, 12.5, "SET k v"});
  d.samples.push_back({0xaa, t0 + 9, 7, 13.5, "SET k2 v"});
  d.checkins.push_back({t0, 7, "1.9.124", "{}"});
  ASSERT_TRUE(store_->Write(std::move(d)));

  const Range all{t0, t0 + 299};
  const Range part{t0 + 30, t0 + 200};  // minute-aligned inside, ragged ends
  auto check = [&](int step, double part_count) {
    auto top = Json(store_->Top(all, 10, std::nullopt));
    ASSERT_TRUE(top.ok()) << top.error().message();
    EXPECT_EQ((*top)["total"]["count"], 600);
    ASSERT_EQ((*top)["families"].size(), 1u);
    const json& f = (*top)["families"][0];
    EXPECT_EQ(f["id"], "00000000000000aa");
    EXPECT_EQ(f["verb"], "set");
    EXPECT_EQ(f["digest"], "SET ?");
    EXPECT_EQ(f["count"], 600);
    EXPECT_EQ(f["time_us"], 6000);
    EXPECT_EQ(f["mean_us"], 10.0);
    EXPECT_EQ(f["p99_us"], 50);
    EXPECT_EQ(f["share"], 1.0);
    auto ptop = Json(store_->Top(part, 10, std::optional<uint64_t>(7)));
    ASSERT_TRUE(ptop.ok());
    EXPECT_EQ((*ptop)["families"][0]["count"], part_count);
    auto other_host = Json(store_->Top(all, 10, std::optional<uint64_t>(8)));
    ASSERT_TRUE(other_host.ok());
    EXPECT_TRUE((*other_host)["families"].empty());
    EXPECT_EQ((*other_host)["total"]["count"], 0);

    auto series = Json(store_->Series(all, std::optional<uint64_t>(0xaa), std::nullopt));
    ASSERT_TRUE(series.ok());
    EXPECT_EQ((*series)["step"], step);
    double sum = 0;
    for (const json& p : (*series)["points"]) sum += p[1].get<double>();
    EXPECT_EQ(sum, 600);
    EXPECT_EQ((*series)["points"].size(), step == 1 ? 300u : 6u);
    auto whole = Json(store_->Series(all, std::nullopt, std::nullopt));
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ((*whole)["points"].size(), (*series)["points"].size());

    auto cap = Json(store_->Capture(all, std::nullopt));
    ASSERT_TRUE(cap.ok());
    ASSERT_EQ((*cap)["metrics"].size(), 2u);
    EXPECT_EQ((*cap)["metrics"][0]["name"], "agents.x.connections.opened.tput");
    EXPECT_EQ((*cap)["metrics"][0]["value"], 300);  // summed
    EXPECT_EQ((*cap)["metrics"][1]["name"], "host.connections.tput");
    EXPECT_EQ((*cap)["metrics"][1]["value"], 299);  // the last

    auto verbs = Json(store_->Verbs(all, std::nullopt));
    ASSERT_TRUE(verbs.ok());
    ASSERT_EQ((*verbs)["verbs"].size(), 1u);
    EXPECT_EQ((*verbs)["verbs"][0]["verb"], "set");
    EXPECT_EQ((*verbs)["verbs"][0]["count"], 600);
    EXPECT_EQ((*verbs)["verbs"][0]["share"], 1.0);
    EXPECT_EQ(Json(store_->Verbs(part, std::nullopt))->at("verbs")[0]["count"], part_count);
    // The per-second increases of a running total add up to the range's;
    // a level's minute is its largest value.
    for (const char* pattern : {"agents.*.connections.*", "host.connections.*"}) {
      SCOPED_TRACE(pattern);
      auto ms = Json(store_->OtherSeries(all, pattern, std::nullopt));
      ASSERT_TRUE(ms.ok()) << ms.error().message();
      EXPECT_EQ((*ms)["step"], step);
      ASSERT_EQ((*ms)["series"].size(), 1u) << *ms;
      const json& points = (*ms)["series"][0]["points"];
      ASSERT_EQ(points.size(), step == 1 ? 300u : 6u);
      double added = 0, most = 0;
      for (const json& p : points) added += p[1].get<double>(), most = std::max(most, p[1].get<double>());
      if (pattern[0] == 'a') {
        EXPECT_EQ((*ms)["series"][0]["kind"], "increase");
        EXPECT_EQ(added, 300);
      } else {
        EXPECT_EQ((*ms)["series"][0]["kind"], "last");
        EXPECT_EQ(points.back()[1], 299);
        EXPECT_EQ(most, 299);
        if (step == 60) {
          EXPECT_EQ(points[0][1], 19);  // the first minute: 20 seconds, 0 to 19
        }
      }
    }
    EXPECT_TRUE(Json(store_->OtherSeries(all, "agents.*.connections.*", std::optional<uint64_t>(8)))
                    ->at("series")
                    .empty());
  };
  check(1, 2 * 171);

  // Everything is rolled up; seconds stay within their retention.
  now_ = t0 + 300 + 180;
  Maintain();
  check(1, 2 * 171);

  // Seconds past their retention are gone: answers come from the minutes,
  // whole minutes at the ragged ends (t0 + 20 to t0 + 259).
  now_ = t0 + 300 + 3600;
  Maintain();
  check(60, 2 * 240);

  auto fam = Json(store_->Family(0xaa));
  ASSERT_TRUE(fam.ok());
  ASSERT_EQ((*fam)["samples"].size(), 2u);
  EXPECT_EQ((*fam)["samples"][0]["text"], "SET k2 v");  // newest first
  EXPECT_EQ((*fam)["samples"][0]["host"], "7");
  auto unknown = Json(store_->Family(0xbb));
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->is_null());
  auto agents = Json(store_->Agents());
  ASSERT_TRUE(agents.ok());
  ASSERT_EQ((*agents)["agents"].size(), 1u);
  EXPECT_EQ((*agents)["agents"][0]["version"], "1.9.124");
  EXPECT_EQ((*agents)["agents"][0]["checkins"], 1);

  // Past the whole retention nothing is left.
  now_ = t0 + 3 * 24 * 3600;
  Maintain();
  auto gone = Json(store_->Top(all, 10, std::nullopt));
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE((*gone)["families"].empty());
  EXPECT_EQ(store_->stats().write_errors, 0u);
}

TEST_F(StoreTest, SizeCapDeletesOldestSecondsFirst) {
  Open(2 << 20);
  const uint32_t t0 = 1'700'000'000;
  for (int chunk = 0; chunk < 10; ++chunk) {
    Batch b;
    for (int s = 0; s < 60; ++s) {
      for (uint64_t id = 1; id <= 300; ++id) {
        b.families.push_back({t0 + static_cast<uint32_t>(chunk * 60 + s), 1, id, {1, 1, 1}});
      }
    }
    ASSERT_TRUE(store_->Write(std::move(b)));
  }
  now_ = t0 + 600 + 180;
  // A slow build rolls up in several turns; the cap waits for the roll-up.
  for (int i = 0; i < 100 && store_->stats().rolled_up_to < t0 + 600; ++i) Maintain();
  Maintain();
  // The minutes keep every count although seconds were deleted.
  auto top = Json(store_->Top({t0, t0 + 599}, 1000, std::nullopt));
  ASSERT_TRUE(top.ok());
  ASSERT_EQ((*top)["families"].size(), 300u);
  EXPECT_EQ((*top)["families"][0]["count"], 600);
  auto series = Json(store_->Series({t0, t0 + 599}, std::optional<uint64_t>(1), std::nullopt));
  ASSERT_TRUE(series.ok());
  EXPECT_EQ((*series)["step"], 60);
  EXPECT_EQ(fs::file_size(tmp_.dir / "c.db") < (8u << 20), true);
}

TEST_F(StoreTest, AnUnwritableDatabaseIsAnErrorNotACrash) {
  StoreOptions o;
  o.path = (tmp_.dir / "missing-dir" / "c.db").string();
  auto s = Store::Open(o);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("missing-dir"), std::string::npos);

  // A database held by another writer: the batch fails, is counted, and
  // the writer goes on once the lock is gone.
  Open();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_.dir / "c.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  Fill(1'700'000'000, 5, 1, 1, 1);
  EXPECT_EQ(store_->stats().write_errors, 1u);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  Fill(1'700'000'010, 5, 1, 1, 1);
  EXPECT_EQ(store_->stats().write_errors, 1u);
  auto top = Json(store_->Top({1'700'000'000, 1'700'000'100}, 10, std::nullopt));
  ASSERT_TRUE(top.ok());
  EXPECT_EQ((*top)["families"][0]["count"], 5);
}

// A row the database cannot hold (a NaN binds as NULL) is refused on its
// own: the rest of its batch, and the batches handed over with it, are
// written.
TEST_F(StoreTest, ARefusedRowCostsNoOtherRow) {
  Open();
  const uint32_t t0 = 1'700'000'000;
  Batch bad;
  bad.families.push_back({t0, 7, 1, {std::nan(""), 1, 1}});
  bad.families.push_back({t0, 7, 2, {4, 40, 9}});
  bad.samples.push_back({2, t0, 7, std::nan(""), "GET k"});
  bad.samples.push_back({2, t0, 7, 12.5, "GET k2"});
  Batch good;
  good.families.push_back({t0 + 1, 7, 2, {5, 50, 9}});
  // Both in one hand-over: the writer takes what is queued together.
  ASSERT_TRUE(store_->Offer(std::move(bad)));
  ASSERT_TRUE(store_->Write(std::move(good)));
  const StoreStats st = store_->stats();
  EXPECT_EQ(st.write_errors, 0u);
  EXPECT_EQ(st.refused_rows, 2u);
  auto top = Json(store_->Top({t0, t0 + 10}, 10, std::nullopt));
  ASSERT_TRUE(top.ok());
  ASSERT_EQ((*top)["families"].size(), 1u);
  EXPECT_EQ((*top)["families"][0]["count"], 9);
  auto fam = Json(store_->Family(2));
  ASSERT_TRUE(fam.ok());
  ASSERT_EQ((*fam)["samples"].size(), 1u);
  EXPECT_EQ((*fam)["samples"][0]["text"], "GET k2");
}

// A row that comes after its second was rolled up still counts in its
// minute, and so in every range answered from the minutes.
TEST_F(StoreTest, LateRowsGoIntoTheirMinutes) {
  Open();
  const uint32_t t0 = 1'700'000'040;  // a minute boundary
  Fill(t0, 120, 0xaa, 1, 10);
  now_ = t0 + 200;
  Maintain();
  ASSERT_GE(store_->stats().rolled_up_to, t0 + 120);
  Batch late;
  late.families.push_back({t0 + 70, 7, 0xaa, {5, 50, 99}});
  late.totals.push_back({t0 + 70, 7, {5, 50, 99}});
  late.verbs.push_back({t0 + 70, 7, "set", {5, 50, 99}});
  late.others.push_back({t0 + 70, 7, "agents.x.connections.opened.tput", 'd', 5});
  late.others.push_back({t0 + 70, 7, "host.connections.tput", 'g', 1000});  // not the minute's last
  ASSERT_TRUE(store_->Write(std::move(late)));
  // Seconds past their retention: every answer now comes from the minutes.
  now_ = t0 + 3600 + 300;
  Maintain();
  const Range all{t0, t0 + 119};
  auto top = Json(store_->Top(all, 10, std::nullopt));
  ASSERT_TRUE(top.ok());
  EXPECT_EQ((*top)["total"]["count"], 125);
  EXPECT_EQ((*top)["total"]["p99_us"], 99);
  EXPECT_EQ((*top)["families"][0]["count"], 125);
  auto series = Json(store_->Series(all, std::optional<uint64_t>(0xaa), std::nullopt));
  ASSERT_TRUE(series.ok());
  EXPECT_EQ((*series)["step"], 60);
  EXPECT_EQ((*series)["points"][1][1], 65);
  auto cap = Json(store_->Capture(all, std::nullopt));
  ASSERT_TRUE(cap.ok());
  ASSERT_EQ((*cap)["metrics"].size(), 2u);
  EXPECT_EQ((*cap)["metrics"][0]["value"], 125);
  EXPECT_EQ((*cap)["metrics"][1]["value"], 119);  // the last second's level
}

// A file written when running totals were stored as they came (and
// summed over each minute) is turned over once when it is opened.
TEST_F(StoreTest, AFileOfTheEarlierVersionIsTurnedOver) {
  const uint32_t t0 = 1'700'000'040;  // a minute boundary
  Open();
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_.dir / "c.db").c_str(), &db), SQLITE_OK);
  std::string sql =
      "BEGIN; DELETE FROM meta;"
      "INSERT INTO meta VALUES('rolled_up_to', " +
      std::to_string(t0 + 120) +
      ");"
      "INSERT INTO meta VALUES('seconds_from', " +
      std::to_string(t0) + ");";
  for (uint32_t i = 0; i < 120; ++i) {
    sql += "INSERT INTO other_sec VALUES(" + std::to_string(t0 + i) +
           ", 7, 'agents.x.connections.open.syn.tput', 100, " + std::to_string(1000 + i) + ");";
    sql +=
        "INSERT INTO other_sec VALUES(" + std::to_string(t0 + i) + ", 7, 'host.auth.failure.tput', 103, 1);";
  }
  for (uint32_t m : {t0 - 3600, t0, t0 + 60}) {
    sql += "INSERT INTO other_min VALUES(" + std::to_string(m) +
           ", 7, 'agents.x.connections.open.syn.tput', 100, 61770);";
    sql += "INSERT INTO other_min VALUES(" + std::to_string(m) + ", 7, 'host.auth.failure.tput', 103, 1);";
  }
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  now_ = t0 + 200;
  Open();
  auto check = [&](Range r, double opened, double failed) {
    auto cap = Json(store_->Capture(r, std::nullopt));
    ASSERT_TRUE(cap.ok());
    ASSERT_EQ((*cap)["metrics"].size(), 2u) << *cap;
    EXPECT_EQ((*cap)["metrics"][0]["value"], opened) << *cap;
    EXPECT_EQ((*cap)["metrics"][0]["kind"], "increase");
    EXPECT_EQ((*cap)["metrics"][1]["value"], failed) << *cap;
    EXPECT_EQ((*cap)["metrics"][1]["kind"], "sum");
  };
  check({t0, t0 + 119}, 119, 120);
  // From the minutes alone, once the seconds are gone.
  now_ = t0 + 3600 + 300;
  Maintain();
  check({t0, t0 + 119}, 119, 120);
  // A minute whose seconds were gone cannot be turned over: it went.
  auto gone = Json(store_->Capture({t0 - 3600, t0 - 3541}, std::nullopt));
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE((*gone)["metrics"].empty()) << *gone;
  auto running = store_->RunningTotals();
  ASSERT_TRUE(running.ok());
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].value, 1119);
  EXPECT_EQ((*running)[0].ts, t0 + 119);
  // Once only.
  store_.reset();
  Open();
  check({t0, t0 + 119}, 119, 120);
}

// ---- The collector's inputs ---------------------------------------------------

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void Start() {
    c_.reset();
    CollectorOptions o;
    o.http = "127.0.0.1:0";
    o.udp = "127.0.0.1:0";
    o.unix_path = (tmp_.dir / "aggr.sock").string();
    o.run_dir = (tmp_.dir / "run").string();
    o.store.path = (tmp_.dir / "c.db").string();
    o.api_token = "t";
    auto c = Collector::Start(o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    c_ = std::move(*c);
    const std::string udp = c_->udp_address();
    udp_port_ = static_cast<uint16_t>(std::stoi(udp.substr(udp.rfind(':') + 1)));
  }
  void SendUdp(const std::string& d) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(udp_port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
  }
  int ConnectUnix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // The metrics-link socket of `host`, once the collector has opened it (-1
  // when it did not within a second).
  int ConnectLink(uint64_t host) {
    const std::string path =
        (tmp_.dir / "run" / ("bm-redis-metrics_" + std::to_string(host)) / "ipc").string();
    int fd = -1;
    testsupport::Eventually([&] { return (fd = ConnectUnix(path)) >= 0; }, 1s, 20ms);
    return fd;
  }
  httpd::Response Get(const std::string& target, const std::string& method = "GET", std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpd::Request r;
    r.method = method;
    r.target = target;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return c_->Handle(r);
  }
  TempDir tmp_;
  std::unique_ptr<Collector> c_;
  uint16_t udp_port_ = 0;
};

TEST_F(CollectorTest, MalformedInputIsCountedAndDroppedAndGoodInputStillArrives) {
  const std::string good = Lines({{5, "host.queries.q.00000000000000aa.tput", 3, 'c'},
                                  {5, "host.queries.q.00000000000000aa.time_us", 30, 'c'},
                                  {5, "host.totals.queries.tput", 3, 'c'}});
  const std::vector<std::string> bad_datagrams = {
      "no separators at all",
      "name:|c",
      "name:1|z",
      "name:abc|c",
      std::string("\x00\x00\x00\x04", 4),
      std::string("\x00\x00\x00\x10\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 16),
      std::string(3000, '\xff'),
  };
  for (const std::string& d : bad_datagrams) SendUdp(d);
  testsupport::Eventually([&] { return c_->complaints().count(Input::kUdp) >= 5; }, 5s);
  const uint64_t udp_bad = c_->complaints().count(Input::kUdp);
  EXPECT_GE(udp_bad, 5u);

  // A stream that breaks is closed; another connection works.
  const std::string sock = (tmp_.dir / "aggr.sock").string();
  const int s = ConnectUnix(sock);
  ASSERT_GE(s, 0);
  testsupport::SendAll(s, std::string("\x00\x00\x00\x02garbage-garbage", 17));
  // The collector closes it: the read ends (bounded by a receive timeout).
  const timeval limit{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  EXPECT_EQ(read(s, &byte, 1), 0);  // closed by the collector
  close(s);
  EXPECT_GE(c_->complaints().count(Input::kUnix), 1u);

  // The metrics link: a socket appears for a host once it is heard of.
  auto checkin = Get(
      "/v2/hosts/5/agents/bm-redis-query/checkin", "POST",
      *api::Gzip(R"({"pid":1,"version":"1.9.124","started":1,"sha":"x","ts":1,"tasks":[]})"),
      {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
  EXPECT_EQ(checkin.status, 200);
  const int l = ConnectLink(5);
  ASSERT_GE(l, 0);
  testsupport::SendAll(l, std::string("\x05\xff\xff\xff\xff\xff", 6));
  EXPECT_EQ(read(l, &byte, 1), 0);
  close(l);
  EXPECT_GE(c_->complaints().count(Input::kLink), 1u);

  // The API: every bad request is refused with its reason and counted.
  struct ApiCase {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const auto ok_headers = std::vector<std::pair<std::string, std::string>>{
      {"Authorization", "Bearer t"}, {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  const std::vector<ApiCase> api_cases = {
      {"POST", "/v2/events", *api::Gzip("{}"), ok_headers, 400},
      {"POST", "/v2/events", "not gzip", ok_headers, 400},
      {"POST", "/v2/events", *api::Gzip("[1"), ok_headers, 400},
      {"GET", "/v2/events", "", ok_headers, 405},
      {"PUT", "/v2/queries", *api::Gzip(R"([{"id":"x","created":1,"type":"q","digest":"d","tags":null}])"),
       ok_headers, 400},
      {"PUT", "/v2/queries", *api::Gzip("[]"), {{"Content-Type", "application/json"}}, 401},
      {"POST", "/v2/nowhere", "", ok_headers, 404},
  };
  const uint64_t api_before = c_->complaints().count(Input::kApi);
  for (const ApiCase& a : api_cases) {
    SCOPED_TRACE(a.method + " " + a.path);
    const httpd::Response r = Get(a.path, a.method, a.body, a.headers);
    EXPECT_EQ(r.status, a.status);
    EXPECT_NE(r.body.find("error"), std::string::npos);
  }
  EXPECT_EQ(c_->complaints().count(Input::kApi), api_before + api_cases.size());

  // The page's endpoints refuse bad parameters with 400.
  for (const std::string t :
       {"/api/top?from=5", "/api/top?from=9&to=1", "/api/top?since=0", "/api/top?since=x", "/api/top?limit=0",
        "/api/top?limit=1001", "/api/top?host=abc", "/api/series?id=123", "/api/family", "/api/family?id=zz",
        "/api/top?from=1&to=2&since=3"}) {
    SCOPED_TRACE(t);
    const httpd::Response r = Get(t);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(json::parse(r.body).contains("error"));
    EXPECT_EQ(r.headers[0].first, "X-Content-Type-Options");
  }
  EXPECT_EQ(Get("/api/family?id=00000000000000ff").status, 404);

  // After all that, good input still arrives.
  SendUdp(good);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(50ms);
    c_->Flush();
    auto top = Json(c_->store().Top({0, c_->store().Now() + 10}, 10, std::optional<uint64_t>(5)));
    ASSERT_TRUE(top.ok());
    if (!(*top)["families"].empty()) {
      EXPECT_EQ((*top)["families"][0]["count"], 3);
      EXPECT_EQ((*top)["total"]["count"], 3);
      return;
    }
  }
  FAIL() << "the good datagram never reached the store";
}

// Binary records with their own timestamps, over UDP and the UNIX stream,
// from two agents: each host's seconds are its own.
TEST_F(CollectorTest, BinaryRecordsFromTwoAgents) {
  auto record = [](uint64_t host, uint32_t ts, double count) {
    std::vector<telemetry::Observation> obs(2);
    obs[0].Name = "host.queries.q.00000000000000bb.tput";
    obs[1].Name = "host.totals.queries.tput";
    for (auto& o : obs) {
      o.Host = host;
      o.Timestamp = telemetry::Ts(ts);
      o.Value = count;
      o.Type = 'c';
    }
    std::vector<uint8_t> out;
    aggregator::EncodeObservationsBinbuf(obs, 1400, out);
    return std::string(out.begin(), out.end());
  };
  const uint32_t ts = c_->store().Now() - 5;
  SendUdp(record(21, ts, 4));
  const int s = ConnectUnix((tmp_.dir / "aggr.sock").string());
  ASSERT_GE(s, 0);
  // Two records in one write, then one split across two writes.
  ASSERT_TRUE(testsupport::SendAll(s, record(22, ts, 5) + record(22, ts + 1, 6)));
  const std::string split = record(22, ts + 2, 7);
  ASSERT_TRUE(testsupport::SendAll(s, split.substr(0, 9)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(testsupport::SendAll(s, split.substr(9)));
  std::this_thread::sleep_for(300ms);
  close(s);
  c_->Flush();
  auto count = [&](uint64_t host) {
    auto top = Json(c_->store().Top({ts - 10, ts + 10}, 10, std::optional<uint64_t>(host)));
    EXPECT_TRUE(top.ok());
    return (*top)["total"]["count"].get<double>();
  };
  EXPECT_EQ(count(21), 4);
  EXPECT_EQ(count(22), 18);
  auto series = Json(
      c_->store().Series({ts - 10, ts + 10}, std::optional<uint64_t>(0xbb), std::optional<uint64_t>(22)));
  ASSERT_TRUE(series.ok());
  EXPECT_EQ((*series)["points"],
            json::parse("[[" + std::to_string(ts) + ",5,0.0,0],[" + std::to_string(ts + 1) + ",6,0.0,0],[" +
                        std::to_string(ts + 2) + ",7,0.0,0]]"));
  auto agents = Get("/api/agents");
  EXPECT_EQ(json::parse(agents.body)["agents"].size(), 2u) << agents.body;
  EXPECT_EQ(c_->complaints().count(Input::kUnix) + c_->complaints().count(Input::kUdp), 0u);
}

// One second of an agent with ten thousand active families, sent by the
// agent's own binary sender over UDP (about 4,000 datagrams at once) and over
// the UNIX stream: every family reaches the exposition and the database.
TEST_F(CollectorTest, TenThousandFamiliesOfOneSecondAllArrive) {
  constexpr int kFamilies = 10'000;
  // Privileged, the socket's buffer is not capped by net.core.rmem_max
  // (208 KiB on a fresh system: about 400 of the agent's datagrams).
  if (geteuid() == 0) {
    EXPECT_GE(c_->udp_receive_buffer(), AggregatorReceiver::kUdpReceiveBuffer);
  }
  const std::vector<std::pair<uint64_t, std::string>> paths = {{31, c_->udp_address()},
                                                               {32, (tmp_.dir / "aggr.sock").string()}};
  const uint32_t ts = c_->store().Now() - 2;  // an earlier second goes out at once
  for (const auto& path : paths) {
    // Copies: lambdas below use them (clang 14 cannot capture bindings).
    const uint64_t host = path.first;
    const std::string address = path.second;
    SCOPED_TRACE(address);
    telemetry::Sample s;
    s.Host = host;
    s.Timestamp = telemetry::Ts(ts);
    for (int i = 1; i <= kFamilies; ++i) {
      const std::string p = "host.queries.q." + HexId(static_cast<uint64_t>(i)) + ".";
      s.Set(p + "tput", 2, telemetry::MetricType::kCount);
      s.Set(p + "time_us", 2 * i, telemetry::MetricType::kCount);
      s.Set(p + "p99_latency_us", i, telemetry::MetricType::kCount);
    }
    s.Set("host.totals.queries.tput", 2 * kFamilies, telemetry::MetricType::kCount);
    aggregator::StatsQueue stats(4);
    aggregator::DoneQueue done(1);
    std::thread sender([&] {
      aggregator::SendBinaryToAggregator(stats, {address, "bm-redis-query", false, &done});
    });
    ASSERT_TRUE(stats.Put(std::move(s)));
    stats.Close();
    int finished = 0;
    EXPECT_EQ(done.TakeFor(finished, 60s), TakeStatus::kValue);
    sender.join();

    // The datagrams may still be queued at the receiver: wait for the count
    // to stop growing (or to be complete). The busiest 500 families have
    // series of their own, the rest are summed into one "other": the last
    // value read of every series (what a scraper holds) adds up to all.
    int series = 0;
    std::map<std::string, double> seen;
    auto exposed = [&] {
      c_->Flush();
      const std::string body = Get("/metrics").body;
      const std::string needle = "bm_family_queries_total{host=\"" + std::to_string(host) + "\"";
      series = 0;
      for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) {
        ++series;
        const size_t end = body.find("} ", at);
        seen[body.substr(at, end - at)] = std::stod(body.substr(end + 2));
      }
      double sum = 0;
      for (const auto& [labels, v] : seen) sum += v;
      return sum;
    };
    testsupport::Eventually([&] { return exposed() >= 2.0 * kFamilies; }, 20s, 200ms);
    EXPECT_EQ(exposed(), 2.0 * kFamilies);
    EXPECT_EQ(series, 501);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((tmp_.dir / "c.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), sum(count), sum(time_us) FROM fam_sec WHERE host = ?1",
                                 -1, &q, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(q, 1, static_cast<int64_t>(host));
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(q, 0), kFamilies);
    EXPECT_EQ(sqlite3_column_double(q, 1), 2.0 * kFamilies);
    EXPECT_EQ(sqlite3_column_double(q, 2), 1.0 * kFamilies * (kFamilies + 1));
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
  EXPECT_EQ(c_->complaints().count(Input::kUnix) + c_->complaints().count(Input::kUdp), 0u);
}

std::string Record(uint64_t host, uint32_t ts,
                   std::initializer_list<std::tuple<std::string, double, char>> obs) {
  std::vector<uint8_t> out;
  std::vector<telemetry::Observation> list;
  for (const auto& [name, value, type] : obs) {
    list.push_back({host, name, 1, static_cast<uint8_t>(type), telemetry::Ts(ts), 0});
  }
  aggregator::EncodeObservationsBinbuf(list, 7735, out);
  // The encoder leaves out what no agent sends: the values go in by hand.
  size_t at = 16;
  for (const auto& [name, value, type] : obs) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    for (int b = 0; b < 8; ++b) out[at + static_cast<size_t>(b)] = static_cast<uint8_t>(bits >> (56 - 8 * b));
    at += 10 + name.size();
  }
  return std::string(out.begin(), out.end());
}

// NaN, infinite and huge values are refused and counted one by one, on
// every input; everything around them arrives, and the exposition stays
// free of NaN.
TEST_F(CollectorTest, ValuesNoAgentSendsAreRefusedAndCostNothingElse) {
  const uint32_t ts = c_->store().Now() - 3;
  SendUdp(
      "9 host.queries.q.00000000000000aa.tput nan c\n9 host.queries.q.00000000000000aa.tput 2 c\n"
      "9 host.queries.q.00000000000000aa.time_us inf c\n9 host.totals.queries.tput 2 c\n");
  const int s = ConnectUnix((tmp_.dir / "aggr.sock").string());
  ASSERT_GE(s, 0);
  ASSERT_TRUE(
      testsupport::SendAll(s, Record(10, ts,
                                     {{"host.queries.q.00000000000000bb.tput", std::nan(""), 'c'},
                                      {"host.queries.q.00000000000000bb.time_us", 1e300, 'c'},
                                      {"host.queries.q.00000000000000bb.p99_latency_us", -INFINITY, 'c'},
                                      {"agents.x.connections.open.syn.tput", std::nan(""), 'd'}}) +
                                  Record(10, ts,
                                         {{"host.queries.q.00000000000000bb.tput", 3, 'c'},
                                          {"host.queries.q.00000000000000bb.time_us", 30, 'c'}})));
  testsupport::Eventually(
      [&] { return c_->complaints().count(Input::kUdp) >= 2 && c_->complaints().count(Input::kUnix) >= 4; },
      5s);
  EXPECT_EQ(c_->complaints().count(Input::kUdp), 2u);
  EXPECT_EQ(c_->complaints().count(Input::kUnix), 4u);
  // The stream stayed open and in step: a later record on it still counts.
  ASSERT_TRUE(
      testsupport::SendAll(s, Record(10, ts + 1, {{"host.queries.q.00000000000000bb.tput", 4, 'c'}})));

  // A sample with a NaN duration on the metrics link, between good ones.
  auto checkin = Get(
      "/v2/hosts/10/agents/bm-redis-query/checkin", "POST",
      *api::Gzip(R"({"pid":1,"version":"1.9.124","started":1,"sha":"x","ts":1,"tasks":[]})"),
      {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
  ASSERT_EQ(checkin.status, 200);
  const int l = ConnectLink(10);
  ASSERT_GE(l, 0);
  {
    link::Conn conn(l);
    link::Encoder enc;
    std::string bytes;
    for (const double latency : {0.001, std::nan(""), double(INFINITY), 0.002}) {
      link::QuerySample q;
      q.Host = 10;
      q.Query = 0xbb;
      q.Ts = ts;
      q.Latency = latency;
      q.Text = "SET k " + std::to_string(latency);
      enc.Encode(q, bytes);
    }
    ASSERT_TRUE(testsupport::SendAll(l, bytes));
    testsupport::Eventually([&] { return c_->complaints().count(Input::kLink) >= 2; }, 5s);
  }
  EXPECT_EQ(c_->complaints().count(Input::kLink), 2u);

  // What was sent is stored once the stream's last record and both good
  // samples have come through.
  std::map<std::string, double> counts;
  auto stored = [&] {
    c_->Flush();
    auto top = Json(c_->store().Top({ts - 10, ts + 10}, 10, std::nullopt));
    EXPECT_TRUE(top.ok());
    counts.clear();
    for (const json& f : (*top)["families"]) counts[f["id"]] = f["count"].get<double>();
    auto fam = Json(c_->store().Family(0xbb));
    return counts["00000000000000bb"] >= 7 && fam.ok() && (*fam)["samples"].size() >= 2;
  };
  testsupport::Eventually(stored, 5s, 50ms);
  close(s);
  EXPECT_EQ(counts["00000000000000aa"], 2);
  EXPECT_EQ(counts["00000000000000bb"], 7);
  auto fam = Json(c_->store().Family(0xbb));
  ASSERT_TRUE(fam.ok());
  EXPECT_EQ((*fam)["samples"].size(), 2u);
  EXPECT_EQ(c_->store().stats().write_errors, 0u);
  const std::string m = Get("/metrics").body;
  EXPECT_EQ(m.find("NaN"), std::string::npos) << m;
  EXPECT_EQ(m.find("Inf"), std::string::npos) << m;
  EXPECT_NE(m.find("bm_collector_malformed_total{input=\"aggregator-unix\"} 4"), std::string::npos) << m;
}

// Running totals show their increase over a range, also across a restart
// of the producer (its totals fall back to zero) and of the collector;
// levels show their last value; per-second counts sent with the level's
// code are summed.
TEST_F(CollectorTest, RunningTotalsShowTheirIncreaseAndLevelsTheirLastValue) {
  const uint32_t ts = c_->store().Now() - 20;
  const std::string opened = "agents.bm_redis_query.connections.open.syn.tput";
  const std::string tracked = "agents.bm_redis_query.connections.tracked.count";
  const std::string dropped = "agents.all.libpcap.lo.packets_dropped.tput";
  const std::string failed = "host.auth.failure.tput";
  auto capture = [&](Range r) {
    std::map<std::string, std::pair<std::string, double>> by;
    auto cap = Json(c_->store().Capture(r, std::optional<uint64_t>(12)));
    EXPECT_TRUE(cap.ok());
    for (const json& m : (*cap)["metrics"]) by[m["name"]] = {m["kind"], m["value"].get<double>()};
    return by;
  };
  // One second's record on a connection of its own; the next is sent once
  // this one is stored (each record carries one failure), so they arrive in
  // the order sent.
  int sent = 0;
  auto send = [&](uint32_t at, double open, double level, double drops) {
    const int s = ConnectUnix((tmp_.dir / "aggr.sock").string());
    ASSERT_GE(s, 0);
    ASSERT_TRUE(testsupport::SendAll(
        s, Record(12, at,
                  {{opened, open, 'd'}, {tracked, level, 'g'}, {dropped, drops, 'd'}, {failed, 1, 'g'}})));
    close(s);
    ++sent;
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          c_->Flush();
          return capture({ts, at})[failed].second >= sent;
        },
        5s, 20ms))
        << "second " << at << " was not stored";
  };
  // The agent has been up a while: its first figures are large.
  send(ts, 6'970'000, 40, 10);
  send(ts + 1, 6'970'003, 41, 10);
  send(ts + 2, 6'970'010, 45, 12);
  send(ts + 3, 2, 2, 0);  // it started again
  send(ts + 4, 5, 3, 1);
  auto all = capture({ts, ts + 10});
  EXPECT_EQ(all[opened], std::pair(std::string("increase"), 3.0 + 7 + 2 + 3));
  EXPECT_EQ(all[tracked], std::pair(std::string("last"), 3.0));
  EXPECT_EQ(all[dropped], std::pair(std::string("increase"), 0.0 + 2 + 0 + 1));
  EXPECT_EQ(all[failed], std::pair(std::string("sum"), 5.0));
  EXPECT_EQ(capture({ts + 1, ts + 2})[opened].second, 10);

  // A restarted collector goes on from the last values it stored.
  Start();
  send(ts + 5, 9, 3, 1);
  EXPECT_EQ(capture({ts + 5, ts + 5})[opened].second, 4);
  EXPECT_EQ(capture({ts, ts + 10})[opened].second, 19);
}

TEST_F(CollectorTest, TheExpositionEscapesEveryDigest) {
  // Client-controlled text: quotes, backslashes, line feeds and a fake
  // exposition line (invalid UTF-8 cannot arrive: the API takes JSON only).
  const std::string nasty = "SET \"k\\\" }\n# TYPE x counter\nx 1 " + std::string(300, 'v');
  const auto headers = std::vector<std::pair<std::string, std::string>>{
      {"Authorization", "Bearer t"}, {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  // The id is decimal in the API: 170 is the aa of the metric name sent below.
  const json q =
      json::array({{{"id", "170"}, {"created", 1}, {"type", "q"}, {"digest", nasty}, {"tags", nullptr}}});
  const std::string body = q.dump();
  EXPECT_EQ(Get("/v2/queries", "PUT", *api::Gzip(body), headers).status, 200) << body;
  SendUdp(Lines({{5, "host.queries.q.00000000000000aa.tput", 3, 'c'}, {5, "host.verbs.set.tput", 3, 'c'}}));
  std::this_thread::sleep_for(200ms);
  // The live totals are updated in Deliver, so without the flush /metrics might not show the
  // family yet.
  c_->Flush();
  const httpd::Response m = Get("/metrics");
  ASSERT_EQ(m.status, 200);
  // Inside quotes it allows a backslash only before a backslash, a quote or an n. A raw line feed
  // in a digest would split the line, and the pieces would fail to match.
  static const std::regex sample(
      R"re(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*",?)*\})? [-+0-9.eE]+(Inf|NaN)?$)re");
  std::istringstream lines(m.body);
  std::string line;
  bool family = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    EXPECT_TRUE(std::regex_match(line, sample)) << line;
    if (line.starts_with("bm_family_queries_total{")) {
      family = true;
      EXPECT_NE(line.find("family=\"00000000000000aa\""), std::string::npos) << line;
      // A quote becomes backslash quote, a backslash becomes two, and the line feed becomes
      // backslash n, so the fake TYPE line stays inside the label.
      EXPECT_NE(line.find("\\\"k\\\\\\\" }\\n# TYPE"), std::string::npos) << line;
      // The digest ends in 300 filler characters, so this checks that the label is cut.
      EXPECT_LT(line.size(), 400u);
      EXPECT_TRUE(line.ends_with(" 3")) << line;
    }
  }
  // Without this the test would pass if the family's line were missing.
  EXPECT_TRUE(family) << m.body;
}

// Error replies per family and code reach the store, the page's answers
// (failures apart from redirections) and the exposition.
TEST_F(CollectorTest, ErrorsPerFamilyAndCode) {
  SendUdp(Lines({{5, "host.queries.q.00000000000000aa.tput", 9, 'c'},
                 {5, "host.queries.q.00000000000000aa.errors.tput", 5, 'c'},
                 {5, "host.queries.q.00000000000000aa.errors.wrongtype.tput", 2, 'c'},
                 {5, "host.queries.q.00000000000000aa.errors.moved.tput", 3, 'c'},
                 {5, "host.verbs.lpush.tput", 9, 'c'},
                 {5, "host.verbs.lpush.errors.wrongtype.tput", 2, 'c'}}));
  const auto exposed = [&] {
    return Get("/metrics").body.find("bm_family_errors_total{host=\"5\",family=\"00000000000000aa\"") !=
           std::string::npos;
  };
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        c_->Flush();
        return exposed();
      },
      5s));
  const std::string m = Get("/metrics").body;
  EXPECT_NE(m.find("code=\"wrongtype\",kind=\"failure\"} 2\n"), std::string::npos) << m;
  EXPECT_NE(m.find("code=\"moved\",kind=\"redirect\"} 3\n"), std::string::npos) << m;
  EXPECT_NE(m.find("bm_verb_errors_total{host=\"5\",verb=\"lpush\",code=\"wrongtype\",kind=\"failure\"} 2\n"),
            std::string::npos)
      << m;

  const uint32_t now = c_->store().Now();
  auto top = Json(c_->store().Top({0, now + 10}, 10, std::nullopt));
  ASSERT_TRUE(top.ok());
  ASSERT_EQ((*top)["families"].size(), 1u) << top->dump();
  EXPECT_EQ((*top)["families"][0]["errors"], 2) << top->dump();
  EXPECT_EQ((*top)["families"][0]["redirects"], 3) << top->dump();
  auto fam = Json(c_->store().Family(0xaa));
  ASSERT_TRUE(fam.ok());
  EXPECT_EQ((*fam)["errors"], json::parse(R"([{"code":"moved","count":3,"redirect":true},)"
                                          R"({"code":"wrongtype","count":2,"redirect":false}])"))
      << fam->dump();
}

// One request over the collector's own listener; the whole answer.
std::string Exchange(const std::string& address, const std::string& request) {
  std::string out = testsupport::ExchangeUntilClose(
      static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))), request);
  EXPECT_FALSE(out.empty()) << "no answer from " << address;
  return out;
}

std::string Put(const std::string& path, const std::string& token, const std::string& json_body) {
  const std::string body = *api::Gzip(json_body);
  return "PUT " + path + " HTTP/1.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string BodyOf(const std::string& response) {
  const size_t e = response.find("\r\n\r\n");
  return e == std::string::npos ? "" : response.substr(e + 4);
}

// Only the token renames a family or reads its samples; a collector without
// a token takes no API request at all.
TEST_F(CollectorTest, TheApiTokenGuardsWritesAndSamples) {
  const std::string http = c_->http_address();
  auto digest_of = [&](const std::string& id) {
    return json::parse(
               BodyOf(Exchange(http, "GET /api/family?id=" + id + " HTTP/1.1\r\nConnection: close\r\n\r\n")))
        .value("digest", "?");
  };
  const std::string set = R"([{"id":"170","created":1,"type":"q","digest":"SET ?","tags":null}])";
  const std::string rename = R"([{"id":"170","created":1,"type":"q","digest":"flushall","tags":null}])";
  EXPECT_TRUE(Exchange(http, Put("/v2/queries", "t", set)).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(digest_of("00000000000000aa"), "SET ?");
  for (const std::string wrong : {"x", "", "tt", "T", "t\\tx"}) {
    SCOPED_TRACE("token \"" + wrong + "\"");
    const std::string r = Exchange(http, Put("/v2/queries", wrong, rename));
    EXPECT_TRUE(r.starts_with("HTTP/1.1 401")) << r;
    EXPECT_EQ(json::parse(BodyOf(r)), json::parse(R"({"error":"missing or wrong Bearer token"})"));
  }
  EXPECT_EQ(digest_of("00000000000000aa"), "SET ?");
  // A wrong token is answered from the head: the body is never awaited.
  const std::string huge = Exchange(http,
                                    "POST /v2/events HTTP/1.1\r\nAuthorization: Bearer x\r\nContent-Length: "
                                    "1000000000\r\n\r\n");
  EXPECT_TRUE(huge.starts_with("HTTP/1.1 401")) << huge;
  // With the token, a body over the API's limit is refused before it is read.
  const std::string over = Exchange(http,
                                    "POST /v2/events HTTP/1.1\r\nAuthorization: Bearer t\r\nContent-Length: "
                                    "60000000\r\n\r\n");
  EXPECT_TRUE(over.starts_with("HTTP/1.1 413")) << over;
  EXPECT_TRUE(
      Exchange(http, "GET /api/top HTTP/1.1\r\nContent-Length: 100000\r\n\r\n").starts_with("HTTP/1.1 413"));

  // Samples, values included, go to the token holder only.
  Batch b;
  b.samples.push_back({0xaa, c_->store().Now(), 5, 12.5, "SET user:1 secret-value"});
  ASSERT_TRUE(c_->store().Write(std::move(b)));
  const json open = json::parse(
      BodyOf(Exchange(http, "GET /api/family?id=00000000000000aa HTTP/1.1\r\nConnection: close\r\n\r\n")));
  EXPECT_EQ(open["samples"], json::array());
  EXPECT_TRUE(open.contains("samples_withheld"));
  EXPECT_EQ(open["digest"], "SET ?");  // the aggregate stays open
  const std::string with = BodyOf(Exchange(http,
                                           "GET /api/family?id=00000000000000aa HTTP/1.1\r\nAuthorization: "
                                           "Bearer t\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(json::parse(with)["samples"][0]["text"], "SET user:1 secret-value") << with;
  const json wrong_token =
      json::parse(BodyOf(Exchange(http,
                                  "GET /api/family?id=00000000000000aa HTTP/1.1\r\nAuthorization: Bearer "
                                  "u\r\nConnection: close\r\n\r\n")));
  EXPECT_EQ(wrong_token["samples"], json::array());

  // No token configured: every API request is refused, whatever it carries.
  TempDir other;
  CollectorOptions o;
  o.http = "127.0.0.1:0";
  o.udp = "127.0.0.1:0";
  o.run_dir = (other.dir / "run").string();
  o.store.path = (other.dir / "c.db").string();
  auto c2 = Collector::Start(o);
  ASSERT_TRUE(c2.ok()) << c2.error().message();
  EXPECT_TRUE(Exchange((*c2)->http_address(), Put("/v2/queries", "t", rename)).starts_with("HTTP/1.1 401"));
  EXPECT_TRUE(Exchange((*c2)->http_address(), Put("/v2/queries", "", rename)).starts_with("HTTP/1.1 401"));
}

// Host ids from the aggregator inputs (anyone local can send a datagram)
// get metrics-link sockets up to the cap, on one accepting task; a host that
// reports with the token still gets its socket past the cap.
TEST_F(CollectorTest, HostIdsFromDatagramsGetLinkSocketsUpToTheCap) {
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const size_t threads_before = threads();
  constexpr int kHosts = 3000;
  auto metric = [&](const std::string& name) {
    const std::string body = Get("/metrics").body;
    const size_t at = body.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(body.substr(at + name.size() + 2));
  };
  auto seen = [&] {
    return metric("bm_collector_link_listeners") + metric("bm_collector_link_hosts_refused_total");
  };
  // In batches the receive buffer holds: one batch is received while the
  // one before it is seen.
  for (int h = 1; h <= kHosts; ++h) {
    SendUdp(Lines({{static_cast<uint64_t>(100000 + h), "host.totals.queries.tput", 1, 'c'}}));
    if (h % 250 != 0) continue;
    testsupport::Eventually([&] { return seen() >= h - 250; }, 4s);
  }
  testsupport::Eventually([&] { return seen() >= kHosts; }, 4s);
  EXPECT_EQ(metric("bm_collector_link_listeners"), 256);
  EXPECT_EQ(metric("bm_collector_link_hosts_refused_total"), kHosts - 256);
  EXPECT_LT(threads(), threads_before + 16);
  // The page still answers.
  EXPECT_TRUE(Exchange(c_->http_address(), "GET /api/top HTTP/1.1\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 200"));

  // A host that checks in with the token gets its socket, and it accepts.
  const std::string checkin = R"({"pid":1,"version":"1.9.124","started":1,"sha":"x","ts":1,"tasks":[]})";
  const std::string body = *api::Gzip(checkin);
  const std::string r =
      Exchange(c_->http_address(),
               "POST /v2/hosts/77/agents/bm-redis-query/checkin HTTP/1.1\r\nAuthorization: Bearer "
               "t\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nConnection: "
               "close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  const int l = ConnectLink(77);
  EXPECT_GE(l, 0);
  if (l >= 0) close(l);
  EXPECT_EQ(metric("bm_collector_link_listeners"), 257);
}

// Without a group, the sockets and the database are the collector's user's
// alone (the database's WAL and shared-memory files follow its mode).
TEST_F(CollectorTest, SocketsAndDatabaseAreTheCollectorsOwn) {
  c_->Flush();
  auto mode = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  };
  EXPECT_EQ(mode(tmp_.dir / "aggr.sock"), 0600);
  for (const char* f : {"c.db", "c.db-wal", "c.db-shm"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(mode(tmp_.dir / f), 0600);
  }
}

}  // namespace
}  // namespace bm::collector

namespace bm::collector {
namespace {

// The agents' key statistics: posted windows are checked, stored per host,
// server and minute (a minute sent again, with commands that came late, adds
// to it), and summed over a range for the page; the token and the shape are
// checked like every service path.
TEST_F(CollectorTest, KeyStatsArePostedStoredAndSummed) {
  const auto ok_headers = std::vector<std::pair<std::string, std::string>>{
      {"Authorization", "Bearer t"}, {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  const std::string path = "/v2/hosts/6/agents/bm-redis-query/keystats";
  const uint32_t minute = c_->store().Now() / 60 * 60 - 120;
  const auto window = [](uint32_t start, uint64_t count, uint64_t blob) {
    return json{
        {"server", "127.0.0.1:6379"},
        {"start", start},
        {"keys_counted", count + 1},
        {"error_bound", 1},
        {"hot_keys", {{{"key", "<img src=x>"}, {"count", count}, {"error", 1}, {"verbs", {{"get", count}}}}}},
        {"big_values", {{{"key", "blob"}, {"verb", "set"}, {"bytes", blob}, {"direction", "request"}}}},
        {"families", json::object()}};
  };
  const auto post = [&](const json& body) { return Get(path, "POST", *api::Gzip(body.dump()), ok_headers); };
  // The second minute is sent twice: both count.
  EXPECT_EQ(post({{"windows", {window(minute, 5, 4000)}}}).status, 200);
  EXPECT_EQ(post({{"windows", {window(minute + 60, 1, 9000)}}}).status, 200);
  EXPECT_EQ(post({{"windows", {window(minute + 60, 7, 6000)}}}).status, 200);

  struct Bad {
    std::string method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Bad> bad = {
      {"POST", *api::Gzip(R"({"windows":[{"server":"s"}]})"), ok_headers, 400},
      {"POST", *api::Gzip(R"([1])"), ok_headers, 400},
      {"POST", "not gzip", ok_headers, 400},
      {"POST", *api::Gzip("{}"), {{"Content-Encoding", "gzip"}}, 401},
      {"GET", "", ok_headers, 405},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.method + " " + b.body);
    EXPECT_EQ(Get(path, b.method, b.body, b.headers).status, b.status);
  }

  json keys;
  testsupport::Eventually(
      [&] {
        keys = json::parse(Get("/api/keys?since=600&host=6").body);
        return keys.contains("hot_keys") && !keys["hot_keys"].empty() && keys["hot_keys"][0]["count"] == 13;
      },
      5s, 20ms);
  ASSERT_EQ(keys["hot_keys"].size(), 1u) << keys.dump();
  EXPECT_EQ(keys["hot_keys"][0]["key"], "<img src=x>");
  EXPECT_EQ(keys["hot_keys"][0]["count"], 13);
  EXPECT_EQ(keys["hot_keys"][0]["error"], 3);
  EXPECT_EQ(keys["hot_keys_error_bound"], 3) << "three windows of bound 1";
  EXPECT_EQ(keys["hot_keys"][0]["host"], "6");
  EXPECT_EQ(keys["big_values"][0]["bytes"], 9000);
  EXPECT_TRUE(json::parse(Get("/api/keys?since=600&host=7").body)["hot_keys"].empty());
  EXPECT_EQ(Get("/api/keys?limit=0").status, 400);
}

}  // namespace
}  // namespace bm::collector
