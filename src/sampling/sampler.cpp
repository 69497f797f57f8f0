/*
 * Decides for each query event which digest, sample and state values leave the sampling task.
 * SampleStats takes batches off the event queue and passes them to one Sampler, whose Process
 * first offers the digest, then asks the filter chain, and last builds and offers a sample. States
 * go through Send, which gathers them in pending_ during a batch so that they are put on their
 * queue together. The members are used without a lock, so a Sampler belongs to one thread at a
 * time.
 */
#include "sampling/sampler.h"

#include "log/log.h"

namespace bm::sampling {

namespace {

// The product's own tools; their queries are never sampled.
constexpr std::string_view kOwnApplication = "QMO";

query::TimePoint SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// links_ must be initialised before chain_, which moves the random source out of it. The limits
// become unsigned here, so a negative length would turn into a huge one.
Sampler::Sampler(const SamplingSetup& setup, SamplerLinks links)
    : links_(std::move(links)),
      chain_(BuildFilterChain(setup, std::move(links_.random))),
      max_length_(static_cast<size_t>(setup.options.max_sample_length)),
      max_important_length_(static_cast<size_t>(setup.options.max_important_sample_length)) {
  if (!links_.clock) links_.clock = SystemNow;
}

// Within a batch the state is only collected, which keeps the order and spares a queue operation
// for each; outside a batch it is put at once.
void Sampler::Send(metrics::SampleDigestState s) {
  if (links_.states == nullptr) return;
  if (collecting_) {
    pending_.push_back(static_cast<uint8_t>(s));
  } else {
    links_.states->Put(static_cast<uint8_t>(s));
  }
}

// Null events are skipped. pending_ is cleared at the end so that the next batch does not report
// these states again.
void Sampler::ProcessBatch(std::span<const query::QueryEventPtr> events) {
  collecting_ = true;
  const query::TimePoint now = links_.clock();
  for (const query::QueryEventPtr& e : events) {
    if (e) Process(*e, now);
  }
  collecting_ = false;
  if (links_.states != nullptr && !pending_.empty()) links_.states->PutBatch(pending_);
  pending_.clear();
}

// text_ is reused by the next record, so a view of a record's text must not be kept beyond its
// Process call.
void Sampler::ProcessBatches(std::span<const query::EventBatchPtr> batches) {
  collecting_ = true;
  const query::TimePoint now = links_.clock();
  for (const query::EventBatchPtr& b : batches) {
    if (!b) continue;
    // A record's text is made only if a filter, the query log or the
    // sample asks for it, into storage kept from record to record.
    for (const query::EventRecord& r : b->records()) Process(query::RecordView(*b, r, &text_), now);
  }
  collecting_ = false;
  if (links_.states != nullptr && !pending_.empty()) links_.states->PutBatch(pending_);
  pending_.clear();
}

// Only a digest that was newly queued gets a row in the query log. A discarded one is reported but
// not logged, and a known one leaves no trace.
void Sampler::QueueDigest(const query::QueryEvent& e, query::TimePoint now) {
  const sampling::QueueStatus status = links_.digests->QueueQueryDigest(e.QueryID(), 0, "", e.Digest());
  switch (status) {
    case sampling::QueueStatus::kQueued:
      Send(metrics::SampleDigestState::kDigestSent);
      if (links_.query_log != nullptr) LogQuery(*links_.query_log, e, now);
      return;
    case sampling::QueueStatus::kKnown:
      return;
    case sampling::QueueStatus::kDiscarded:
      Send(metrics::SampleDigestState::kDigestDiscarded);
      return;
  }
  // Reached only by a value outside the three cases, since each of them returns.
  log::Debugln("Unknown status queueing digest:", static_cast<int>(status));
}

link::QuerySample Sampler::BuildSample(const query::QueryEvent& e, Result r, query::TimePoint now) const {
  link::QuerySample s;
  const bool important = r.Has(kImportant);
  const size_t limit = important ? max_important_length_ : max_length_;
  std::string_view text = e.Text();
  // Only a text longer than the limit is cut: at 4096 bytes, a text of 4096 passes whole and one
  // of 5000 loses 904.
  if (text.size() > limit) {
    text = text.substr(0, limit);
    s.Truncated = true;
    if (important) {
      log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", e.QueryID(),
                  e.Action());
    } else {
      log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", e.QueryID(), e.Action());
    }
  } else if (links_.truncated_digest && e.DigestIsTruncated()) {
    // The text fits and is kept whole; the flag only passes on that the digest was cut.
    s.Truncated = true;
    if (important) {
      log::Debugf("Sample text for important query %016x/%s was truncated.", e.QueryID(), e.Action());
    } else {
      log::Debugf("Sample text for query %016x/%s was truncated.", e.QueryID(), e.Action());
    }
  } else {
    log::Debugf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d", e.QueryID(),
                e.Action(), e.Database(), text.size(), e.Warnings() != 0, !e.Error().empty(),
                e.Tags().size());
  }

  s.Query = e.QueryID();
  s.Database = e.Database();
  s.User = e.User();
  s.Origin = e.Origin();
  s.ApplicationName = e.ApplicationName();
  s.Host = links_.host_id;
  // An event without a time is stamped with the time it was sampled.
  s.Ts = UnixSeconds(query::IsZero(e.Timestamp()) ? now : e.Timestamp());
  // Latency is in seconds as a fraction: 1500 microseconds become 0.0015.
  s.Latency = std::chrono::duration<double>(e.GetDuration()).count();
  s.Text = text;
  s.SampleError = e.Error();
  s.SampleWarnings = e.Warnings();
  s.TextEmptyReason = e.TextEmptyReason();
  s.ConnectionId = e.ConnectionId();
  if (const auto* internal = e.Internal(); internal != nullptr && !internal->empty()) s.Internal = *internal;
  return s;
}

void Sampler::Process(const query::QueryEvent& e, query::TimePoint now) {
  if (e.IsBlacklisted()) return;

  if (!e.Digest().empty() && links_.digests != nullptr && !links_.dry_run) QueueDigest(e, now);

  if (links_.samples == nullptr) return;
  // Queries of this application skip chain_.Check, so they leave the state of the filters
  // unchanged. Their digests have already been offered above.
  const Result r = e.ApplicationName() == kOwnApplication ? Result(kDrop) : chain_.Check(now, e);
  if (r.Has(kImportant)) Send(metrics::SampleDigestState::kSampleImportant);
  // Needs both flags: a slow query that matches no audit pattern is reported as important only.
  if (r.Has(kImportant | kAudit)) Send(metrics::SampleDigestState::kSampleAudit);
  if (r.Has(kRateLimited)) Send(metrics::SampleDigestState::kSampleRateLimited);

  if (r.Has(kDrop)) {
    Send(metrics::SampleDigestState::kSampleDropped);
    return;
  }
  // Comes after the states above, so a query without an id still reports them but yields no
  // sample.
  if (!r.Has(kSample) || e.QueryID() == 0) return;

  if (links_.samples->Offer(BuildSample(e, r, now)) == OfferResult::kOk) {
    Send(metrics::SampleDigestState::kSampleSent);
  } else {
    log::Debugf("unable to send sample for %016x/%s", e.QueryID(), e.Action());
    Send(metrics::SampleDigestState::kSampleFailedSend);
  }
}

void SampleStats(query::QueryEventQueue& events, const SamplingSetup& setup, SamplerLinks links) {
  Sampler sampler(setup, std::move(links));
  std::vector<query::EventBatchPtr> batch;
  batch.reserve(4 * metrics::kEventBatch);
  while (events.TakeBatchWait(batch, metrics::kEventBatch, 4 * metrics::kEventBatch, metrics::kEventLinger) >
         0) {
    sampler.ProcessBatches(batch);
    // Lets go of the processed batches before the next wait.
    batch.clear();
  }
}

}  // namespace bm::sampling
