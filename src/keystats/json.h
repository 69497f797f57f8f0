// The key statistics as JSON: how the agent hands its windows to the
// collector, and how the collector stores and serves them.
//
//   {"server": "127.0.0.1:6379", "start": 1700000040, "keys_counted": 9000,
//    "error_bound": 3,
//    "hot_keys": [{"key": "user:1", "count": 120, "error": 0, "verbs": {"get": 100, "set": 20}}],
//    "big_values": [{"key": "blob", "verb": "set", "bytes": 1048576, "direction": "request"}],
//    "families": {"get": {"commands": 100, "request_bytes": 1200, "reply_bytes": 0}}}
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "base/result.h"
#include "keystats/keystats.h"

namespace bm::keystats {

nlohmann::json ToJson(const Window& w);
// Checks the shape; an error names what is wrong ("hot_keys[3].count: not a count").
Result<Window> WindowFromJson(const nlohmann::json& j);

// Windows of one server summed: hot keys of one key added up (counts,
// errors and so the bound add too), the largest value of each key and
// direction, bytes per verb added. At most `hotKeys` hot keys and
// `bigValues` big values are kept.
Window Merge(const std::vector<Window>& windows, std::size_t hotKeys, std::size_t bigValues);

}  // namespace bm::keystats
