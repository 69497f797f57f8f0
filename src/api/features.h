// Feature states: the user-visible features ("Query Metrics", "Query
// Samples") in a coarse vocabulary for people, published to the API a few
// seconds after something changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/checkin.h"
#include "api/records.h"
#include "api/state.h"

namespace bm::api {

enum class ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};
// 1 info, 2 warn, 3 error; 0 given to a setter means the state's default.
using Severity = uint8_t;

std::string_view StateText(uint8_t state);        // "?" for unknown codes
std::string_view SeverityText(uint8_t severity);  // "?" for unknown codes
Severity DefaultSeverity(ServiceState s);

class FeatureTable;

class Feature {
 public:
  void SetState(ServiceState s) { SetStateExtra(s, 0, ""); }
  // A state outside 2..9 or a severity above 3 is a programming error.
  void SetStateExtra(ServiceState s, Severity severity, std::string_view extra);
  // Turns every effective state of a check-in handle into a feature state.
  void MirrorCheckin(State& handle);
  // The same for one state of a component reported by name, whose text
  // (why it failed) becomes the feature's extra text.
  void FollowComponentState(std::string_view state, std::string_view text);

  struct Snapshot {
    ServiceState state;
    Severity severity;
    std::string extra;
    uint32_t starting_ts, last_ts, total_reports;
  };
  Snapshot Get() const;

 private:
  friend class FeatureTable;
  friend class FeaturePublisher;
  Feature(FeatureTable* table, std::string name, std::string description);
  FeatureTable* table_;
  std::string name_, description_;
  ServiceState state_ = ServiceState::kUninitialized;
  Severity severity_ = 1;
  std::string extra_;
  ServiceState ok_state_ = ServiceState::kUninitialized;
  std::map<std::string, std::string> attributes_;
  uint32_t starting_ts_ = 0, last_ts_ = 0, total_reports_ = 0;
};

using PublishFn =
    std::function<ApiReply(uint64_t host_id, std::string_view agent, const std::vector<AgentFeature>&)>;

class FeatureTable {
 public:
  explicit FeatureTable(std::function<telemetry::Ts()> now = {});
  std::shared_ptr<Feature> Register(std::string_view name, std::string_view description);

  // The publishing task; publish may be empty (nothing is sent).
  void SendLoop(std::string_view agent, uint64_t host_id, PublishFn publish, TickQueue& ticks);

  // Publication intervals, seconds.
  static constexpr uint32_t kFirst = 15, kAgain = 15, kAfterFailure = 37, kSettle = 3;

 private:
  friend class Feature;
  friend class FeaturePublisher;
  std::function<telemetry::Ts()> now_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Feature>> features_;
  bool changed_ = false;
};

// What SendLoop does on each tick, one tick at a time.
class FeaturePublisher {
 public:
  FeaturePublisher(FeatureTable& table, std::string_view agent, uint64_t host_id, PublishFn publish);
  void OnTick(uint32_t t);

 private:
  FeatureTable& table_;
  std::string agent_;
  uint64_t host_id_;
  PublishFn publish_;
  uint32_t next_;
  bool settled_ = false;
  std::map<std::string, AgentFeature> published_;
};

// The process-wide features.
FeatureTable& Features();

}  // namespace bm::api
