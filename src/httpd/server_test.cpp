/*
 * Checks the request loop without a network, then the TCP listener over real loopback sockets. The
 * loop tests feed canned bytes through an in-memory stream to a handler that echoes what was
 * parsed, so a search of the collected output shows whether method, path, query and body were
 * split correctly. The listener test gives the same handler to a live server on a free port.
 */
#include "httpd/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "testsupport/ports.h"

namespace bm::httpd {
namespace {

// Bytes in, bytes out: a request loop over a fixed input.
class FixedStream : public Stream {
 public:
  explicit FixedStream(std::string in) : in_(std::move(in)) {}
  long Read(char* buf, std::size_t n) override {
    // pos_ never passes in_.size(), so the subtraction cannot wrap. Once all input is taken k is
    // 0, which tells the loop that the peer has closed.
    const size_t k = std::min(n, in_.size() - pos_);
    std::copy_n(in_.data() + pos_, k, buf);
    pos_ += k;
    return static_cast<long>(k);
  }
  bool WriteAll(std::string_view b) override {
    out += b;
    return true;
  }
  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
};

Response Echo(const Request& r) {
  std::string x;
  Response a;
  a.content_type = "text/plain";
  // A missing x shows as "-": POST /p with the body abc gives "POST /p - abc".
  a.body = r.method + " " + r.path + " " + (r.Param("x", &x) ? x : "-") + " " + r.body;
  return a;
}

TEST(ServeStreamTest, BodiesOfEveryMethodAndKeepAlive) {
  // The requests lie back to back, so a body length that is off by one byte would spoil the next
  // request line. The third asks to close, so the fourth must stay unanswered.
  FixedStream s(
      "GET /config?x=a%20b HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"
      "POST /p HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc"
      "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n"
      "GET /never HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ServeStream(s, Echo), "");
  EXPECT_NE(s.out.find("GET /config a b {}"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("POST /p - abc"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("GET /last - "), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("/never"), std::string::npos) << s.out;
}

TEST(ServeStreamTest, MalformedRequestsAreRefusedAndEndTheConnection) {
  struct Case {
    std::string in;
    int status;  // 0: no answer
  };
  // With the default limits, a length of 100000000 exceeds max_body (64 << 20 = 67108864) and
  // 70000 bytes exceed max_head (65536), hence 413. The length of all nines does not fit 64 bits
  // and counts as bad, hence 400. The two inputs that end early get no answer but still a reason.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"GET  HTTP/1.1\r\n\r\n", 400},
      {"GET /x FTP/1.0\r\n\r\n", 400},
      {"GET x HTTP/1.1\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n: empty name\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", 413},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"GET /x HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 413},
      {std::string(70000, 'a'), 413},
      {"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", 0},
      {"GET /x HTTP/1.1\r\nHost: a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    FixedStream s(c.in);
    EXPECT_NE(ServeStream(s, Echo), "");
    if (c.status == 0) {
      EXPECT_EQ(s.out, "");
    } else {
      EXPECT_TRUE(s.out.starts_with("HTTP/1.1 " + std::to_string(c.status))) << s.out;
      EXPECT_NE(s.out.find("Connection: close"), std::string::npos);
    }
  }
}

TEST(ServerTest, ServesOnLoopbackAndCapsConnections) {
  // Declared before the server, so it outlives the hook that refers to it, even when an ASSERT
  // returns early.
  std::atomic<int> malformed{0};
  ServerOptions o;
  o.max_connections = 2;
  o.on_malformed = [&](const std::string&) { ++malformed; };
  auto s = Server::Listen("127.0.0.1:0", Echo, o);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(IsLoopback((*s)->address()));
  const uint16_t port = (*s)->port();
  const int a = testsupport::Connect(port), b = testsupport::Connect(port);
  ASSERT_TRUE(testsupport::SendAll(a, "GET /a?x=1 HTTP/1.1\r\n\r\n"));
  // Having both answers before the third connect proves that a and b each hold one of the two
  // places. 17 is the length of the status line with its CRLF.
  const std::string got = testsupport::RecvBytes(a, 17);
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n");
  ASSERT_TRUE(testsupport::SendAll(b, "GET /b HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(testsupport::RecvBytes(b, 17), "HTTP/1.1 200 OK\r\n");
  // A third connection while two are open is closed at once.
  const int c = testsupport::Connect(port);
  EXPECT_EQ(testsupport::RecvBytes(c, 1), "");
  close(a);
  close(b);
  close(c);
  (*s)->Stop();
  // Stop() has joined the threads, so the count is final.
  EXPECT_GE(malformed.load(), 1);
  EXPECT_FALSE(IsLoopback("0.0.0.0:80"));
  EXPECT_TRUE(IsLoopback("[::1]:80"));
}

}  // namespace
}  // namespace bm::httpd
