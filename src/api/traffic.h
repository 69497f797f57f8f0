// API traffic statistics: once a second, the API clients' counters as
// metrics (running totals per agent, per-second increments for all agents).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/checkin.h"
#include "api/client.h"
#include "api/state.h"
#include "base/channel.h"
#include "telemetry/sample.h"

namespace bm::api {

using StatsQueue = Channel<telemetry::Sample>;

// The sample of one tick. prev_requests and prev_bytes are the totals of
// the previous sample and are updated.
telemetry::Sample ApiTrafficSample(const Stats& now, uint64_t host_id, std::string_view agent,
                                   telemetry::Ts t, uint64_t* prev_requests, uint64_t* prev_bytes);

// The task: one sample per tick on stats (waiting while it is full), then
// the state handle is set to OK. stats_source defaults to GetAllStats.
void GetApiTraffic(StatsQueue& stats, uint64_t host_id, std::string_view agent, TickQueue& ticks,
                   State& state, std::function<Stats()> stats_source = {});

}  // namespace bm::api
