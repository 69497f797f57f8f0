/*
 * Sends one HTTP request over the shared transport and splits URLs with libcurl's URL parser.
 * HttpPerform checks the method, the URL and the headers before anything is sent, copies the
 * request and its limits into the transport's request type, then turns the outcome into this
 * module's response or error. UrlForDisplay prepares the URLs that HttpPerform and ParseHttpUrl
 * put in their error texts. The functions share no state of their own.
 */
#include "aws/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <new>

#include "net/transport.h"

namespace bm::aws {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings from curl_url_get must go back through curl_free, not free or delete.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// A CR or LF would end the header line early and let the rest pass as another header.
bool SafeHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Null means an absent part as well as a failure; ParseHttpUrl decides which parts may be missing.
CurlText GetPart(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK) return nullptr;
  return CurlText(p);
}

}  // namespace

std::string UrlForDisplay(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  std::string_view auth =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  std::size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += url.substr(authority + at + 1);
  return out;
}

Result<UrlParts> ParseHttpUrl(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return Err("out of memory");
  std::string text(url);
  std::string shown = UrlForDisplay(url);
  // c_str() ends at the first NUL, so libcurl would judge only the text before it; such a URL is
  // refused first.
  if (text.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return Err("invalid URL \"" + shown + "\"");
  }
  UrlParts parts;
  CurlText scheme = GetPart(u.get(), CURLUPART_SCHEME);
  CurlText host = GetPart(u.get(), CURLUPART_HOST);
  CurlText port = GetPart(u.get(), CURLUPART_PORT);
  CurlText path = GetPart(u.get(), CURLUPART_PATH);
  if (!scheme || !host) return Err("invalid URL \"" + shown + "\"");
  parts.scheme = scheme.get();
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Err("URL \"" + shown + "\" is not http or https");
  }
  parts.host = host.get();
  if (port) parts.port = port.get();
  parts.path = path && *path.get() ? path.get() : "/";
  parts.host_header = parts.host;
  if (!parts.port.empty()) parts.host_header += ":" + parts.port;
  return parts;
}

Result<HttpResponse> HttpPerform(const HttpRequest& request, const HttpOptions& options) {
  const std::string what = request.method + " " + UrlForDisplay(request.url);

  if (request.method != "GET" && request.method != "POST" && request.method != "PUT") {
    return Err(what + ": method not supported");
  }
  // Parsed only as a check: the transport gets the URL text unchanged.
  auto url = ParseHttpUrl(request.url);
  if (!url.ok()) return url.error();

  net::HttpRequest r;
  r.method = request.method;
  r.url = request.url;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !SafeHeaderText(name) || name.find(':') != std::string::npos) {
      return Err(what + ": invalid header name");
    }
    if (!SafeHeaderText(value))
      return Err(what + ": header " + name + " holds characters that cannot be sent");
    r.headers.push_back({name, value});
  }
  // A GET with an empty body leaves r.body untouched, while POST and PUT assign it even when
  // empty.
  if (request.method != "GET" || !request.body.empty()) r.body = request.body;
  r.max_body = options.max_response_bytes;
  r.timeout = options.timeout;
  r.dial_limit = options.connect_timeout;
  r.proxy = options.proxy;

  auto resp = net::DefaultTransport()->Perform(r);
  if (!resp.ok()) {
    // The transport's text starts with the method and the quoted URL; this
    // module's errors start with `what` instead.
    const std::string& m = resp.error().message();
    std::size_t cut = m.find("\": ");
    std::string detail = cut == std::string::npos ? m : m.substr(cut + 3);
    return Error(what + ": " + detail, resp.error().kind());
  }
  return HttpResponse{resp->status, std::move(resp->body)};
}

}  // namespace bm::aws
