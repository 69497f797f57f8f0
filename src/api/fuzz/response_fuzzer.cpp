// The API client's handling of an answer's body: decoding into a result,
// the shape check of GET .../config, the unexpected-payload warning, and
// writing a decoded value back out. The first input byte picks the
// announced length (unknown, zero, or the real one).
#include <cstdint>
#include <map>
#include <string>

#include "api/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int64_t lengths[] = {-1, 0, static_cast<int64_t>(body.size())};
  bm::api::Json result;
  auto error = bm::api::DecodeResult(body, lengths[data[0] % 3], &result);
  if (!error) {
    std::map<std::string, std::string> config;
    (void)bm::api::ConfigFromJson(result, &config);
    (void)result.dump(-1, ' ', false, bm::api::Json::error_handler_t::replace);
  }
  std::string warning = bm::api::PayloadWarning("POST", "/events", body.size(), body);
  for (unsigned char c : warning) {
    if (c < 32 || c > 126) __builtin_trap();  // the warning is printable ASCII
  }
  return 0;
}
