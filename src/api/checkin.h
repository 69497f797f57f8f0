// The check-in: about once a minute, at a second of the minute fixed per
// agent and host, the agent posts its process facts and the component table
// (state.h). Also the startup and shutdown events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/state.h"
#include "base/channel.h"

namespace bm::api {

using TickQueue = Channel<std::chrono::system_clock::time_point>;

class Checkin {
 public:
  explicit Checkin(ComponentTable& table = Components()) : table_(table) {}

  // Sha is the part of build_version after its last space, unless that
  // space is the first character (then empty).
  void Setup(std::string_view agent, std::string_view version, std::string_view build_version,
             std::shared_ptr<Client> client);
  // Posts one check-in and logs its outcome; the check-in's time is `at`
  // (SendLoop passes its tick) or now.
  ApiReply Send(uint64_t host_id, std::optional<telemetry::Ts> at = std::nullopt);
  // The check-in task: a check-in on the first tick, then one a minute at a
  // second chosen by key and host id. Ends when ticks closes.
  void SendLoop(std::string_view key, uint64_t host_id, TickQueue& ticks);

  // The second within [minute_start, minute_start + 59] for this key and
  // host, after `now`: the planning step of SendLoop.
  static telemetry::Ts Plan(telemetry::Ts now, uint32_t salt);
  static uint32_t Salt(std::string_view key, uint64_t host_id);

  AgentStatus status() const;

 private:
  ComponentTable& table_;
  mutable std::mutex mu_;
  AgentStatus status_;
  std::string agent_;
  std::shared_ptr<Client> client_;
};

// The process-wide check-in.
Checkin& DefaultCheckin();

void SendStartupEvent(Client& client, uint64_t host_id, std::string_view agent, std::string_view version,
                      telemetry::Ts now = telemetry::Ts::Now());
void SendShutdownEvent(Client& client, uint64_t host_id, std::string_view message,
                       telemetry::Ts now = telemetry::Ts::Now());

// "2024-05-01 13:08:17 +0000 UTC".
std::string TimeText(telemetry::Ts t);

}  // namespace bm::api
