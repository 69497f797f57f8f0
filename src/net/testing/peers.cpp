#include "net/testing/peers.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "net/transport.h"

namespace bm::net::testing {
namespace {

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Accepts one connection, waking every 50 ms to check stop.
int AcceptOrStop(int listen_fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

bool ReadN(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WaitForPort(int port, ChildProcess& child) {
  for (int i = 0; i < 200; ++i) {
    if (PortAccepts(port)) return true;
    if (!child.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace

std::optional<TestPki> MakeTestPki(std::string* why) {
  auto openssl = FindInPath("openssl");
  if (!openssl) {
    *why = "the openssl program is needed for this test and is not in PATH";
    return std::nullopt;
  }
  char tmpl[] = "/tmp/bm-net-pki-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *why = "mkdtemp failed";
    return std::nullopt;
  }
  TestPki pki{tmpl, std::string(tmpl) + "/ca.pem", std::string(tmpl) + "/server.pem",
              std::string(tmpl) + "/server.key"};
  const std::string d = pki.dir;
  std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                   "basicConstraints=CA:FALSE\n";
  const std::vector<std::vector<std::string>> steps = {
      {*openssl,
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       d + "/ca.key",
       "-out",
       pki.ca,
       "-days",
       "2",
       "-subj",
       "/CN=bm test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {*openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       pki.key, "-out", d + "/server.csr", "-subj", "/CN=localhost"},
      {*openssl, "x509", "-req", "-in", d + "/server.csr", "-CA", pki.ca, "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-out", pki.cert, "-days", "2", "-extfile", d + "/ext.cnf"},
  };
  for (const auto& argv : steps) {
    std::string out, err;
    if (aws::testing::RunCommand(argv, aws::testing::CleanEnvironment({}), &out, &err) != 0) {
      *why = "openssl " + argv[1] + " failed: " + err;
      return std::nullopt;
    }
  }
  return pki;
}

WebServer::WebServer(const Handler& handler, const std::string& cert, const std::string& key) {
  if (!cert.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) return;
  auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    handler(req, res);
  };
  server_->Get(".*", wrapped);
  server_->Post(".*", wrapped);
  server_->Put(".*", wrapped);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

WebServer::~WebServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string WebServer::url(const std::string& host) const {
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

SilentServer::SilentServer() {
  listen_fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      int fd = AcceptOrStop(listen_fd_, stop_);
      if (fd >= 0) {
        held_.push_back(fd);
        ++accepted_;
      }
    }
  });
}

SilentServer::~SilentServer() {
  stop_ = true;
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
}

ScriptedSocksServer::ScriptedSocksServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedSocksServer::~ScriptedSocksServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<unsigned char> ScriptedSocksServer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void ScriptedSocksServer::Serve() {
  while (!stop_.load()) {
    int fd = AcceptOrStop(listen_fd_, stop_);
    if (fd < 0) continue;
    std::vector<unsigned char> got;
    auto read = [&](size_t n) {
      std::vector<unsigned char> b(n);
      if (!ReadN(fd, b.data(), n)) return false;
      got.insert(got.end(), b.begin(), b.end());
      return true;
    };
    auto send = [&](const std::vector<unsigned char>& b) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_ = got;
      }
      return b.empty() || ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    };
    bool ok = read(2) && read(got[1]) && send(script_.method_reply);
    if (ok && script_.method_reply.size() == 2 && script_.method_reply[1] == 2) {
      ok = read(2) && read(got[got.size() - 1]) && read(1) && read(got.back()) && send(script_.auth_reply);
    }
    if (ok && read(4)) {
      unsigned char type = got.back();
      size_t n = type == 1 ? 4 : type == 4 ? 16 : 0;
      if (type == 3 && read(1)) n = got.back();
      if (read(n + 2)) send(script_.connect_reply);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_ = got;
    }
    ::shutdown(fd, SHUT_WR);
    unsigned char sink[64];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 1000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  }
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) {
  auto bin = FindInPath("tinyproxy");
  if (!bin) {
    why_ = "tinyproxy is needed for this test and is not in PATH";
    return;
  }
  char tmpl[] = "/tmp/bm-net-tinyproxy-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  int port = UnusedLoopbackPort();
  {
    std::ofstream conf(dir_ + "/tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
         << "LogLevel Info\nDisableViaHeader Yes\n";
    if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
  }
  if (!child_.Start({*bin, "-d", "-c", dir_ + "/tinyproxy.conf"}, aws::testing::CleanEnvironment({}),
                    dir_ + "/tinyproxy.log") ||
      !WaitForPort(port, child_)) {
    why_ = "tinyproxy did not start (see " + dir_ + "/tinyproxy.log)";
    return;
  }
  port_ = port;
}

Microsocks::Microsocks(const std::string& user, const std::string& password) {
  auto bin = FindInPath("microsocks");
  if (!bin) {
    why_ = "microsocks is needed for this test and is not in PATH";
    return;
  }
  int port = UnusedLoopbackPort();
  std::vector<std::string> argv = {*bin, "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  if (!child_.Start(argv, aws::testing::CleanEnvironment({})) || !WaitForPort(port, child_)) {
    why_ = "microsocks did not start";
    return;
  }
  port_ = port;
}

bool WaitForTunnelsToClose() {
  for (int i = 0; i < 1000; ++i) {
    if (OpenTunnels() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace bm::net::testing
