// The records that travel between this agent and the local metrics agent
// over the typed stream: query samples one way, metric-agent data the other.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"

namespace bm::link {

// One failed rule of a sample (never filled by this agent).
struct RuleResult {
  std::string Id;
  std::string Message;
  bool operator==(const RuleResult&) const = default;
};

// Why a plan could not be obtained (never filled by this agent).
struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
  bool operator==(const ExplainError&) const = default;
};

// A full-text sample of one execution. Fields keep their wire names and
// order: the typed stream numbers them 0..17 in this order.
struct QuerySample {
  uint64_t Query = 0;
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;
  std::string Text;  // bytes on the wire
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  std::string Plan;  // an interface value on the wire; always empty here
  std::vector<RuleResult> FailedRules;
  std::optional<ExplainError> ExplainErr;  // wire name "ExplainError"
  std::string ConnectionId;
  std::map<std::string, std::string> Internal;  // string -> bytes
  std::string TextEmptyReason;
  bool operator==(const QuerySample&) const = default;
};

// A record the metrics agent may send back; Type 0 means nothing.
struct MetricAgentData {
  uint8_t Type = 0;
  std::string Name;
  std::string Value;
  bool operator==(const MetricAgentData&) const = default;
};

// Samples from the sampling task to the link's writer. The sampling task
// offers without waiting; a full queue loses the sample.
using SampleQueue = Channel<QuerySample>;
// A tenth of the query-event queue.
inline constexpr size_t kSampleQueueCapacity = 102;

}  // namespace bm::link
