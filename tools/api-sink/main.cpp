// bm-api-sink: stands in for the product's API in tests. Serves every path
// the agent uses under /v2 over HTTP or HTTPS, checks the method, the Bearer
// token, the content type, the gzip encoding and the JSON shape of each
// request, answers with the documented bodies (GET .../config with the JSON
// object of --config), and prints one JSON line per request on standard
// output:
//   {"method":"POST","path":"/v2/events","query":"","body":{...},"status":200}
// A request that fails a check gets 4xx and a line with "error". The first
// line names the address it listens on: {"listening":"127.0.0.1:40123","tls":false}
//
//   bm-api-sink --token TOKEN [--listen HOST:PORT] [--cert PEM --key PEM]
//               [--config FILE] [--status N] [--delay DURATION]
//
// --status answers every valid request with that status (and no body),
// --delay waits before every answer: both for fault tests of clients.
//
// Written on OpenSSL and plain sockets rather than an HTTP server library:
// the agent sends GET /config with a body, which the Debian server library
// at hand does not read.
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "api/sink.h"
#include "httpd/server.h"
#include "text/strconv.h"

namespace {

using bm::apisink::SinkOptions;
using bm::apisink::SinkRequest;
using nlohmann::json;

constexpr std::size_t kMaxHeader = 64 << 10;
constexpr std::size_t kMaxBody = 64 << 20;

std::mutex g_out_mu;

void PrintLine(const json& j) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  const std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One accepted connection, plain or TLS.
class Conn : public bm::httpd::Stream {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() override {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    close(fd_);
  }
  // Bytes read, 0 at the end, -1 on failure or after 60 s without data.
  long Read(char* buf, std::size_t n) override {
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return -1;
    }
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    ssize_t r = recv(fd_, buf, n, 0);
    return r;
  }
  bool WriteAll(std::string_view s) override {
    std::size_t put = 0;
    while (put < s.size()) {
      long w = ssl_ ? SSL_write(ssl_, s.data() + put, static_cast<int>(s.size() - put))
                    : send(fd_, s.data() + put, s.size() - put, MSG_NOSIGNAL);
      if (w <= 0) return false;
      put += static_cast<std::size_t>(w);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// The request loop is the shared HTTP server's; each request is checked,
// printed and answered here.
void Serve(std::unique_ptr<Conn> c, const SinkOptions& options) {
  bm::httpd::Limits limits;
  limits.max_head = kMaxHeader;
  limits.max_body = kMaxBody;
  limits.idle = std::chrono::seconds(60);  // agents keep their connection between requests
  bm::httpd::ServeStream(
      *c,
      [&options](const bm::httpd::Request& r) {
        const SinkRequest req{r.method, r.target, r.headers, r.body};
        auto answer = bm::apisink::Handle(req, options);
        PrintLine(answer.line);
        if (options.delay.count() > 0) std::this_thread::sleep_for(options.delay);
        bm::httpd::Response out;
        out.status = answer.status;
        out.body = answer.body;
        if (!answer.body.empty()) out.content_type = "application/json";
        return out;
      },
      limits);
}

int Usage(const char* why) {
  std::fprintf(
      stderr,
      "bm-api-sink: %s\nusage: bm-api-sink --token TOKEN [--listen HOST:PORT] [--cert PEM --key PEM] "
      "[--config FILE] [--status N] [--delay DURATION]\n",
      why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "usage: bm-api-sink --token TOKEN [--listen HOST:PORT] [--cert PEM --key PEM] [--config FILE] "
        "[--status N] [--delay DURATION]\n"
        "\n"
        "Stands in for the API: checks every request an agent makes and prints each as\n"
        "one JSON line.\n"
        "\n"
        "  --token TOKEN        the API token every request must carry (required)\n"
        "  --listen HOST:PORT   the address to listen on\n"
        "  --cert PEM           the server certificate (HTTPS; plain HTTP without it)\n"
        "  --key PEM            the key of the certificate\n"
        "  --config FILE        a JSON object answered as the agent configuration\n"
        "  --status N           answer every request with this status (100..599)\n"
        "  --delay DURATION     wait this long before every answer\n"
        "  --help               print this text\n"
        "  --version            print the version\n",
        stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("bm-api-sink version %s\n", BM_VERSION);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  SinkOptions options;
  std::string listen = "127.0.0.1:0", cert, key;
  bool have_token = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--token") {
      options.token = v;
      have_token = true;
    } else if (a == "--listen") {
      listen = v;
    } else if (a == "--cert") {
      cert = v;
    } else if (a == "--key") {
      key = v;
    } else if (a == "--config") {
      std::ifstream in(v);
      options.config = json::parse(in, nullptr, false);
      if (!in || options.config.is_discarded() || !options.config.is_object()) {
        return Usage(("--config " + v + " is not a JSON object").c_str());
      }
    } else if (a == "--status") {
      auto s = bm::ParseInt(v);
      if (!s.ok() || *s < 100 || *s > 599) return Usage("--status takes 100..599");
      options.status = static_cast<int>(*s);
    } else if (a == "--delay") {
      auto d = bm::ParseDuration(v);
      if (!d.ok() || d->count() < 0) return Usage("--delay takes a duration such as 1.5s");
      options.delay = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (!have_token) return Usage("--token is required");
  if (cert.empty() != key.empty()) return Usage("--cert and --key go together");

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, SSL_CTX_free);
  if (!cert.empty()) {
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Usage("cannot load the certificate or key");
    }
  }

  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage("--listen takes HOST:PORT");
  std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* ai = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &ai) != 0) {
    return Usage("cannot resolve the listen address");
  }
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "bm-api-sink: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
    return 1;
  }
  freeaddrinfo(ai);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  char hbuf[NI_MAXHOST], pbuf[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, hbuf, sizeof hbuf, pbuf, sizeof pbuf,
              NI_NUMERICHOST | NI_NUMERICSERV);
  std::string shown = std::strchr(hbuf, ':') ? "[" + std::string(hbuf) + "]" : std::string(hbuf);
  PrintLine(json{{"listening", shown + ":" + pbuf}, {"tls", !cert.empty()}});

  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    std::thread([c, &ctx, &options] {
      SSL* ssl = nullptr;
      if (ctx) {
        ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          close(c);
          return;
        }
      }
      Serve(std::make_unique<Conn>(c, ssl), options);
    }).detach();
  }
}
