// Prometheus itself against the collector: Debian's prometheus server
// scrapes a collector with the shipped scrape configuration (its targets
// and interval changed to the test's), while the agent captures a
// redis-benchmark workload live on lo. What PromQL answers per verb, as
// increase() and as the exact difference of the counters, equals the
// server's INFO commandstats, with the exposition capped to two families
// per host (the rest in family="other"). Every expression of the shipped
// Grafana dashboard names only metrics and labels the exposition has, and
// answers in Prometheus.
//
// Needs root (live capture), redis-server, redis-benchmark, redis-cli,
// prometheus and promtool; skips otherwise. About 30 s.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

constexpr uint64_t kHostId = 5151;
const char* const kVerbs[] = {"set", "get", "incr", "lpush"};

std::string Missing() {
  if (geteuid() != 0) return "needs root";
  for (const char* p : {"redis-server", "redis-benchmark", "redis-cli", "prometheus", "promtool"}) {
    if (rt::FindProgram(p).empty()) return std::string(p) + " is not installed";
  }
  return "";
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The Prometheus server's query API.
class PromQL {
 public:
  explicit PromQL(uint16_t port) : client_("127.0.0.1", port) { client_.set_read_timeout(10, 0); }
  // The result vector of an instant query at `at` (now when 0), or an
  // error text in `error`.
  json Query(const std::string& q, double at = 0, std::string* error = nullptr) {
    httplib::Params p{{"query", q}};
    if (at > 0) p.emplace("time", std::to_string(at));
    auto r = client_.Get("/api/v1/query", p, httplib::Headers{});
    if (!r) {
      if (error) *error = "no answer";
      return json::array();
    }
    const json j = json::parse(r->body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") {
      if (error) *error = r->body;
      return json::array();
    }
    return j["data"]["result"];
  }
  // A result vector as label value -> sample value.
  std::map<std::string, double> By(const std::string& label, const std::string& q, double at = 0) {
    std::map<std::string, double> out;
    for (const json& s : Query(q, at)) {
      out[s["metric"].value(label, "")] = std::stod(s["value"][1].get<std::string>());
    }
    return out;
  }
  bool Ready() {
    auto r = client_.Get("/-/ready");
    return r && r->status == 200;
  }

 private:
  httplib::Client client_;
};

// ---- PromQL names ------------------------------------------------------------

struct Names {
  std::set<std::string> metrics;
  std::set<std::string> labels;
};

// The metric names and label names an expression uses: identifiers not
// called as functions and not keywords are metric names; names before a
// matcher inside braces and inside by/without/on/ignoring/group_* lists are
// label names. Strings and range durations are skipped.
Names NamesOf(const std::string& expr) {
  // Aggregations, which may take their by/without list before the
  // parenthesis.
  static const std::set<std::string> kAggregations = {"sum",     "min",      "max",          "avg",
                                                      "count",   "stddev",   "stdvar",       "topk",
                                                      "bottomk", "quantile", "count_values", "group"};
  static const std::set<std::string> kKeywords = {"by",          "without", "on",  "ignoring", "group_left",
                                                  "group_right", "bool",    "and", "or",       "unless",
                                                  "offset",      "inf",     "nan"};
  Names n;
  size_t i = 0;
  bool in_braces = false;
  bool in_list = false;  // after by ( ... etc.
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
  while (i < expr.size()) {
    const char c = expr[i];
    if (c == '"' || c == '\'' || c == '`') {
      const size_t end = expr.find(c, i + 1);
      i = end == std::string::npos ? expr.size() : end + 1;
    } else if (c == '[') {
      i = expr.find(']', i) + 1;
    } else if (c == '{') {
      in_braces = true, ++i;
    } else if (c == '}') {
      in_braces = false, ++i;
    } else if (c == ')' && in_list) {
      in_list = false, ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < expr.size() && (ident(expr[i]) || expr[i] == '.')) ++i;  // 1e6, 0.5
    } else if (ident(c)) {
      size_t end = i;
      while (end < expr.size() && ident(expr[end])) ++end;
      const std::string word = expr.substr(i, end - i);
      size_t next = end;
      while (next < expr.size() && expr[next] == ' ') ++next;
      if (in_braces || in_list) {
        n.labels.insert(word);
      } else if (kKeywords.count(word)) {
        if (word != "offset" && word != "bool" && next < expr.size() && expr[next] == '(') {
          in_list = true;
          next++;
        }
      } else if (kAggregations.count(word)) {
        // a function or operator, never a metric here
      } else if (next >= expr.size() || expr[next] != '(') {
        n.metrics.insert(word);
      }
      i = word == "by" || word == "without" || word == "on" || word == "ignoring" || word == "group_left" ||
                  word == "group_right"
              ? next
              : end;
    } else {
      ++i;
    }
  }
  return n;
}

// metric name -> its label names, from an exposition.
std::map<std::string, std::set<std::string>> Exposed(const std::string& text) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(text);
  static const std::regex label(R"(([a-zA-Z_][a-zA-Z0-9_]*)=")");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t end = line.find_first_of("{ ");
    std::set<std::string>& labels = out[line.substr(0, end)];
    if (end != std::string::npos && line[end] == '{') {
      const std::string inside = line.substr(end, line.find("} ") - end);
      for (std::sregex_iterator it(inside.begin(), inside.end(), label), e; it != e; ++it)
        labels.insert((*it)[1]);
    }
  }
  return out;
}

TEST(NamesOfTest, ReadsMetricsAndLabels) {
  const Names n = NamesOf(
      R"(topk(10, sum by (family, digest) (rate(bm_family_time_microseconds_total{host=~"$host", verb!="x{y}"}[1m])) / 1e6) + on (instance) group_left (job) up offset 5m)");
  EXPECT_EQ(n.metrics, (std::set<std::string>{"bm_family_time_microseconds_total", "up"}));
  EXPECT_EQ(n.labels, (std::set<std::string>{"family", "digest", "host", "verb", "instance", "job"}));
}

// ---- the live test -----------------------------------------------------------

struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path() / ("bm-prometheus-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir / "lock");
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "tsdb");
    chmod((dir / "lock").c_str(), 0700);
    std::ofstream(dir / "api-token") << "local\n";
    chmod((dir / "api-token").c_str(), 0600);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(PrometheusE2eTest, PromQLPerVerbEqualsCommandStatsAndTheDashboardNamesWhatIsExposed) {
  // Exact counts of full-speed redis-benchmark traffic need an agent built
  // for speed: a sanitized agent drops packets in the kernel under this
  // load. The code of this path runs under the sanitizers in its own tests.
  if (rt::kSanitized) GTEST_SKIP() << "exact counts under full-speed load need an optimised build";
  const std::string missing = Missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  Scratch scratch;
  const fs::path shipped = fs::path(BM_PACKAGING_DIR) / "prometheus.yml";
  const std::string promtool = rt::FindProgram("promtool");
  int st = 0;
  std::string out = rt::ShellOutput(promtool + " check config " + shipped.string() + " 2>&1", &st);
  ASSERT_EQ(st, 0) << out;

  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  const uint16_t http = rt::FreeTcpPort(), udp = rt::FreeUdpPort();
  const std::string http_addr = "127.0.0.1:" + std::to_string(http);
  Child collector(
      {BM_COLLECTOR, "serve", "--db", (scratch.dir / "c.db").string(), "--http", http_addr, "--udp",
       "127.0.0.1:" + std::to_string(udp), "--unix", "", "--run-dir", (scratch.dir / "run").string(),
       "--api-token-file", (scratch.dir / "api-token").string(), "--metrics-families", "2"},
      Child::Stream::kStdout);
  ASSERT_TRUE(collector.WaitFor("listening http://", 20s)) << Join(collector.Lines());
  Child agent({BM_AGENT, "--config-file=", "--host-id=" + std::to_string(kHostId), "--api-token=local",
               "--log-type=stderr", "--lock-dir=" + (scratch.dir / "lock").string(),
               "--run-dir=" + (scratch.dir / "run").string(), "--binding=127.0.0.1:" + port,
               "--capture-device=lo", "--api-uri=http://" + http_addr,
               "--aggr-uri=127.0.0.1:" + std::to_string(udp), "--max-sample-slots=100000"},
              Child::Stream::kStderr);
  ASSERT_TRUE(agent.WaitFor("capturing on device lo", 30s)) << Join(agent.Lines());

  // The shipped configuration with the test's target and a 1 s interval.
  std::string config = ReadFile(shipped);
  config = std::regex_replace(config, std::regex("scrape_interval: 15s"), "scrape_interval: 1s");
  config = std::regex_replace(config, std::regex(R"(( *)- redis-host-1:8035\n *- redis-host-2:8035\n)"),
                              "$1- " + http_addr + "\n");
  ASSERT_NE(config.find("- " + http_addr + "\n"), std::string::npos) << config;
  const fs::path own = scratch.dir / "prometheus.yml";
  std::ofstream(own) << config;
  out = rt::ShellOutput(promtool + " check config " + own.string() + " 2>&1", &st);
  ASSERT_EQ(st, 0) << out << config;
  const uint16_t prom_port = rt::FreeTcpPort();
  Child prometheus({rt::FindProgram("prometheus"), "--config.file=" + own.string(),
                    "--storage.tsdb.path=" + (scratch.dir / "tsdb").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                   Child::Stream::kStderr);
  PromQL prom(prom_port);
  ASSERT_TRUE(rt::Eventually([&] { return prom.Ready(); }, 60s, 100ms)) << Join(prometheus.Lines());
  ASSERT_TRUE(rt::Eventually([&] { return prom.By("job", "up == 1")["bm-collector"] == 1; }, 30s, 200ms))
      << Join(prometheus.Lines());

  const std::string bench = rt::FindProgram("redis-benchmark") + " -h 127.0.0.1 -p " + port + " -r 10000 -q";
  // set and get first and ten times as often as incr and lpush: their
  // families stay the two busiest by time, so once they have their series
  // (before the measured range) the ranking keeps them (at four times, a
  // few slow incr or lpush replies on a busy machine could outweigh them). A family that
  // loses its series inside a range leaves the instant sums (Prometheus
  // marks it stale), which the exact comparison below would show.
  auto load = [&](int n) {
    ASSERT_EQ(std::system((bench + " -n " + std::to_string(10 * n) + " -t set,get > /dev/null").c_str()), 0);
    ASSERT_EQ(std::system((bench + " -n " + std::to_string(n) + " -t incr,lpush > /dev/null").c_str()), 0);
  };
  const std::string host = "{host=\"" + std::to_string(kHostId) + "\"}";
  const std::string per_verb = "sum by (verb) (bm_family_queries_total" + host + ")";
  const double limit_s = rt::kSanitized ? 120 : 60;
  // Waits until Prometheus holds exactly these counts, then for a scrape
  // after that: the time returned has a sample of them on both sides.
  auto settled = [&](const std::map<std::string, double>& calls) {
    std::map<std::string, double> got;
    const bool agree = rt::Eventually(
        [&] {
          got = prom.By("verb", per_verb);
          for (const char* v : kVerbs) {
            if (got[v] != calls.at(v)) return false;
          }
          return true;
        },
        std::chrono::milliseconds(static_cast<int>(limit_s * 1000)), 200ms);
    std::string shown;
    for (const auto& [v, n] : got) shown += v + "=" + std::to_string(n) + " ";
    EXPECT_TRUE(agree) << "Prometheus has " << shown;
    // The counts agree from some scrape before now on. The time returned
    // lies a second later, with a scrape after it: the range below starts
    // up to a second before that time (it is rounded up to whole seconds),
    // so its start falls between two samples that both hold these counts,
    // never before the series' first sample.
    const double at = Now() + 1.0;
    EXPECT_TRUE(rt::Eventually(
        [&] {
          const json r = prom.Query("min(timestamp(bm_family_queries_total" + host + "))");
          return !r.empty() && std::stod(r[0]["value"][1].get<std::string>()) > at;
        },
        10s, 100ms));
    return at;
  };

  // Every family there before the measured range: none starts inside it.
  load(200);
  const std::map<std::string, double> before = CommandStats(server.port());
  const double t0 = settled(before);
  load(1000);
  const std::map<std::string, double> after = CommandStats(server.port());
  settled(after);
  // A range of at least 10 s, so that increase()'s extrapolation to its
  // ends (up to a scrape interval at each) stays small beside it.
  EXPECT_TRUE(rt::Eventually(
      [&] {
        const json r = prom.Query("min(timestamp(bm_family_queries_total" + host + "))");
        return !r.empty() && std::stod(r[0]["value"][1].get<std::string>()) > t0 + 10;
      },
      30s, 100ms));
  const double t1 = Now();
  const int range = static_cast<int>(std::ceil(t1 - t0));
  const std::string r = "[" + std::to_string(range) + "s]";

  const std::map<std::string, double> increase =
      prom.By("verb", "sum by (verb) (increase(bm_family_queries_total" + host + r + "))", t1);
  const std::map<std::string, double> exact = prom.By("verb",
                                                      per_verb + " - sum by (verb) (bm_family_queries_total" +
                                                          host + " offset " + r.substr(1, r.size() - 2) + ")",
                                                      t1);
  for (const char* v : kVerbs) {
    SCOPED_TRACE(v);
    const double want = after.at(v) - before.at(v);
    EXPECT_EQ(exact.count(v) ? exact.at(v) : -1, want);
    // increase() extrapolates from the first and last samples in the range
    // to its ends: at most one 1 s interval at each end.
    ASSERT_TRUE(increase.count(v));
    EXPECT_GE(increase.at(v), want - 1e-6);
    EXPECT_LE(increase.at(v), want * range / (range - 2.5)) << "range " << range << " s";
  }
  std::cout << "range " << range << " s; increase() per verb:";
  for (const auto& [v, n] : increase) std::cout << " " << v << "=" << n;
  std::cout << "\n";

  // Two families have series of their own (set's and get's), the rest are
  // in "other" by verb.
  std::map<std::string, std::set<std::string>> families;  // verb -> family labels
  for (const json& s : prom.Query("bm_family_queries_total" + host, t1)) {
    families[s["metric"].value("verb", "")].insert(s["metric"].value("family", ""));
  }
  // (What set and get counted before the first ranking gave them their
  // series is in "other" too.)
  for (const char* v : {"set", "get"}) {
    EXPECT_EQ(families[v].size() - families[v].count("other"), 1u) << v;
  }
  EXPECT_EQ(families["incr"], std::set<std::string>{"other"});
  EXPECT_EQ(families["lpush"], std::set<std::string>{"other"});

  // The dashboard: every expression names metrics and labels the
  // exposition has (or Prometheus adds: instance, job), and answers.
  httplib::Client c("127.0.0.1", http);
  auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  const auto exposed = Exposed(metrics->body);
  ASSERT_TRUE(exposed.count("bm_family_queries_total"));
  const json dashboard = json::parse(ReadFile(fs::path(BM_PACKAGING_DIR) / "grafana-dashboard.json"));
  int checked = 0;
  std::function<void(const json&)> walk = [&](const json& j) {
    if (j.is_array()) {
      for (const json& e : j) walk(e);
      return;
    }
    if (!j.is_object()) return;
    std::string expr;
    if (j.contains("expr") && j["expr"].is_string()) expr = j["expr"];
    std::set<std::string> used_labels;
    std::set<std::string> used_metrics;
    if (!expr.empty()) {
      const Names n = NamesOf(expr);
      used_metrics = n.metrics;
      used_labels = n.labels;
      if (j.contains("legendFormat")) {
        const std::string legend = j["legendFormat"];
        static const std::regex field(R"(\{\{\s*(\w+)\s*\}\})");
        for (std::sregex_iterator it(legend.begin(), legend.end(), field), e; it != e; ++it) {
          used_labels.insert((*it)[1]);
        }
      }
    }
    // Template variables: label_values(metric, label).
    if (j.contains("query") && j["query"].is_string()) {
      std::smatch m;
      const std::string q = j["query"];
      if (std::regex_search(q, m, std::regex(R"(label_values\(\s*(\w+)\s*,\s*(\w+)\s*\))"))) {
        used_metrics.insert(m[1]);
        used_labels.insert(m[2]);
      }
    }
    if (!used_metrics.empty()) {
      ++checked;
      SCOPED_TRACE(expr.empty() ? j["query"].get<std::string>() : expr);
      std::set<std::string> have = {"instance", "job"};
      for (const std::string& name : used_metrics) {
        EXPECT_TRUE(exposed.count(name)) << name << " is not in the exposition";
        if (exposed.count(name)) have.insert(exposed.at(name).begin(), exposed.at(name).end());
      }
      for (const std::string& label : used_labels) EXPECT_TRUE(have.count(label)) << "label " << label;
      if (!expr.empty()) {
        std::string error;
        const std::string q = std::regex_replace(expr, std::regex(R"(\$host)"), ".*");
        const json result = prom.Query(q, t1, &error);
        EXPECT_TRUE(error.empty()) << error;
        EXPECT_FALSE(result.empty()) << "no answer from Prometheus";
      }
    }
    for (const auto& [key, value] : j.items()) walk(value);
  };
  walk(dashboard);
  EXPECT_GE(checked, 5);
}

}  // namespace
}  // namespace bm
