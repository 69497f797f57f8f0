// Sender tasks: drain the stats queue and write every sample, once, to the
// aggregator agent. Write errors are counted and reported every ten minutes,
// never retried; a sample is never dropped for lack of room (producers wait
// on the queue instead).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "telemetry/sample.h"

namespace bm::aggregator {

using StatsQueue = Channel<telemetry::Sample>;
using DoneQueue = Channel<int>;

struct SenderOptions {
  std::string address;
  std::string agent_name;     // empty: no metrics-sent count is added
  bool log = true;            // false: the sender logs nothing
  DoneQueue* done = nullptr;  // receives 1 as the sender's very last step
};

// The text encoding over UDP (lines batched into datagrams of about 508
// bytes). Faults when the client cannot be created ("unable to create
// client") or is a stream ("plain over unix socket not yet supported").
void SendToAggregator(StatsQueue& stats, const SenderOptions& opts);

// Binary records: paced 508-byte datagrams for packet-oriented clients,
// records of up to 7735 bytes over a UNIX stream.
void SendBinaryToAggregator(StatsQueue& stats, const SenderOptions& opts);

// Picks the first usable address of the list (the first one is retried for
// up to 4 s) and runs the chosen sender on it until the stats queue closes.
// No usable address is fatal ("No valid aggregator URIs"). The task is the
// check-in component "aggregator.SendToAggregator", marked exited when it
// ends.
void SendToAggregator(const std::vector<std::string>& addresses, bool binary, const std::string& agent_name,
                      StatsQueue& stats, DoneQueue* done);

// The metric that counts what a sender sent: "agents.<scrubbed name>.metrics_sent.count".
std::string MetricsSentName(const std::string& agent_name);

}  // namespace bm::aggregator
