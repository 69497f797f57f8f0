// The agent program end to end, as its own process, against real peers: a
// redis-server driven by redis-benchmark (plain and pipelined) and redis-cli,
// and the stand-ins for the aggregator agent (bm-aggr-sink), the metrics
// agent (bm-metrics-sink, on the UNIX socket under the run directory) and the
// API (bm-api-sink over HTTPS with a test CA).
//
// The agent trusts only the system's CA bundle, so it runs in a mount
// namespace of its own in which the test CA is bound over that bundle.
//
// Needs root (capture, mount namespaces, file capabilities), tcpdump,
// unshare, setpriv, setcap, redis-server, redis-benchmark and redis-cli;
// skips otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/metrics.h"
#include "net/testing/peers.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"

namespace bm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = testsupport;
using json = nlohmann::json;
using testsupport::Child;

constexpr uint64_t kHostId = 4242;
constexpr char kToken[] = "e2e-token";
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::string Output(const std::string& command) { return rt::ShellOutput(command); }

// The calls per command of INFO commandstats ("set" -> 3000).
std::map<std::string, double> CommandStats(uint16_t port) {
  std::map<std::string, double> calls;
  const std::string text =
      Output(rt::FindProgram("redis-cli") + " -p " + std::to_string(port) + " INFO commandstats");
  static const std::regex line(R"(cmdstat_([a-z|]+):calls=(\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    calls[(*it)[1]] = std::stod((*it)[2]);
  }
  return calls;
}

std::string Missing() {
  if (geteuid() != 0) return "needs root";
  for (const char* p : {"tcpdump", "unshare", "redis-server", "redis-benchmark", "redis-cli"}) {
    if (rt::FindProgram(p).empty()) return std::string(p) + " is not installed";
  }
  static const bool namespaces = rt::RunProgram({"unshare", "-m", "--propagation", "private", "true"}) == 0;
  if (!namespaces) return "mount namespaces are not available";
  return "";
}

// A scratch directory with the agent's lock and run directories.
struct Scratch {
  fs::path dir;
  fs::path lock, run;
  Scratch() {
    dir = fs::temp_directory_path() /
          ("bm-agent-e2e-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    lock = dir / "lock";
    run = dir / "run";
    fs::create_directories(lock);
    fs::create_directories(run);
    chmod(lock.c_str(), 0700);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The peers of one agent run.
struct Peers {
  std::unique_ptr<Child> aggr;     // JSON lines on stdout
  std::unique_ptr<Child> metrics;  // JSON lines on stdout
  std::unique_ptr<Child> api;      // JSON lines on stdout
  std::string aggr_udp;
  std::string api_url;
  std::string metrics_socket;
};

std::string StartAggregator(Peers& p) {
  if (p.aggr_udp.empty()) p.aggr_udp = "127.0.0.1:" + std::to_string(rt::FreeUdpPort());
  p.aggr = std::make_unique<Child>(std::vector<std::string>{BM_AGGR_SINK, "--udp", p.aggr_udp},
                                   Child::Stream::kStdout);
  return p.aggr->started() ? "" : "bm-aggr-sink did not start";
}

std::string StartMetricsSink(Peers& p, const Scratch& s) {
  p.metrics_socket = link::MetricsSocketPath(s.run.string(), link::kDefaultMetricsAgentName, kHostId);
  fs::create_directories(fs::path(p.metrics_socket).parent_path());
  fs::remove(p.metrics_socket);  // an earlier sink's
  p.metrics = std::make_unique<Child>(std::vector<std::string>{BM_METRICS_SINK, "--listen", p.metrics_socket},
                                      Child::Stream::kStdout);
  for (int i = 0; i < 500 && !fs::exists(p.metrics_socket); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(p.metrics_socket) ? "" : "bm-metrics-sink did not start";
}

std::string StartApi(Peers& p, const net::testing::TestPki& pki) {
  p.api = std::make_unique<Child>(
      std::vector<std::string>{BM_API_SINK, "--token", kToken, "--cert", pki.cert, "--key", pki.key},
      Child::Stream::kStdout);
  const std::vector<std::string> first = p.api->WaitLines(1, 10s);
  if (first.empty()) return "bm-api-sink did not start";
  const json j = json::parse(first[0], nullptr, false);
  if (j.is_discarded() || !j.contains("listening")) return "bm-api-sink: " + first[0];
  const std::string addr = j["listening"];
  p.api_url = "https://localhost:" + addr.substr(addr.rfind(':') + 1);
  return "";
}

// The agent's command line inside a mount namespace whose system CA bundle
// is the test CA.
std::vector<std::string> AgentCommand(const Scratch& s, const std::string& ca,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      rt::FindProgram("unshare"),
      "-m",
      "--propagation",
      "private",
      "sh",
      "-c",
      std::string("mount --bind \"$0\" ") + kSystemBundle + " && shift && exec \"$@\"",
      ca,
      "ignored",
      BM_AGENT,
      "--config-file=",
      "--host-id=" + std::to_string(kHostId),
      "--api-token=" + std::string(kToken),
      "--log-type=stderr",
      "--lock-dir=" + s.lock.string(),
      "--run-dir=" + s.run.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The exit status of a child that ends by itself (bounded), else -1.
int WaitExit(Child& c, std::chrono::seconds limit) {
  const int st = c.Wait(limit);
  return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<json> JsonLines(Child& c) {
  std::vector<json> out;
  for (const std::string& l : c.Lines()) {
    json j = json::parse(l, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// ---- A recorded capture, replayed through the whole agent -------------------

struct Recording {
  std::string skip, error;
  std::string file;
  uint16_t port = 0;
  std::map<std::string, double> calls;  // INFO commandstats after the traffic
};

Recording Record() {
  Recording r;
  r.skip = Missing();
  if (!r.skip.empty()) return r;
  rt::RedisServer server(rt::FindProgram("redis-server"));
  if (!server.ready()) {
    r.error = "redis-server did not start";
    return r;
  }
  r.port = server.port();
  const std::string port = std::to_string(r.port);
  r.file = (fs::temp_directory_path() / ("bm-agent-e2e-" + std::to_string(getpid()) + ".pcap")).string();
  Child tcpdump({rt::FindProgram("tcpdump"), "-i", "lo", "-n", "-U", "-s", "0", "-B", "65536", "-Z", "root",
                 "-w", r.file, "tcp port " + port},
                Child::Stream::kStderr);
  if (!tcpdump.WaitFor("listening on", 20s)) {
    r.error = "tcpdump did not start";
    return r;
  }
  const std::string bench = rt::FindProgram("redis-benchmark") + " -h 127.0.0.1 -p " + port + " -r 10000 -q";
  const std::string cli = rt::FindProgram("redis-cli") + " -p " + port;
  if (std::system((bench + " -n 2000 -t set,get,incr,lpush > /dev/null").c_str()) != 0 ||
      std::system((bench + " -n 4000 -P 16 -t set,get > /dev/null").c_str()) != 0 ||
      std::system(
          (cli + " HSET user:1 name ada > /dev/null && " + cli + " HGET user:1 name > /dev/null").c_str()) !=
          0) {
    r.error = "redis-benchmark or redis-cli failed";
    return r;
  }
  uintmax_t size = 0;
  for (int stable = 0, i = 0; stable < 3 && i < 100; ++i) {
    std::this_thread::sleep_for(200ms);
    const uintmax_t now = fs::file_size(r.file);
    stable = now == size ? stable + 1 : 0;
    size = now;
  }
  tcpdump.Stop(SIGINT);
  r.calls = CommandStats(r.port);
  return r;
}

const Recording& SharedRecording() {
  static const Recording r = Record();
  return r;
}

class AgentTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    const Recording& r = SharedRecording();
    if (!r.file.empty()) fs::remove(r.file);
  }
  void SetUp() override {
    const std::string missing = Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string why;
    pki_ = net::testing::MakeTestPki(&why);
    if (!pki_) GTEST_SKIP() << why;
  }
  std::optional<net::testing::TestPki> pki_;
  Scratch scratch_;
};

// The replayed capture: every benchmarked command is counted once in the
// per-second query families, each family's digest reaches the API once,
// samples arrive over the typed stream, and the agent ends with status 0.
TEST_F(AgentTest, CaptureFileReachesEveryPeer) {
  const Recording& rec = SharedRecording();
  ASSERT_TRUE(rec.error.empty()) << rec.error;
  Peers peers;
  ASSERT_EQ(StartAggregator(peers), "");
  ASSERT_EQ(StartMetricsSink(peers, scratch_), "");
  ASSERT_EQ(StartApi(peers, *pki_), "");

  Child agent(AgentCommand(scratch_, pki_->ca,
                           {"--dump-file=" + rec.file, "--binding=127.0.0.1:" + std::to_string(rec.port),
                            "--api-uri=" + peers.api_url, "--aggr-uri=" + peers.aggr_udp,
                            "--fetch-config=true", "--max-sample-slots=100000", "--sample-interval=1",
                            // A file replays faster than the traffic ran: sampling must see
                            // every event for every digest to be uploaded.
                            "--block-fanout"}),
              Child::Stream::kStderr);
  ASSERT_TRUE(agent.started());
  ASSERT_EQ(WaitExit(agent, 60s), 0) << Join(agent.Lines());
  ASSERT_TRUE(agent.WaitFor("bm-redis-query version", 1s));
  EXPECT_TRUE(agent.WaitFor("exiting main", 1s)) << Join(agent.Lines());
  std::this_thread::sleep_for(500ms);  // the sinks print what they already received

  // Digests: each id once, with its text.
  std::map<std::string, std::string> digest_of;  // 16 hex digits -> digest text
  std::map<std::string, int> uploads;
  bool checkin = false, startup_event = false, config_report = false;
  for (const json& j : JsonLines(*peers.api)) {
    ASSERT_FALSE(j.contains("error")) << j.dump();
    const std::string path = j.value("path", "");
    if (path.ends_with("/checkin")) checkin = true;
    if (path.ends_with("/config/current") && j["body"]["Elems"].contains("binding")) config_report = true;
    if (path == "/v2/events" && j["body"].value("type", "") == "Agent Startup") startup_event = true;
    if (path != "/v2/queries") continue;
    for (const json& q : j["body"]) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", std::stoull(q["id"].get<std::string>()));
      digest_of[hex] = q["digest"];
      ++uploads[hex];
    }
  }
  EXPECT_TRUE(checkin);
  EXPECT_TRUE(startup_event);
  EXPECT_TRUE(config_report);
  ASSERT_FALSE(uploads.empty());
  for (const auto& [id, n] : uploads)
    EXPECT_EQ(n, 1) << "digest " << id << " (" << digest_of[id] << ") uploaded " << n << " times";

  // Per-family counts, summed over the seconds and grouped by the digest's
  // command word, against the server's own count.
  std::map<std::string, double> by_command;
  static const std::regex family(R"(^host\.queries\.q\.([0-9a-f]{16})\.tput$)");
  for (const json& j : JsonLines(*peers.aggr)) {
    // The aggregator sender tries an address with an empty write.
    if (j.value("error", "") == "empty datagram") continue;
    ASSERT_FALSE(j.contains("error")) << j.dump();
    EXPECT_EQ(j.value("host", uint64_t{0}), kHostId);
    std::smatch m;
    const std::string name = j.value("name", "");
    if (!std::regex_match(name, m, family)) continue;
    ASSERT_TRUE(digest_of.count(m[1])) << "no digest uploaded for family " << m[1] << "\n"
                                       << Join(agent.Lines()) << Join(peers.api->Lines());
    std::string word = digest_of[m[1]].substr(0, digest_of[m[1]].find(' '));
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    by_command[word] += j.value("value", 0.0);
  }
  for (const char* cmd : {"set", "get", "incr", "lpush", "hset", "hget"}) {
    EXPECT_EQ(by_command[cmd], rec.calls.at(cmd)) << cmd;
  }

  // Samples over the typed stream, of this host's queries.
  const std::vector<json> samples = JsonLines(*peers.metrics);
  ASSERT_FALSE(samples.empty());
  for (const json& s : samples) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", std::stoull(s["query"].get<std::string>()));
    EXPECT_TRUE(digest_of.count(hex)) << s.dump();
    EXPECT_FALSE(s.value("text", "").empty()) << s.dump();
  }
}

// Dry runs send nothing anywhere and still end in order, with or without a
// sample queue (whose drain stands in for the link to the metrics agent).
TEST_F(AgentTest, DryRunSendsNothingAndEnds) {
  const Recording& rec = SharedRecording();
  ASSERT_TRUE(rec.error.empty()) << rec.error;
  for (const bool sampling : {true, false}) {
    SCOPED_TRACE(sampling ? "sampling" : "disable-sampling");
    Peers peers;
    ASSERT_EQ(StartAggregator(peers), "");
    ASSERT_EQ(StartMetricsSink(peers, scratch_), "");
    ASSERT_EQ(StartApi(peers, *pki_), "");
    Child agent(
        AgentCommand(scratch_, pki_->ca,
                     {"--dump-file=" + rec.file, "--binding=127.0.0.1:" + std::to_string(rec.port),
                      "--api-uri=" + peers.api_url, "--aggr-uri=" + peers.aggr_udp, "--fetch-config=false",
                      "--dry-run", sampling ? "--disable-sampling=false" : "--disable-sampling"}),
        Child::Stream::kStderr);
    ASSERT_EQ(WaitExit(agent, 60s), 0) << Join(agent.Lines());
    EXPECT_TRUE(agent.WaitFor("exiting main", 1s)) << Join(agent.Lines());
    std::this_thread::sleep_for(300ms);
    for (const json& j : JsonLines(*peers.api)) {
      EXPECT_TRUE(j.contains("listening") || j.value("method", "") == "GET") << j.dump();
    }
    EXPECT_TRUE(JsonLines(*peers.aggr).empty());
    EXPECT_TRUE(JsonLines(*peers.metrics).empty());
  }
}

// Live capture on lo with every peer down at the start: capture goes on, the
// metrics reach the aggregator, the link connects once the metrics agent is
// up; a second instance is refused with status 5 (unless a supervisor
// started it); SIGTERM ends the agent with status 0.
TEST_F(AgentTest, LiveCaptureOutlivesAbsentPeersAndEndsOnSignal) {
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  Peers peers;
  peers.aggr_udp = "127.0.0.1:" + std::to_string(rt::FreeUdpPort());  // nobody there yet
  const std::string dead_api = "https://localhost:" + std::to_string(rt::FreeTcpPort());
  const std::vector<std::string> options = {"--binding=127.0.0.1:" + port, "--capture-device=lo",
                                            "--api-uri=" + dead_api,       "--aggr-uri=" + peers.aggr_udp,
                                            "--fetch-config=false",        "--max-sample-slots=100000",
                                            "--sample-interval=1"};

  Child agent(AgentCommand(scratch_, pki_->ca, options), Child::Stream::kStderr);
  ASSERT_TRUE(agent.WaitFor("sniffer agent for device", 20s)) << Join(agent.Lines());

  // The same host and lock directory: refused.
  {
    Child second(AgentCommand(scratch_, pki_->ca, options), Child::Stream::kStderr);
    EXPECT_EQ(WaitExit(second, 20s), 5);
    EXPECT_TRUE(second.WaitFor("another instance appears to be running", 1s)) << Join(second.Lines());
  }
  // A supervisor's child takes no lock.
  {
    std::vector<std::string> args = AgentCommand(scratch_, pki_->ca, options);
    args.insert(args.begin(), {rt::FindProgram("env"), "__BM_SUPERVISOR=1"});
    Child supervised(args, Child::Stream::kStderr);
    EXPECT_TRUE(supervised.WaitFor("sniffer agent for device", 20s)) << Join(supervised.Lines());
    ASSERT_EQ(kill(supervised.pid(), SIGTERM), 0);
    EXPECT_EQ(WaitExit(supervised, 20s), 0) << Join(supervised.Lines());
  }

  // The peers come up late.
  ASSERT_EQ(StartAggregator(peers), "");
  ASSERT_EQ(StartMetricsSink(peers, scratch_), "");
  const std::string cli = rt::FindProgram("redis-cli") + " -p " + port;
  const std::string bench =
      rt::FindProgram("redis-benchmark") + " -p " + port + " -q -n 500 -t set,get > /dev/null";
  bool metrics = false, samples = false;
  for (int round = 0; round < 20 && !(metrics && samples); ++round) {
    ASSERT_EQ(std::system(bench.c_str()), 0);
    std::this_thread::sleep_for(500ms);
    for (const json& j : JsonLines(*peers.aggr)) {
      if (j.value("name", "") == "host.totals.queries.tput" && j.value("value", 0.0) > 0) metrics = true;
    }
    samples = !JsonLines(*peers.metrics).empty();
  }
  EXPECT_TRUE(metrics) << "no query metrics reached the aggregator\n" << Join(agent.Lines());
  EXPECT_TRUE(samples) << "no samples reached the metrics agent";

  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(agent, 20s), 0) << Join(agent.Lines());
  EXPECT_TRUE(agent.WaitFor("exiting on terminated", 1s)) << Join(agent.Lines());
}

// Capture through the helper by an agent without any capability: the
// helper alone holds the raw-network capability (a file capability).
TEST_F(AgentTest, HelperCapturesForAnUnprivilegedAgent) {
  for (const char* p : {"setpriv", "setcap"}) {
    if (rt::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
  }
  const fs::path helper = scratch_.dir / "bm-dump";
  fs::copy_file(BM_DUMP, helper);
  ASSERT_EQ(chown(helper.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(helper.c_str(), 0750), 0);
  ASSERT_EQ(rt::RunProgram({"setcap", "cap_net_raw+ep", helper.string()}), 0);
  ASSERT_EQ(chown(scratch_.lock.c_str(), 65534, 65534), 0);
  chmod(scratch_.dir.c_str(), 0755);

  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  Peers peers;
  ASSERT_EQ(StartAggregator(peers), "");
  Child agent(
      {rt::FindProgram("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
       BM_AGENT, "--config-file=", "--host-id=" + std::to_string(kHostId),
       "--api-token=" + std::string(kToken), "--log-type=stderr", "--lock-dir=" + scratch_.lock.string(),
       "--run-dir=" + scratch_.run.string(), "--binding=127.0.0.1:" + port,
       "--pcap-helper=" + helper.string(), "--aggr-uri=" + peers.aggr_udp,
       "--api-uri=https://localhost:" + std::to_string(rt::FreeTcpPort()), "--fetch-config=false"},
      Child::Stream::kStderr);
  ASSERT_TRUE(agent.WaitFor("sniffer agent with pcap helper", 20s)) << Join(agent.Lines());

  const std::string bench =
      rt::FindProgram("redis-benchmark") + " -p " + port + " -q -n 500 -t set > /dev/null";
  bool metrics = false;
  for (int round = 0; round < 20 && !metrics; ++round) {
    ASSERT_EQ(std::system(bench.c_str()), 0);
    std::this_thread::sleep_for(500ms);
    for (const json& j : JsonLines(*peers.aggr)) {
      if (j.value("name", "") == "host.totals.queries.tput" && j.value("value", 0.0) > 0) metrics = true;
    }
  }
  EXPECT_TRUE(metrics) << "no query metrics reached the aggregator\n" << Join(agent.Lines());

  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(agent, 20s), 0) << Join(agent.Lines());
}

}  // namespace
}  // namespace bm
