// The JSON records of the API: what the services send and read.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace bm::api {

using Json = nlohmann::json;

struct AgentTaskStatus {
  std::string name;
  std::string status;
  std::string event;
  uint32_t ts = 0;
};

struct AgentStatus {
  int64_t pid = 0;
  std::string version;
  uint32_t started = 0;
  std::string sha;
  uint32_t ts = 0;
  std::vector<AgentTaskStatus> tasks;
};

struct AgentFeature {
  std::string name;
  std::string description;
  std::string state;
  std::string severity;
  std::string state_extra;                        // "extra"
  std::map<std::string, std::string> attributes;  // left out when empty
  uint32_t ts = 0;
  friend bool operator==(const AgentFeature&, const AgentFeature&) = default;
};

struct ConfigElem {
  std::optional<std::string> value;  // null when the option has no value
  std::string source;                // left out when empty
  bool sensitive = false;            // left out when false
};

struct Event {
  uint32_t start = 0;
  std::string uuid;
  uint64_t host = 0;
  std::string type;
  std::string category;  // left out when empty
  std::string group;
  std::string metric;
  double duration = 0;
  std::string level;
  double score = 0;
  uint64_t digest = 0;  // a JSON string of decimal digits
  std::string message;
  std::string meta;
  std::string action;     // left out when empty
  uint32_t alert = 0;     // left out when 0
  bool internal = false;  // left out when false
  bool resolved = false;  // left out when false
};

struct Query {
  uint64_t id = 0;  // a JSON string of decimal digits
  uint32_t created = 0;
  std::string type;
  std::string digest;
  // null when absent (digest uploads send no tags).
  std::optional<std::map<std::string, std::vector<std::string>>> tags;
};

Json ToJson(const AgentTaskStatus& t);
Json ToJson(const AgentStatus& s);
Json ToJson(const AgentFeature& f);
Json ToJson(const ConfigElem& e);
Json ToJson(const Event& e);
Json ToJson(const Query& q);

}  // namespace bm::api
