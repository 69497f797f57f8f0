// The API's service paths under /v2 as a receiving side sees them (the
// stand-in bm-api-sink and the local collector): what is checked and
// answered, apart from the wire: one request in, one answer and one JSON
// line out.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace bm::apisink {

struct SinkOptions {
  std::string token;                                 // the expected Bearer token; empty: any
  nlohmann::json config = nlohmann::json::object();  // GET .../config answers this
  int status = 0;                                    // > 0: answer every valid request with this status
  std::chrono::milliseconds delay{0};                // wait this long before answering
};

struct SinkRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SinkAnswer {
  int status = 200;
  std::string body;     // JSON text or empty
  nlohmann::json line;  // what the sink prints for the request
};

SinkAnswer Handle(const SinkRequest& req, const SinkOptions& options);

// Whether an Authorization header value is "Bearer <token>", compared in
// time that does not depend on where they differ. False for an empty token.
bool BearerMatches(std::string_view authorization, std::string_view token);

}  // namespace bm::apisink
