// Connection, capture and login metrics: small per-second tasks over the
// capture side's events and counters.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/result.h"
#include "base/signal.h"
#include "capture/stat.h"
#include "metrics/query_metrics.h"
#include "tcp/handler.h"

namespace bm::metrics {

struct CaptureMetricsOptions {
  uint64_t host_id = 0;
  std::string agent_name = "bm-redis-query";
  bool dry_run = false;
};

// Running totals of connection events by cause, and the tracked count.
class ConnectionCounters {
 public:
  void Add(tcp::ConnectionState s);
  telemetry::Sample Sample(uint64_t host, telemetry::Ts t, const std::string& agent_name) const;

 private:
  std::array<uint64_t, 10> counts_{};  // indexed by event value 1..9
};

// Ends when either queue closes.
void SampleSnifferEvents(Channel<tcp::ConnectionState>& events, TickQueue& ticks, StatsQueue& stats,
                         const CaptureMetricsOptions& opts);

// Connection set-up times; ends when either queue closes.
void SampleSynResponseEvents(Channel<std::chrono::nanoseconds>& durations, TickQueue& ticks,
                             StatsQueue& stats, const CaptureMetricsOptions& opts);

struct PacketStatsSource {
  // The sniffer's statistics; an EOF error ends the task.
  std::function<Result<capture::Stat>()> stats;
  // Bytes toward the servers and from them since the start (first device only).
  std::function<std::pair<uint64_t, uint64_t>()> bytes;
};

// Keeps 64-bit running totals of the capture library's 32-bit counters.
class Counter64 {
 public:
  uint64_t Update(uint32_t reading) {
    total_ += static_cast<uint32_t>(reading - last_);
    last_ = reading;
    return total_;
  }

 private:
  uint32_t last_ = 0;
  uint64_t total_ = 0;
};

// One per capture device. The byte totals are written only with_totals and
// while the metrics task is alive.
void SamplePacketStats(const std::string& device, const PacketStatsSource& source, TickQueue& ticks,
                       StatsQueue& stats, bool with_totals, const CheckPoint* metrics_alive, uint64_t scaling,
                       const CaptureMetricsOptions& opts);

// Login outcomes: 0 blocked, 1 failure, anything else other; counts reset
// every second. Closes `done` when the login queue closes.
void SampleLoginFailureEvents(Channel<uint8_t>& logins, TickQueue& ticks, StatsQueue& stats,
                              const CaptureMetricsOptions& opts, CloseSignal* done);

}  // namespace bm::metrics
