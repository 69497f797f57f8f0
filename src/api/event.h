// An event for the API, as the metrics tasks raise them, and the interface
// through which they post it. The API client implements it
// (ClientEventPoster in client.h); tests record.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace bm::api {

struct ApiEvent {
  int64_t start = 0;  // Unix seconds
  std::string uuid;
  uint64_t host = 0;
  std::string type;
  std::string metric;
  std::string level;
  std::string message;
};

class ApiEventPoster {
 public:
  virtual ~ApiEventPoster() = default;
  virtual Status PostEvent(const ApiEvent& e) = 0;
};

}  // namespace bm::api
