// The fan-out of query events and the tracking of sample and digest outcomes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/event.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/task.h"
#include "digest/digest.h"
#include "metrics/query_metrics.h"
#include "query/query_event.h"

namespace bm::metrics {

// How the query-event consumers take their input: kEventBatch batches of
// records (a wake-up each at most), or what arrived within kEventLinger of
// the first of them.
inline constexpr size_t kEventBatch = 256;
inline constexpr std::chrono::milliseconds kEventLinger{2};

// Passes every batch of `in` to each output (the batches are shared, not
// copied): the first `blocking` outputs wait while full (metrics are never
// lost), the rest drop a batch that does not fit at once ("Fanout did not
// write to channel!" at debug level, once per dropped event). When `in` closes, the
// outputs close after every queued event was passed on.
void RunFanOut(query::QueryEventQueue& in,
               const std::vector<std::shared_ptr<query::QueryEventQueue>>& outputs, size_t blocking);

struct FanOutHandle {
  std::vector<std::shared_ptr<query::QueryEventQueue>> outputs;
  Task task;
};

// Creates blocking + dropping outputs of the given capacity and starts the
// fan-out task on them. `in` must outlive the task.
FanOutHandle FanOut(query::QueryEventQueue& in, size_t capacity, size_t blocking, size_t dropping);

// The fan-out run by the first consumer of the query-event queue itself,
// one hop (a task and its hand-offs) shorter than FanOut: that consumer
// takes its batches from the queue and passes each to the other outputs
// before it serves it. Of the outputs, the first `blocking` wait while full,
// the rest give up at once ("Fanout did not write to channel!" at debug
// level). One thread at a time passes; Close is for when the input has
// closed and drained.
class Forwarder {
 public:
  Forwarder(size_t capacity, size_t blocking, size_t dropping);

  query::QueryEventQueue& output(size_t i) const { return *outputs_[i]; }
  size_t outputs() const { return outputs_.size(); }

  void Pass(const std::vector<query::EventBatchPtr>& batch);
  void Close();

 private:
  std::vector<std::shared_ptr<query::QueryEventQueue>> outputs_;
  size_t blocking_;
  std::vector<query::EventBatchPtr> copy_;
};

// What happened to one sample or digest.
enum class SampleDigestState : uint8_t {
  kSampleSent = 0,
  kSampleFailedSend = 1,
  kSampleAudit = 2,
  kSampleImportant = 3,
  kSampleRateLimited = 4,
  kSampleDropped = 5,
  kDigestSent = 6,
  kDigestDiscarded = 7,
};

// A random version-4 identifier in its usual text form.
std::string NewUuid();

struct TrackingOptions {
  uint64_t host_id = 0;
  std::string agent_name = "bm-redis-query";
  bool dry_run = false;
  bool autolimit_digest_rate = false;
  double max_avg_digest_rate = 10;
  // The digest level to raise on a sustained flood of new digests; null
  // when the agent has none (see LevelForAgent).
  digest::Level* level = nullptr;
  // Wall clock in Unix seconds; injectable for tests.
  std::function<int64_t()> now_unix;
};

// The digest level of an agent name: the Redis level for "bm-redis-query".
digest::Level* LevelForAgent(const std::string& agent_name);

// Counts the outcomes, publishes them every second as running totals with
// the new-digest rate, and raises the digest level when that rate stays
// high. Ends when either queue closes. The task is the check-in component
// "TrackSamplesDigests": started here, marked exited when it ends.
void TrackSamplesDigests(api::ApiEventPoster* api, Channel<uint8_t>& states, TickQueue& ticks,
                         StatsQueue& stats, const TrackingOptions& opts);

}  // namespace bm::metrics
