// A fleet end to end: two redis-servers, each with its own agent (its own
// host id) capturing live on lo and its own bm-collector, both collectors
// writing to one clickhouse-server of the test's own. Per host and for the
// fleet, the command counts either collector answers (its /api/top and
// `bm-collector report --json`) equal the servers' INFO commandstats, also
// after ClickHouse was stopped for 30 s mid-run (the collectors spool) and
// after one collector was restarted mid-run (nothing counted twice); the
// page in headless Chromium shows both hosts and the fleet's top list.
//
// Needs root (live capture), redis-server, redis-benchmark, redis-cli and
// clickhouse-server; skips otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/browser.h"
#include "testsupport/clickhouse_server.h"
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

const char* kVerbs[] = {"set", "get", "incr", "lpush"};

std::string Missing() {
  if (geteuid() != 0) return "needs root";
  for (const char* p : {"redis-server", "redis-benchmark", "redis-cli"}) {
    if (rt::FindProgram(p).empty()) return std::string(p) + " is not installed";
  }
  if (!fs::exists("/usr/sbin/clickhouse-server")) return "clickhouse-server is not installed";
  return "";
}

using Counts = std::map<std::string, double>;

Counts CommandStats(uint16_t port) {
  Counts calls;
  const std::string text =
      rt::ShellOutput(rt::FindProgram("redis-cli") + " -p " + std::to_string(port) + " INFO commandstats");
  static const std::regex line(R"(cmdstat_([a-z|]+):calls=(\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    calls[(*it)[1]] = std::stod((*it)[2]);
  }
  return calls;
}

Counts ByVerb(const json& families) {
  Counts by;
  for (const json& f : families) by[f.value("verb", "")] += f.value("count", 0.0);
  return by;
}

bool Agree(const Counts& stored, const Counts& calls) {
  for (const char* v : kVerbs) {
    auto s = stored.find(v);
    auto c = calls.find(v);
    if ((s == stored.end() ? 0 : s->second) != (c == calls.end() ? 0 : c->second)) return false;
  }
  return true;
}

std::string Show(const Counts& c) {
  std::string out;
  for (const auto& [k, v] : c) out += "'" + k + "': " + std::to_string(v) + " ";
  return out;
}

struct Host {
  uint64_t id;
  std::unique_ptr<rt::RedisServer> redis;
  uint16_t http = rt::FreeTcpPort(), udp = rt::FreeUdpPort();
  fs::path run, spool;
  std::unique_ptr<Child> collector, agent;
  std::string Address() const { return "127.0.0.1:" + std::to_string(http); }
};

class FleetE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    dir_ = fs::temp_directory_path() / ("bm-fleet-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "lock");
    chmod((dir_ / "lock").c_str(), 0700);
    std::ofstream(dir_ / "token") << "local\n";
    chmod((dir_ / "token").c_str(), 0600);
    std::ofstream(dir_ / "credentials") << "bm\nbm-pass\n";
    chmod((dir_ / "credentials").c_str(), 0600);
    ch_ = std::make_unique<rt::ClickHouseServer>((dir_ / "ch").string());
    ASSERT_TRUE(ch_->Start());
    for (uint64_t id : {5101u, 5102u}) {
      Host h;
      h.id = id;
      h.redis = std::make_unique<rt::RedisServer>(rt::FindProgram("redis-server"));
      ASSERT_TRUE(h.redis->ready());
      h.run = dir_ / ("run-" + std::to_string(id));
      h.spool = dir_ / ("spool-" + std::to_string(id) + ".db");
      fs::create_directories(h.run);
      hosts_.push_back(std::move(h));
    }
  }
  void TearDown() override {
    for (Host& h : hosts_) {
      h.agent.reset();
      h.collector.reset();
    }
    ch_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void StartCollector(Host& h) {
    h.collector = std::make_unique<Child>(
        std::vector<std::string>{BM_COLLECTOR, "serve", "--db", h.spool.string(), "--http", h.Address(),
                                 "--udp", "127.0.0.1:" + std::to_string(h.udp), "--unix", "", "--run-dir",
                                 h.run.string(), "--api-token-file", (dir_ / "token").string(), "--store",
                                 "clickhouse://127.0.0.1:" + std::to_string(ch_->http_port()) + "/fleet",
                                 "--store-credentials-file", (dir_ / "credentials").string()},
        Child::Stream::kStdout);
    ASSERT_TRUE(h.collector->WaitFor("listening http://", 20s));
  }
  void StartAgent(Host& h) {
    h.agent = std::make_unique<Child>(
        std::vector<std::string>{BM_AGENT, "--config-file=", "--host-id=" + std::to_string(h.id),
                                 "--api-token=local", "--log-type=stderr",
                                 "--lock-dir=" + (dir_ / "lock").string(), "--run-dir=" + h.run.string(),
                                 "--binding=127.0.0.1:" + std::to_string(h.redis->port()),
                                 "--capture-device=lo", "--api-uri=http://" + h.Address(),
                                 "--aggr-uri=127.0.0.1:" + std::to_string(h.udp), "--sample-interval=1"},
        Child::Stream::kStderr);
    ASSERT_TRUE(h.agent->WaitFor("capturing on device lo", 30s));
  }
  void Load(Host& h, int n) {
    const std::string bench = rt::FindProgram("redis-benchmark") + " -h 127.0.0.1 -p " +
                              std::to_string(h.redis->port()) + " -r 10000 -q";
    ASSERT_EQ(
        std::system((bench + " -n " + std::to_string(n) + " -t set,get,incr,lpush > /dev/null").c_str()), 0);
    ASSERT_EQ(std::system((bench + " -n " + std::to_string(2 * n) + " -P 16 -t set,get > /dev/null").c_str()),
              0);
  }
  json Top(const Host& at, const std::string& host) {
    const std::string cmd = "curl -s 'http://" + at.Address() + "/api/top?since=3600&limit=1000" +
                            (host.empty() ? "" : "&host=" + host) + "'";
    json j = json::parse(rt::ShellOutput(cmd), nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  // Waits until both collectors answer each host's and the fleet's counts
  // as the servers count them.
  void ExpectFleetAgrees(const std::string& when) {
    std::vector<Counts> calls;
    Counts fleet;
    for (Host& h : hosts_) {
      calls.push_back(CommandStats(h.redis->port()));
      for (const auto& [v, n] : calls.back()) fleet[v] += n;
    }
    auto agree = [&] {
      for (const Host& at : hosts_) {
        if (!Agree(ByVerb(Top(at, "")["families"]), fleet)) return false;
        for (size_t i = 0; i < hosts_.size(); ++i) {
          if (!Agree(ByVerb(Top(at, std::to_string(hosts_[i].id))["families"]), calls[i])) return false;
        }
      }
      return true;
    };
    const bool ok = rt::Eventually(agree, rt::kSanitized ? 120s : 60s, 250ms);
    EXPECT_TRUE(ok) << when << ": fleet " << Show(ByVerb(Top(hosts_[0], "")["families"])) << " servers "
                    << Show(fleet);
    // The report of either collector: fleet totals and one entry per host.
    for (const Host& at : hosts_) {
      int st = 0;
      const std::string out = rt::ShellOutput(
          std::string(BM_COLLECTOR) + " report --address " + at.Address() + " --since 1h --limit 1000 --json",
          &st);
      ASSERT_EQ(st, 0) << out;
      const json r = json::parse(out, nullptr, false);
      ASSERT_FALSE(r.is_discarded()) << out;
      EXPECT_TRUE(Agree(ByVerb(r["families"]), fleet)) << when << ": " << out.substr(0, 2000);
      ASSERT_EQ(r["hosts"].size(), hosts_.size());
      for (size_t i = 0; i < hosts_.size(); ++i) {
        EXPECT_EQ(r["hosts"][i]["host"], std::to_string(hosts_[i].id));
        EXPECT_TRUE(Agree(ByVerb(r["hosts"][i]["families"]), calls[i])) << when << " host " << hosts_[i].id;
      }
    }
  }
  fs::path dir_;
  std::unique_ptr<rt::ClickHouseServer> ch_;
  std::vector<Host> hosts_;
};

TEST_F(FleetE2eTest, TwoHostsOneDatabaseThroughAnOutageAndARestart) {
  // Exact counts of full-speed redis-benchmark traffic need an agent built
  // for speed: a sanitized agent drops packets in the kernel under this
  // load. The code of this path runs under the sanitizers in its own tests.
  if (rt::kSanitized) GTEST_SKIP() << "exact counts under full-speed load need an optimised build";
  for (Host& h : hosts_) StartCollector(h);
  for (Host& h : hosts_) StartAgent(h);
  for (Host& h : hosts_) Load(h, 2000);
  ExpectFleetAgrees("first load");

  // Either collector's page shows the fleet: both hosts in the selector,
  // the fleet's top list, and one host's own when chosen.
  if (!rt::FindBrowser().empty()) {
    auto started = rt::PageDriver::Start({});
    ASSERT_TRUE(started.ok()) << started.error().message();
    rt::PageDriver& page = **started;
    const std::string options = "[...document.querySelectorAll('#host option')].map(o => o.value).join(',')";
    const std::string rows = "document.querySelectorAll('#top-families tbody tr').length";
    ASSERT_TRUE(page.Load("http://" + hosts_[0].Address() + "/#since=3600").ok());
    ASSERT_TRUE(page.WaitFor(options + " == '," + std::to_string(hosts_[0].id) + "," +
                                 std::to_string(hosts_[1].id) + "'",
                             {}, options)
                    .ok());
    ASSERT_TRUE(page.WaitFor(rows + " >= 4", {}, rows).ok());
    const std::string verbs =
        "[...document.querySelectorAll('#top-families tbody tr')].map(r => r.innerText).join('|')";
    for (const char* v : kVerbs) {
      EXPECT_TRUE(page.WaitFor(verbs + ".includes('" + v + "')", {}, verbs).ok()) << v;
    }
    EXPECT_TRUE(page.Screenshot(rt::ArtifactPath("fleet-page.png")).ok());
    ASSERT_TRUE(page.Choose("#host", std::to_string(hosts_[1].id)).ok());
    EXPECT_TRUE(page.WaitFor("location.hash.includes('host=" + std::to_string(hosts_[1].id) + "') && " +
                                 rows + " >= 4",
                             {}, "location.hash")
                    .ok());
    EXPECT_TRUE(page.Screenshot(rt::ArtifactPath("fleet-page-host.png")).ok());
    EXPECT_EQ(page.Console(), std::vector<std::string>{});
  }

  // ClickHouse goes away for 30 s while both hosts work.
  const auto stopped = std::chrono::steady_clock::now();
  ch_->Stop();
  while (std::chrono::steady_clock::now() - stopped < 30s) {
    for (Host& h : hosts_) Load(h, 500);
  }
  // Every collector has spooled rows it cannot ship (its /metrics says so).
  for (const Host& h : hosts_) {
    EXPECT_TRUE(rt::Eventually(
        [&] {
          const std::string m = rt::ShellOutput("curl -s http://" + h.Address() + "/metrics");
          return m.find("bm_collector_spool_rows 0\n") == std::string::npos &&
                 m.find("bm_collector_spool_rows ") != std::string::npos;
        },
        20s, 100ms));
  }
  ASSERT_TRUE(ch_->Start());
  ExpectFleetAgrees("after the outage");

  // One collector restarts mid-run; the agent finds it again.
  hosts_[1].collector->Stop(SIGTERM);
  StartCollector(hosts_[1]);
  for (Host& h : hosts_) Load(h, 1000);
  ExpectFleetAgrees("after the restart");
  for (const Host& h : hosts_) {
    const std::string m = rt::ShellOutput("curl -s http://" + h.Address() + "/metrics");
    EXPECT_NE(m.find("bm_collector_spool_overflow_rows_total 0\n"), std::string::npos) << m.substr(0, 500);
  }
}

}  // namespace
}  // namespace bm
