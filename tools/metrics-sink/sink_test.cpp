// Runs the real bm-metrics-sink against the agent's own link: samples come
// out as JSON lines, records given with --send-data come back, a malformed
// stream ends only its own connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "link/agents.h"
#include "link/decoder.h"
#include "link/metrics.h"
#include "testsupport/temp_dir.h"

namespace bm::link {
namespace {

// Reads lines from a pipe, waiting up to 10 s for each.
class LineReader {
 public:
  // Takes ownership of the descriptor, which the destructor closes.
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() { ::close(fd_); }
  // Bytes after the newline stay in buf_ for the next call, so one read may serve several lines.
  // Returns nullopt on timeout, end of file or a read error; an unfinished last line is then not
  // returned.
  std::optional<std::string> Next() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 10 s limit restarts with every wait, so output that trickles in without a newline can
      // take longer in total.
      if (::poll(&p, 1, 10'000) != 1) return std::nullopt;
      char b[4096];
      const ssize_t r = ::read(fd_, b, sizeof(b));
      if (r <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(r));
    }
  }
  // The next line containing `what`.
  std::optional<std::string> Find(const std::string& what) {
    // Lines that do not match are consumed and lost, so callers must search in the order the sink
    // prints.
    for (auto line = Next(); line; line = Next()) {
      if (line->find(what) != std::string::npos) return line;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::string buf_;
};

// Owns the child process and the read ends of its stdout and stderr pipes.
class Sink {
 public:
  explicit Sink(const std::string& path) {
    int out[2], err[2];
    // Close-on-exec drops the child's original pipe descriptors at exec, while the dup2 copies on
    // 1 and 2 stay open.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execl(BM_METRICS_SINK, BM_METRICS_SINK, "--listen", path.c_str(), "--send-data", "2:version:7.2.4",
              "--send-data=0:nothing:", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends by now, so the readers see end of file once the child
    // exits, including when exec fails.
    out_ = std::make_unique<LineReader>(out[0]);
    err_ = std::make_unique<LineReader>(err[0]);
  }
  ~Sink() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  LineReader& out() { return *out_; }
  LineReader& err() { return *err_; }

 private:
  pid_t pid_;
  std::unique_ptr<LineReader> out_, err_;
};

TEST(MetricsSinkTest, PrintsSamplesSendsDataAndSurvivesGarbage) {
  testsupport::TempDir dir;
  const std::string path = MetricsSocketPath(dir.path(), kDefaultMetricsAgentName, 5);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  Sink sink(path);
  // Waiting for this line keeps DialUnix below from racing the sink's startup.
  ASSERT_TRUE(sink.err().Find("listening on"));

  // A client that sends a value of a type it never described.
  {
    auto raw = DialUnix(path);
    ASSERT_TRUE(raw) << raw.error().message();
    // A gob message of 3 bytes: ff says one byte follows, 82 is 130, and as a signed gob integer
    // 130 decodes to 130 / 2 = 65, the type id. 07 is left as the value.
    ASSERT_TRUE((*raw)->WriteAll(std::string("\x03\xff\x82\x07", 4)));
    auto line = sink.err().Find("connection 1");
    ASSERT_TRUE(line);
    // The search above used up the first line naming this connection; the error is expected in the
    // second.
    line = sink.err().Find("connection 1");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("malformed stream: gob: unknown type id 65"), std::string::npos) << *line;
  }

  SampleQueue q(kSampleQueueCapacity);
  Channel<MetricAgentData> received(4);
  QuerySample s;
  s.Query = 42;
  s.Database = "0";
  s.Latency = 0.5;
  s.Text = "GET k\xff";
  s.SampleWarnings = 2;
  ASSERT_EQ(q.Offer(s), OfferResult::kOk);
  Channel<int> done(1);
  Task link = Task::Go("metricsLink", [&] {
    ConnectToMetrics(MetricsLinkOptions{.run_dir = dir.path(),
                                        .host_id = 5,
                                        .samples = &q,
                                        .received = &received,
                                        .starter =
                                            [](std::string n, std::function<void()> fn) {
                                              return Task::Go(std::move(n), std::move(fn));
                                            }},
                     done);
  });
  auto line = sink.out().Next();
  ASSERT_TRUE(line);
  const auto j = nlohmann::json::parse(*line);
  // The malformed client was connection 1, so 2 shows the sink kept accepting.
  EXPECT_EQ(j["connection"], 2);
  EXPECT_EQ(j["query"], "42");
  EXPECT_EQ(j["db"], "0");
  EXPECT_EQ(j["latency"], 0.5);
  EXPECT_EQ(j["text"], "GET k\xef\xbf\xbd");  // the invalid byte as U+FFFD
  EXPECT_EQ(j["samplewarnings"], 2);
  EXPECT_FALSE(j.contains("sampleerror"));
  auto data = received.Take();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (MetricAgentData{2, "version", "7.2.4"}));  // the Type 0 record is dropped
  // Closing the queue lets the link finish, so it must come before the wait on done.
  q.Close();
  EXPECT_EQ(done.Take(), 1);
  EXPECT_TRUE(sink.err().Find("connection 2 closed"));
}

}  // namespace
}  // namespace bm::link
