/*
 * Turns typed service calls into HTTP requests with gzip-compressed JSON bodies, and the answers
 * into an ApiReply. A service method builds a path and a Json body and hands both to
 * Client::MakeRequest, which encodes, sends, judges the status, decodes and counts. The base
 * address and the list of clients are process-wide and guarded by g_mu, while a client's counters
 * have their own stats_mu_. The setters and Headers take no lock, so a client must be configured
 * before several threads use it.
 */
#include "api/client.h"

#include <unistd.h>

#include <cctype>

#include "api/gzip.h"
#include "log/log.h"
#include "net/url.h"
#include "text/text.h"

namespace bm::api {
namespace {

// Guards g_base_url and g_clients. GetAllStats takes a client's stats_mu_ while holding this one,
// so code holding stats_mu_ must not take g_mu, or the two can deadlock.
std::mutex g_mu;
// Kept without a trailing slash, because MakeRequest puts its own "/" before the version.
std::string g_base_url = kDefaultBaseUrl;
// Weak pointers, so the list keeps no client alive; GetAllStats skips the expired ones.
std::vector<std::weak_ptr<Client>> g_clients;

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    // std::toupper and std::tolower are undefined for negative values, so a byte above 127 must
    // become unsigned first.
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// Works byte by byte: a space becomes "+", and a byte outside letters, digits and "-_.~" becomes
// "%" with two hex digits. "&" is 0x26, so its halves 2 and 6 give "%26".
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string Base64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=". A lone 0xFF yields
  // indexes 63 and 48, thus "/w==".
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Key for bytes_by_path: "/hosts/7/agents" gives "hosts". A path that is empty, just "/" or lacks
// the leading slash is counted under "_".
std::string FirstSegment(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return "_";
  std::string_view rest = path.substr(1);
  return std::string(rest.substr(0, rest.find_first_of("/?")));
}

// "POST" becomes "Post", the form used in the redirect error; the first character is left as it
// is.
std::string MethodWord(std::string_view method) {
  std::string m(method);
  for (std::size_t i = 1; i < m.size(); ++i)
    m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

// Nothing is escaped here, so agent and rest must already be fit for a URL. rest brings its own
// leading "/" and may carry a query.
std::string HostsPath(uint64_t host_id, std::string_view agent, std::string_view rest) {
  return "/hosts/" + std::to_string(host_id) + "/agents/" + std::string(agent) + std::string(rest);
}

}  // namespace

// A negative content_length means that no length was announced. An empty body with a positive
// announced length still reaches the parser and fails there. When there is nothing to decode,
// *result keeps its former value.
std::optional<Error> DecodeResult(const std::string& body, int64_t content_length, Json* result) {
  if (content_length == 0 || (body.empty() && content_length < 0)) return std::nullopt;
  try {
    *result = Json::parse(body);
  } catch (const std::exception& e) {
    return Error(std::string("decoding response: ") + e.what());
  }
  return std::nullopt;
}

std::optional<Error> ConfigFromJson(const Json& result, std::map<std::string, std::string>* config) {
  config->clear();
  // An empty answer leaves GetConfig's Json null, which counts as a config without options.
  if (result.is_null()) return std::nullopt;
  if (!result.is_object()) {
    return Error(std::string("decoding response: json: cannot unmarshal ") + result.type_name() +
                 " into an object of texts");
  }
  for (const auto& [k, v] : result.items()) {
    if (!v.is_string()) {
      // Drops the entries copied before the bad one, so an error never comes with half a config:
      // {"a":"1","b":2} stores "a", fails at "b" and ends empty.
      config->clear();
      return Error(std::string("decoding response: json: cannot unmarshal ") + v.type_name() +
                   " into the text " + Quote(k));
    }
    (*config)[k] = v.get<std::string>();
  }
  return std::nullopt;
}

// length is the size of the whole body, while kept may be only its beginning.
std::string PayloadWarning(std::string_view method, std::string_view path, uint64_t length,
                           std::string_view kept) {
  std::string shown(kept.substr(0, kShownPayload));
  for (auto& c : shown) {
    // Bytes from 128 up are caught whether char is signed (negative, below 32) or unsigned (above
    // 126).
    if (c < 32 || c > 126) c = '.';
  }
  return Sprintf("%s %s unexpected payload[%d] %q", method, path, length, shown);
}

// Everything is checked before the lock is taken, so a rejected address leaves the old one in
// force. An accepted one applies to existing clients too, since MakeRequest asks BaseUrl() for
// each request.
Status SetBaseUrl(std::string_view url) {
  auto u = net::ParseUrl(url);
  if (!u.ok()) return Err("api-uri: " + u.error().message());
  if (u->scheme != "http" && u->scheme != "https")
    return Err("api-uri: scheme must be http or https: " + u->Redacted());
  if (u->host.empty()) return Err("api-uri: no host in " + u->Redacted());
  if (u->scheme == "http")
    log::Warnf("api-uri %s is plain http: the access token travels unencrypted", u->Redacted());
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::lock_guard<std::mutex> lock(g_mu);
  g_base_url = std::move(base);
  return Ok();
}

std::string BaseUrl() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_base_url;
}

std::string BuildQueryString(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    out += out.empty() ? "?" : "&";
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::shared_ptr<Client> Client::NewClient(const std::string& token) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Client> c(new Client());
  c->Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", std::string("bm-api-client/") + kClientVersion},
  };
  std::lock_guard<std::mutex> lock(g_mu);
  g_clients.push_back(c);
  return c;
}

Stats Client::GetStats() const {
  std::lock_guard<std::mutex> lock(stats_mu_);
  return stats_;
}

Stats GetAllStats() {
  Stats sum;
  std::lock_guard<std::mutex> lock(g_mu);
  for (const auto& weak : g_clients) {
    auto c = weak.lock();
    if (!c) continue;
    Stats s = c->GetStats();
    sum.requests += s.requests;
    sum.bytes += s.bytes;
    for (const auto& [k, v] : s.bytes_by_path) sum.bytes_by_path[k] += v;
  }
  return sum;
}

// Dry-run, encoding and compression exits return before the counters; once Perform has been called
// the request is counted, whatever its outcome.
ApiReply Client::MakeRequest(std::string_view method, std::string_view path,
                             const std::map<std::string, std::string>& params, const Json* body,
                             Json* result) {
  ApiReply reply;
  // 1. Dry-run mute.
  if (read_only_ && method != "GET" && method != "HEAD") {
    // result is not written and the response has no headers.
    reply.response = ApiResponse{200, "200 OK", {}};
    return reply;
  }
  // 2. Body.
  net::HttpRequest req;
  req.method = std::string(method);
  std::string content_encoding;
  if (body != nullptr) {
    std::string text;
    try {
      text = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
      reply.error = Error(std::string("encoding request: ") + e.what());
      return reply;
    }
    auto gz = Gzip(text, gzip_level_);
    if (!gz.ok()) {
      reply.error = gz.error();
      return reply;
    }
    req.body = std::move(*gz);
    content_encoding = "gzip";
  }
  // The compressed size, which both the status error and the counters report.
  const std::uint64_t body_len = req.body ? req.body->size() : 0;
  // 3. URL.
  req.url = BaseUrl() + "/" + kApiVersion + std::string(path) + BuildQueryString(params);
  // 4. Headers.
  for (const auto& [k, v] : Headers) req.headers.push_back({CanonicalHeaderKey(k), v});
  req.headers.push_back({"Content-Type", "application/json"});
  if (!content_encoding.empty()) req.headers.push_back({"Content-Encoding", content_encoding});
  // 5. Send.
  req.timeout = limit_;
  // With a result, a body over the limit is an error, as half a JSON text is useless. Without one,
  // the body is cut at 50 bytes and the request still succeeds.
  if (result != nullptr) {
    req.max_body = kMaxDecodedBody;
  } else {
    req.max_body = kShownPayload;
    req.truncate_body = true;
  }
  auto transport = transport_ ? transport_ : net::DefaultTransport();
  auto resp = transport->Perform(req);
  // 6. Outcome.
  if (!resp.ok()) {
    reply.error = resp.error();
  } else {
    reply.response = ApiResponse{resp->status, resp->status_text, resp->headers};
    long s = resp->status;
    if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
      // The base address may contain user info, which must not reach the error text.
      reply.error = Error(MethodWord(method) + " " + Quote(net::StripUserInfo(req.url)) +
                          ": api-client does not follow HTTP redirects");
    } else if (s > 299) {
      reply.error = Error(Sprintf("HTTP Status Code: %s [sending %d bytes]", resp->status_text, body_len));
    }
    // 7. Result.
    if (result != nullptr && method != "HEAD" && !reply.error) {
      reply.error = DecodeResult(resp->body, resp->content_length, result);
    }
  }
  // 8. Counters.
  {
    // The lock ends with this block, before log_ runs, so the callback may call GetStats without
    // deadlocking.
    std::lock_guard<std::mutex> lock(stats_mu_);
    ++stats_.requests;
    if (body_len > 0) {
      stats_.bytes += body_len;
      stats_.bytes_by_path[FirstSegment(path)] += body_len;
    }
  }
  // 9. A body nobody asked for.
  if (resp.ok() && !reply.error && result == nullptr && log_ && resp->body_length > 0) {
    log_(PayloadWarning(method, path, resp->body_length, resp->body));
  }
  return reply;
}

ApiReply AgentsService::CheckIn(uint64_t host_id, std::string_view agent, int64_t pid,
                                std::string_view version, uint32_t started, std::string_view sha, uint32_t ts,
                                const std::vector<AgentTaskStatus>& tasks) {
  AgentStatus s{pid, std::string(version), started, std::string(sha), ts, tasks};
  Json body = ToJson(s);
  return c_->MakeRequest("POST", HostsPath(host_id, agent, "/checkin"), {}, &body, nullptr);
}

ApiReply AgentsService::PublishFeatures(uint64_t host_id, std::string_view agent,
                                        const std::vector<AgentFeature>& features) {
  // Starts as an array so that an empty list is sent as [] and not as null.
  Json body = Json::array();
  for (const auto& f : features) body.push_back(ToJson(f));
  return c_->MakeRequest("POST", HostsPath(host_id, agent, "/features"), {}, &body, nullptr);
}

// config is emptied first and stays empty on failure, whether the request or the check of the
// answer failed.
ApiReply AgentsService::GetConfig(uint64_t host_id, std::string_view agent,
                                  std::map<std::string, std::string>* config) {
  config->clear();
  Json body = Json::object();
  Json result;
  ApiReply r = c_->MakeRequest("GET", HostsPath(host_id, agent, "/config"), {}, &body, &result);
  if (!r.ok()) return r;
  r.error = ConfigFromJson(result, config);
  return r;
}

ApiReply AgentsService::ReportConfig(uint64_t host_id, std::string_view agent,
                                     const std::map<std::string, ConfigElem>& config) {
  Json elems = Json::object();
  for (const auto& [name, elem] : config) {
    // Masking works on a copy; the caller's config keeps the real value.
    ConfigElem sent = elem;
    // rfind with position 0 tests for the prefix only. Empty and absent values pass unmasked, so
    // the server can still tell them from set ones.
    if (sent.value && !sent.value->empty() && (name.rfind("secret-", 0) == 0 || sent.sensitive))
      sent.value = "secret";
    elems[name] = ToJson(sent);
  }
  Json body{{"Elems", std::move(elems)}};
  Json result;
  // The query is part of the path, so params must stay empty: BuildQueryString would add a second
  // "?". The decoded answer is dropped, but one that is not JSON makes the call fail.
  return c_->MakeRequest("PUT", HostsPath(host_id, agent, "/config/current?version=1"), {}, &body, &result);
}

ApiReply AgentsService::SendProfile(uint64_t host_id, std::string_view agent, std::string_view name,
                                    std::string_view bytes) {
  // JSON texts cannot hold arbitrary bytes, so the profile travels as one Base64 string.
  Json body = Base64(bytes);
  return c_->MakeRequest("POST", HostsPath(host_id, agent, "/profiles/" + std::string(name)), {}, &body,
                         nullptr);
}

ApiReply EventsService::Create(Event e) {
  if (e.group.empty()) e.group = "system";
  Json body = ToJson(e);
  return c_->MakeRequest("POST", "/events", {}, &body, nullptr);
}

ApiReply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  Json body = Json::array();
  for (const auto& q : queries) body.push_back(ToJson(q));
  return c_->MakeRequest("PUT", "/queries", {}, &body, nullptr);
}

// group stays empty here and is filled in by EventsService::Create. The caller gets only the
// error; the response is dropped.
Status ClientEventPoster::PostEvent(const ApiEvent& e) {
  Event ev;
  ev.start = static_cast<uint32_t>(e.start);
  ev.uuid = e.uuid;
  ev.host = e.host;
  ev.type = e.type;
  ev.metric = e.metric;
  ev.level = e.level;
  ev.message = e.message;
  ApiReply r = c_->Events.Create(std::move(ev));
  if (r.error) return *r.error;
  return Ok();
}

}  // namespace bm::api
