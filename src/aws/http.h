// One HTTP exchange, bounded in time and size, for the AWS clients of this
// folder, over the process-wide transport of net/transport.h (so the
// parameter store shares its dialer, certificates and connection pool).
//
// Proxies are chosen by the caller or the transport only: the proxy
// variables of the environment are never read. Redirects are not followed.
// Only http and https URLs are accepted.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "aws/sigv4.h"
#include "base/result.h"

namespace bm::aws {

struct HttpRequest {
  std::string method = "GET";  // GET, POST or PUT
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpOptions {
  std::string proxy;  // empty: connect directly
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};
  std::size_t max_response_bytes = 16 << 20;
};

// Sends request and reads the whole answer. Any HTTP status is a response;
// failures to connect, time limits, an answer above the size limit and
// header values with CR, LF or NUL are errors. Error texts name the method
// and the URL (without user information), never header values or bodies.
Result<HttpResponse> HttpPerform(const HttpRequest& request, const HttpOptions& options);

struct UrlParts {
  std::string scheme;       // "http" or "https"
  std::string host;         // "[::1]" keeps its brackets
  std::string port;         // empty when the URL has none
  std::string path;         // "/" at least
  std::string host_header;  // host, with ":port" when the URL has one
};

// Splits an http or https URL; other schemes and malformed URLs are errors.
Result<UrlParts> ParseHttpUrl(std::string_view url);

// url without user information, for messages.
std::string UrlForDisplay(std::string_view url);

}  // namespace bm::aws
