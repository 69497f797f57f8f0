/*
 * Serves HTTP/1.x with one thread per connection. Listen binds the socket and starts the accept
 * thread; AcceptLoop registers each connection and hands it to Serve, which runs ServeStream over
 * a SocketStream until the connection ends. ServeStream reads a head, then a body, calls the
 * handler and writes the answer, over and over while the connection is kept. The Shared record,
 * under its mutex, ties the threads together: streams mark whether they are reading or answering,
 * AcceptLoop picks a connection to evict by that mark, and Stop waits there for the last thread.
 */
#include "httpd/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "base/task.h"

namespace bm::httpd {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Gives -1 for a character that is no hex digit, which PercentDecode takes as a sign to leave the
// text as it is.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes query text, where a plus is a space: "a%2Fb+c" gives "a/b c". An incomplete or malformed
// escape stays literal, so "100%" and "%4" come out unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return std::string(v);
}

using Clock = std::chrono::steady_clock;

int MillisUntil(Clock::time_point deadline) {
  // Rounded up, so that a remaining 0.3 ms waits 1 ms instead of polling with 0 and reporting a
  // timeout too early. A past deadline gives 0, never a negative number, which poll would take as
  // no limit.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

// What the listener knows of each open connection: whether it is reading a
// request, and since when.
struct Server::Shared {
  struct Conn {
    bool reading = true;
    Clock::time_point since;
  };
  // Guards every field below.
  std::mutex mu;
  std::condition_variable cv;
  // Keyed by socket descriptor. Entries come and go together with the count in running, so an
  // evicted connection is still counted until its thread ends.
  std::map<int, Conn> open;
  size_t running = 0;
  uint64_t evicted = 0, refused = 0;
};

namespace {

// Borrows the descriptor: Serve opens no other owner and closes it after the stream is gone.
class SocketStream : public Stream {
 public:
  SocketStream(int fd, std::chrono::milliseconds write_timeout, std::shared_ptr<Server::Shared> shared)
      : fd_(fd), write_timeout_(write_timeout), shared_(std::move(shared)) {}
  long Read(char* buf, std::size_t n) override {
    return ReadBefore(buf, n, Clock::now() + std::chrono::hours(1));
  }
  // Returns the bytes read, 0 when the peer has closed, and -1 when the deadline passes or the
  // poll or read fails. A shutdown of the socket by AcceptLoop or Stop wakes the poll, which is
  // how a waiting thread is ended.
  long ReadBefore(char* buf, std::size_t n, Clock::time_point deadline) override {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, MillisUntil(deadline)) <= 0) return -1;
    return recv(fd_, buf, n, 0);
  }
  bool WriteAll(std::string_view s) override {
    // One deadline covers the whole response: each wait below gets only what is left of it, so a
    // peer cannot renew the time by reading a little.
    const Clock::time_point deadline = Clock::now() + write_timeout_;
    size_t put = 0;
    while (put < s.size()) {
      // MSG_DONTWAIT leaves the waiting to the timed poll below, and MSG_NOSIGNAL turns a write to
      // a closed peer into an error instead of a SIGPIPE that could end the process.
      const ssize_t w = send(fd_, s.data() + put, s.size() - put, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        put += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, MillisUntil(deadline)) <= 0) return false;  // a peer that does not read
    }
    return true;
  }
  void Reading(bool reading) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto it = shared_->open.find(fd_);
    if (it == shared_->open.end()) return;
    it->second.reading = reading;
    // The time restarts at each change, so for a reading connection it counts from when it began
    // to wait for the current request, idle time included.
    it->second.since = Clock::now();
  }

 private:
  int fd_;
  std::chrono::milliseconds write_timeout_;
  std::shared_ptr<Server::Shared> shared_;
};

}  // namespace

// The first header of that name wins, in any ASCII letter case. A missing header and an empty one
// both give an empty string.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

// Names are compared after decoding and the first match wins: in "a=1&b&a=2", a gives "1" and b
// gives an empty value. When nothing matches, value is left untouched.
bool Request::Param(std::string_view name, std::string* value) const {
  std::string_view q = query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const size_t eq = part.find('=');
    if (PercentDecode(part.substr(0, eq)) != name) continue;
    *value = eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
    return true;
  }
  return false;
}

std::string FormatResponse(const Response& r, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  // Written even for an empty body: on a kept connection it is what tells the peer where this
  // response ends.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// Returns why the connection was refused or broke off, or an empty string when it ended without
// anything to report. Serve passes a reason on to on_malformed.
std::string ServeStream(Stream& s, const Handler& handler, const Limits& limits) {
  // Bytes received but not yet consumed. What follows one request stays here and begins the next.
  std::string buf;
  char chunk[16384];
  // These answers always close the connection: the request was not read to its end, so the start
  // of a next one is not known.
  auto answer = [&](const Response& r) { s.WriteAll(FormatResponse(r, true)); };
  auto refuse = [&](int status, const std::string& why) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = why + "\n";
    answer(r);
    return why;
  };
  for (;;) {
    s.Reading(true);
    // Idle until the request's first byte, then the head within its limit.
    Clock::time_point deadline = Clock::now() + limits.idle;
    // Bytes left over from the last read already belong to this request, so the head limit applies
    // at once instead of the idle one.
    bool started = !buf.empty();
    if (started) deadline = Clock::now() + limits.head;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > limits.max_head)
        return refuse(413, "request head over " + std::to_string(limits.max_head) + " bytes");
      // Checked here as well as in the read, because a peer sending a byte at a time always has
      // data ready, and a poll with no time left would still succeed.
      if (started && Clock::now() >= deadline) {
        return refuse(408, "request head not complete within " + std::to_string(limits.head.count()) + " ms");
      }
      const long n = s.ReadBefore(chunk, sizeof chunk, deadline);
      if (n <= 0) {
        if (!started) return "";  // the peer closed or stayed silent between requests
        if (n < 0) {              // the deadline passed (or the connection failed)
          return refuse(408,
                        "request head not complete within " + std::to_string(limits.head.count()) + " ms");
        }
        return "connection ended inside a request head";
      }
      if (!started) {
        // The first bytes switch from the idle limit to the head limit. Later bytes do not extend
        // it.
        started = true;
        deadline = Clock::now() + limits.head;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    // A head that arrives complete in one read never meets the size check in the loop. With a
    // limit of 1024, a first read of 3000 bytes whose head ends at 2000 is caught here.
    if (end > limits.max_head)
      return refuse(413, "request head over " + std::to_string(limits.max_head) + " bytes");
    Request req;
    // This view and those cut from it point into buf, so all that is needed later is copied into
    // req before buf is erased.
    std::string_view head(buf.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6. An empty target is refused here, which is what
    // allows front() below; a third space fails the version test.
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1 ||
        first.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
      return refuse(400, "malformed request line");
    }
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    if (req.target.front() != '/') return refuse(400, "request target is not a path");
    const size_t qm = req.target.find('?');
    req.path = req.target.substr(0, qm);
    req.query = qm == std::string::npos ? "" : req.target.substr(qm + 1);
    uint64_t length = 0;
    // HTTP/1.0 closes by default and later versions stay open. A Connection header overrides this
    // when its whole value is close or keep-alive.
    bool close_after = first.substr(sp2 + 1) == "HTTP/1.0";
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(pos, e - pos);
      pos = e + 2;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return refuse(400, "malformed header line");
      std::string name(line.substr(0, colon));
      std::string value = Trim(line.substr(colon + 1));
      if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        // The number must fill the whole value: "12abc" stops early, a sign is not accepted, and a
        // number over 64 bits gives an error.
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
          return refuse(400, "malformed Content-Length");
        }
      } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
        // Only Content-Length marks the end of a body here, so a chunked body would be taken for
        // the next request's head.
        return refuse(411, "chunked bodies are not accepted; send Content-Length");
      } else if (strcasecmp(name.c_str(), "Connection") == 0) {
        if (strcasecmp(value.c_str(), "close") == 0) close_after = true;
        if (strcasecmp(value.c_str(), "keep-alive") == 0) close_after = false;
      }
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    buf.erase(0, end + 4);
    size_t max_body = limits.max_body;
    // The hook runs before any more of the body is read, so it can change the body limit for this
    // request or answer without waiting for the body. Such an answer closes the connection, as the
    // body may still be arriving.
    if (limits.on_head) {
      if (std::optional<Response> early = limits.on_head(req, &max_body)) {
        answer(*early);
        return "";
      }
    }
    if (length > max_body) return refuse(413, "body over " + std::to_string(max_body) + " bytes");
    // The body goes straight into the request, read no further than its end
    // (the next request's bytes stay in the socket).
    if (buf.size() >= length) {
      req.body.assign(buf, 0, length);
      buf.erase(0, length);
    } else {
      // All of buf is shorter than the body, so all of it belongs to the body. The clear is needed
      // because a moved-from string has no specified content, and the next round tests whether buf
      // is empty.
      req.body = std::move(buf);
      buf.clear();
      const Clock::time_point body_deadline = Clock::now() + limits.body;
      while (req.body.size() < length) {
        if (Clock::now() >= body_deadline) {
          return refuse(408,
                        "request body not complete within " + std::to_string(limits.body.count()) + " ms");
        }
        // With a length of 20000 and 3000 bytes at hand, the reads ask for at most 16384 and then,
        // if that came in full, the last 616.
        const size_t want = std::min(sizeof chunk, static_cast<size_t>(length) - req.body.size());
        const long n = s.ReadBefore(chunk, want, body_deadline);
        if (n <= 0) {
          if (n < 0) {
            return refuse(408,
                          "request body not complete within " + std::to_string(limits.body.count()) + " ms");
          }
          return "connection ended inside a request body";
        }
        req.body.append(chunk, static_cast<size_t>(n));
      }
    }
    // From here until the next request the connection cannot be chosen for eviction, so a running
    // handler does not lose its peer to a newcomer.
    s.Reading(false);
    const Response r = handler(req);
    if (!s.WriteAll(FormatResponse(r, close_after))) return "";
    if (close_after) return "";
  }
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host_port, Handler handler,
                                               ServerOptions options) {
  // The last colon splits host from port, so "[::1]:8080" gives "::1" and "8080" once the brackets
  // are off. An empty host, as in ":8080", listens on the wildcard address.
  const size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return Err("listen address " + host_port + ": want HOST:PORT");
  std::string host = host_port.substr(0, colon);
  const std::string port = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* ai = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &ai); rc != 0) {
    return Err("listen address " + host_port + ": " + gai_strerror(rc));
  }
  const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    // Taken before the cleanup calls, which may overwrite errno.
    const std::string why = std::strerror(errno);
    freeaddrinfo(ai);
    if (fd >= 0) close(fd);
    return Err("listen on " + host_port + ": " + why);
  }
  freeaddrinfo(ai);
  std::unique_ptr<Server> s(new Server());
  s->fd_ = fd;
  s->handler_ = std::move(handler);
  s->options_ = std::move(options);
  s->shared_ = std::make_shared<Shared>();
  // The address is asked back from the socket, so that with port 0 address_ and port_ hold the
  // port the system picked.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  char hbuf[NI_MAXHOST], pbuf[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, hbuf, sizeof hbuf, pbuf, sizeof pbuf,
              NI_NUMERICHOST | NI_NUMERICSERV);
  s->address_ = (std::strchr(hbuf, ':') ? "[" + std::string(hbuf) + "]" : std::string(hbuf)) + ":" + pbuf;
  s->port_ = static_cast<uint16_t>(std::atoi(pbuf));
  // Started last, because the thread reads the descriptor, handler, options and shared record
  // without a lock. It keeps a raw pointer, which Stop makes valid by joining it before the Server
  // goes away.
  s->acceptor_ = std::thread([raw = s.get()] { raw->AcceptLoop(); });
  return s;
}

void Server::AcceptLoop() {
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    // The 200 ms limit is what lets the loop notice stop_ when no one connects.
    if (poll(&p, 1, 200) <= 0) continue;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string why;
    bool take = true;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      if (shared_->running >= options_.max_connections) {
        // Make room by closing the connection that has been reading its
        // request the longest (a slow or silent peer, or an idle keep-alive
        // one). Its thread ends at once; until then the count may pass the
        // cap, but never twice over.
        auto victim = shared_->open.end();
        for (auto it = shared_->open.begin(); it != shared_->open.end(); ++it) {
          if (it->second.reading &&
              (victim == shared_->open.end() || it->second.since < victim->second.since))
            victim = it;
        }
        // With a cap of 100, the 101st connection evicts a reader, and up to 200 may run while
        // evicted threads finish. Past that, or when every connection is being answered, the
        // newcomer is refused.
        if (victim == shared_->open.end() || shared_->running >= 2 * options_.max_connections) {
          ++shared_->refused;
          take = false;
          why = "connection refused: " + std::to_string(shared_->running) + " connections being answered";
        } else {
          ++shared_->evicted;
          victim->second.reading = false;  // chosen once
          // Shut down but not closed: the victim's thread still uses the descriptor and closes it
          // itself.
          shutdown(victim->first, SHUT_RDWR);
          why = "connection closed to make room: it had been reading a request the longest of " +
                std::to_string(shared_->running);
        }
      }
      if (take) {
        // Counted before its thread exists, so Stop, once it has joined this loop, sees every
        // connection it must wait for.
        ++shared_->running;
        shared_->open[c] = Shared::Conn{true, Clock::now()};
      }
    }
    // Called without the lock, so the callback may call evicted() or refused(). It runs here and
    // on connection threads, possibly at the same time.
    if (!why.empty() && options_.on_malformed) options_.on_malformed(why);
    if (!take) {
      close(c);
      continue;
    }
    std::thread([this, c] { Serve(c); }).detach();
  }
}

void Server::Serve(int fd) {
  // This copy keeps the mutex alive to the end of the function: once running reaches 0 and the
  // lock is released, Stop may return and the Server be destroyed.
  auto shared = shared_;
  // A fault in a handler ends this connection only (logged by the fault
  // handler), never the process.
  RunCatchingFaults("httpd.connection", [&] {
    SocketStream stream(fd, options_.write_timeout, shared);
    const std::string why = ServeStream(stream, handler_, options_.limits);
    int pending = 0;
    ioctl(fd, FIONREAD, &pending);
    if (!why.empty() || pending > 0) {
      // A refusal, or an answer sent before its request's body was read,
      // must reach a peer that is still sending: closing with unread bytes
      // would reset the connection and lose the answer. Our side is closed
      // first, what the peer still sends is read for a moment.
      shutdown(fd, SHUT_WR);
      const auto until = Clock::now() + std::chrono::milliseconds(500);
      char sink[4096];
      // Ends after 500 ms, about 256 KiB, or the peer's close, so that a peer that never stops
      // sending cannot hold the thread.
      for (size_t drained = 0; drained < (256u << 10);) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, MillisUntil(until)) <= 0) break;
        const ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
      }
      if (!why.empty() && options_.on_malformed) options_.on_malformed(why);
    }
  });
  // Outside the fault guard, so a connection that ended in a fault is also removed and counted
  // off. The entry goes before the close, all under the lock, so no other thread shuts down a
  // descriptor number that has since been reused.
  std::lock_guard<std::mutex> lock(shared->mu);
  shared->open.erase(fd);
  close(fd);
  --shared->running;
  shared->cv.notify_all();
}

// The acceptor is joined first, so no connection is added after the shutdowns, which also cut off
// answers still being written. The wait lasts until every handler has returned, so calling this
// from a handler or from on_malformed would wait for itself. Only the first call waits; later ones
// return at once.
void Server::Stop() {
  if (stop_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  close(fd_);
  std::unique_lock<std::mutex> lock(shared_->mu);
  for (const auto& [c, conn] : shared_->open) shutdown(c, SHUT_RDWR);
  shared_->cv.wait(lock, [&] { return shared_->running == 0; });
}

Server::~Server() { Stop(); }

uint64_t Server::evicted() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->evicted;
}

uint64_t Server::refused() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->refused;
}

bool IsLoopback(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  std::string host = host_port.substr(0, colon == std::string::npos ? host_port.size() : colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

}  // namespace bm::httpd
