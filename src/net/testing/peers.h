// Peers for the tests of the network layer and of the API client: a test CA
// made with the openssl program, HTTP and HTTPS servers, a scripted SOCKS5
// server, a server that accepts and never answers, and the proxy programs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aws/test_server.h"
#include "testsupport/log_capture.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace bm::net::testing {

using aws::testing::ChildProcess;
using aws::testing::FindInPath;
using aws::testing::PortAccepts;
using aws::testing::UnusedLoopbackPort;

// A certificate authority and a server certificate for "localhost" and
// 127.0.0.1 that it signed, in a fresh temporary folder. Empty when the
// openssl program is missing or fails (why says which).
struct TestPki {
  std::string dir;
  std::string ca;    // CA certificate (PEM)
  std::string cert;  // server certificate (PEM)
  std::string key;   // server key (PEM)
};
std::optional<TestPki> MakeTestPki(std::string* why);

// An HTTP or HTTPS server on 127.0.0.1 that runs handler on every request.
class WebServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // cert and key empty: plain HTTP.
  WebServer(const Handler& handler, const std::string& cert = "", const std::string& key = "");
  ~WebServer();
  int port() const { return port_; }
  bool ok() const { return port_ > 0; }
  std::string url(const std::string& host = "127.0.0.1") const;
  int requests() const { return requests_.load(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  bool tls_ = false;
  std::atomic<int> requests_{0};
};

// Accepts connections and holds them open without reading or writing.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// A SOCKS5 server that follows a script: it reads the greeting and answers
// method_reply; when that chose method 2 it reads the user name and
// password and answers auth_reply; then it reads the connect request and
// answers connect_reply, and closes. Every byte it read is kept.
class ScriptedSocksServer {
 public:
  struct Script {
    std::vector<unsigned char> method_reply = {5, 0};
    std::vector<unsigned char> auth_reply = {1, 0};
    std::vector<unsigned char> connect_reply = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  };
  explicit ScriptedSocksServer(Script script);
  ~ScriptedSocksServer();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Bytes read from the last client.
  std::vector<unsigned char> received() const;

 private:
  void Serve();
  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<unsigned char> received_;
  std::thread thread_;
};

// tinyproxy on a free loopback port (optionally with a basic-auth user).
// port() is 0 when it is not installed or did not start (why says which).
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& user = "", const std::string& password = "");
  int port() const { return port_; }
  const std::string& why() const { return why_; }

 private:
  ChildProcess child_;
  std::string dir_;
  int port_ = 0;
  std::string why_;
};

// microsocks on a free loopback port, optionally requiring user/password.
class Microsocks {
 public:
  explicit Microsocks(const std::string& user = "", const std::string& password = "");
  int port() const { return port_; }
  const std::string& why() const { return why_; }

 private:
  ChildProcess child_;
  int port_ = 0;
  std::string why_;
};

// Waits (up to 10 s) until every relay thread of the transport ended.
bool WaitForTunnelsToClose();

using LogCapture = testsupport::LogCapture;

}  // namespace bm::net::testing
