/*
 * Runs SyslogWriter against real Unix sockets that the test binds in a temporary directory, so no
 * system syslog service is needed. Each test binds its listeners first, dials the writer at their
 * paths, writes lines and compares what the listener receives. Writer and listener share one
 * thread, which works because the kernel queues datagrams and pending stream connections until
 * Receive asks for them.
 */
#include "log/syslog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testsupport/temp_dir.h"

namespace bm::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket bound by the test at a path of its own; plays the syslog service.
class Listener {
 public:
  Listener(const std::string& path, int type) : type_(type) {
    fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed struct and the copy limit of one byte less than the field keep sun_path
    // null-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd_, 4), 0);
    }
  }
  ~Listener() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }

  // The next message; "" if none arrives (a guard against hanging, not a
  // timing assertion).
  std::string Receive() {
    // A stream client is accepted on the first call and kept for later ones; Dial can finish
    // before that because the connection waits in the listen backlog.
    if (type_ == SOCK_STREAM && conn_ < 0) {
      if (!Ready(fd_)) return "";
      conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int fd = type_ == SOCK_STREAM ? conn_ : fd_;
    if (!Ready(fd)) return "";
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  static bool Ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 30 seconds per call, so a first stream Receive, which polls twice, may take 60.
    return poll(&p, 1, 30000) == 1;
  }

  int type_;
  int fd_ = -1;
  int conn_ = -1;
};

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // Message times are local, so the zone is pinned to make the fixed clock print as 13:07:55 on
    // every machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  std::string P(const char* name) const { return dir_ + "/" + name; }
  static Clock Fixed() {
    return [] {
      return std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1} + 13h + 7min + 55s;
    };
  }

  testsupport::TempDir tmp_{"bm_syslog"};
  std::string dir_;
};

TEST_F(SyslogTest, MessageForm) {
  Listener l(P("log"), SOCK_DGRAM);
  auto w = SyslogWriter::Dial("bm-redis-query", {P("log")}, Fixed());
  ASSERT_TRUE(w.ok());
  const std::string head = "<6>May  1 13:07:55 bm-redis-query[" + std::to_string(getpid()) + "]: ";
  ASSERT_TRUE((*w)->WriteLine("[INFO] hello").ok());
  EXPECT_EQ(l.Receive(), head + "[INFO] hello\n");
  ASSERT_TRUE((*w)->WriteLine("[WARN] ends with newline\n").ok());
  EXPECT_EQ(l.Receive(), head + "[WARN] ends with newline\n");
  // Raw bytes from a child's standard error: one message per line.
  ASSERT_TRUE((*w)->WriteRaw("first\nsecond\n").ok());
  // Datagrams keep message boundaries, so each Receive yields exactly one line.
  EXPECT_EQ(l.Receive(), head + "first\n");
  EXPECT_EQ(l.Receive(), head + "second\n");
}

TEST_F(SyslogTest, TriesDatagramPathsBeforeStreamPaths) {
  Listener stream(P("a"), SOCK_STREAM);
  Listener dgram(P("b"), SOCK_DGRAM);
  // A datagram socket can't connect to the stream listener at "a", so the first pass must go on to
  // "b" before streams are tried.
  auto w = SyslogWriter::Dial("t", {P("missing"), P("a"), P("b")});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->WriteLine("x").ok());
  EXPECT_THAT(dgram.Receive(), ::testing::EndsWith("]: x\n"));
}

TEST_F(SyslogTest, FallsBackToStream) {
  Listener stream(P("b"), SOCK_STREAM);
  auto w = SyslogWriter::Dial("t", {P("missing"), P("b")});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->WriteLine("over a stream").ok());
  EXPECT_THAT(stream.Receive(), ::testing::EndsWith("]: over a stream\n"));
}

TEST_F(SyslogTest, NoServiceIsAnError) {
  // The 200-character path doesn't fit in sun_path, so an overlong path must also end in the
  // ordinary error.
  auto w = SyslogWriter::Dial("t", {P("missing"), P("also-missing"), std::string(200, 'x')});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "Unix syslog delivery error");
}

TEST_F(SyslogTest, ReconnectsOnceAfterAFailedWrite) {
  auto l = std::make_unique<Listener>(P("log"), SOCK_DGRAM);
  auto w = SyslogWriter::Dial("t", {P("log")});
  ASSERT_TRUE(w.ok());
  // The service restarts: the old socket is gone, a new one is bound.
  l.reset();
  // Closing a Unix socket leaves its file behind, and binding to an existing path fails.
  fs::remove(P("log"));
  l = std::make_unique<Listener>(P("log"), SOCK_DGRAM);
  ASSERT_TRUE((*w)->WriteLine("after restart").ok());
  EXPECT_THAT(l->Receive(), ::testing::EndsWith("]: after restart\n"));

  // The service is gone for good: the line is lost and the error returned.
  l.reset();
  fs::remove(P("log"));
  EXPECT_FALSE((*w)->WriteLine("lost").ok());
}

}  // namespace
}  // namespace bm::log
