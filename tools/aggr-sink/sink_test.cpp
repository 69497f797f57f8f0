// Runs the real bm-aggr-sink and feeds it through the agent's own senders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "aggregator/client.h"
#include "aggregator/sender.h"
#include "testsupport/wait.h"

namespace bm::aggregator {
namespace {

// Runs the sink binary as a child process whose standard output comes back through a pipe. The
// constructor starts it, Lines reads its JSON output, and the destructor ends and reaps it, also
// when a failed assertion leaves the test early.
class Sink {
 public:
  Sink(const std::string& udp, const std::string& unix_path) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Both pipe ends are close-on-exec, but dup2 makes descriptor 1 without that flag, so of the
      // pipe only standard output survives the exec.
      dup2(out[1], 1);
      execl(BM_AGGR_SINK, BM_AGGR_SINK, "--udp", udp.c_str(), "--unix", unix_path.c_str(), nullptr);
      _exit(127);
    }
    // With the parent's write end closed, read returns 0 once the child is gone, and Lines stops
    // instead of waiting.
    close(out[1]);
    fd_ = out[0];
  }
  ~Sink() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }
  // Reads until `n` lines arrived (or 10 s pass).
  std::vector<nlohmann::json> Lines(size_t n) {
    std::vector<nlohmann::json> out;
    // Bytes after the last returned line stay in buf_ for the next call. Each wait has its own 10
    // s limit, and a timeout or the end of output returns the lines found so far, so callers check
    // the size.
    while (out.size() < n) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        out.push_back(nlohmann::json::parse(buf_.substr(0, nl)));
        buf_.erase(0, nl + 1);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10'000) != 1) break;
      char b[4096];
      const ssize_t r = read(fd_, b, sizeof(b));
      if (r <= 0) break;
      buf_.append(b, static_cast<size_t>(r));
    }
    return out;
  }

 private:
  pid_t pid_;
  int fd_;
  std::string buf_;
};

bool WaitForPath(const std::string& path) {
  return testsupport::Eventually([&] { return std::filesystem::exists(path); }, std::chrono::seconds(5));
}

TEST(AggrSink, DecodesTextBinaryAndReportsGarbage) {
  const std::string path = "/tmp/bm-aggr-sink-test-" + std::to_string(getpid()) + ".sock";
  // The process id spreads the ports over 20000 to 39999 so that parallel runs seldom meet: pid
  // 12345 gives 32345.
  const int port = 20000 + getpid() % 20000;
  const std::string udp = "127.0.0.1:" + std::to_string(port);
  Sink sink(udp, path);
  ASSERT_TRUE(WaitForPath(path));

  telemetry::Sample s;
  s.Host = 1;
  s.Timestamp = telemetry::Ts(2);
  s.Set("ab", 1, telemetry::MetricType::kCount);
  {
    StatsQueue q(2);
    q.Put(s);
    // Closed before sending, because the sender runs on this thread and has to end after the one
    // queued sample.
    q.Close();
    SendBinaryToAggregator(q, SenderOptions{path, "", false, nullptr});
  }
  auto lines = sink.Lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"host":1,"ts":2,"name":"ab","value":1.0,"type":"c"})"));

  auto c = NewClient("udp", udp);
  ASSERT_TRUE(c);
  const std::string text = "42 host.connections.tput 3 g\nx 12.5us t\n";
  (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  const std::string garbage = "not a metric";
  (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()));
  // The text datagram holds two metrics and the garbage one yields an error line, three in all.
  // The value 12.5us is expected as 12500, in nanoseconds.
  lines = sink.Lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["name"], "host.connections.tput");
  EXPECT_EQ(lines[0]["host"], 42);
  EXPECT_FALSE(lines[0].contains("ts"));
  EXPECT_EQ(lines[1]["value"], 12500.0);
  EXPECT_TRUE(lines[2].contains("error"));
}

// One second of an agent with ten thousand families is about 4,000
// datagrams sent at once: the sink takes them all.
TEST(AggrSink, TakesAWholeSecondOfTenThousandFamiliesOverUdp) {
  // The offset gives this test a port other than the first test's in the same process: pid 12345
  // gives 20264.
  const int port = 20000 + (getpid() + 7919) % 20000;
  const std::string udp = "127.0.0.1:" + std::to_string(port);
  const std::string path = "/tmp/bm-aggr-sink-test-burst-" + std::to_string(getpid()) + ".sock";
  Sink sink(udp, path);
  ASSERT_TRUE(WaitForPath(path));
  telemetry::Sample s;
  s.Host = 1;
  s.Timestamp = telemetry::Ts(telemetry::Ts::Now().seconds() - 2);  // an earlier second goes at once
  constexpr size_t kFamilies = 10'000;
  for (size_t i = 0; i < kFamilies; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016zx", i);
    const std::string p = std::string("host.queries.q.") + id + ".";
    s.Set(p + "tput", 1, telemetry::MetricType::kCount);
    s.Set(p + "time_us", 20, telemetry::MetricType::kCount);
    s.Set(p + "p99_latency_us", 20, telemetry::MetricType::kCount);
  }
  {
    StatsQueue q(2);
    q.Put(s);
    q.Close();
    SendBinaryToAggregator(q, SenderOptions{udp, "", false, nullptr});
  }
  const auto lines = sink.Lines(3 * kFamilies);
  EXPECT_EQ(lines.size(), 3 * kFamilies);
  // The count alone would also accept error lines, so each line is checked.
  for (const auto& l : lines) {
    if (l.contains("error")) ADD_FAILURE() << l;
  }
}

}  // namespace
}  // namespace bm::aggregator
