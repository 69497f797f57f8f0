#include "api/traffic.h"

#include "telemetry/names.h"

namespace bm::api {

telemetry::Sample ApiTrafficSample(const Stats& s, uint64_t host_id, std::string_view agent, telemetry::Ts t,
                                   uint64_t* prev_requests, uint64_t* prev_bytes) {
  using telemetry::MetricType;
  const std::string p = "agents." + telemetry::ScrubMetricNameComponent(agent) + ".api.";
  telemetry::Sample sample;
  sample.Host = host_id;
  sample.Timestamp = t;
  sample.Set(p + "total.req_count", static_cast<double>(s.requests), MetricType::kDelta);
  sample.Set(p + "total.bytes_sent", static_cast<double>(s.bytes), MetricType::kDelta);
  if (s.bytes > *prev_bytes) {
    sample.Set("agents.all.api.total.bytes_sent", static_cast<double>(s.bytes - *prev_bytes),
               MetricType::kCount);
    *prev_bytes = s.bytes;
  }
  if (s.requests > *prev_requests) {
    sample.Set("agents.all.api.total.req_count", static_cast<double>(s.requests - *prev_requests),
               MetricType::kCount);
    *prev_requests = s.requests;
  }
  for (const auto& [segment, bytes] : s.bytes_by_path) {
    sample.Set(p + telemetry::ScrubMetricNameComponent(segment) + ".bytes_sent", static_cast<double>(bytes),
               MetricType::kDelta);
  }
  return sample;
}

void GetApiTraffic(StatsQueue& stats, uint64_t host_id, std::string_view agent, TickQueue& ticks,
                   State& state, std::function<Stats()> stats_source) {
  if (!stats_source) stats_source = GetAllStats;
  uint64_t prev_requests = 0, prev_bytes = 0;
  while (auto tick = ticks.Take()) {
    telemetry::Ts t(static_cast<uint32_t>(std::chrono::system_clock::to_time_t(*tick)));
    if (!stats.Put(ApiTrafficSample(stats_source(), host_id, agent, t, &prev_requests, &prev_bytes))) break;
    state.Ok();
  }
}

}  // namespace bm::api
