#include "aws/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <new>

namespace bm::aws {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

struct Sink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
  bool out_of_memory = false;
};

// libcurl calls this from C: nothing may throw through it.
extern "C" size_t WriteBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (n > sink->limit - sink->body->size()) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  try {
    sink->body->append(data, n);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

bool SafeHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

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
  auto url = ParseHttpUrl(request.url);
  if (!url.ok()) return url.error();

  std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
  auto add_header = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !SafeHeaderText(name) || name.find(':') != std::string::npos) {
      return Err(what + ": invalid header name");
    }
    if (!SafeHeaderText(value))
      return Err(what + ": header " + name + " holds characters that cannot be sent");
    if (name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0) has_content_type = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return Err(what + ": out of memory");
  }
  // No "Expect: 100-continue" round trip, and no default form content type.
  if (!add_header("Expect:")) return Err(what + ": out of memory");
  if (!has_content_type && !add_header("Content-Type:")) return Err(what + ": out of memory");

  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) return Err(what + ": cannot create a libcurl handle");
  CURL* c = curl.get();

  HttpResponse response;
  Sink sink{&response.body, options.max_response_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROXY, options.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_response_bytes));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_USERAGENT, "bm-redis-query");
  set(CURLOPT_WRITEFUNCTION, &WriteBody);
  set(CURLOPT_WRITEDATA, &sink);
  set(CURLOPT_ERRORBUFFER, errbuf);
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    if (request.method == "PUT") set(CURLOPT_CUSTOMREQUEST, "PUT");
  }
  if (rc != CURLE_OK) return Err(what + ": " + curl_easy_strerror(rc));

  rc = curl_easy_perform(c);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Err(what + ": response larger than " + std::to_string(options.max_response_bytes) + " bytes");
  }
  if (sink.out_of_memory) return Err(what + ": out of memory");
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    Error::Kind kind = rc == CURLE_OPERATION_TIMEDOUT ? Error::Kind::kTimeout : Error::Kind::kOther;
    return Error(what + ": " + detail, kind);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace bm::aws
