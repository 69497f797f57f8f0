// The sampling task: for every query event it hands a new digest to the
// digest queue (and the query log), runs the filter chain, and offers a
// full-text sample of a chosen execution to the link towards the metrics
// agent, never waiting for it. Every outcome goes to the digest tracking task
// as a SampleDigestState value.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "link/records.h"
#include "metrics/fanout.h"
#include "query/query_event.h"
#include "sampling/digest_queue.h"
#include "sampling/filter.h"
#include "sampling/query_log.h"

namespace bm::sampling {

// The digest-state queue (values of metrics::SampleDigestState).
using StateQueue = Channel<uint8_t>;

// Where the outcomes go; every pointer may be null (no such consumer), and
// every pointee must outlive the sampler.
struct SamplerLinks {
  sampling::DigestQueue* digests = nullptr;
  link::SampleQueue* samples = nullptr;  // null: sampling is off
  StateQueue* states = nullptr;          // puts wait while it is full
  QueryLog* query_log = nullptr;
  uint64_t host_id = 0;
  bool dry_run = false;           // no digests are queued
  bool truncated_digest = false;  // a truncated digest marks the sample truncated
  // The wall clock; empty: the system clock.
  std::function<query::TimePoint()> clock;
  // For the probability filter; empty: DefaultRandomSource().
  RandomSource random;
};

// One sampler per run of the task: it owns a fresh filter chain.
class Sampler {
 public:
  Sampler(const SamplingSetup& setup, SamplerLinks links);

  void Process(const query::QueryEvent& e) { Process(e, links_.clock()); }
  // Process for each event, with the digest states of the whole batch put
  // on their queue together (in order) at the end. The clock is read once
  // for the batch (it was taken off the queue at once).
  void ProcessBatch(std::span<const query::QueryEventPtr> events);
  // The same over the records of batches.
  void ProcessBatches(std::span<const query::EventBatchPtr> batches);

  // The sample of e under result r, with the text cut to the result's limit.
  link::QuerySample BuildSample(const query::QueryEvent& e, Result r, query::TimePoint now) const;

 private:
  void Process(const query::QueryEvent& e, query::TimePoint now);
  void Send(metrics::SampleDigestState s);
  void QueueDigest(const query::QueryEvent& e, query::TimePoint now);

  SamplerLinks links_;
  FilterChain chain_;
  size_t max_length_;
  size_t max_important_length_;
  bool collecting_ = false;
  std::vector<uint8_t> pending_;
  std::string text_;  // the text of the record being processed, when made
};

// The task body: processes the events of `events` until it is closed and
// drained.
void SampleStats(query::QueryEventQueue& events, const SamplingSetup& setup, SamplerLinks links);

}  // namespace bm::sampling
