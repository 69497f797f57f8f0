// A small HTTP/1.1 server for loopback services: the request loop of one
// connection over any byte stream (plain socket or TLS), and a listener on
// plain TCP with a thread per connection up to a cap.
//
// Every method may carry a body, read by Content-Length (some clients send
// GET with a body). A request that cannot be read (no request line, a head
// over the limit, a bad or too large Content-Length, chunked transfer) is
// answered with 400, 411 or 413 and ends its connection; the server's
// `on_malformed` hook hears why. Handlers are called on the connection's
// thread and must be safe to call from several at once.
//
// A slow or silent peer holds nothing for long: a request's head and body
// are read within deadlines, an idle keep-alive connection ends, and when
// every connection slot is taken the connection that has been reading its
// request the longest is closed to make room (a connection whose request is
// being answered is never closed that way).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace bm::httpd {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // before '?'
  std::string query;   // after '?', raw
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  // The first query parameter of that name, percent-decoded, into
  // *value; false when absent.
  bool Param(std::string_view name, std::string* value) const;
};

struct Response {
  int status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Response(const Request&)>;

// Where a connection's bytes come from and go to.
class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read, 0 at the end, < 0 on failure or timeout.
  virtual long Read(char* buf, std::size_t n) = 0;
  // A read that gives up (< 0) at the deadline. By default a plain Read:
  // the request loop then checks its deadlines between reads only.
  virtual long ReadBefore(char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return Read(buf, n);
  }
  virtual bool WriteAll(std::string_view bytes) = 0;
  // The request loop says when it starts reading a request (true) and when
  // that request goes to the handler (false).
  virtual void Reading(bool reading) { (void)reading; }
};

struct Limits {
  std::size_t max_head = 64 << 10;
  std::size_t max_body = 64 << 20;  // unless on_head says otherwise
  // Deadlines: for the first byte of a request (an idle keep-alive
  // connection ends), from that byte to the end of the head, and from the
  // end of the head to the end of the body.
  std::chrono::milliseconds idle{15000};
  std::chrono::milliseconds head{5000};
  std::chrono::milliseconds body{10000};
  // Called with each request's head (no body yet): may set this request's
  // body limit in *max_body, or return an answer that is sent at once, the
  // body unread and the connection then ended (a refusal that needs no body).
  std::function<std::optional<Response>(const Request& head, std::size_t* max_body)> on_head;
};

// Serves requests on one stream until the peer closes, asks to close, or a
// request cannot be read. Returns "" or why the connection was malformed.
std::string ServeStream(Stream& s, const Handler& handler, const Limits& limits = {});

// The response's bytes on the wire (Content-Length always; Connection:
// close when asked).
std::string FormatResponse(const Response& r, bool close);

struct ServerOptions {
  // Connections with a thread each. A connection past the cap closes the
  // one that has been reading its request the longest; when every one is
  // being answered, the new connection is closed at once.
  std::size_t max_connections = 64;
  std::chrono::milliseconds write_timeout{10000};  // for each whole response
  Limits limits;
  std::function<void(const std::string& why)> on_malformed;  // may be empty
};

// A plain TCP listener. Stop() (or destruction) closes the listener, shuts
// the open connections down and joins every thread.
class Server {
 public:
  // host_port: "127.0.0.1:8035", "[::1]:0" (0: any free port).
  static Result<std::unique_ptr<Server>> Listen(const std::string& host_port, Handler handler,
                                                ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:40123".
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  // Connections closed to make room for a new one, and new connections
  // closed because every slot was answering.
  uint64_t evicted() const;
  uint64_t refused() const;
  void Stop();

 private:
  Server() = default;
  void AcceptLoop();
  void Serve(int fd);

  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
  Handler handler_;
  ServerOptions options_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

 public:
  struct Shared;  // the open connections, shared with their threads

 private:
  std::shared_ptr<Shared> shared_;
};

// True when the host part of "host:port" is a loopback address.
bool IsLoopback(const std::string& host_port);

}  // namespace bm::httpd
