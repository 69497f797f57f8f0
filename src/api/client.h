// The API client: one request routine (MakeRequest) and the service calls
// built on it. One Client is shared by every task of the agent.
//
// Every request goes to BaseUrl() + "/v2" + path over the process-wide
// transport (net/transport.h) unless a test gives the client its own. Bodies
// are JSON compressed with gzip (also on GET /config); invalid UTF-8 in any
// text becomes U+FFFD. Nothing is retried here: callers decide. The access
// token is only ever sent in the Authorization header: it never appears in
// an error or a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/event.h"
#include "api/records.h"
#include "base/result.h"
#include "net/transport.h"

namespace bm::api {

inline constexpr char kApiVersion[] = "v2";
inline constexpr char kClientVersion[] = "v0.2.4";
inline constexpr char kDefaultBaseUrl[] = "https://api.brindlemoss.com";
// Bodies decoded into a result are bounded; other bodies are only counted
// beyond the first bytes that the unexpected-payload warning shows.
inline constexpr std::size_t kMaxDecodedBody = 16 << 20;
inline constexpr std::size_t kShownPayload = 50;

// The base address of every client (the api-uri option). Only http and
// https are accepted; plain http is accepted with a warning.
Status SetBaseUrl(std::string_view url);
std::string BaseUrl();

struct ApiResponse {
  long status = 0;
  std::string status_text;  // "404 Not Found"
  std::vector<net::Header> headers;
};

// What a request gives back: the response when there was one, and the error
// when there was one (a status above 299 gives both).
struct ApiReply {
  std::optional<ApiResponse> response;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_path;  // by first path segment
};

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}
  ApiReply CheckIn(uint64_t host_id, std::string_view agent, int64_t pid, std::string_view version,
                   uint32_t started, std::string_view sha, uint32_t ts,
                   const std::vector<AgentTaskStatus>& tasks);
  ApiReply PublishFeatures(uint64_t host_id, std::string_view agent,
                           const std::vector<AgentFeature>& features);
  // The answer must be a JSON object of texts.
  ApiReply GetConfig(uint64_t host_id, std::string_view agent, std::map<std::string, std::string>* config);
  // Values of options named "secret-..." or marked sensitive are sent as
  // "secret" (when not empty).
  ApiReply ReportConfig(uint64_t host_id, std::string_view agent,
                        const std::map<std::string, ConfigElem>& config);
  ApiReply SendProfile(uint64_t host_id, std::string_view agent, std::string_view name,
                       std::string_view bytes);

 private:
  Client* c_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // An empty group is sent as "system".
  ApiReply Create(Event e);

 private:
  Client* c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  ApiReply BulkCreate(const std::vector<Query>& queries);

 private:
  Client* c_;
};

class Client {
 public:
  // Sets the standard headers (Accept, Cache-Control, Pragma, Authorization
  // "Bearer <token>", User-Agent) and adds the client to the process-wide
  // list that GetAllStats sums. The token is not checked.
  static std::shared_ptr<Client> NewClient(const std::string& token);

  // dry-run: requests other than GET and HEAD are answered "200 OK" here,
  // without traffic and without counting.
  void SetReadOnly(bool on) { read_only_ = on; }
  // Receives the unexpected-payload warnings; none: they are not written.
  void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
  // The transport to use instead of the process-wide one (tests).
  void SetTransport(std::shared_ptr<net::Transport> t) { transport_ = std::move(t); }
  // The whole-request limit (60 s).
  void SetTimeLimit(std::chrono::nanoseconds d) { limit_ = d; }
  void SetGzipLevel(int level) { gzip_level_ = level; }

  // method, path (beginning with "/"), query parameters, a body to send as
  // gzip-compressed JSON (none: no body), and where to decode the answer.
  ApiReply MakeRequest(std::string_view method, std::string_view path,
                       const std::map<std::string, std::string>& params, const Json* body, Json* result);

  Stats GetStats() const;

  std::map<std::string, std::string> Headers;
  AgentsService Agents{this};
  EventsService Events{this};
  QueriesService Queries{this};

 private:
  Client() = default;
  bool read_only_ = false;
  int gzip_level_ = -1;
  std::chrono::nanoseconds limit_ = std::chrono::seconds(60);
  std::function<void(const std::string&)> log_;
  std::shared_ptr<net::Transport> transport_;
  mutable std::mutex stats_mu_;
  Stats stats_;
};

// The sums over every client created in this process.
Stats GetAllStats();

// Standard URL query encoding, keys in ascending byte order; "" when empty.
std::string BuildQueryString(const std::map<std::string, std::string>& params);

// The steps of MakeRequest that read an answer's body, on their own so
// they can be fuzzed. DecodeResult: an empty body of unannounced length is
// no error, nor is an announced length of 0. ConfigFromJson: the answer of
// GET .../config must be a JSON object of texts. PayloadWarning: the
// warning for a body nobody asked for, showing its first bytes with every
// byte outside 32..126 as ".".
std::optional<Error> DecodeResult(const std::string& body, int64_t content_length, Json* result);
std::optional<Error> ConfigFromJson(const Json& result, std::map<std::string, std::string>* config);
std::string PayloadWarning(std::string_view method, std::string_view path, uint64_t length,
                           std::string_view kept);

// Posts the metrics tasks' events through a client's Events.Create.
class ClientEventPoster : public ApiEventPoster {
 public:
  explicit ClientEventPoster(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  Status PostEvent(const ApiEvent& e) override;

 private:
  std::shared_ptr<Client> c_;
};

}  // namespace bm::api
