// The one HTTP transport of the process, on libcurl with OpenSSL.
//
// Connections. Every TCP connection is made by this module's dialers
// (dialer.h, socks5.h, proxy.h), never by libcurl: libcurl is told that the
// destination (or the HTTP proxy) lives at the placeholder 127.0.0.1, so it
// resolves no names, and its open-socket hook dials the real destination,
// or the proxy, with our dialer. The hook then points libcurl at a one-shot
// loopback listener and hands it a socket already bound to a loopback port;
// a relay thread accepts exactly that socket's connection (any other peer
// is closed) and copies bytes between it and the dialled connection until
// either side closes. TLS stays end to end inside libcurl, and libcurl pools
// the local connections as usual. The relay exists because the libcurl of
// this platform (7.88) cannot take over an already connected socket: it
// calls connect() on it regardless and fails with "already connected".
//
// Proxies are chosen by ProxyChoice (proxy.h) alone: libcurl is always given
// CURLOPT_PROXY ("" for none) and an empty CURLOPT_NOPROXY, so it never reads
// proxy variables.
//
// Limits: dial 30 s, TLS handshake 15 s, response headers 30 s after the
// request went out, whole request 60 s, idle pooled connections closed after
// 180 s (connections, TLS sessions are shared by every request). A request
// that runs out of time is cancelled with two warnings:
//   Cancelling request with uri "https://api.example/v2/x"
//   Request with uri "https://api.example/v2/x" successfully cancelled after 1.2ms
//
// Secrets: header values are never logged nor shown in errors, header values
// holding CR, LF or NUL are refused, user information is removed from URLs in
// every message, proxies never see the Authorization header, and libcurl's
// verbose output is never turned on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/dialer.h"
#include "net/proxy.h"

namespace bm::net {

struct Header {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent with its exact length, with any method
  std::size_t max_body = 16 << 20;  // response bytes kept
  // Past max_body: false makes the request fail, true keeps counting the
  // length without keeping the bytes.
  bool truncate_body = false;
  std::chrono::nanoseconds timeout{0};     // whole exchange; 0: the transport's
  std::chrono::nanoseconds dial_limit{0};  // 0: the transport's
  const std::atomic<bool>* cancel = nullptr;
  // An HTTP proxy for this request instead of the transport's choice.
  std::string proxy;
  // On a connection of its own, closed after it: a request that is not
  // idempotent and must never be sent twice by a retry.
  bool fresh_connection = false;
};

struct HttpResponse {
  long status = 0;
  std::string status_text;  // "404 Not Found"
  std::vector<Header> headers;
  std::string body;                  // at most max_body bytes
  std::uint64_t body_length = 0;     // bytes received
  std::int64_t content_length = -1;  // as announced; -1 when not
  // The first value of a header (case-insensitive name), "" when absent.
  std::string HeaderValue(std::string_view name) const;
};

struct TransportLimits {
  std::chrono::nanoseconds dial = kDialLimit;
  std::chrono::nanoseconds tls = std::chrono::seconds(15);
  std::chrono::nanoseconds headers = std::chrono::seconds(30);
  std::chrono::nanoseconds idle = std::chrono::seconds(180);
  std::chrono::nanoseconds request = std::chrono::seconds(60);
};

struct TransportOptions {
  TransportLimits limits;
  std::shared_ptr<const ProxyChoice> proxy;  // none: every connection direct
  std::shared_ptr<Dialer> direct;            // none: a DirectDialer with limits.dial
  bool skip_certs = false;                   // accept any certificate and host name
  bool builtin_roots_only = false;           // trust only the built-in bundle
  // Roots to trust instead of the system's (for tests); unused with
  // builtin_roots_only.
  std::string ca_file;
};

class Transport {
 public:
  static Result<std::shared_ptr<Transport>> Create(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. Any HTTP status is a response; a redirect is returned, not
  // followed. Errors read like
  //   Post "https://api.example/v2/events": dial tcp 10.0.0.1:443: i/o timeout
  Result<HttpResponse> Perform(const HttpRequest& request);

  const TransportOptions& options() const;
  // Connections dialled so far.
  std::uint64_t connections_made() const;

  struct Impl;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Initialises libcurl once per process; call before any thread starts.
Status GlobalInit();

// Configures the process-wide transport from the proxy-uri, override-os-certs
// and skip-certs options; the process environment serves "auto".
Status NetSetup(std::string_view proxy_uri, bool override_certs, bool skip_certs);
Status NetSetup(std::string_view proxy_uri, bool override_certs, bool skip_certs, const Getenv& env,
                TransportOptions base);

// The process-wide transport: direct connections and the system's roots
// until NetSetup replaces it.
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);

// The certificate bundle built into the program (PEM), and the number of
// certificates a PEM text holds.
std::string_view BuiltinCaBundle();
int CountCertificates(std::string_view pem);

// Relay threads alive now (tests wait for them to end).
int OpenTunnels();

}  // namespace bm::net
