/*
 * Exercises the request loop and the listener at two levels. The ServeStream tests run the loop
 * over a string held in memory, so the input and the collected answers are exact and no socket or
 * thread is involved. The Server tests open real loopback connections, where the order of
 * connects, answers and closes decides which connection gives way. Echo answers in both, and its
 * body shows what was parsed from the request. The socket helpers wait with a time limit, so a
 * server that stalls fails a test instead of hanging it.
 */
#include "httpd/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/ports.h"

namespace bm::httpd {
namespace {

// Bytes in, bytes out: a request loop over a fixed input.
class FixedStream : public Stream {
 public:
  explicit FixedStream(std::string in) : in_(std::move(in)) {}
  long Read(char* buf, std::size_t n) override {
    // Once the input is used up this gives 0, which the loop takes as the peer's close. One read
    // may return several requests together, so bytes after the current request must be kept by the
    // loop for the next one. ReadBefore is not overridden, so it falls back to this and never
    // times out.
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

// Puts each parsed part into the body, with "-" for a missing x: "GET /config?x=a%20b" with the
// body "{}" gives "GET /config a b {}". It keeps no state, so connection threads can call it at
// the same time.
Response Echo(const Request& r) {
  std::string x;
  Response a;
  a.content_type = "text/plain";
  a.body = r.method + " " + r.path + " " + (r.Param("x", &x) ? x : "-") + " " + r.body;
  return a;
}

// All four requests arrive as one piece of input. If the GET's two body bytes were left unread,
// "{}" would become the start of the next request line. The third request asks to close, so the
// fourth must stay unanswered.
TEST(ServeStreamTest, BodiesOfEveryMethodAndKeepAlive) {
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
  // The two oversized lengths fail differently: 99999999999999999999999 does not fit in 64 bits
  // and is no valid number (400), while 100000000 is valid but over the default body limit of 64
  // << 20 = 67108864 (413). The 70000-byte heads pass the head limit of 65536. In the last two
  // cases the input ends inside a body or a head, so there is nobody left to answer.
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
    // A reason is expected in every case, also where no answer is sent.
    EXPECT_NE(ServeStream(s, Echo), "");
    if (c.status == 0) {
      EXPECT_EQ(s.out, "");
    } else {
      EXPECT_TRUE(s.out.starts_with("HTTP/1.1 " + std::to_string(c.status))) << s.out;
      EXPECT_NE(s.out.find("Connection: close"), std::string::npos);
    }
  }
}

// Everything the peer sends until it closes (or 20 s pass).
std::string RecvUntilClosed(int fd) {
  const timeval limit{20, 0};
  // The limit holds for each recv, so it starts again whenever bytes arrive.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A close gives 0, a timeout or reset gives -1; both end the wait with what has arrived so
    // far.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One whole response (head and Content-Length body).
std::string RecvResponse(int fd) {
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos) {
    // Reading single bytes stops exactly after the blank line. A larger read could take part of
    // the body, which is then counted again below.
    const std::string b = testsupport::RecvBytes(fd, 1);
    if (b.empty()) return out;
    out += b;
  }
  const size_t cl = out.find("Content-Length: ");
  // 16 is the length of "Content-Length: "; stoul stops at the line's end. Taking the whole body
  // leaves the connection ready for the next answer.
  if (cl != std::string::npos) out += testsupport::RecvBytes(fd, std::stoul(out.substr(cl + 16)));
  return out;
}

// A handler that holds requests for /hold until released.
struct Holder {
  // Guards held and released. The one condition variable serves both the test waiting for held and
  // the handlers waiting for released, hence notify_all.
  std::mutex mu;
  std::condition_variable cv;
  // Counts arrivals and is not lowered on release, so WaitHeld(2) means that two requests have
  // reached the handler.
  int held = 0;
  bool released = false;
  Response operator()(const Request& r) {
    if (r.path == "/hold") {
      std::unique_lock<std::mutex> lock(mu);
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return Echo(r);
  }
  void WaitHeld(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return held >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(ServerTest, AFullServerClosesTheLongestReadingConnectionNeverOneBeingAnswered) {
  // The holder and the counter are declared before the server, so they outlive it: its threads use
  // both by reference until they are joined.
  Holder holder;
  std::atomic<int> malformed{0};
  ServerOptions o;
  o.max_connections = 2;
  o.on_malformed = [&](const std::string&) { ++malformed; };
  // The lambda passes calls on by reference, because a Holder has a mutex and cannot be copied
  // into a Handler.
  auto s = Server::Listen(
      "127.0.0.1:0", [&](const Request& r) { return holder(r); }, o);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(IsLoopback((*s)->address()));
  const uint16_t port = (*s)->port();

  // Two idle keep-alive connections: a third one closes the older (a).
  const int a = testsupport::Connect(port), b = testsupport::Connect(port);
  // Waiting for a's answer before b sends its request fixes the order: a goes back to reading
  // first and so has been reading the longest when c arrives.
  ASSERT_TRUE(testsupport::SendAll(a, "GET /a?x=1 HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(RecvResponse(a).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(testsupport::SendAll(b, "GET /b HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(RecvResponse(b).starts_with("HTTP/1.1 200 OK\r\n"));
  const int c = testsupport::Connect(port);
  ASSERT_TRUE(testsupport::SendAll(c, "GET /c HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(RecvUntilClosed(c).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(RecvUntilClosed(a), "");  // closed to make room
  EXPECT_EQ((*s)->evicted(), 1u);
  close(a);
  close(c);

  // Two connections whose requests are being answered: a new one is
  // closed at once, and they are not.
  const int d = testsupport::Connect(port);
  ASSERT_TRUE(testsupport::SendAll(b, "GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(testsupport::SendAll(d, "GET /hold HTTP/1.1\r\n\r\n"));
  // Both requests must be inside the handler before e connects. A connection still reading its
  // request could be closed to make room, and e would then be served rather than refused.
  holder.WaitHeld(2);
  const int e = testsupport::Connect(port);
  EXPECT_EQ(RecvUntilClosed(e), "");
  EXPECT_EQ((*s)->refused(), 1u);
  // The held handlers must be let go before Stop, which joins their threads. The 17 bytes read
  // next are exactly the status line with its line end.
  holder.Release();
  EXPECT_EQ(testsupport::RecvBytes(b, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(testsupport::RecvBytes(d, 17), "HTTP/1.1 200 OK\r\n");
  close(b);
  close(d);
  close(e);
  (*s)->Stop();
  // Read after Stop, when the connection threads have been joined and can no longer raise the
  // count.
  EXPECT_GE(malformed.load(), 2);
  EXPECT_FALSE(IsLoopback("0.0.0.0:80"));
  EXPECT_TRUE(IsLoopback("[::1]:80"));
}

// A peer too slow for a deadline is answered 408 (or, idle between
// requests, closed) and its connection ends; each case on a connection of
// its own, all at once.
TEST(ServerTest, SlowPeersMeetDeadlines) {
  ServerOptions o;
  o.limits.idle = std::chrono::milliseconds(300);
  o.limits.head = std::chrono::milliseconds(300);
  o.limits.body = std::chrono::milliseconds(300);
  auto s = Server::Listen("127.0.0.1:0", Echo, o);
  ASSERT_TRUE(s.ok()) << s.error().message();
  struct Case {
    std::string name, first;  // sent at once
    std::string dribble;      // then one byte every 100 ms
    std::string want;         // the start of everything received
  };
  // Bytes come 100 ms apart, well within 300 ms, but 100 of them take about 10 s. A deadline that
  // started anew with each byte would never be met, so these cases show that it covers the whole
  // head or body.
  const std::vector<Case> cases = {
      {"idle", "", "", ""},
      {"idle after an answer", "GET /x HTTP/1.1\r\n\r\n", "", "HTTP/1.1 200 OK"},
      {"dribbled head", "GET /x HTTP/1.1\r\n", std::string(100, 'h'), "HTTP/1.1 408"},
      {"dribbled body", "POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n", std::string(100, 'b'),
       "HTTP/1.1 408"},
  };
  std::vector<std::thread> peers;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> got(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index is copied because the loop goes on changing it while the threads run.
    peers.emplace_back([&, i] {
      const int fd = testsupport::Connect((*s)->port());
      testsupport::SendAll(fd, cases[i].first);
      // Receives while the bytes are still being sent. Sending to a closed connection can bring a
      // reset, which may discard an answer not yet read.
      std::thread reader([&] { got[i] = RecvUntilClosed(fd); });
      for (char ch : cases[i].dribble) {
        if (!testsupport::SendAll(fd, std::string(1, ch))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // The reader uses fd, so it must end before fd is closed.
      reader.join();
      close(fd);
    });
  }
  for (auto& t : peers) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(got[i].starts_with(cases[i].want)) << got[i];
    // Every string starts with "", so the idle case needs an exact comparison.
    if (cases[i].want.empty()) {
      EXPECT_EQ(got[i], "");
    }
  }
}

// The head decides the body's limit, or answers before any body is read.
TEST(ServeStreamTest, TheHeadSetsTheBodyLimitOrAnswersAtOnce) {
  Limits limits;
  limits.on_head = [](const Request& head, size_t* max_body) -> std::optional<Response> {
    if (head.path == "/closed") {
      Response r;
      r.status = 401;
      r.body = "no";
      return r;
    }
    *max_body = head.path == "/big" ? 100 : 4;
    return std::nullopt;
  };
  struct Case {
    std::string in, want;
  };
  // The limit is inclusive: at 4, a body of 4 bytes passes and one of 10 is refused. For /closed
  // the input holds no body and the length is far over the default limit, so a 401 shows that the
  // hook's answer comes before both the size check and the body.
  const std::vector<Case> cases = {
      {"POST /big HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", "HTTP/1.1 200 OK"},
      {"POST /small HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", "HTTP/1.1 413"},
      {"POST /small HTTP/1.1\r\nContent-Length: 4\r\n\r\n0123", "HTTP/1.1 200 OK"},
      {"POST /closed HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n", "HTTP/1.1 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    FixedStream s(c.in);
    ServeStream(s, Echo, limits);
    EXPECT_TRUE(s.out.starts_with(c.want)) << s.out;
  }
}

}  // namespace
}  // namespace bm::httpd
