#include "net/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "base/fault.h"
#include "log/log.h"
#include "text/strconv.h"
#include "text/text.h"

namespace bm::net {

// PEM bytes with static storage, which is why Create can give libcurl a pointer to them instead of
// a copy.
extern const unsigned char kBuiltinCaBundleData[];
extern const std::size_t kBuiltinCaBundleSize;

namespace {

// Raised just before a relay thread is started and lowered at the end of Relay, so a thread that
// has not run yet is already counted.
std::atomic<int> g_tunnels{0};

// ---- Relay -----------------------------------------------------------------

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  // Compared field by field because sockaddr_in also has padding. Both ports and addresses are in
  // network byte order, so they need no conversion.
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Copies bytes both ways between libcurl's end of the local stream and the
// dialled connection until both directions are closed or one fails. Only the
// connection from libcurl's own socket (bound to `expected` before libcurl
// got it) is accepted; anything else that reaches the listener is closed.
void Relay(UniqueFd listener, sockaddr_in expected, UniqueFd remote, std::chrono::nanoseconds accept_limit) {
  UniqueFd local;
  Deadline deadline = Deadline::After(accept_limit);
  while (!local.valid() && WaitReady(listener.get(), POLLIN, deadline).ok()) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (fd.valid() && len == sizeof peer && SameAddress(peer, expected)) local = std::move(fd);
  }
  listener.reset();
  if (local.valid()) {
    // What comes in pieces (an answer's head, then its body) goes on at
    // once, not after the reader's acknowledgement of the piece before.
    int one = 1;
    (void)setsockopt(local.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::array<char, 16384> buf;
    pollfd p[2] = {{local.get(), POLLIN, 0}, {remote.get(), POLLIN, 0}};
    bool open[2] = {true, true};
    bool failed = false;
    while ((open[0] || open[1]) && !failed) {
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2 && !failed; ++i) {
        if (!open[i] || p[i].revents == 0) continue;
        ssize_t got = ::recv(p[i].fd, buf.data(), buf.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          // libcurl closing its end ends the tunnel: nobody is left to read
          // what the peer might still send. The peer closing is passed on,
          // and libcurl's end is drained until it closes too.
          if (got < 0 || i == 0) failed = true;
          open[i] = false;
          p[i].fd = -1;
          ::shutdown(local.get(), SHUT_WR);
          continue;
        }
        int to = i == 0 ? remote.get() : local.get();
        ssize_t put = 0;
        while (put < got) {
          ssize_t w = ::send(to, buf.data() + put, static_cast<std::size_t>(got - put), MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            failed = true;
            break;
          }
          put += w;
        }
      }
    }
  }
  g_tunnels.fetch_sub(1);
}

// A loopback TCP socket bound to an ephemeral port; listening when asked.
Result<UniqueFd> LoopbackSocket(bool listen, sockaddr_in* addr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Err("socket: " + ErrnoText(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (listen && ::listen(fd.get(), 4) != 0)) {
    return Err("local tunnel: " + ErrnoText(errno));
  }
  socklen_t len = sizeof *addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(addr), &len) != 0)
    return Err("local tunnel: " + ErrnoText(errno));
  return fd;
}

// ---- Per-request state -----------------------------------------------------

enum class Abort { kNone, kCancelled, kRequestLimit, kTls, kHeaders, kTooLarge, kNoMemory };

// Lives on the stack of Perform for one transfer. The callbacks run inside curl_easy_perform on
// that same thread, so the fields need no lock. The relay thread outlives the request and
// therefore gets its own copies, never a pointer to this.
struct Exchange {
  Transport::Impl* transport = nullptr;
  const HttpRequest* request = nullptr;
  std::shared_ptr<Dialer> dialer;  // reaches dial_address
  std::string dial_address;        // host:port of the destination or of the proxy
  bool via_proxy = false;
  DialContext dial_ctx;
  std::chrono::nanoseconds dial_limit{};
  std::chrono::nanoseconds request_limit{};
  bool tls = false;
  std::chrono::nanoseconds tls_limit{};
  std::chrono::nanoseconds headers_limit{};
  CURL* easy = nullptr;
  bool headers_seen = false;
  // Stays false when libcurl reuses a connection, which also keeps the TLS limit from applying
  // then.
  bool dialed = false;
  SteadyClock::time_point dialed_at;
  // Kept because libcurl itself learns no more than that no socket was opened; Perform reports
  // this error in place of libcurl's.
  std::optional<Error> dial_error;

  HttpResponse response;
  Abort abort = Abort::kNone;
  SteadyClock::time_point start;
  // When the cancelling warning was logged, so that the closing log line can say how long the
  // cancelling took.
  SteadyClock::time_point cancel_at;
  bool cancel_warned = false;
  // The form of the URL for logs and error texts; libcurl is given request.url itself.
  std::string shown_url;
};

}  // namespace

struct Transport::Impl {
  TransportOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed directly by libcurl's curl_lock_data value.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Counts successful dials, so a request on a reused connection does not raise it.
  std::atomic<std::uint64_t> dials{0};
  curl_blob builtin{};
};

namespace {

// Shared and exclusive access both take the plain mutex. This and the other callbacks are noexcept
// since no exception may pass through libcurl's C code.
extern "C" void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
  static_cast<Transport::Impl*>(user)->locks[data].lock();
}
extern "C" void ShareUnlock(CURL*, curl_lock_data data, void* user) noexcept {
  static_cast<Transport::Impl*>(user)->locks[data].unlock();
}

// Dials the real destination while libcurl waits, then returns the client end of a loopback
// connection to a new relay. CURL_SOCKET_BAD makes libcurl give up on the connection; the cause is
// left in dial_error where there is one.
extern "C" curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  // The address libcurl chose is a placeholder (or an IPv6 literal proxy):
  // it is replaced below by the relay's IPv4 loopback address, which fits
  // any address libcurl passes.
  if (purpose != CURLSOCKTYPE_IPCXN || address->addrlen < sizeof(sockaddr_in)) return CURL_SOCKET_BAD;
  try {
    auto remote = ex->dialer->Dial(&ex->dial_ctx, "tcp", ex->dial_address);
    if (!remote.ok()) {
      ex->dial_error = remote.error();
      return CURL_SOCKET_BAD;
    }
    ex->transport->dials.fetch_add(1);
    // The TLS limit counts from here, so time spent dialling is not charged to the handshake.
    ex->dialed_at = SteadyClock::now();
    ex->dialed = true;
    sockaddr_in listen_addr{}, local_addr{};
    auto listener = LoopbackSocket(true, &listen_addr);
    // Binding this end now makes its address known before libcurl connects, which is how Relay can
    // recognise it. A listener error is passed along so that one check below handles both sockets.
    auto local = listener.ok() ? LoopbackSocket(false, &local_addr) : listener.error();
    if (!local.ok()) {
      ex->dial_error = local.error();
      return CURL_SOCKET_BAD;
    }
    // libcurl "connects" to the placeholder 127.0.0.1: point it at the relay.
    std::memcpy(&address->addr, &listen_addr, sizeof listen_addr);
    // libcurl connects to whatever this structure holds on return, so family and length must match
    // the IPv4 address copied in, even if the placeholder was IPv6.
    address->family = AF_INET;
    address->socktype = SOCK_STREAM;
    address->protocol = IPPROTO_TCP;
    address->addrlen = sizeof listen_addr;
    g_tunnels.fetch_add(1);
    // The thread takes over the listener and the remote connection. The listener is already
    // listening, so libcurl may connect before the thread first runs.
    std::thread(Relay, std::move(*listener), local_addr, std::move(*remote), ex->dial_limit).detach();
    // From here on libcurl owns the descriptor and closes it; that close is what ends the relay.
    return local->release();
  } catch (const std::exception& e) {
    ex->dial_error = Error(std::string("dial: ") + e.what());
    return CURL_SOCKET_BAD;
  }
}

// Returning a count other than n makes libcurl stop with a write error, and Perform takes the real
// reason from abort.
extern "C" size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  HttpResponse& r = ex->response;
  r.body_length += n;
  // With max_body 10, 8 bytes held and 5 arriving, room is 2. Without truncate_body the transfer
  // is aborted; with it 2 bytes are kept, 5 are reported as taken and body_length becomes 13. The
  // comparison first keeps the unsigned subtraction from wrapping.
  std::size_t room = ex->request->max_body > r.body.size() ? ex->request->max_body - r.body.size() : 0;
  if (n > room && !ex->request->truncate_body) {
    ex->abort = Abort::kTooLarge;
    return 0;
  }
  try {
    r.body.append(data, std::min(n, room));
  } catch (const std::bad_alloc&) {
    ex->abort = Abort::kNoMemory;
    return 0;
  }
  return n;
}

extern "C" size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    HttpResponse& r = ex->response;
    if (line.substr(0, 5) == "HTTP/") {
      ex->headers_seen = true;
      // A new status line (after 100 Continue, say): start afresh.
      r.headers.clear();
      r.content_length = -1;
      std::size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      std::size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
      r.status_text = std::string(code) + " " + std::string(reason);
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      r.headers.push_back({std::string(name), std::string(value)});
      if (name.size() == 14 && strncasecmp(name.data(), "content-length", 14) == 0) {
        auto v = ParseUint(value);
        if (v.ok() && *v <= static_cast<std::uint64_t>(INT64_MAX))
          r.content_length = static_cast<std::int64_t>(*v);
      }
    }
  } catch (const std::bad_alloc&) {
    ex->abort = Abort::kNoMemory;
    return 0;
  }
  return n;
}

extern "C" int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  try {
    auto now = SteadyClock::now();
    auto elapsed = now - ex->start;
    if (ex->request->cancel != nullptr && ex->request->cancel->load(std::memory_order_relaxed)) {
      ex->abort = Abort::kCancelled;
      return 1;
    }
    if (elapsed >= ex->request_limit) {
      log::Warnf("Cancelling request with uri %q", ex->shown_url);
      ex->cancel_warned = true;
      ex->cancel_at = now;
      ex->abort = Abort::kRequestLimit;
      return 1;
    }
    // Timings of libcurl's phases, in microseconds since the start.
    curl_off_t connect_us = 0, app_us = 0, pre_us = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_getinfo(ex->easy, CURLINFO_APPCONNECT_TIME_T, &app_us);
    curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &pre_us);
    auto us = [](std::chrono::nanoseconds d) {
      return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    const auto now_us = us(elapsed);
    (void)connect_us;
    if (ex->tls && ex->dialed && app_us == 0 && pre_us == 0 && now - ex->dialed_at >= ex->tls_limit) {
      ex->abort = Abort::kTls;
      return 1;
    }
    if (pre_us > 0 && !ex->headers_seen && now_us - pre_us >= us(ex->headers_limit)) {
      ex->abort = Abort::kHeaders;
      return 1;
    }
    return 0;
  } catch (...) {
    ex->abort = Abort::kNoMemory;
    return 1;
  }
}

std::string_view StatusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string MethodWord(std::string_view method) {
  std::string m(method);
  for (std::size_t i = 1; i < m.size(); ++i)
    m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

// A line break would end the header line early and a NUL would cut the text short where it is
// passed as a C string. The explicit length 3 keeps the NUL in the search set.
bool SafeHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct CurlEasy {
  CURL* c = curl_easy_init();
  ~CurlEasy() {
    if (c) curl_easy_cleanup(c);
  }
};
struct Slist {
  curl_slist* l = nullptr;
  ~Slist() { curl_slist_free_all(l); }
  // curl_slist_append copies the string. On failure it returns null and leaves the old list
  // intact, so l is replaced after the check and the destructor can still free it.
  bool Add(const std::string& s) {
    curl_slist* n = curl_slist_append(l, s.c_str());
    if (n == nullptr) return false;
    l = n;
    return true;
  }
};

std::once_flag g_init_once;
// Written inside call_once and read after it, so it needs no lock of its own.
CURLcode g_init_rc = CURLE_OK;

std::mutex g_default_mu;
std::shared_ptr<Transport> g_default;

}  // namespace

std::string HttpResponse::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
      return h.value;
  }
  return "";
}

Status GlobalInit() {
  // The first outcome is final: after a failure, later calls return the same error without trying
  // again.
  std::call_once(g_init_once, [] { g_init_rc = curl_global_init(CURL_GLOBAL_ALL); });
  if (g_init_rc != CURLE_OK) return Err(std::string("curl_global_init: ") + curl_easy_strerror(g_init_rc));
  return Ok();
}

std::string_view BuiltinCaBundle() {
  return {reinterpret_cast<const char*>(kBuiltinCaBundleData), kBuiltinCaBundleSize};
}

int CountCertificates(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  if (!bio) return 0;
  int n = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    X509_free(cert);
    ++n;
  }
  return n;
}

// Connections that libcurl keeps idle for reuse count as well, since their relays are still
// running.
int OpenTunnels() { return g_tunnels.load(); }

// Created on first use under the lock, so two threads cannot make two. The caller's own reference
// keeps the transport alive if the default is replaced during a request.
std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard<std::mutex> lock(g_default_mu);
  if (!g_default) {
    auto t = Transport::Create({});
    if (!t.ok()) Panic("cannot create the HTTP transport: " + t.error().message());
    g_default = std::move(*t);
  }
  return g_default;
}

// A null pointer makes the next DefaultTransport call create a fresh one with default options.
void SetDefaultTransport(std::shared_ptr<Transport> t) {
  std::lock_guard<std::mutex> lock(g_default_mu);
  g_default = std::move(t);
}

Status NetSetup(std::string_view proxy_uri, bool override_certs, bool skip_certs) {
  return NetSetup(proxy_uri, override_certs, skip_certs, ProcessEnvironment(), {});
}

// Builds a complete transport before installing it, so on an error the previous default stays in
// use.
Status NetSetup(std::string_view proxy_uri, bool override_certs, bool skip_certs, const Getenv& env,
                TransportOptions base) {
  // Must come before ChooseProxy, which is given this dialer; the transport uses the same one to
  // reach a proxy.
  if (!base.direct) base.direct = std::make_shared<DirectDialer>(base.limits.dial);
  auto choice = ChooseProxy(proxy_uri, env, base.direct);
  if (!choice.ok()) return choice.error();
  base.proxy = *choice;
  base.skip_certs = skip_certs;
  base.builtin_roots_only = override_certs;
  if (skip_certs) log::Warnf("skip-certs is set: server certificates and host names are not verified");
  auto t = Transport::Create(std::move(base));
  if (!t.ok()) return t.error();
  SetDefaultTransport(std::move(*t));
  return Ok();
}

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transport::~Transport() {
  // Done while impl_ still exists, because the share's lock callbacks use the mutexes in it.
  if (impl_ && impl_->share) curl_share_cleanup(impl_->share);
}

const TransportOptions& Transport::options() const { return impl_->options; }
std::uint64_t Transport::connections_made() const { return impl_->dials.load(); }

Result<std::shared_ptr<Transport>> Transport::Create(TransportOptions options) {
  if (auto s = GlobalInit(); !s.ok()) return s.error();
  auto impl = std::make_unique<Impl>();
  if (!options.direct) options.direct = std::make_shared<DirectDialer>(options.limits.dial);
  if (!options.proxy) {
    auto choice = ChooseProxy("", ProcessEnvironment(), options.direct);
    if (!choice.ok()) return choice.error();
    options.proxy = *choice;
  }
  if (options.builtin_roots_only) {
    static std::once_flag counted;
    static int count = 0;
    // The bundle does not change while the program runs, so it is parsed once, however many
    // transports are made.
    std::call_once(counted, [] { count = CountCertificates(BuiltinCaBundle()); });
    BM_CHECK(count > 0, "invalid PEM");
    // curl_blob wants a pointer to non-const data, though libcurl just reads it.
    impl->builtin.data = const_cast<unsigned char*>(kBuiltinCaBundleData);
    impl->builtin.len = kBuiltinCaBundleSize;
    impl->builtin.flags = CURL_BLOB_NOCOPY;
  }
  impl->options = std::move(options);
  // Until the Transport exists, nothing releases the share by itself; the error return below must
  // do so by hand.
  impl->share = curl_share_init();
  if (impl->share == nullptr) return Err("curl_share_init failed");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &ShareLock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &ShareUnlock);
  // The callbacks keep this address. Moving the unique_ptr into the Transport does not move the
  // Impl, so it stays valid.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // Each request has its own easy handle, so without a shared connection cache its connection
  // would be closed along with that handle.
  if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_share_cleanup(impl->share);
    return Err("libcurl cannot share connections");
  }
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Result<HttpResponse> Transport::Perform(const HttpRequest& request) {
  const Impl& t = *impl_;
  Exchange ex;
  ex.transport = impl_.get();
  ex.request = &request;
  ex.shown_url = StripUserInfo(request.url);
  const std::string what = MethodWord(request.method) + " " + Quote(ex.shown_url);
  auto fail = [&](std::string_view why, Error::Kind kind = Error::Kind::kOther) {
    return Error(what + ": " + std::string(why), kind);
  };

  if (request.method.empty() || !SafeHeaderText(request.method) ||
      request.method.find_first_of(" :") != std::string::npos) {
    return fail("invalid method");
  }
  auto url = ParseUrl(request.url);
  if (!url.ok()) return fail(url.error().message());
  if (url->scheme != "http" && url->scheme != "https")
    return fail("unsupported protocol scheme \"" + url->scheme + "\"");
  if (url->host.empty()) return fail("no Host in request URL");
  std::string port = url->Port();
  if (port.empty()) port = url->scheme == "https" ? "443" : "80";

  // Route.
  Route route;
  if (!request.proxy.empty()) {
    auto pu = ParseUrl(request.proxy);
    if (!pu.ok()) return fail(pu.error().message());
    route.proxy = request.proxy;
    route.proxy_url = *pu;
  } else {
    auto r = t.options.proxy->For(url->scheme, url->Hostname(), port);
    if (!r.ok()) return fail(r.error().message());
    route = std::move(*r);
  }
  std::string proxy_text;
  Slist resolve, connect_to;
  if (!route.proxy.empty()) {
    const Url& pu = route.proxy_url;
    if (pu.scheme != "http" && pu.scheme != "https")
      return fail("unsupported proxy scheme \"" + pu.scheme + "\"");
    std::string pport = pu.Port();
    if (pport.empty()) pport = pu.scheme == "https" ? "443" : "80";
    ex.dialer = t.options.direct;
    ex.dial_address = JoinHostPort(pu.Hostname(), pport);
    ex.via_proxy = true;
    // The proxy with its port always written: libcurl's default is 1080.
    proxy_text = pu.scheme + "://";
    if (pu.has_user) {
      std::string_view raw = route.proxy;
      std::size_t s = raw.find("://");
      std::size_t at = raw.rfind('@');
      if (s != std::string_view::npos && at != std::string_view::npos && at > s) {
        proxy_text += std::string(raw.substr(s + 3, at - s - 3)) + "@";
      }
    }
    std::string bracketed =
        pu.Hostname().find(':') != std::string::npos ? "[" + pu.Hostname() + "]" : pu.Hostname();
    proxy_text += bracketed + ":" + pport;
    // A proxy name is "resolved" to the placeholder; libcurl resolves no
    // address literal anyway.
    in6_addr probe{};
    const std::string h = pu.Hostname();
    bool literal = inet_pton(AF_INET, h.c_str(), &probe) == 1 || inet_pton(AF_INET6, h.c_str(), &probe) == 1;
    if (!literal && !resolve.Add(h + ":" + pport + ":127.0.0.1")) return fail("out of memory");
  } else {
    ex.dialer = route.dialer;
    ex.dial_address = JoinHostPort(url->Hostname(), port);
    // Any host, any port: "connect" to a numeric placeholder; the open-socket
    // hook dials the real destination.
    if (!connect_to.Add("::127.0.0.1:")) return fail("out of memory");
  }
  ex.dial_limit = request.dial_limit.count() > 0 ? request.dial_limit : t.options.limits.dial;
  ex.request_limit = request.timeout.count() > 0 ? request.timeout : t.options.limits.request;
  ex.dial_ctx.cancel = request.cancel;
  ex.tls = url->scheme == "https";
  ex.tls_limit = t.options.limits.tls;
  ex.headers_limit = t.options.limits.headers;

  // Headers.
  Slist headers;
  bool has[3] = {false, false, false};  // Content-Type, Accept, Expect
  for (const auto& h : request.headers) {
    if (h.name.empty() || !SafeHeaderText(h.name) || h.name.find_first_of(": \t") != std::string::npos) {
      return fail("invalid header name " + Quote(h.name));
    }
    if (!SafeHeaderText(h.value)) return fail("invalid value for header " + h.name);
    if (strcasecmp(h.name.c_str(), "content-type") == 0) has[0] = true;
    if (strcasecmp(h.name.c_str(), "accept") == 0) has[1] = true;
    if (strcasecmp(h.name.c_str(), "expect") == 0) has[2] = true;
    if (!headers.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return fail("out of memory");
  }
  if ((!has[0] && !headers.Add("Content-Type:")) || (!has[1] && !headers.Add("Accept:")) ||
      (!has[2] && !headers.Add("Expect:"))) {
    return fail("out of memory");
  }

  CurlEasy easy;
  if (easy.c == nullptr) return fail("cannot create a libcurl handle");
  CURL* c = easy.c;
  ex.easy = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  auto ms = [](std::chrono::nanoseconds d) {
    return static_cast<long>(
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };
  set(CURLOPT_SHARE, t.share);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROXY, proxy_text.c_str());
  set(CURLOPT_NOPROXY, "");
  if (resolve.l) set(CURLOPT_RESOLVE, resolve.l);
  if (connect_to.l) set(CURLOPT_CONNECT_TO, connect_to.l);
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &ex);
  set(CURLOPT_CONNECTTIMEOUT_MS, ms(ex.dial_limit + t.options.limits.tls));
  set(CURLOPT_TIMEOUT_MS, ms(ex.request_limit + std::chrono::seconds(1)));
  set(CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(t.options.limits.idle).count()));
  set(CURLOPT_HTTPHEADER, headers.l);
  // A request that must not be sent twice: libcurl re-sends a request on a
  // new connection when a reused one closed before any answer, which the
  // server may have acted on.
  if (request.fresh_connection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &ex);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(CURLOPT_XFERINFODATA, &ex);
  set(CURLOPT_ERRORBUFFER, errbuf);
  if (t.options.skip_certs) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (t.options.builtin_roots_only) {
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &t.builtin);
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO_BLOB, &t.builtin);
  } else if (!t.options.ca_file.empty()) {
    set(CURLOPT_CAINFO, t.options.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, t.options.ca_file.c_str());
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  }
  const std::string& m = request.method;
  static const std::string kEmpty;
  const std::string& body = request.body ? *request.body : kEmpty;
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !request.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (m == "POST" || request.body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));

  ex.start = SteadyClock::now();
  rc = curl_easy_perform(c);

  // Phase limits are checked afterwards from libcurl's own timings as well,
  // so a handshake or header wait that libcurl ended itself gets its name.
  if (rc == CURLE_OPERATION_TIMEDOUT && ex.abort == Abort::kNone) {
    curl_off_t connect_us = 0, app_us = 0, pre_us = 0, first_us = 0, total_us = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &app_us);
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pre_us);
    curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &first_us);
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total_us);
    if (ex.tls && ex.dialed && app_us == 0 && pre_us == 0) {
      ex.abort = Abort::kTls;
    } else {
      ex.abort = Abort::kRequestLimit;
    }
    (void)pre_us;
    (void)first_us;
    (void)total_us;
  }
  switch (ex.abort) {
    case Abort::kNone:
      break;
    case Abort::kCancelled:
      return fail("net/http: request canceled");
    case Abort::kRequestLimit:
      if (!ex.cancel_warned) {
        log::Warnf("Cancelling request with uri %q", ex.shown_url);
        ex.cancel_at = SteadyClock::now();
      }
      log::Warnf("Request with uri %q successfully cancelled after %v", ex.shown_url,
                 FormatDuration(SteadyClock::now() - ex.cancel_at));
      return fail("net/http: request canceled (Client.Timeout exceeded)", Error::Kind::kTimeout);
    case Abort::kTls:
      return fail("net/http: TLS handshake timeout", Error::Kind::kTimeout);
    case Abort::kHeaders:
      return fail("net/http: timeout awaiting response headers", Error::Kind::kTimeout);
    case Abort::kTooLarge:
      return fail("response larger than " + std::to_string(request.max_body) + " bytes");
    case Abort::kNoMemory:
      return fail("out of memory");
  }
  if (ex.dial_error) {
    std::string prefix = ex.via_proxy ? "proxyconnect tcp: " : "";
    return fail(prefix + ex.dial_error->message(), ex.dial_error->kind());
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return fail(detail, rc == CURLE_OPERATION_TIMEDOUT ? Error::Kind::kTimeout : Error::Kind::kOther);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  if (ex.response.status_text.empty() || ex.response.status_text.back() == ' ') {
    ex.response.status_text =
        std::to_string(ex.response.status) + " " + std::string(StatusText(ex.response.status));
  }
  return std::move(ex.response);
}

}  // namespace bm::net
