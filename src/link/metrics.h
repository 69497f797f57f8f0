// The link to the local metrics agent: query samples out, metric-agent data
// in, over the typed stream, on the socket "<run-dir>/<name>_<host id>/ipc".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.h"
#include "link/agents.h"
#include "link/records.h"

namespace bm::link {

inline constexpr char kDefaultMetricsAgentName[] = "bm-redis-metrics";

std::string MetricsSocketPath(const std::string& run_dir, const std::string& agent_name, uint64_t host_id);

// Reads MetricAgentData records; records of a type other than 0 go to
// `received` when given (without waiting: a full queue loses the record).
// Reports on the component "collectServerVars"; returns kRestart when the
// stream ends or fails.
CommFunc CollectServerVars(Channel<MetricAgentData>* received);

// Writes the samples of `samples` with a fresh writer per connection (so
// every connection starts with the type descriptions). A sample whose write
// failed is sent first on the next connection, once; a sample taken when
// the connection was already being released waits for the next one.
// Reports on "forwardSamples"; returns kStop when the queue is closed.
CommFunc ForwardSamples(SampleQueue& samples);

struct MetricsLinkOptions {
  std::string run_dir;
  std::string agent_name = kDefaultMetricsAgentName;
  uint64_t host_id = 0;
  // Absent: only the reader runs.
  SampleQueue* samples = nullptr;
  // Absent: every received record is dropped.
  Channel<MetricAgentData>* received = nullptr;
  // Made here when absent.
  std::shared_ptr<ExitRequest> exit_request;
  // Absent: process::GoRobust.
  Starter starter;
  // Sees the link's component state (check-in name "connectToMetrics").
  StateObserver on_state;
};

// Runs the link under the check-in name "connectToMetrics" until it ends
// (the sample queue closed, or an exit request), then puts 1 on `done`.
void ConnectToMetrics(MetricsLinkOptions options, Channel<int>& done);

}  // namespace bm::link
