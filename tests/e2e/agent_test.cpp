// The agent program end to end, as its own process, against real peers: a
// redis-server driven by redis-benchmark (plain and pipelined) and redis-cli,
// and the stand-ins for the aggregator agent (bm-aggr-sink), the metrics
// agent (bm-metrics-sink, on the UNIX socket under the run directory) and the
// API (bm-api-sink over HTTPS with a test CA).
//
// The agent trusts only the system's CA bundle, so it runs in a mount
// namespace of its own in which the test CA is bound over that bundle.
// Timings of minutes (the check-in's schedule, the pause without a capture
// device) are shortened through bm-redis-query-hooked, the same agent with
// its run sequence's clock and pauses set from the environment.
//
// Needs root (capture, mount namespaces, file capabilities), tcpdump,
// unshare, setpriv, setcap, redis-server, redis-benchmark and redis-cli;
// skips otherwise.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/checkin.h"
#include "link/metrics.h"
#include "net/testing/peers.h"
#include "testsupport/netns.h"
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
  rt::Eventually([&] { return fs::exists(p.metrics_socket); }, std::chrono::seconds(5),
                 std::chrono::milliseconds(10));
  return fs::exists(p.metrics_socket) ? "" : "bm-metrics-sink did not start";
}

// A restarted sink listens where the first one did.
std::string StartApi(Peers& p, const net::testing::TestPki& pki, const std::string& config = "") {
  std::vector<std::string> args{BM_API_SINK, "--token", kToken, "--cert", pki.cert, "--key", pki.key};
  if (!p.api_url.empty()) {
    args.insert(args.end(), {"--listen", "127.0.0.1:" + p.api_url.substr(p.api_url.rfind(':') + 1)});
  }
  if (!config.empty()) args.insert(args.end(), {"--config", config});
  p.api = std::make_unique<Child>(args, Child::Stream::kStdout);
  const std::vector<std::string> first = p.api->WaitLines(1, 10s);
  if (first.empty()) return "bm-api-sink did not start";
  const json j = json::parse(first[0], nullptr, false);
  if (j.is_discarded() || !j.contains("listening")) return "bm-api-sink: " + first[0];
  const std::string addr = j["listening"];
  p.api_url = "https://localhost:" + addr.substr(addr.rfind(':') + 1);
  return "";
}

// The agent's command line inside a mount namespace whose system CA bundle
// is the test CA; `env` (NAME=VALUE) is added to its environment and
// `program` runs instead of the shipped agent.
std::vector<std::string> AgentCommand(const Scratch& s, const std::string& ca,
                                      const std::vector<std::string>& extra,
                                      const std::vector<std::string>& env = {},
                                      const std::string& program = BM_AGENT) {
  std::vector<std::string> args = {rt::FindProgram("env")};
  args.insert(args.end(), env.begin(), env.end());
  const std::vector<std::string> rest = {
      rt::FindProgram("unshare"),
      "-m",
      "--propagation",
      "private",
      "sh",
      "-c",
      std::string("mount --bind \"$0\" ") + kSystemBundle + " && shift && exec \"$@\"",
      ca,
      "ignored",
      program,
      "--config-file=",
      "--host-id=" + std::to_string(kHostId),
      "--api-token=" + std::string(kToken),
      "--log-type=stderr",
      "--lock-dir=" + s.lock.string(),
      "--run-dir=" + s.run.string()};
  args.insert(args.end(), rest.begin(), rest.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> HookedCommand(const Scratch& s, const std::string& ca,
                                       const std::vector<std::string>& env,
                                       const std::vector<std::string>& extra) {
  return AgentCommand(s, ca, extra, env, BM_HOOKED_AGENT);
}

// A command line for the shell (words without quoting).
std::string Words(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Checks `done` every 100 ms until it holds or the limit passes.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit) {
  return rt::Eventually(done, limit, 100ms);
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

// Waits (bounded) until a capture of the server's port holds every packet
// so far: the capture is written in order, so once the reply to a last
// marker command is in the file, so is everything before it.
bool CaptureComplete(const std::string& file, const std::string& port) {
  constexpr char kMarker[] = "bm-e2e-capture-end";
  if (rt::RunProgram({"redis-cli", "-p", port, "ECHO", kMarker}) != 0) return false;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t first = bytes.find(kMarker);
    if (first != std::string::npos && bytes.find(kMarker, first + 1) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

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
  if (!CaptureComplete(r.file, port)) {
    r.error = "tcpdump did not write the whole traffic";
    return r;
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

// A dry run's start-up touches no network at all, even with the default of
// fetch-config: in a network namespace without any interface up (no
// resolver, no route) it still runs to its end, and the system-call trace
// shows no Internet socket. The banner shows the API URI without its
// password, and a bad profiling option ends the profiler with its error as
// the whole line.
TEST_F(AgentTest, DryRunTouchesNoNetworkAndShowsNoSecret) {
  const Recording& rec = SharedRecording();
  ASSERT_TRUE(rec.error.empty()) << rec.error;
  const std::string strace = rt::FindProgram("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const fs::path trace = scratch_.dir / "trace";
  std::vector<std::string> args = {rt::FindProgram("unshare"), "-n", strace,        "-f", "-qq", "-e",
                                   "trace=execve,%network",    "-o", trace.string()};
  const std::vector<std::string> agent_args = AgentCommand(
      scratch_, pki_->ca,
      {"--dump-file=" + rec.file, "--binding=127.0.0.1:" + std::to_string(rec.port), "--dry-run",
       "--api-uri=https://bm:hunter2@api.invalid:4443/", "--aggr-uri=127.0.0.1:9", "--profiling=heap"});
  args.insert(args.end(), agent_args.begin(), agent_args.end());
  Child agent(args, Child::Stream::kStderr);
  ASSERT_EQ(WaitExit(agent, 60s), 0) << Join(agent.Lines());
  const std::string out = Join(agent.Lines());
  EXPECT_NE(out.find("exiting main"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_NE(out.find("sending to [127.0.0.1:9] and https://api.invalid:4443/\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\] prof: option 'heap' isn't type/duration\n)"))) << out;

  std::ifstream in(trace);
  const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(calls.find("execve(\"" + std::string(BM_AGENT) + "\""), std::string::npos) << calls;
  EXPECT_EQ(calls.find("AF_INET"), std::string::npos) << calls;  // AF_INET and AF_INET6
}

// A termination signal right after the last command loses nothing that was
// measured: every command reaches the aggregator, the last partial second
// included, and the query log holds the row of a digest first seen in the
// last moment.
TEST_F(AgentTest, SignalLosesNothingMeasured) {
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  Peers peers;
  ASSERT_EQ(StartAggregator(peers), "");
  const fs::path query_log = scratch_.dir / "queries.csv";
  Child agent(AgentCommand(scratch_, pki_->ca,
                           {"--binding=127.0.0.1:" + port, "--capture-device=lo",
                            "--api-uri=https://localhost:" + std::to_string(rt::FreeTcpPort()),
                            "--aggr-uri=" + peers.aggr_udp, "--fetch-config=false",
                            "--query-log=" + query_log.string(), "--query-log-buffer-size=1048576"}),
              Child::Stream::kStderr);
  ASSERT_TRUE(agent.started());

  // The sum of a verb's counts over every second the sink received.
  auto verb_count = [&](const std::string& verb) {
    double n = 0;
    for (const json& j : JsonLines(*peers.aggr)) {
      if (j.value("name", "") == "host.verbs." + verb + ".tput") n += j.value("value", 0.0);
    }
    return n;
  };
  // Capture is live once a probe command comes back counted.
  const std::string cli = rt::FindProgram("redis-cli") + " -p " + port;
  ASSERT_TRUE(Eventually(
      [&] { return std::system((cli + " PING > /dev/null").c_str()) == 0 && verb_count("ping") > 0; }, 30s))
      << Join(agent.Lines());

  constexpr int kSets = 3000;
  const std::string load = rt::FindProgram("redis-benchmark") + " -p " + port + " -q -n " +
                           std::to_string(kSets) + " -t set > /dev/null && " + cli +
                           " HSET bm-last-moment f v > /dev/null";
  ASSERT_EQ(std::system(load.c_str()), 0);
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(agent, 20s), 0) << Join(agent.Lines());
  EXPECT_TRUE(agent.WaitFor("exiting on terminated", 1s)) << Join(agent.Lines());

  ASSERT_EQ(CommandStats(server.port())["set"], kSets);
  // The sink prints what it already received.
  EXPECT_TRUE(Eventually([&] { return verb_count("set") >= kSets && verb_count("hset") >= 1; }, 5s))
      << "set " << verb_count("set") << " of " << kSets << ", hset " << verb_count("hset") << "\n"
      << Join(agent.Lines());
  EXPECT_EQ(verb_count("set"), kSets);
  EXPECT_EQ(verb_count("hset"), 1);

  std::ifstream in(query_log);
  const std::string rows((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(rows.find("HSET bm-last-moment f v"), std::string::npos) << rows;
}

// A metrics agent whose socket the agent may not connect to (here: root
// without the permission override, a socket of mode 0): the published
// "Query Samples" feature is a temporary failure with the dial's error, not
// OK, and one warning names the socket as a permission problem.
TEST_F(AgentTest, SamplesFeatureTellsOfALinkThatCannotConnect) {
  const std::string setpriv = rt::FindProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  Peers peers;
  ASSERT_EQ(StartApi(peers, *pki_), "");
  ASSERT_EQ(StartMetricsSink(peers, scratch_), "");
  ASSERT_EQ(chmod(peers.metrics_socket.c_str(), 0), 0);
  std::vector<std::string> args =
      HookedCommand(scratch_, pki_->ca, {"BM_E2E_CLOCK=" + std::to_string(std::time(nullptr)) + ":20"},
                    {"--binding=127.0.0.1:" + std::to_string(server.port()), "--capture-device=lo",
                     "--api-uri=" + peers.api_url,
                     "--aggr-uri=127.0.0.1:" + std::to_string(rt::FreeUdpPort()), "--fetch-config=false"});
  args.insert(std::find(args.begin(), args.end(), std::string(BM_HOOKED_AGENT)),
              {setpriv, "--bounding-set=-dac_override,-dac_read_search"});
  Child agent(args, Child::Stream::kStderr);

  const std::string dial_error = "dial unix " + peers.metrics_socket + ": connect: permission denied";
  json samples;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const json& j : JsonLines(*peers.api)) {
          if (!j.value("path", "").ends_with("/features")) continue;
          for (const json& f : j["body"]) {
            if (f.value("name", "") == "Query Samples") samples = f;
          }
        }
        return samples.is_object() && samples.value("extra", "") == dial_error;
      },
      30s))
      << samples.dump() << "\n"
      << Join(peers.api->Lines()) << Join(agent.Lines());
  EXPECT_EQ(samples.value("state", ""), "TemporaryFailure") << samples.dump();
  EXPECT_EQ(samples.value("severity", ""), "warn") << samples.dump();
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(agent, 20s), 0) << Join(agent.Lines());
  const std::string out = Join(agent.Lines());
  const std::string warning = "no permission to connect to the socket " + peers.metrics_socket + " as uid 0";
  const size_t first = out.find(warning);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << out;
  EXPECT_TRUE(JsonLines(*peers.metrics).empty());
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
  ASSERT_TRUE(agent.WaitFor("capturing on device lo", 20s)) << Join(agent.Lines());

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
    EXPECT_TRUE(supervised.WaitFor("capturing on device lo", 20s)) << Join(supervised.Lines());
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

// An agent without any capability capturing through the helper, which alone
// holds the raw-network capability (a file capability), sending to `peers`'
// aggregator stand-in. Empty when it could not be set up (`why` says).
std::unique_ptr<Child> StartHelperAgent(const Scratch& s, const std::string& port, const Peers& peers,
                                        fs::path& helper, std::string& why) {
  helper = s.dir / "bm-dump";
  fs::copy_file(BM_DUMP, helper);
  if (chown(helper.c_str(), 0, 65534) != 0 || chmod(helper.c_str(), 0750) != 0 ||
      rt::RunProgram({"setcap", "cap_net_raw+ep", helper.string()}) != 0 ||
      chown(s.lock.c_str(), 65534, 65534) != 0 || chmod(s.dir.c_str(), 0755) != 0) {
    why = "cannot install the helper with its file capability";
    return nullptr;
  }
  auto agent = std::make_unique<Child>(
      std::vector<std::string>{
          rt::FindProgram("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
          BM_AGENT, "--config-file=", "--host-id=" + std::to_string(kHostId),
          "--api-token=" + std::string(kToken), "--log-type=stderr", "--lock-dir=" + s.lock.string(),
          "--run-dir=" + s.run.string(), "--binding=127.0.0.1:" + port, "--pcap-helper=" + helper.string(),
          "--aggr-uri=" + peers.aggr_udp, "--api-uri=https://localhost:" + std::to_string(rt::FreeTcpPort()),
          "--fetch-config=false"},
      Child::Stream::kStderr);
  if (!agent->WaitFor("capturing on device any through the pcap helper", 20s)) {
    why = "the helper's capture did not start\n" + Join(agent->Lines());
    return nullptr;
  }
  return agent;
}

// The processes whose parent is `parent` and whose program is `exe`.
std::vector<pid_t> ChildrenRunning(pid_t parent, const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    pid_t ppid = -1;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) ppid = std::stoi(line.substr(5));
    }
    if (ppid != parent) continue;
    if (fs::read_symlink(e.path() / "exe", ec) == exe) out.push_back(std::stoi(name));
  }
  return out;
}

// Whether a process still runs (a zombie waiting for its new parent counts as
// gone).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Capture through the helper by an agent without any capability: queries
// and the helper's capture statistics (libpcap's counts, which only the
// helper can read) reach the aggregator as a live device's do.
TEST_F(AgentTest, HelperCapturesForAnUnprivilegedAgent) {
  for (const char* p : {"setpriv", "setcap"}) {
    if (rt::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
  }
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  Peers peers;
  ASSERT_EQ(StartAggregator(peers), "");
  fs::path helper;
  std::string why;
  const std::unique_ptr<Child> agent = StartHelperAgent(scratch_, port, peers, helper, why);
  ASSERT_TRUE(agent) << why;
  const std::vector<pid_t> helpers = ChildrenRunning(agent->pid(), helper);
  ASSERT_EQ(helpers.size(), 1u) << Join(agent->Lines());

  const std::string bench =
      rt::FindProgram("redis-benchmark") + " -p " + port + " -q -n 500 -t set > /dev/null";
  // The latest capture statistics at the aggregator.
  constexpr char kPcap[] = "agents.all.libpcap.any.";
  double received = 0, captured = 0;
  const auto latest = [&] {
    for (const json& j : JsonLines(*peers.aggr)) {
      const std::string name = j.value("name", "");
      if (name == std::string(kPcap) + "packets_received.tput") received = j.value("value", 0.0);
      if (name == std::string(kPcap) + "packets_captured.tput") captured = j.value("value", 0.0);
    }
  };
  bool metrics = false;
  for (int round = 0; round < 20 && !(metrics && captured > 0); ++round) {
    ASSERT_EQ(std::system(bench.c_str()), 0);
    std::this_thread::sleep_for(500ms);
    for (const json& j : JsonLines(*peers.aggr)) {
      if (j.value("name", "") == "host.totals.queries.tput" && j.value("value", 0.0) > 0) metrics = true;
    }
    latest();
  }
  EXPECT_TRUE(metrics) << "no query metrics reached the aggregator\n" << Join(agent->Lines());
  EXPECT_GT(captured, 0) << "no capture statistics reached the aggregator\n" << Join(agent->Lines());
  // The helper's kernel count comes with its statistics line, once a
  // second: with the traffic over it catches up with every frame captured.
  EXPECT_TRUE(Eventually(
      [&] {
        latest();
        return captured > 0 && received >= captured;
      },
      10s))
      << "the helper's received count " << received << " against " << captured << " captured\n"
      << Join(agent->Lines());

  ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(*agent, 20s), 0) << Join(agent->Lines());
  const bool gone = Eventually([&] { return !Running(helpers[0]); }, 5s);
  EXPECT_TRUE(gone) << "bm-dump " << helpers[0] << " outlived its agent\n" << Join(agent->Lines());
  if (!gone) kill(helpers[0], SIGKILL);
}

// An agent killed outright cannot stop its helper: the helper notices its
// reader and its parent are gone and ends by itself.
TEST_F(AgentTest, HelperEndsWhenItsAgentIsKilled) {
  for (const char* p : {"setpriv", "setcap"}) {
    if (rt::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
  }
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  Peers peers;
  ASSERT_EQ(StartAggregator(peers), "");
  fs::path helper;
  std::string why;
  const std::unique_ptr<Child> agent =
      StartHelperAgent(scratch_, std::to_string(server.port()), peers, helper, why);
  ASSERT_TRUE(agent) << why;
  const std::vector<pid_t> helpers = ChildrenRunning(agent->pid(), helper);
  ASSERT_EQ(helpers.size(), 1u) << Join(agent->Lines());

  // No traffic: the helper has nothing to write to its stream.
  agent->Stop(SIGKILL);
  const bool gone = Eventually([&] { return !Running(helpers[0]); }, 5s);
  EXPECT_TRUE(gone) << "bm-dump " << helpers[0] << " outlived its agent";
  if (!gone) kill(helpers[0], SIGKILL);
}

// Two network namespaces made for the test, joined by a veth pair: the
// server side ("a": lo and veth "bma", 10.231.0.1) and a client side ("b":
// veth "bmb", 10.231.0.2).
struct TwoNamespaces {
  rt::NetNamespace space_a{"bm-e2e-a-" + std::to_string(getpid())};
  rt::NetNamespace space_b{"bm-e2e-b-" + std::to_string(getpid())};
  rt::VethPair veth{{&space_a, "bma", "10.231.0.1/30"}, {&space_b, "bmb", "10.231.0.2/30"}};
  const std::string& a = space_a.name();
  const std::string& b = space_b.name();
  const std::string error = space_a.error() + space_b.error() + veth.error();

  std::vector<std::string> In(const std::string& ns, std::vector<std::string> args) const {
    return (ns == a ? space_a : space_b).In(std::move(args));
  }
};

// ---- Time and pauses, shortened through the hooked agent --------------------

std::vector<uint32_t> CheckinTimes(Child& api) {
  std::vector<uint32_t> ts;
  for (const json& j : JsonLines(api)) {
    if (j.value("path", "").ends_with("/checkin")) ts.push_back(j["body"].value("ts", uint32_t{0}));
  }
  return ts;
}

// The check-in loop sends on its first tick, then once a minute at the
// second that the token and host id pick for that minute. The agent's clock
// starts half a minute before a whole minute and runs twenty times as fast.
TEST_F(AgentTest, CheckinsArriveAtTheSaltedSecond) {
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  Peers peers;
  ASSERT_EQ(StartApi(peers, *pki_), "");
  const uint32_t minute = static_cast<uint32_t>((std::time(nullptr) / 60 + 7) * 60);
  const uint32_t start = minute - 30;
  Child agent(
      HookedCommand(scratch_, pki_->ca, {"BM_E2E_CLOCK=" + std::to_string(start) + ":20"},
                    {"--binding=127.0.0.1:" + std::to_string(server.port()), "--capture-device=lo",
                     "--api-uri=" + peers.api_url,
                     "--aggr-uri=127.0.0.1:" + std::to_string(rt::FreeUdpPort()), "--fetch-config=false"}),
      Child::Stream::kStderr);
  // The start-up check-in (system time), the first tick's, and two planned.
  ASSERT_TRUE(Eventually([&] { return CheckinTimes(*peers.api).size() >= 4; }, 30s))
      << Join(peers.api->Lines()) << Join(agent.Lines());
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(agent, 20s), 0) << Join(agent.Lines());

  const std::vector<uint32_t> ts = CheckinTimes(*peers.api);
  const uint32_t salt = api::Checkin::Salt(kToken, kHostId);
  EXPECT_LT(ts[0], start);
  EXPECT_GE(ts[1], start);
  EXPECT_EQ(ts[2], api::Checkin::Plan(telemetry::Ts(ts[1]), salt).seconds());
  EXPECT_EQ(ts[3], api::Checkin::Plan(telemetry::Ts(ts[2]), salt).seconds());
  EXPECT_EQ(ts[3] / 60, ts[2] / 60 + 1);
}

// Without a usable capture device the agent pauses before it shuts down, so
// that a service manager does not restart it over and over; whether no
// endpoint is left on the device (an IPv6 endpoint with IPv6 capture off)
// or the configured device does not exist. A dry run does not pause.
TEST_F(AgentTest, NoCaptureDevicePausesBeforeShutdown) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool pauses;
  } cases[] = {
      {"no device matched", {"--binding=[::1]:6379", "--support-ipv6=false", "--capture-device=lo"}, true},
      {"unknown device", {"--binding=127.0.0.1:6379", "--capture-device=bm-e2e-none"}, true},
      {"dry run",
       {"--binding=[::1]:6379", "--support-ipv6=false", "--capture-device=lo", "--dry-run"},
       false},
  };
  constexpr auto kPause = 2s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.options;
    options.insert(options.end(),
                   {"--api-uri=https://localhost:" + std::to_string(rt::FreeTcpPort()),
                    "--aggr-uri=127.0.0.1:" + std::to_string(rt::FreeUdpPort()), "--fetch-config=false"});
    // The pause of a dry run would outlast the bound below.
    const auto pause = c.pauses ? kPause : 60s;
    const auto started = std::chrono::steady_clock::now();
    Child agent(HookedCommand(
                    scratch_, pki_->ca,
                    {"BM_E2E_NO_DEVICE_PAUSE_MS=" + std::to_string(std::chrono::milliseconds(pause).count())},
                    options),
                Child::Stream::kStderr);
    ASSERT_EQ(WaitExit(agent, 20s), 0) << Join(agent.Lines());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(agent.WaitFor("No capture device matched", 1s)) << Join(agent.Lines());
    EXPECT_TRUE(agent.WaitFor("exiting main", 1s)) << Join(agent.Lines());
    if (c.pauses) {
      EXPECT_GE(took, kPause);
    }
  }
}

// A first device that refuses the IPv6 filter: the device listing starts
// again with IPv6 off, capture runs on the IPv4 endpoint, and the API hears
// of it once.
TEST_F(AgentTest, Ipv6RefusalRetriesWithoutIpv6) {
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  Peers peers;
  ASSERT_EQ(StartAggregator(peers), "");
  ASSERT_EQ(StartApi(peers, *pki_), "");
  Child agent(HookedCommand(scratch_, pki_->ca, {"BM_E2E_REFUSE_IPV6=1"},
                            {"--binding=127.0.0.1:" + port + ",[::1]:" + port, "--support-ipv6=true",
                             "--capture-device=lo", "--api-uri=" + peers.api_url,
                             "--aggr-uri=" + peers.aggr_udp, "--fetch-config=false"}),
              Child::Stream::kStderr);
  ASSERT_TRUE(agent.WaitFor("will retry with IPv6 disabled.  Error: Error: setting filter [ip6] on lo", 20s))
      << Join(agent.Lines());
  ASSERT_TRUE(agent.WaitFor("sniffer agent for device 1 of 1", 20s)) << Join(agent.Lines());
  ASSERT_TRUE(agent.WaitFor("capturing on device lo", 20s)) << Join(agent.Lines());

  const std::string bench =
      rt::FindProgram("redis-benchmark") + " -p " + port + " -q -n 300 -t set > /dev/null";
  auto counted = [&] {
    for (const json& j : JsonLines(*peers.aggr)) {
      if (j.value("name", "") == "host.totals.queries.tput" && j.value("value", 0.0) > 0) return true;
    }
    EXPECT_EQ(std::system(bench.c_str()), 0);
    return false;
  };
  EXPECT_TRUE(Eventually(counted, 20s)) << "no query metrics after the retry\n" << Join(agent.Lines());
  auto events = [&] {
    std::vector<json> out;
    for (const json& j : JsonLines(*peers.api)) {
      if (j.value("path", "") == "/v2/events" && j["body"].value("type", "") == "IPv6 capture failed")
        out.push_back(j["body"]);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !events().empty(); }, 10s)) << Join(peers.api->Lines());
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(agent, 20s), 0) << Join(agent.Lines());
  const std::vector<json> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("level", ""), "warn");
  EXPECT_EQ(sent[0].value("host", uint64_t{0}), kHostId) << sent[0].dump();
  EXPECT_TRUE(
      sent[0]
          .value("message", "")
          .starts_with("could not sniff IPv6 traffic on bm-redis-query: Error: setting filter [ip6] on lo"))
      << sent[0].dump();
}

// ---- Peers that restart while the agent runs ----------------------------------

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Digest uploads by id (16 hex digits), with the digest text.
struct Uploads {
  std::map<std::string, int> count;
  std::map<std::string, std::string> text;
  void Add(const std::vector<json>& api_lines) {
    for (const json& j : api_lines) {
      if (j.value("path", "") != "/v2/queries") continue;
      for (const json& q : j["body"]) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", std::stoull(q["id"].get<std::string>()));
        text[hex] = q["digest"];
        ++count[hex];
      }
    }
  }
  // Whether a digest of this command word (any case) was uploaded.
  bool HasWord(const std::string& word) const {
    for (const auto& [id, t] : text) {
      if (Lower(t.substr(0, t.find(' '))) == Lower(word)) return true;
    }
    return false;
  }
};

// Per command word, the query counts the aggregator received, from the
// per-family tput and the uploaded digests.
std::map<std::string, double> CountsByCommand(const std::vector<json>& aggr_lines, const Uploads& up,
                                              std::set<std::string>* unknown = nullptr) {
  std::map<std::string, double> by_command;
  static const std::regex family(R"(^host\.queries\.q\.([0-9a-f]{16})\.tput$)");
  for (const json& j : aggr_lines) {
    std::smatch m;
    const std::string name = j.value("name", "");
    if (!std::regex_match(name, m, family)) continue;
    auto it = up.text.find(m[1]);
    if (it == up.text.end()) {
      if (unknown) unknown->insert(m[1]);
      continue;
    }
    std::string word = it->second.substr(0, it->second.find(' '));
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    by_command[word] += j.value("value", 0.0);
  }
  return by_command;
}

// All three peers are killed while the agent captures live, and started
// again on the same addresses: the agent goes on capturing and reaches each
// of them again by itself. Digests made while the API was away are uploaded
// once it is back, each once over both lives of the API; no query is counted
// twice; samples flow again over a new connection.
TEST_F(AgentTest, PeersRestartMidRun) {
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  Peers peers;
  ASSERT_EQ(StartAggregator(peers), "");
  ASSERT_EQ(StartMetricsSink(peers, scratch_), "");
  ASSERT_EQ(StartApi(peers, *pki_), "");
  Child agent(AgentCommand(scratch_, pki_->ca,
                           {"--binding=127.0.0.1:" + port, "--capture-device=lo",
                            "--api-uri=" + peers.api_url, "--aggr-uri=" + peers.aggr_udp,
                            "--fetch-config=false", "--max-sample-slots=100000", "--sample-interval=1"}),
              Child::Stream::kStderr);
  ASSERT_TRUE(agent.WaitFor("capturing on device lo", 20s)) << Join(agent.Lines());

  const std::string bench = rt::FindProgram("redis-benchmark") + " -p " + port + " -q -n 300 -t ";
  auto run = [&](const std::string& tests) {
    EXPECT_EQ(std::system((bench + tests + " > /dev/null").c_str()), 0);
  };
  auto reached = [&](Peers& p, const std::string& word) {
    Uploads up;
    up.Add(JsonLines(*p.api));
    bool metrics = false;
    for (const json& j : JsonLines(*p.aggr)) {
      if (j.value("name", "") == "host.totals.queries.tput" && j.value("value", 0.0) > 0) metrics = true;
    }
    return metrics && !JsonLines(*p.metrics).empty() && up.HasWord(word);
  };
  ASSERT_TRUE(Eventually(
      [&] {
        run("set");
        return reached(peers, "SET");
      },
      30s))
      << Join(agent.Lines()) << Join(peers.api->Lines());

  // Down: new digests wait for the API.
  std::vector<std::unique_ptr<Child>> gone;
  for (auto* c : {&peers.aggr, &peers.metrics, &peers.api}) {
    (*c)->Stop(SIGKILL);
    gone.push_back(std::move(*c));
  }
  run("incr,lpush");
  EXPECT_TRUE(agent.WaitFor("error sending", 20s)) << Join(agent.Lines());

  ASSERT_EQ(StartAggregator(peers), "");
  ASSERT_EQ(StartMetricsSink(peers, scratch_), "");
  ASSERT_EQ(StartApi(peers, *pki_), "");
  // The agent's metrics of every second reach the new aggregator before any GET.
  ASSERT_TRUE(Eventually([&] { return !JsonLines(*peers.aggr).empty(); }, 20s)) << Join(agent.Lines());
  EXPECT_TRUE(Eventually(
      [&] {
        run("get");
        Uploads up;
        up.Add(JsonLines(*peers.api));
        return reached(peers, "GET") && up.HasWord("INCR") && up.HasWord("LPUSH");
      },
      30s))
      << Join(agent.Lines()) << Join(peers.api->Lines());
  // SIGTERM ends the agent at once: first every GET reaches the aggregator.
  auto gets = [&] {
    Uploads up;
    up.Add(JsonLines(*peers.api));
    const std::map<std::string, double> by = CountsByCommand(JsonLines(*peers.aggr), up);
    return by.count("get") ? by.at("get") : 0.0;
  };
  EXPECT_TRUE(Eventually([&] { return gets() >= CommandStats(server.port()).at("get"); }, 20s))
      << gets() << " of " << CommandStats(server.port()).at("get") << " GETs counted";

  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(agent, 20s), 0) << Join(agent.Lines());
  std::this_thread::sleep_for(300ms);  // the sinks print what they already received

  Uploads up;
  std::vector<json> aggr;
  for (Child* c : {gone[2].get(), peers.api.get()}) up.Add(JsonLines(*c));
  for (Child* c : {gone[0].get(), peers.aggr.get()}) {
    for (json& j : JsonLines(*c)) aggr.push_back(std::move(j));
  }
  for (const auto& [id, n] : up.count)
    EXPECT_EQ(n, 1) << "digest " << up.text[id] << " uploaded " << n << " times";
  const std::map<std::string, double> calls = CommandStats(server.port());
  const std::map<std::string, double> counted = CountsByCommand(aggr, up);
  // The aggregator's datagrams of the time it was away are lost (UDP); every
  // GET ran after it was back.
  for (const char* cmd : {"set", "incr", "lpush"}) {
    EXPECT_LE(counted.count(cmd) ? counted.at(cmd) : 0.0, calls.at(cmd)) << cmd;
  }
  EXPECT_EQ(counted.count("get") ? counted.at("get") : 0.0, calls.at("get"));
}

// ---- Latency percentiles against the capture ----------------------------------

// The durations of the commands of an unpipelined capture, per lower-case
// command word, in the order of their replies: a reply segment answers the
// oldest request segment of its connection still waiting, and the command's
// duration runs from that request's capture time to the reply's.
std::map<std::string, std::vector<int64_t>> DurationsByCommand(const std::string& file, uint16_t port) {
  std::map<std::string, std::vector<int64_t>> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  if (!p) return out;
  const int link = pcap_datalink(p);
  std::map<uint16_t, std::deque<std::pair<std::string, int64_t>>> waiting;  // by client port
  pcap_pkthdr* h;
  const u_char* d;
  while (pcap_next_ex(p, &h, &d) == 1) {
    size_t off = link == DLT_EN10MB ? 14 : link == DLT_LINUX_SLL ? 16 : 0;
    if (h->caplen < off + 20 || (d[off] >> 4) != 4 || d[off + 9] != 6) continue;
    const size_t ip_len = (d[off] & 0x0f) * 4u;
    const size_t total = (size_t{d[off + 2]} << 8) | d[off + 3];
    const size_t tcp = off + ip_len;
    if (h->caplen < tcp + 20) continue;
    const uint16_t sport = static_cast<uint16_t>((d[tcp] << 8) | d[tcp + 1]);
    const uint16_t dport = static_cast<uint16_t>((d[tcp + 2] << 8) | d[tcp + 3]);
    const size_t payload = tcp + (d[tcp + 12] >> 4) * 4u;
    const size_t end = std::min<size_t>(h->caplen, off + total);
    if (payload >= end) continue;
    const std::string_view data(reinterpret_cast<const char*>(d + payload), end - payload);
    const int64_t ns = int64_t{h->ts.tv_sec} * 1'000'000'000 + int64_t{h->ts.tv_usec} * 1000;
    if (dport == port) {
      // "*N\r\n$L\r\nWORD\r\n..."
      const size_t a = data.find("\r\n$"), b = a == std::string_view::npos ? a : data.find("\r\n", a + 3);
      if (data.empty() || data[0] != '*' || b == std::string_view::npos) continue;
      const size_t e = data.find("\r\n", b + 2);
      if (e == std::string_view::npos) continue;
      std::string word(data.substr(b + 2, e - b - 2));
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      waiting[sport].emplace_back(word, ns);
    } else if (sport == port) {
      auto& q = waiting[dport];
      if (q.empty()) continue;
      out[q.front().first].push_back(ns - q.front().second);
      q.pop_front();
    }
  }
  pcap_close(p);
  return out;
}

// The per-family p99 of every second, against the durations of the very
// commands that second counted: the metrics task takes events in the order
// of their replies, so a family's seconds split its durations into runs of
// "tput" commands each. The quantile stream's answer must have a rank within
// epsilon (0.01) times the count of the 0.99 rank, plus two for the rounding
// of ranks. Every event feeds the quantile streams here (the hooked agent's
// quantile spacing is 0); with the shipped spacing only a sample of them
// does. The ticker's clock runs 100 times as fast, so that the replay
// straddles ticks and families are split over several seconds of a few
// hundred to a few thousand commands each; not in an instrumented build,
// where the slower replay's last commands have been seen missing from the
// seconds at that speed.
TEST_F(AgentTest, FamilyP99IsWithinTheQuantileBoundOfTheCapture) {
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  const std::string file = (scratch_.dir / "unpipelined.pcap").string();
  // The durations must be those of every command the server ran; a capture
  // that missed packets is recorded again.
  std::map<std::string, std::vector<int64_t>> durations;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::map<std::string, double> before = CommandStats(server.port());
    Child tcpdump({rt::FindProgram("tcpdump"), "-i", "lo", "-n", "-U", "-s", "0", "-B", "65536", "-Z", "root",
                   "-w", file, "tcp port " + port},
                  Child::Stream::kStderr);
    ASSERT_TRUE(tcpdump.WaitFor("listening on", 20s));
    ASSERT_EQ(std::system((rt::FindProgram("redis-benchmark") + " -h 127.0.0.1 -p " + port +
                           " -r 10000 -q -c 8 -n 4000 -t set,get,incr > /dev/null")
                              .c_str()),
              0);
    ASSERT_TRUE(CaptureComplete(file, port));
    tcpdump.Stop(SIGINT);
    durations = DurationsByCommand(file, server.port());
    const std::map<std::string, double> after = CommandStats(server.port());
    bool whole = true;
    for (const char* word : {"set", "get", "incr"}) {
      const double ran = after.at(word) - (before.count(word) ? before.at(word) : 0.0);
      whole = whole && durations.count(word) && static_cast<double>(durations.at(word).size()) == ran;
    }
    if (whole) break;
    durations.clear();
  }
  ASSERT_FALSE(durations.empty()) << "three captures missed commands";
  ASSERT_EQ(durations.count("set"), 1u);

  Peers peers;
  ASSERT_EQ(StartAggregator(peers), "");
  ASSERT_EQ(StartApi(peers, *pki_), "");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  Child agent(HookedCommand(scratch_, pki_->ca,
                            {"BM_E2E_QUANTILE_SPACING_NS=0", "BM_E2E_CLOCK=" + std::to_string(now.count()) +
                                                                 (rt::kSanitized ? ":1" : ":100")},
                            {"--dump-file=" + file, "--binding=127.0.0.1:" + port, "--capture-mode=sync",
                             "--api-uri=" + peers.api_url, "--aggr-uri=" + peers.aggr_udp,
                             "--aggr-bin-proto=true", "--fetch-config=false", "--disable-sampling=false",
                             "--max-sample-slots=100000", "--sample-interval=1", "--block-fanout"}),
              Child::Stream::kStderr);
  ASSERT_EQ(WaitExit(agent, 60s), 0) << Join(agent.Lines());
  std::this_thread::sleep_for(300ms);  // the sinks print what they already received

  Uploads up;
  up.Add(JsonLines(*peers.api));
  // Per family: its seconds in order, with their count and p99 (µs). The
  // counts gathered after the last tick go out stamped with that tick's
  // second (the ticker's clock runs ahead here): the k-th line of a metric
  // for a second belongs to the k-th sample stamped with it.
  struct Second {
    double tput = 0, p99 = -1;
  };
  std::map<std::string, std::map<std::pair<uint64_t, int>, Second>> seconds;  // word -> (ts, k) -> second
  std::map<std::tuple<std::string, uint64_t, std::string>, int> occurrences;
  static const std::regex metric(R"(^host\.queries\.q\.([0-9a-f]{16})\.(tput|p99_latency_us)$)");
  for (const json& j : JsonLines(*peers.aggr)) {
    std::smatch m;
    const std::string name = j.value("name", "");
    if (!std::regex_match(name, m, metric)) continue;
    ASSERT_TRUE(up.text.count(m[1])) << "no digest uploaded for family " << m[1];
    std::string word = up.text[m[1]].substr(0, up.text[m[1]].find(' '));
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const uint64_t ts = j.value("ts", uint64_t{0});
    const int k = occurrences[{word, ts, m[2]}]++;
    Second& sec = seconds[word][{ts, k}];
    (m[2] == "tput" ? sec.tput : sec.p99) = j.value("value", 0.0);
  }

  for (const char* word : {"set", "get", "incr"}) {
    SCOPED_TRACE(word);
    const std::vector<int64_t>& all = durations.at(word);
    ASSERT_TRUE(seconds.count(word));
    size_t at = 0;
    for (const auto& [when, sec] : seconds[word]) {
      const uint64_t ts = when.first;
      const size_t n = static_cast<size_t>(sec.tput);
      ASSERT_LE(at + n, all.size()) << "second " << ts;
      std::vector<int64_t> run(all.begin() + static_cast<std::ptrdiff_t>(at),
                               all.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      std::sort(run.begin(), run.end());
      // The ranks (1-based) that hold the answer.
      const auto near = [p99 = sec.p99](int64_t v) {
        return std::abs(static_cast<double>(v) / 1000 - p99) < 1e-3;
      };
      const auto lo = std::find_if(run.begin(), run.end(), near);
      ASSERT_NE(lo, run.end()) << "p99 " << sec.p99 << " us is no duration of second " << ts;
      const auto hi = std::find_if_not(lo, run.end(), near);
      const double first = static_cast<double>(lo - run.begin() + 1),
                   last = static_cast<double>(hi - run.begin());
      const double target = 0.99 * static_cast<double>(n), bound = 0.01 * static_cast<double>(n) + 2;
      EXPECT_TRUE(last >= target - bound && first <= target + bound)
          << "second " << ts << ": p99 " << sec.p99 << " us at ranks " << first << ".." << last << " of "
          << n;
    }
    EXPECT_EQ(at, all.size()) << "the seconds count " << at << " of " << all.size() << " commands";
  }
}

// ---- What a remote configuration and a proxy password cannot do --------------

// The API's configuration applies below every other source, but cannot name a
// program or a path that the agent would run or write: those values are
// ignored with a warning, and the configuration report shows them unset.
TEST_F(AgentTest, ApiConfigurationCannotNameProgramsOrPaths) {
  const Recording& rec = SharedRecording();
  ASSERT_TRUE(rec.error.empty()) << rec.error;
  const fs::path planted = scratch_.dir / "planted";
  const json config = {{"query-log", (planted / "queries.csv").string()},
                       {"pcap-helper", "/bin/sh"},
                       {"log-dir", (planted / "log").string()},
                       {"lock-dir", (planted / "lock").string()},
                       {"run-dir", (planted / "run").string()},
                       {"dump-file", "/etc/shadow"},
                       {"metrics-agent-name", "../../planted"},
                       {"aggr-uri", "127.0.0.1:9"},
                       {"digest-queue-size", "321"}};
  const fs::path config_file = scratch_.dir / "api-config.json";
  std::ofstream(config_file) << config.dump();
  Peers peers;
  ASSERT_EQ(StartAggregator(peers), "");
  ASSERT_EQ(StartApi(peers, *pki_, config_file.string()), "");
  Child agent(
      AgentCommand(scratch_, pki_->ca,
                   {"--dump-file=" + rec.file, "--binding=127.0.0.1:" + std::to_string(rec.port),
                    "--api-uri=" + peers.api_url, "--aggr-uri=" + peers.aggr_udp, "--fetch-config=true"}),
      Child::Stream::kStderr);
  ASSERT_EQ(WaitExit(agent, 60s), 0) << Join(agent.Lines());
  for (const char* name : {"query-log", "pcap-helper", "log-dir", "lock-dir", "run-dir", "dump-file",
                           "metrics-agent-name", "aggr-uri"}) {
    EXPECT_TRUE(agent.WaitFor(std::string("the API configuration cannot set ") + name + "; ignored", 1s))
        << name << "\n"
        << Join(agent.Lines());
  }
  EXPECT_FALSE(fs::exists(planted));
  json report;
  for (const json& j : JsonLines(*peers.api)) {
    if (j.value("path", "").ends_with("/config/current")) report = j["body"]["Elems"];
  }
  ASSERT_TRUE(report.is_object()) << Join(peers.api->Lines());
  EXPECT_EQ(report["digest-queue-size"].value("source", ""), "api") << report["digest-queue-size"].dump();
  for (const char* name : {"query-log", "pcap-helper", "log-dir", "lock-dir", "run-dir", "dump-file"}) {
    EXPECT_NE(report[name].value("source", ""), "api") << name << ": " << report[name].dump();
  }
}

// A proxy password never shows: not in a refusal of the command line, not
// in the failed configuration fetch through the proxy, not in the warnings
// of a run whose API requests go through it.
TEST_F(AgentTest, ProxyPasswordNeverShows) {
  const Recording& rec = SharedRecording();
  ASSERT_TRUE(rec.error.empty()) << rec.error;
  constexpr char kSecret[] = "s3cr3t-pw";
  const std::string proxy =
      "http://bm:" + std::string(kSecret) + "@127.0.0.1:" + std::to_string(rt::FreeTcpPort());
  const std::string api = "--api-uri=https://localhost:" + std::to_string(rt::FreeTcpPort());
  const std::string binding = "--binding=127.0.0.1:" + std::to_string(rec.port);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int status;
    const char* says;
  } cases[] = {
      {"bad flag syntax", {"---proxy-uri=" + proxy, binding}, 1, "bad flag syntax: ---proxy-uri"},
      {"configuration fetch",
       {"--proxy-uri=" + proxy, api, binding, "--fetch-config=true"},
       7,
       "failed to get config from the API:"},
      {"run",
       {"--proxy-uri=" + proxy, api, binding, "--fetch-config=false", "--dump-file=" + rec.file},
       0,
       "checkin failed:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child agent(AgentCommand(scratch_, pki_->ca, c.options), Child::Stream::kStderr);
    ASSERT_EQ(WaitExit(agent, 60s), c.status) << Join(agent.Lines());
    EXPECT_TRUE(agent.WaitFor(c.says, 1s)) << Join(agent.Lines());
    const std::string out = Join(agent.Lines());
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  }
}

// ---- Two live devices ------------------------------------------------------------

// Traffic over two devices at once (lo, and a veth from another namespace)
// is captured through the one capture device "any" and counted by caller;
// a device that vanishes under it does not end capture.
TEST_F(AgentTest, TrafficOverTwoDevices) {
  if (rt::FindProgram("ip").empty()) GTEST_SKIP() << "ip is not installed";
  TwoNamespaces ns;
  ASSERT_EQ(ns.error, "");
  constexpr char kPort[] = "6390";
  Child server(
      ns.In(ns.a, {rt::FindProgram("redis-server"), "--port", kPort, "--bind", "127.0.0.1 10.231.0.1",
                   "--save", "", "--appendonly", "no", "--protected-mode", "no"}),
      Child::Stream::kStdout);
  const std::string cli = Words(ns.In(ns.a, {rt::FindProgram("redis-cli"), "-p", kPort, "ping", "2>&1"}));
  ASSERT_TRUE(Eventually([&] { return Output(cli).find("PONG") != std::string::npos; }, 20s));
  Child aggr(ns.In(ns.a, {BM_AGGR_SINK, "--udp", "127.0.0.1:9125"}), Child::Stream::kStdout);

  Child agent(ns.In(ns.a, AgentCommand(scratch_, pki_->ca,
                                       {"--binding=127.0.0.1:" + std::string(kPort) + ",10.231.0.1:" + kPort,
                                        "--api-uri=https://localhost:1", "--aggr-uri=127.0.0.1:9125",
                                        "--fetch-config=false"})),
              Child::Stream::kStderr);
  ASSERT_TRUE(agent.WaitFor("sniffer agent for device 1 of 1: any(10.231.0.1:6390 | 127.0.0.1:6390)", 20s))
      << Join(agent.Lines());
  ASSERT_TRUE(agent.WaitFor("capturing on device any", 20s)) << Join(agent.Lines());

  auto bench = [&](const std::string& in, const std::string& host) {
    return Words(ns.In(in, {rt::FindProgram("redis-benchmark"), "-h", host, "-p", kPort, "-q", "-n", "300",
                            "-t", "set", ">", "/dev/null"}));
  };
  const std::string over_lo = bench(ns.a, "127.0.0.1"), over_veth = bench(ns.b, "10.231.0.1");
  size_t seen = 0;  // aggregator lines already looked at
  auto counted = [&](const std::string& caller) {
    const std::vector<json> lines = JsonLines(aggr);
    for (size_t i = seen; i < lines.size(); ++i) {
      if (lines[i].value("name", "") == "host.callers." + caller + ".tput" &&
          lines[i].value("value", 0.0) > 0)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually(
      [&] {
        EXPECT_EQ(std::system(over_lo.c_str()), 0);
        EXPECT_EQ(std::system(over_veth.c_str()), 0);
        return counted("127_0_0_1") && counted("10_231_0_2");
      },
      30s))
      << Join(agent.Lines());

  seen = JsonLines(aggr).size();
  ASSERT_EQ(rt::RunProgram({"ip", "-n", ns.a, "link", "del", "bma"}), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        EXPECT_EQ(std::system(over_lo.c_str()), 0);
        return counted("127_0_0_1");
      },
      30s))
      << Join(agent.Lines());
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(agent, 20s), 0) << Join(agent.Lines());
}

}  // namespace
}  // namespace bm
