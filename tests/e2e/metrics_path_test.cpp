// The metrics path end to end: real redis-benchmark traffic, captured on lo
// with tcpdump, goes through the capture handle, the connection table and
// reassembly, the Redis decoder, the fan-out, the metrics task and the senders
// to the real bm-aggr-sink: binary records over a UNIX socket and over UDP,
// and text lines over UDP. The
// per-second metrics that arrive must add up to what bm-redis-report counts
// on the same capture, carry well-formed names, and be exactly what the
// metrics task handed to the sender.
//
// The metrics task is ticked from the capture's own timestamps (one tick per
// captured second), so the samples do not depend on wall-clock time.
//
// Needs root (capture on lo), tcpdump, redis-server and redis-benchmark;
// skips otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "aggregator/sender.h"
#include "base/channel.h"
#include "base/task.h"
#include "capture/pcap.h"
#include "digest/digest.h"
#include "metrics/fanout.h"
#include "metrics/query_metrics.h"
#include "redis/decoder.h"
#include "tcp/sniffer.h"
#include "telemetry/names.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/wait.h"

extern char** environ;

namespace bm {
namespace {

using namespace std::chrono_literals;
namespace rt = testsupport;
using testsupport::Child;
using testsupport::FreeUdpPort;

constexpr uint64_t kHostId = 42;
constexpr const char* kAgentName = "bm-redis-query";
constexpr const char* kAgentPrefix = "agents.bm_redis_query.";

std::string Run(const std::string& command) { return rt::ShellOutput(command); }

// The capture source of the test's sniffer: a capture file, ticking the
// metrics task once for every second boundary that the capture's timestamps
// cross, as the one-second ticker would have while the traffic was live.
class TickingGenerator final : public tcp::TcpPacketGenerator {
 public:
  TickingGenerator(std::shared_ptr<capture::Pcap> pcap, metrics::TickQueue& ticks)
      : pcap_(std::move(pcap)), ticks_(ticks) {}

  void BreakLoop() override { pcap_->BreakLoop(); }
  void Close() override { pcap_->Close(); }
  int32_t Datalink() override { return pcap_->Datalink(); }
  Result<capture::Stat> GetStats() override { return pcap_->Getstats(); }
  void LoopWithCallbackAllocless(int count, capture::PacketFunc fn) override {
    pcap_->LoopWithCallbackAllocless(count, [this, &fn](capture::TcpPacket* p) {
      const int64_t sec =
          std::chrono::duration_cast<std::chrono::seconds>(p->Timestamp.time_since_epoch()).count();
      if (first_ == 0) first_ = last_ = sec;
      while (last_ < sec) Tick(++last_);
      return fn(p);
    });
  }
  Result<uint32_t> Setfilter(std::string_view expression) override { return pcap_->Setfilter(expression); }

  // The boundary after the last captured second.
  void Finish() { Tick(++last_); }
  int64_t first() const { return first_; }
  int64_t last() const { return last_; }

 private:
  void Tick(int64_t sec) { ticks_.Put(std::chrono::system_clock::time_point(std::chrono::seconds(sec))); }

  std::shared_ptr<capture::Pcap> pcap_;
  metrics::TickQueue& ticks_;
  int64_t first_ = 0, last_ = 0;
};

// One observation as the sink printed it, or as the sender was given it.
struct Obs {
  uint64_t host = 0;
  uint32_t ts = 0;
  std::string name;
  double value = 0;
  char type = 0;
  // NOLINTNEXTLINE(modernize-use-nullptr): a false alarm on defaulted <=> (no pointers here)
  friend auto operator<=>(const Obs&, const Obs&) = default;
};

struct PathResult {
  std::vector<Obs> sent;      // the samples the metrics task produced, plus the sender's count
  std::vector<Obs> received;  // what the sink printed
  std::vector<std::string> errors;
  size_t samples = 0;
  int64_t first_second = 0;
  int64_t last_second = 0;
};

// How the samples reach the sink.
enum class Transport { kUnixBinary, kUdpBinary, kUdpText };

// Runs the capture through the agent's pipeline to a sink listening on both
// a UNIX socket and a UDP port.
PathResult RunPipeline(const std::string& capture_file, uint16_t server_port, Transport transport) {
  PathResult out;
  const std::string path = "/tmp/bm-e2e-sink-" + std::to_string(getpid()) + ".sock";
  const std::string udp = "127.0.0.1:" + std::to_string(FreeUdpPort());
  Child sink({BM_AGGR_SINK, "--udp", udp, "--unix", path}, Child::Stream::kStdout);
  // The sink binds its UDP port before it creates the socket file.
  rt::Eventually([&] { return std::filesystem::exists(path); }, std::chrono::seconds(10),
                 std::chrono::milliseconds(10));
  if (!std::filesystem::exists(path)) {
    out.errors.push_back("bm-aggr-sink did not start");
    return out;
  }

  auto pcap = capture::Pcap::OpenOffline(capture_file);
  if (!pcap.ok()) {
    out.errors.push_back(pcap.error().message());
    return out;
  }
  metrics::TickQueue seconds(4096), minutes(4);
  auto gen = std::make_shared<TickingGenerator>(*pcap, seconds);
  auto events = std::make_shared<query::QueryEventQueue>(query::kQueryEventQueueCapacity);
  auto sniffer = tcp::TcpConnectionSniffer::New(
      gen, capture_file, {tcp::TcpAddr{capture::IpAddr::Parse("127.0.0.1"), server_port}},
      redis::NewHandlerFactory(events, redis::DecoderOptions{.captureText = false}));

  metrics::FanOutHandle fan = metrics::FanOut(*events, query::kQueryEventQueueCapacity, 1, 1);
  metrics::StatsQueue produced(400);
  aggregator::StatsQueue to_sender(400);
  metrics::MetricsOptions mo;
  mo.host_id = kHostId;
  mo.agent_name = kAgentName;
  Task metrics_task = Task::Go("SampleMetrics", [&] {
    metrics::SampleMetrics(*fan.outputs[0], produced, seconds, minutes, mo, nullptr);
  });
  // Notes every sample on its way to the sender.
  std::vector<telemetry::Sample> samples;
  Task relay = Task::Go("relay", [&] {
    while (auto s = produced.Take()) {
      samples.push_back(*s);
      to_sender.Put(std::move(*s));
    }
    to_sender.Close();
  });
  Task sender = Task::Go("SendToAggregator", [&] {
    if (transport == Transport::kUdpText) {
      aggregator::SendToAggregator(to_sender, aggregator::SenderOptions{udp, kAgentName, false, nullptr});
    } else {
      aggregator::SendBinaryToAggregator(
          to_sender, aggregator::SenderOptions{transport == Transport::kUnixBinary ? path : udp, kAgentName,
                                               false, nullptr});
    }
  });

  sniffer->Run(8000);
  gen->Finish();
  minutes.Put(std::chrono::system_clock::time_point(std::chrono::seconds(gen->last())));
  events->Close();
  fan.task.Join();
  metrics_task.Join();
  seconds.Close();
  minutes.Close();
  produced.Close();
  relay.Join();
  sender.Join();

  out.samples = samples.size();
  out.first_second = gen->first();
  out.last_second = gen->last();
  // Text lines carry no timestamp.
  const std::string sent_name = aggregator::MetricsSentName(kAgentName);
  for (const telemetry::Sample& s : samples) {
    const uint32_t ts = transport == Transport::kUdpText ? 0 : s.Timestamp.seconds();
    for (const auto& [name, sp] : s.Points) {
      out.sent.push_back(Obs{s.Host, ts, name, sp.Value, static_cast<char>(sp.Type)});
    }
    out.sent.push_back(Obs{s.Host, ts, sent_name, static_cast<double>(s.GetNumMetrics()), 'c'});
  }

  for (const std::string& line : sink.WaitLines(out.sent.size(), 30s)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.contains("error")) {
      out.errors.push_back(line);
      continue;
    }
    out.received.push_back(Obs{j.value("host", uint64_t{0}), j.value("ts", uint32_t{0}), j.value("name", ""),
                               j.value("value", 0.0), j.value("type", " ")[0]});
  }
  return out;
}

// A capture of redis-benchmark against a fresh redis-server, made once, and
// the report tool's account of it.
struct Capture {
  std::string skip;
  std::string error;
  std::string file;
  uint16_t port = 0;
  nlohmann::json report;
};

Capture MakeCapture() {
  Capture c;
  if (geteuid() != 0) {
    c.skip = "capturing on lo needs root";
    return c;
  }
  for (const char* p : {"tcpdump", "redis-server", "redis-benchmark"}) {
    if (rt::FindProgram(p).empty()) {
      c.skip = std::string(p) + " is not installed";
      return c;
    }
  }
  rt::RedisServer server(rt::FindProgram("redis-server"));
  if (!server.ready()) {
    c.error = "redis-server did not start";
    return c;
  }
  c.port = server.port();
  const std::string port = std::to_string(c.port);
  c.file = "/tmp/bm-e2e-" + std::to_string(getpid()) + ".pcap";

  // -Z root: write the file without dropping privileges; -B: a kernel buffer
  // of 64 MiB so a loaded machine loses nothing.
  Child tcpdump({rt::FindProgram("tcpdump"), "-i", "lo", "-n", "-U", "-s", "0", "-B", "65536", "-Z", "root",
                 "-w", c.file, "tcp port " + port},
                Child::Stream::kStderr);
  if (!tcpdump.WaitFor("listening on", 20s)) {
    c.error = "tcpdump did not start";
    return c;
  }
  const std::string bench = rt::FindProgram("redis-benchmark") + " -h 127.0.0.1 -p " + port + " -r 100000 -q";
  if (std::system((bench + " -n 5000 -t ping,set,get,incr,lpush,rpop,sadd,hset,mset > /dev/null").c_str()) !=
          0 ||
      std::system((bench + " -n 5000 -P 8 -t set,get,lpush,lrange_100 > /dev/null").c_str()) != 0) {
    c.error = "redis-benchmark failed";
    return c;
  }
  // Let tcpdump write what the kernel still holds: wait until the file
  // stops growing, then stop it.
  uintmax_t size = 0;
  for (int stable = 0, i = 0; stable < 3 && i < 100; ++i) {
    std::this_thread::sleep_for(200ms);
    const uintmax_t now = std::filesystem::file_size(c.file);
    stable = now == size ? stable + 1 : 0;
    size = now;
  }
  tcpdump.Stop(SIGINT);

  const std::string json =
      Run(std::string(BM_REDIS_REPORT) + " --binding 127.0.0.1:" + port + " --json " + c.file + " 2>&1");
  c.report = nlohmann::json::parse(json, nullptr, false);
  if (c.report.is_discarded() || !c.report.contains("total")) c.error = "bm-redis-report failed: " + json;
  return c;
}

const Capture& SharedCapture() {
  static const Capture c = MakeCapture();
  return c;
}

class MetricsPathTest : public ::testing::TestWithParam<Transport> {
 protected:
  static void TearDownTestSuite() {
    const Capture& c = SharedCapture();
    if (!c.file.empty()) std::filesystem::remove(c.file);
  }

  void SetUp() override {
    const Capture& c = SharedCapture();
    if (!c.skip.empty()) GTEST_SKIP() << c.skip;
    ASSERT_TRUE(c.error.empty()) << c.error;
    // The agent's defaults, as bm-redis-report uses them.
    digest::SetFlags(digest::kAggressive);
  }
};

TEST_P(MetricsPathTest, MetricsAddUpToTheCaptureAndArriveIntact) {
  const Transport transport = GetParam();
  const Capture& c = SharedCapture();
  const PathResult r = RunPipeline(c.file, c.port, transport);
  ASSERT_TRUE(r.errors.empty()) << r.errors.size() << " errors, the first: " << r.errors.front();
  ASSERT_GT(r.samples, 0u);

  // The transport: every observation the sender was given arrived, once,
  // unchanged.
  std::vector<Obs> sent = r.sent, received = r.received;
  std::sort(sent.begin(), sent.end());
  std::sort(received.begin(), received.end());
  ASSERT_EQ(received.size(), sent.size()) << "observations lost or duplicated on the way to the sink";
  EXPECT_TRUE(received == sent);

  // Names, types, host and timestamps.
  const std::regex name_rule(R"(^(host|agents\.bm_redis_query)(\.[a-z0-9_?]+)+$)");
  const auto now = static_cast<uint32_t>(telemetry::Ts::Now().seconds());
  for (const Obs& o : received) {
    EXPECT_TRUE(std::regex_match(o.name, name_rule)) << o.name;
    EXPECT_TRUE(o.type == 'c' || o.type == 'd' || o.type == 'g') << o.name << " " << o.type;
    EXPECT_EQ(o.host, kHostId) << o.name;
    if (transport != Transport::kUdpText) {
      EXPECT_GE(static_cast<int64_t>(o.ts), r.first_second) << o.name;
      EXPECT_LE(o.ts, now) << o.name;
    }
  }

  // Sums over the run, per name.
  std::map<std::string, double> sum, last;
  std::map<uint32_t, double> sent_count, points;
  const std::string sent_name = aggregator::MetricsSentName(kAgentName);
  for (const Obs& o : received) {
    sum[o.name] += o.value;
    last[o.name] = std::max(last[o.name], o.value);
    if (o.name == sent_name) {
      sent_count[o.ts] += o.value;
    } else {
      points[o.ts] += 1;
    }
  }
  // The sender's own count: what it sent per second (two samples may share
  // the last second; text lines carry no second, so there it is the total).
  EXPECT_EQ(sent_count, points);

  // Per-query, total, per-verb and caller counts against the report tool.
  const nlohmann::json& rep = c.report;
  const auto total = rep["total"]["count"].get<double>();
  ASSERT_GT(total, 0);
  std::printf("%zu samples over seconds %lld..%lld, %zu observations, %.0f commands in %zu query families\n",
              r.samples, static_cast<long long>(r.first_second), static_cast<long long>(r.last_second),
              received.size(), total, rep["queries"].size());
  EXPECT_EQ(sum["host.totals.queries.tput"], total);
  EXPECT_EQ(sum["host.callers.127_0_0_1.tput"], total);
  EXPECT_EQ(last[std::string(kAgentPrefix) + "queries.tput"], total);

  std::map<std::string, double> ours, theirs;
  for (const auto& [name, v] : sum) {
    static const std::regex family(R"(^host\.queries\.q\.([0-9a-f]{16})\.tput$)");
    std::smatch m;
    if (std::regex_match(name, m, family)) ours[m[1]] = v;
  }
  for (const auto& q : rep["queries"]) theirs[q["id"].get<std::string>()] = q["count"].get<double>();
  EXPECT_EQ(ours, theirs);

  std::map<std::string, double> our_verbs, their_verbs;
  for (const auto& [name, v] : sum) {
    if (name.starts_with("host.verbs.") && name.ends_with(".tput") && name.find('.', 11) == name.size() - 5) {
      our_verbs[name.substr(11, name.size() - 16)] = v;
    }
  }
  for (const auto& [verb, t] : rep["verbs"].items()) {
    their_verbs[telemetry::ScrubMetricNameComponent(verb)] = t["count"].get<double>();
  }
  EXPECT_EQ(our_verbs, their_verbs);

  // Times: each sample rounds each family's time down to a microsecond. The
  // metrics count a command outside the timing window as 1 µs; the report
  // counts it untimed.
  const auto samples = static_cast<double>(r.samples);
  for (const auto& q : rep["queries"]) {
    const std::string p = "host.queries.q." + q["id"].get<std::string>();
    const double us = q["time_ns"].get<double>() / 1000 + q["untimed"].get<double>();
    EXPECT_LE(sum[p + ".time_us"], us) << p;
    EXPECT_GE(sum[p + ".time_us"], us - samples - 1) << p;
  }
  const double total_us =
      rep["total"]["time_ns"].get<double>() / 1000 + rep["total"]["untimed"].get<double>();
  EXPECT_LE(sum["host.totals.queries.time_us"], total_us);
  EXPECT_GE(sum["host.totals.queries.time_us"], total_us - samples - 1);

  // Every sample carries all thirteen latency bands; together they count the
  // events slower than 1 µs.
  double banded = 0;
  size_t band_names = 0;
  for (const auto& [name, v] : sum) {
    if (name.starts_with("host.totals.queries.latency.band_")) {
      banded += v;
      ++band_names;
      EXPECT_EQ(std::count_if(received.begin(), received.end(),
                              [&name = name](const Obs& o) { return o.name == name; }),
                static_cast<std::ptrdiff_t>(r.samples))
          << name;
    }
  }
  EXPECT_EQ(band_names, 13u);
  EXPECT_LE(banded, total);
  EXPECT_GT(banded, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, MetricsPathTest,
                         ::testing::Values(Transport::kUnixBinary, Transport::kUdpBinary,
                                           Transport::kUdpText),
                         [](const ::testing::TestParamInfo<Transport>& i) -> std::string {
                           switch (i.param) {
                             case Transport::kUnixBinary:
                               return "UnixBinary";
                             case Transport::kUdpBinary:
                               return "UdpBinary";
                             case Transport::kUdpText:
                               return "UdpText";
                           }
                           return "";
                         });

}  // namespace
}  // namespace bm
