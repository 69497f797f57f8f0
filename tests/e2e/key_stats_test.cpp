// Hot keys and big values end to end: a redis-server driven by a Python
// client with a known key distribution, captured live on lo both by the
// agent (with --key-stats, sending each minute to bm-collector) and by the
// report; the collector's "Hot keys" and "Big values" panels, rendered in
// headless Chromium, show the report's figures. The key set is smaller than
// the summary's slots, so both counts are exact and must be equal.
//
// Needs root (live capture), redis-server and python3-redis; skips
// otherwise (and checks the page only when a browser is installed).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "report/format.h"
#include "report/options.h"
#include "report/reporter.h"
#include "testsupport/browser.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/sanitizer.h"
#include "testsupport/wait.h"

namespace bm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = testsupport;
using json = nlohmann::json;
using testsupport::Child;

constexpr uint64_t kHostId = 4545;

// A Zipf mix over 300 keys and ten values of 1 to 8 MiB; prints the number
// of key occurrences it made.
constexpr const char* kClient = R"PY(
import bisect, random, sys, redis
r = redis.Redis(port=int(sys.argv[1]))
rng = random.Random(11)
cdf, acc = [], 0.0
for i in range(300):
    acc += 1.0 / (i + 1)
    cdf.append(acc)
p = r.pipeline(transaction=False)
n = 0
for i in range(20000):
    k = 'item:%d' % bisect.bisect_left(cdf, rng.random() * acc)
    (p.set(k, 'v' * 8) if i % 4 == 0 else p.get(k))
    n += 1
    if i % 500 == 499:
        p.execute()
p.execute()
for i in range(10):
    r.set('blob:%d' % i, b'x' * ((1 << 20) + i * 777777))
    n += 1
print(n)
)PY";

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The key occurrences the collector has stored so far.
uint64_t StoredKeys(const std::string& path) {
  sqlite3* db = nullptr;
  uint64_t n = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sum(json_extract(body, '$.keys_counted')) FROM key_stats", -1, &s,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

TEST(KeyStatsE2eTest, CollectorPanelsShowTheReportsFigures) {
  // Exact counts of full-speed redis-benchmark traffic need an agent built
  // for speed: a sanitized agent drops packets in the kernel under this
  // load. The code of this path runs under the sanitizers in its own tests.
  if (rt::kSanitized) GTEST_SKIP() << "exact counts under full-speed load need an optimised build";
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (rt::FindProgram("redis-server").empty()) GTEST_SKIP() << "redis-server is not installed";
  if (std::system("/usr/bin/python3 -c 'import redis' 2>/dev/null") != 0) GTEST_SKIP() << "no python3-redis";

  const fs::path dir = fs::temp_directory_path() / ("bm-keystats-e2e-" + std::to_string(getpid()));
  fs::create_directories(dir / "lock");
  fs::create_directories(dir / "run");
  chmod((dir / "lock").c_str(), 0700);
  std::ofstream(dir / "token") << "local\n";
  chmod((dir / "token").c_str(), 0600);
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};

  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  const uint16_t http = rt::FreeTcpPort(), udp = rt::FreeUdpPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(http);
  const std::string db = (dir / "collector.db").string();
  Child collector({BM_COLLECTOR, "serve", "--db", db, "--http", "127.0.0.1:" + std::to_string(http), "--udp",
                   "127.0.0.1:" + std::to_string(udp), "--unix", "", "--run-dir", (dir / "run").string(),
                   "--api-token-file", (dir / "token").string()},
                  Child::Stream::kStdout);
  ASSERT_TRUE(collector.WaitFor("listening http://", 20s)) << Join(collector.Lines());
  Child agent({BM_AGENT, "--config-file=", "--host-id=" + std::to_string(kHostId), "--api-token=local",
               "--log-type=stderr", "--lock-dir=" + (dir / "lock").string(),
               "--run-dir=" + (dir / "run").string(), "--binding=127.0.0.1:" + port, "--capture-device=lo",
               "--api-uri=" + base, "--aggr-uri=127.0.0.1:" + std::to_string(udp), "--key-stats",
               // The report's buffer: the 8 MiB values arrive at loopback speed.
               "--capture-buflen=67108864"},
              Child::Stream::kStderr);
  ASSERT_TRUE(agent.WaitFor("capturing on device lo", 30s)) << Join(agent.Lines());

  // The report captures the same traffic (its handle is active once New
  // returns).
  Result<report::Options> o =
      report::ParseArgs({"--binding", "127.0.0.1:" + port, "--device", "lo", "--key-stats"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  Result<std::unique_ptr<report::Reporter>> made = report::Reporter::New(*o);
  ASSERT_TRUE(made.ok()) << made.error().message();
  report::Reporter& reporter = **made;
  std::optional<std::thread> capture(std::in_place, [&] { EXPECT_TRUE(reporter.Run().ok()); });
  struct StopCapture {
    report::Reporter& r;
    std::optional<std::thread>& t;
    ~StopCapture() {
      if (!t) return;
      r.Stop();
      t->join();
      t.reset();
    }
  } stopCapture{reporter, capture};

  const fs::path script = dir / "client.py";
  std::ofstream(script) << kClient;
  int st = 0;
  const std::string made_n = rt::ShellOutput("/usr/bin/python3 " + script.string() + " " + port, &st);
  ASSERT_EQ(st, 0) << made_n;
  const uint64_t occurrences = std::stoull(made_n);

  // The report has every command; the collector every minute (the last
  // one is sent once it has passed).
  EXPECT_TRUE(rt::Eventually(
      [&] {
        const auto v = reporter.workload().VerbCounts();
        return (v.count("get") ? v.at("get") : 0) + (v.count("set") ? v.at("set") : 0) >= occurrences;
      },
      60s, 50ms));
  reporter.Stop();
  capture->join();
  capture.reset();
  const json rep = json::parse(report::JsonReport(reporter.Snapshot(), report::FormatOptions{}));
  ASSERT_EQ(rep["hot_keys_error_bound"], 0) << "fewer keys than slots: exact counts";
  ASSERT_EQ(rep["big_values"].size(), 10u);

  ASSERT_TRUE(rt::Eventually([&] { return StoredKeys(db) >= occurrences; }, 150s, 200ms))
      << "stored " << StoredKeys(db) << " of " << occurrences << " key occurrences\n"
      << Join(agent.Lines());
  EXPECT_EQ(StoredKeys(db), occurrences);

  // The figures both show: a key's count (the report lists 100, as does
  // the page; ties at the last place may differ) and every big value.
  const auto figures = [](const json& hot, const json& big) {
    std::map<std::string, uint64_t> keys, values;
    const uint64_t last = hot.back()["count"];
    for (const json& k : hot)
      if (k["count"].get<uint64_t>() > last) keys[k["key"]] = k["count"];
    for (const json& b : big) values[b["key"]] = b["bytes"];
    return std::make_pair(keys, values);
  };
  const auto [reportKeys, reportValues] = figures(rep["hot_keys"], rep["big_values"]);
  ASSERT_GE(reportKeys.size(), 20u);

  // bm-collector top --keys prints the same figures.
  const std::string top =
      rt::ShellOutput(std::string(BM_COLLECTOR) +
                      " top --keys --count 1 --window 900 --address 127.0.0.1:" + std::to_string(http));
  const std::string firstKey = rep["hot_keys"][0]["key"];
  EXPECT_TRUE(
      std::regex_search(top, std::regex("\\b" + std::to_string(rep["hot_keys"][0]["count"].get<uint64_t>()) +
                                        "  127\\.0\\.0\\.1:" + port + " .* " + firstKey + "\\n")))
      << top;
  EXPECT_NE(top.find("8048569  127.0.0.1:" + port), std::string::npos) << top;
  EXPECT_NE(top.find("at most 0"), std::string::npos) << top;

  if (rt::FindBrowser().empty()) {
    std::cout << "no chromium on PATH: the panels are not checked in a browser\n";
    return;
  }
  fs::create_directories(BM_TEST_ARTIFACT_DIR);
  rt::BrowserRun run;
  run.url = base + "/#since=900";
  run.screenshot_path = std::string(BM_TEST_ARTIFACT_DIR) + "/key-stats-e2e.png";
  run.height = 2400;
  const Result<rt::RenderedPage> page = rt::RenderPage(run);
  ASSERT_TRUE(page.ok()) << page.error().message();
  const auto table = [&](const std::string& id) {
    const std::size_t at = page->dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return std::string();
    return page->dom.substr(at, page->dom.find("</table>", at) - at);
  };
  json hot = json::array(), big = json::array();
  const std::string hotTable = table("hot-keys"), bigTable = table("big-values");
  const std::regex hotRow(R"re(<td class="key">([^<]*)</td><td class="count num">([0-9]+)</td>)re");
  for (auto it = std::sregex_iterator(hotTable.begin(), hotTable.end(), hotRow); it != std::sregex_iterator();
       ++it)
    hot.push_back({{"key", (*it)[1].str()}, {"count", std::stoull((*it)[2].str())}});
  const std::regex bigRow(
      R"re(<td class="key">([^<]*)</td><td class="verb">set</td><td class="bytes num">([0-9]+)</td>)re");
  for (auto it = std::sregex_iterator(bigTable.begin(), bigTable.end(), bigRow); it != std::sregex_iterator();
       ++it)
    big.push_back({{"key", (*it)[1].str()}, {"bytes", std::stoull((*it)[2].str())}});
  ASSERT_EQ(hot.size(), 100u) << hotTable;
  const auto [pageKeys, pageValues] = figures(hot, big);
  EXPECT_EQ(pageKeys, reportKeys);
  EXPECT_EQ(pageValues, reportValues);
  EXPECT_NE(page->dom.find("(counts exceed the true count by at most 0)"), std::string::npos);
  for (const std::string& line : page->console) ADD_FAILURE() << "page console: " << line;
}

}  // namespace
}  // namespace bm
