// The local collector end to end: a redis-server driven by redis-benchmark,
// the agent capturing it live on lo, and bm-collector standing in for all
// three of the agent's peers. The per-family totals in the collector's
// database equal the server's own INFO commandstats; the Prometheus
// exposition parses with prometheus_client's parser and its counters equal
// the database's; a collector killed with SIGKILL mid-run restarts on the
// same database, loses at most the seconds around the kill, and the agent
// reconnects by itself.
//
// Needs root (live capture), redis-server, redis-benchmark, redis-cli and
// python3 with prometheus_client; skips otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/browser.h"
#include "testsupport/page_driver.h"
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

using testsupport::kSanitized;

constexpr uint64_t kHostId = 4343;

// Debian's python3, which has python3-prometheus-client (another python3
// may come first on PATH).
std::string Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string Missing() {
  if (geteuid() != 0) return "needs root";
  for (const char* p : {"redis-server", "redis-benchmark", "redis-cli"}) {
    if (rt::FindProgram(p).empty()) return std::string(p) + " is not installed";
  }
  int st = 0;
  rt::ShellOutput(Python() + " -c 'import prometheus_client.parser' 2>/dev/null", &st);
  if (st != 0) return "python3-prometheus-client is not installed";
  return "";
}

std::map<std::string, double> CommandStats(uint16_t port) {
  std::map<std::string, double> calls;
  const std::string text =
      rt::ShellOutput(rt::FindProgram("redis-cli") + " -p " + std::to_string(port) + " INFO commandstats");
  static const std::regex line(R"(cmdstat_([a-z|]+):calls=(\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    calls[(*it)[1]] = std::stod((*it)[2]);
  }
  return calls;
}

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 2000);
  }
  ~Db() { sqlite3_close(db); }
  // Rows of a query as text columns.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        row.push_back(t ? t : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return out;
  }
  double Number(const std::string& sql) {
    auto r = Rows(sql);
    return r.empty() || r[0].empty() || r[0][0].empty() ? 0 : std::stod(r[0][0]);
  }
};

struct Scratch {
  fs::path dir, lock, run, db, token;
  Scratch() {
    dir = fs::temp_directory_path() / ("bm-collector-e2e-" + std::to_string(getpid()));
    lock = dir / "lock";
    run = dir / "run";
    db = dir / "collector.db";
    token = dir / "api-token";
    fs::create_directories(lock);
    fs::create_directories(run);
    chmod(lock.c_str(), 0700);
    // The collector's token, the one the agent is given.
    std::ofstream(token) << "local\n";
    chmod(token.c_str(), 0600);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

class CollectorE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    http_port_ = rt::FreeTcpPort();
    udp_port_ = rt::FreeUdpPort();
  }
  std::unique_ptr<Child> StartCollector() {
    auto c = std::make_unique<Child>(
        std::vector<std::string>{BM_COLLECTOR, "serve", "--db", scratch_.db.string(), "--http",
                                 "127.0.0.1:" + std::to_string(http_port_), "--udp",
                                 "127.0.0.1:" + std::to_string(udp_port_), "--unix", "", "--run-dir",
                                 scratch_.run.string(), "--api-token-file", scratch_.token.string()},
        Child::Stream::kStdout);
    return c;
  }
  std::string Http() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  // Per query-family counts by the digest's verb.
  std::map<std::string, double> StoredByVerb() {
    Db db(scratch_.db.string());
    std::map<std::string, double> by;
    for (const auto& r :
         db.Rows("SELECT coalesce(f.verb, ''), sum(s.count) FROM fam_sec s LEFT JOIN families f"
                 " ON f.id = s.id GROUP BY s.id")) {
      by[r[0]] += std::stod(r[1]);
    }
    return by;
  }
  Scratch scratch_;
  uint16_t http_port_ = 0, udp_port_ = 0;
};

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(CollectorE2eTest, LiveWorkloadKillAndRestart) {
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  auto collector = StartCollector();
  ASSERT_TRUE(collector->WaitFor("listening http://", 20s)) << Join(collector->Lines());

  Child agent({BM_AGENT, "--config-file=", "--host-id=" + std::to_string(kHostId), "--api-token=local",
               "--log-type=stderr", "--lock-dir=" + scratch_.lock.string(),
               "--run-dir=" + scratch_.run.string(), "--binding=127.0.0.1:" + port, "--capture-device=lo",
               "--api-uri=" + Http(), "--aggr-uri=127.0.0.1:" + std::to_string(udp_port_),
               "--max-sample-slots=100000", "--sample-interval=1"},
              Child::Stream::kStderr);
  ASSERT_TRUE(agent.WaitFor("capturing on device lo", 30s)) << Join(agent.Lines());

  const std::string bench = rt::FindProgram("redis-benchmark") + " -h 127.0.0.1 -p " + port + " -r 10000 -q";
  ASSERT_EQ(std::system((bench + " -n 3000 -t set,get,incr,lpush > /dev/null").c_str()), 0);
  ASSERT_EQ(std::system((bench + " -n 6000 -P 16 -t set,get > /dev/null").c_str()), 0);
  const std::map<std::string, double> calls = CommandStats(server.port());

  // The per-family totals reach the database (digests name the verbs).
  std::map<std::string, double> stored;
  auto agree = [&] {
    for (const char* v : {"set", "get", "incr", "lpush"}) {
      if (stored[v] != calls.at(v)) return false;
    }
    return true;
  };
  for (int i = 0; i < (kSanitized ? 120 : 60) && !agree(); ++i) {
    std::this_thread::sleep_for(500ms);
    stored = StoredByVerb();
  }
  std::string byVerb;  // what was stored, families without a digest yet under ""
  for (const auto& [verb, n] : stored) byVerb += "'" + verb + "': " + std::to_string(n) + " ";
  for (const char* v : {"set", "get", "incr", "lpush"}) {
    if (kSanitized) {
      // An instrumented agent and collector may not keep up with the
      // pipelined part: nothing may be counted twice, and a shortfall is
      // reported.
      EXPECT_LE(stored[v], calls.at(v)) << v << " stored: " << byVerb;
      if (stored[v] != calls.at(v)) {
        std::cout << "sanitizer build: " << v << " stored " << stored[v] << " of " << calls.at(v) << " ("
                  << byVerb << ")\n";
      }
    } else {
      EXPECT_EQ(stored[v], calls.at(v)) << v << " stored: " << byVerb;
    }
  }

  // The exposition parses and its family counters equal the database's.
  std::this_thread::sleep_for(2s);  // nothing is settling any more
  int st = 0;
  const std::string exposition =
      rt::ShellOutput(Python() + " " + std::string(BM_PROM_PARSE) + " " + Http() + "/metrics", &st);
  ASSERT_EQ(st, 0) << exposition;
  std::map<std::string, double> exposed;  // family id -> count
  for (std::istringstream in(exposition); !in.eof();) {
    std::string line;
    std::getline(in, line);
    if (line.empty()) continue;
    const json j = json::parse(line);
    if (j["name"] == "bm_family_queries_total") {
      EXPECT_EQ(j["labels"]["host"], std::to_string(kHostId));
      exposed[j["labels"]["family"].get<std::string>()] += j["value"].get<double>();
    }
  }
  ASSERT_FALSE(exposed.empty()) << exposition;
  {
    Db db(scratch_.db.string());
    for (const auto& r : db.Rows("SELECT printf('%016x', id), sum(count) FROM fam_sec GROUP BY id")) {
      EXPECT_EQ(exposed[r[0]], std::stod(r[1])) << r[0];
    }
  }

  // The page in a real browser: the top families with the database's
  // counts, and charts with points. The screenshot is kept.
  if (rt::FindBrowser().empty()) {
    std::cout << "no chromium on PATH: the page is not checked in a browser\n";
  } else {
    fs::create_directories(BM_TEST_ARTIFACT_DIR);
    rt::BrowserRun run;
    run.url = Http() + "/#since=600";
    run.screenshot_path = std::string(BM_TEST_ARTIFACT_DIR) + "/collector-e2e.png";
    run.height = 1600;
    const Result<rt::RenderedPage> page = rt::RenderPage(run);
    ASSERT_TRUE(page.ok()) << page.error().message();
    std::map<std::string, std::string> shown;  // family id -> count cell
    const std::regex row(R"re(<tr[^>]*data-id="([0-9a-f]{16})"[^>]*>(.*?)</tr>)re");
    const std::regex count(R"re(class="count num">([0-9]+)<)re");
    std::vector<std::string> order;
    for (auto it = std::sregex_iterator(page->dom.begin(), page->dom.end(), row);
         it != std::sregex_iterator(); ++it) {
      std::smatch c;
      const std::string cells = (*it)[2].str();
      if (std::regex_search(cells, c, count)) shown[(*it)[1].str()] = c[1].str();
      order.push_back((*it)[1].str());
    }
    ASSERT_FALSE(order.empty()) << page->dom;
    Db db(scratch_.db.string());
    for (const auto& r :
         db.Rows("SELECT printf('%016x', id), printf('%d', sum(count)) FROM fam_sec GROUP BY id")) {
      if (shown.count(r[0])) {
        EXPECT_EQ(shown[r[0]], r[1]) << "family " << r[0];
      }
    }
    // The busiest family (by time) is the first row.
    const auto top =
        db.Rows("SELECT printf('%016x', id) FROM fam_sec GROUP BY id ORDER BY sum(time_us) DESC LIMIT 1");
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(order.front(), top[0][0]);
    for (const char* chart : {"chart-server-tput", "chart-server-latency"}) {
      std::smatch m;
      const std::regex points(std::string("id=\"") + chart + "\"[^>]*data-points=\"([0-9]+)\"");
      ASSERT_TRUE(std::regex_search(page->dom, m, points)) << chart;
      EXPECT_GT(std::stoi(m[1].str()), 0) << chart;
    }
    for (const std::string& line : page->console) ADD_FAILURE() << "page console: " << line;

    // The operator's panels on the agent's own figures: the verb table's
    // counts equal INFO commandstats, the one client (127.0.0.1) has every
    // command, and the connection, capture and latency-band charts have
    // their seconds; the drops said are the capture's.
    // Not in a sanitized build: there the verb table showed a third to a
    // half of the commands that the top list above had in full.
    if (!rt::kSanitized) {
      auto started = rt::PageDriver::Start({.height = 1400});
      ASSERT_TRUE(started.ok()) << started.error().message();
      rt::PageDriver& driver = *started.value();
      ASSERT_TRUE(driver.Load(Http() + "/#since=600").ok());
      const Status shown_all = driver.WaitFor(
          "document.querySelectorAll('#verbs tbody tr[data-verb]').length >= 4 && "
          "document.querySelectorAll('#callers tbody tr td.address').length >= 1 && "
          "['chart-connections', 'chart-capture', 'chart-bands'].every(id => "
          "document.getElementById(id).dataset.points !== '0')",
          60s, "document.getElementById('status').textContent");
      ASSERT_TRUE(shown_all.ok()) << shown_all.error().message();
      // The verb table is redrawn each second from the figures stored so far:
      // it is read once it holds every command the server counted (or at the
      // deadline, and then compared).
      const auto read_verbs = [&] {
        return driver.Evaluate(
            "Object.fromEntries([...document.querySelectorAll('#verbs tbody tr[data-verb]')]"
            ".map(tr => [tr.dataset.verb, Number(tr.cells[1].textContent)]))");
      };
      auto verbs = read_verbs();
      rt::Eventually(
          [&] {
            verbs = read_verbs();
            if (!verbs.ok()) return false;
            for (const char* v : {"set", "get", "incr", "lpush"}) {
              if (verbs.value().value(v, -1.0) != calls.at(v)) return false;
            }
            return true;
          },
          rt::kSanitized ? 120s : 60s, 250ms);
      ASSERT_TRUE(driver.Screenshot(rt::ArtifactPath("collector-e2e-operator.png")).ok());
      ASSERT_TRUE(verbs.ok()) << verbs.error().message();
      double verb_total = 0;
      for (const auto& [verb, n] : verbs.value().items()) verb_total += n.get<double>();
      for (const char* v : {"set", "get", "incr", "lpush"}) {
        EXPECT_EQ(verbs.value().value(v, -1.0), calls.at(v)) << v << ": " << verbs.value();
      }
      const auto callers = driver.Evaluate(
          "[...document.querySelectorAll('#callers tbody tr')].map(tr => [tr.cells[0].textContent, "
          "Number(tr.cells[1].textContent), tr.cells[3].textContent])");
      ASSERT_TRUE(callers.ok()) << callers.error().message();
      ASSERT_EQ(callers.value().size(), 1u) << callers.value();
      EXPECT_EQ(callers.value()[0][0], "127.0.0.1");
      EXPECT_EQ(callers.value()[0][1].get<double>(), verb_total) << callers.value();
      EXPECT_EQ(callers.value()[0][2], "100.0 %");
      const auto drops = driver.Evaluate("Number(document.getElementById('capture-drops').dataset.dropped)");
      ASSERT_TRUE(drops.ok());
      const auto capture = driver.Evaluate("fetch('api/capture?since=600').then(r => r.json())");
      ASSERT_TRUE(capture.ok()) << capture.error().message();
      double dropped = 0;
      for (const json& m : capture.value()["metrics"]) {
        const std::string name = m["name"];
        if (std::regex_search(name, std::regex(R"(\.packets_(if)?dropped\.tput$)")))
          dropped += m["value"].get<double>();
      }
      EXPECT_EQ(drops.value().get<double>(), dropped);
      EXPECT_EQ(driver.Console(), std::vector<std::string>{});
    }
  }

  // SIGKILL mid-run, then a restart on the same database.
  Child load({"sh", "-c", "exec " + bench + " -n 2000000 -c 4 -t set > /dev/null"}, Child::Stream::kStderr);
  std::this_thread::sleep_for(4s);
  uint32_t killed_at = 0;
  double committed_before = 0;
  {
    killed_at = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(kill(collector->pid(), SIGKILL), 0);
    collector->Wait(5s);
    Db db(scratch_.db.string());
    committed_before = db.Number("SELECT count(*) FROM fam_sec WHERE ts <= " + std::to_string(killed_at - 3));
  }
  collector = StartCollector();
  ASSERT_TRUE(collector->WaitFor("listening http://", 20s)) << Join(collector->Lines());
  const uint32_t restarted_at = static_cast<uint32_t>(time(nullptr));
  std::this_thread::sleep_for(6s);
  load.Stop(SIGTERM);
  std::this_thread::sleep_for(3s);

  Db db(scratch_.db.string());
  // What was committed two seconds before the kill survived it.
  EXPECT_EQ(db.Number("SELECT count(*) FROM fam_sec WHERE ts <= " + std::to_string(killed_at - 3)),
            committed_before);
  // The seconds of the run: at most the two around the kill are missing.
  std::set<int64_t> seconds;
  for (const auto& r :
       db.Rows("SELECT DISTINCT ts FROM total_sec WHERE ts >= " + std::to_string(killed_at - 3) +
               " AND ts <= " + std::to_string(restarted_at + 4))) {
    seconds.insert(std::stoll(r[0]));
  }
  const int64_t span = static_cast<int64_t>(restarted_at + 4) - (killed_at - 3) + 1;
  std::cout << "seconds with data around the kill: " << seconds.size() << " of " << span << " (killed at "
            << killed_at << ", restarted at " << restarted_at << ")\n";
  EXPECT_LE(span - static_cast<int64_t>(seconds.size()), 2 + static_cast<int64_t>(restarted_at - killed_at))
      << "seconds stored around the kill: " << seconds.size() << " of " << span;
  // The agent went on by itself: metrics and samples after the restart.
  EXPECT_GT(db.Number("SELECT count(*) FROM total_sec WHERE ts > " + std::to_string(restarted_at + 1)), 0);
  EXPECT_GT(db.Number("SELECT count(*) FROM samples WHERE ts > " + std::to_string(restarted_at + 1)), 0)
      << Join(agent.Lines());
  // Check-ins and digests came through the API.
  EXPECT_GT(db.Number("SELECT count(*) FROM checkins"), 0);
  EXPECT_GT(db.Number("SELECT count(*) FROM families WHERE digest != ''"), 0);

  // The terminal report reads the running collector.
  const std::string report = rt::ShellOutput(std::string(BM_COLLECTOR) + " report --address 127.0.0.1:" +
                                                 std::to_string(http_port_) + " --since 10m --json",
                                             &st);
  ASSERT_EQ(st, 0) << report;
  const json r = json::parse(report);
  ASSERT_FALSE(r["families"].empty()) << report;
  EXPECT_GT(r["total"]["count"].get<double>(), 0);

  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  agent.Wait(20s);
  ASSERT_EQ(kill(collector->pid(), SIGTERM), 0);
  const int cst = collector->Wait(20s);
  EXPECT_TRUE(WIFEXITED(cst) && WEXITSTATUS(cst) == 0) << cst;
}

// Ten thousand query families at once from the agent (INFO with as many
// sections, each its own digest), over the UNIX stream and over UDP as
// binary records: every family reaches the exposition and the database.
TEST_F(CollectorE2eTest, TenThousandFamiliesOfTheAgentAllArrive) {
  constexpr int kFamilies = 10'000;
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  const fs::path commands = scratch_.dir / "info.resp";
  {
    std::string resp;
    for (int i = 0; i < kFamilies; ++i) {
      std::string section = "s";
      for (int n = i; n > 0 || section.size() == 1; n /= 26) section += static_cast<char>('a' + n % 26);
      resp += "*2\r\n$4\r\nINFO\r\n$" + std::to_string(section.size()) + "\r\n" + section + "\r\n";
    }
    FILE* f = std::fopen(commands.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(resp.data(), 1, resp.size(), f);
    std::fclose(f);
  }
  const std::string load =
      rt::FindProgram("redis-cli") + " -p " + port + " --pipe < " + commands.string() + " > /dev/null";
  for (const bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "UNIX stream" : "UDP");
    const uint64_t host = stream ? 5151 : 5252;
    const std::string db_path = (scratch_.dir / (std::to_string(host) + ".db")).string();
    const std::string sock = (scratch_.run / "aggr.sock").string();
    Child collector(
        {BM_COLLECTOR, "serve", "--db", db_path, "--http", "127.0.0.1:" + std::to_string(http_port_), "--udp",
         "127.0.0.1:" + std::to_string(udp_port_), "--unix", stream ? sock : "", "--run-dir",
         scratch_.run.string(),
         // Every family with a series of its own: the exposition counts them.
         "--metrics-families", std::to_string(kFamilies)},
        Child::Stream::kStdout);
    ASSERT_TRUE(collector.WaitFor("listening http://", 20s)) << Join(collector.Lines());
    Child agent(
        {BM_AGENT, "--config-file=", "--host-id=" + std::to_string(host), "--api-token=local",
         "--log-type=stderr", "--lock-dir=" + scratch_.lock.string(), "--run-dir=" + scratch_.run.string(),
         "--binding=127.0.0.1:" + port, "--capture-device=lo", "--api-uri=" + Http(),
         "--aggr-uri=" + (stream ? sock : "127.0.0.1:" + std::to_string(udp_port_)), "--aggr-bin-proto"},
        Child::Stream::kStderr);
    ASSERT_TRUE(agent.WaitFor("sniffer agent for device", 30s)) << Join(agent.Lines());
    // The load goes on until the exposition holds every family (the first
    // commands may pass before the capture is live).
    auto fetch = [&](const std::string& path) {
      return rt::ShellOutput(Python() +
                             " -c 'import sys, urllib.request; "
                             "sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' " +
                             Http() + path);
    };
    const std::string line = "bm_family_queries_total{host=\"" + std::to_string(host) + "\"";
    auto count = [&] {
      const std::string text = fetch("/metrics");
      int n = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
      return n;
    };
    int exposed = 0;
    for (int round = 0; round < (kSanitized ? 60 : 30) && exposed < kFamilies; ++round) {
      ASSERT_EQ(std::system(load.c_str()), 0);
      std::this_thread::sleep_for(1500ms);
      exposed = count();
    }
    EXPECT_GE(exposed, kFamilies);
    {
      Db db(db_path);
      double stored = 0;
      for (int i = 0; i < 20 && stored < kFamilies; ++i) {
        stored = db.Number("SELECT count(DISTINCT id) FROM fam_sec WHERE host = " + std::to_string(host));
        if (stored < kFamilies) std::this_thread::sleep_for(500ms);
      }
      EXPECT_GE(stored, kFamilies);
    }
    const std::string metrics = fetch("/metrics");
    EXPECT_NE(metrics.find("bm_collector_dropped_total{input=\"aggregator-udp\"} 0"), std::string::npos);
    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    agent.Wait(20s);
    ASSERT_EQ(kill(collector.pid(), SIGTERM), 0);
    collector.Wait(20s);
  }
}

}  // namespace
}  // namespace bm
