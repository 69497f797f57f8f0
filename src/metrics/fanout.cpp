/*
 * Hands batches of query events to several consumers and keeps count of what became of samples and
 * digests. Fan-out comes in two forms: RunFanOut owns a task that drains the input queue, while
 * Forwarder is driven by a consumer calling Pass and then Close. In both, dropping outputs are
 * offered a batch before any blocking output is waited on, so a full blocking queue does not delay
 * them. TrackSamplesDigests is separate: it sums outcome codes, publishes them on each tick, and
 * can raise the digest level and post an event when new digests arrive too fast.
 */
#include "metrics/fanout.h"

#include <algorithm>
#include <array>
#include <random>

#include "api/state.h"
#include "log/log.h"
#include "stats/rate.h"
#include "telemetry/names.h"
#include "text/text.h"

namespace bm::metrics {

using telemetry::MetricType;

namespace {

// Offers the batches to a dropping output: what does not fit is dropped
// whole, a line per dropped event.
void OfferDropping(query::QueryEventQueue& out, const std::vector<query::EventBatchPtr>& batches) {
  // OfferBatch's result serves as the index of the first batch not accepted: with 4 batches and a
  // result of 3, only batch 3 is reported.
  for (size_t n = out.OfferBatch(batches); n < batches.size(); ++n) {
    if (!log::Enabled(log::kDebug)) continue;
    for (size_t e = 0; e < batches[n]->size(); ++e) log::Debugf("Fanout did not write to channel!");
  }
}

}  // namespace

void RunFanOut(query::QueryEventQueue& in,
               const std::vector<std::shared_ptr<query::QueryEventQueue>>& outputs, size_t blocking) {
  // Events move in batches: one lock per queue and batch rather than per
  // event. Each output sees the events in their order. The dropping outputs
  // get copies first; the last blocking output gets the batch itself.
  std::vector<query::EventBatchPtr> batch, copy;
  batch.reserve(4 * kEventBatch);
  while (in.TakeBatchWait(batch, kEventBatch, 4 * kEventBatch, kEventLinger) > 0) {
    for (size_t i = blocking; i < outputs.size(); ++i) OfferDropping(*outputs[i], batch);
    for (size_t i = 0; i < blocking; ++i) {
      // With three blocking outputs, 0 and 1 get copies of the pointer list and 2 gets the list
      // itself. The copy has to be made afresh for each PutBatch.
      if (i + 1 < blocking) {
        copy = batch;
        outputs[i]->PutBatch(copy);
      } else {
        outputs[i]->PutBatch(batch);
      }
    }
    // With no blocking outputs nothing has taken the batch, so it is emptied here before the next
    // read.
    batch.clear();
  }
  // Reached only once the input yields nothing more, so consumers see every accepted batch before
  // the close.
  for (const auto& out : outputs) out->Close();
}

FanOutHandle FanOut(query::QueryEventQueue& in, size_t capacity, size_t blocking, size_t dropping) {
  FanOutHandle h;
  for (size_t i = 0; i < blocking + dropping; ++i) {
    h.outputs.push_back(std::make_shared<query::QueryEventQueue>(capacity));
  }
  // The task holds its own shared pointers to the outputs, so the queues live on if the handle's
  // list goes away. The input is held by reference only.
  h.task = Task::Go("FanOut", [&in, outputs = h.outputs, blocking] { RunFanOut(in, outputs, blocking); });
  return h;
}

Forwarder::Forwarder(size_t capacity, size_t blocking, size_t dropping) : blocking_(blocking) {
  for (size_t i = 0; i < blocking + dropping; ++i) {
    outputs_.push_back(std::make_shared<query::QueryEventQueue>(capacity));
  }
}

// The caller still has to serve the batch afterwards, so even the last blocking output gets a copy
// here, unlike in RunFanOut. The copy_ member is reused between calls, which is why two threads
// must not pass at once.
void Forwarder::Pass(const std::vector<query::EventBatchPtr>& batch) {
  for (size_t i = blocking_; i < outputs_.size(); ++i) OfferDropping(*outputs_[i], batch);
  for (size_t i = 0; i < blocking_; ++i) {
    copy_ = batch;
    outputs_[i]->PutBatch(copy_);
  }
}

void Forwarder::Close() {
  for (const auto& out : outputs_) out->Close();
}

std::string NewUuid() {
  std::random_device rd;
  std::array<uint8_t, 16> b{};
  // Four 32-bit draws fill the 16 bytes, each split into bytes from the low end up.
  for (size_t i = 0; i < b.size(); i += 4) {
    const uint32_t r = rd();
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  // The high bits of these two bytes carry the version and the variant: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

// The name is compared in its scrubbed form. A null result keeps TrackSamplesDigests from raising
// any level.
digest::Level* LevelForAgent(const std::string& agent_name) {
  if (telemetry::ScrubMetricNameComponent(agent_name) == "bm_redis_query") return &digest::RedisLevel();
  return nullptr;
}

namespace {

// Indexed by the numeric value of SampleDigestState, so the order must follow that enum:
// kDigestSent is 6 and names .digests_sent.tput.
constexpr std::array<std::string_view, 8> kStateSuffixes = {
    ".samples_sent.tput",      ".samples_failedsend.tput",  ".samples_audit.tput",
    ".samples_important.tput", ".samples_ratelimited.tput", ".samples_dropped.tput",
    ".digests_sent.tput",      ".digests_discarded.tput"};

int64_t WallUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TrackSamplesDigests(api::ApiEventPoster* api, Channel<uint8_t>& states, TickQueue& ticks,
                         StatsQueue& stats, const TrackingOptions& opts) {
  // The destructor marks the component as exited on whichever path the function is left.
  struct ExitMark {
    std::shared_ptr<api::State> state = api::StartWithTimeout("TrackSamplesDigests", 0);
    ~ExitMark() { state->Exit(); }
  } mark;
  const auto now_unix = opts.now_unix ? opts.now_unix : WallUnix;
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(opts.agent_name);
  std::array<uint64_t, kStateSuffixes.size()> counters{};
  auto detector = std::make_unique<stats::RateDetector>(opts.max_avg_digest_rate, now_unix());
  bool open = true;

  std::vector<uint8_t> batch;
  auto on_state = [&](std::optional<uint8_t> v) {
    if (!v) {
      open = false;
      return;
    }
    // What else is queued is counted now too, under one lock, and the batch
    // goes to the detector as one amount at one time.
    batch.clear();
    batch.push_back(*v);
    // Adds to the value already in the batch, which is the one that woke the handler.
    states.TakeBatch(batch, 1024);
    uint64_t digests = 0;
    for (uint8_t b : batch) {
      // A code without a counter is logged and skipped; the rest of the batch still counts.
      if (b < counters.size()) {
        ++counters[b];
      } else {
        log::Warnln("Unknown Sample status sent to TrackSamplesDigests", static_cast<int>(b));
      }
      if (b == static_cast<uint8_t>(SampleDigestState::kDigestSent)) ++digests;
    }
    detector->Inc(now_unix(), static_cast<double>(digests));
  };
  auto on_tick = [&](std::optional<std::chrono::system_clock::time_point> t) {
    if (!t) {
      open = false;
      return;
    }
    telemetry::Sample s;
    s.Host = opts.host_id;
    s.Timestamp = telemetry::Ts(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count()));
    for (size_t i = 0; i < counters.size(); ++i) {
      s.Set(prefix + std::string(kStateSuffixes[i]), static_cast<double>(counters[i]), MetricType::kDelta);
    }
    s.Set(prefix + ".digests.avg_tput", detector->Rate(), MetricType::kGauge);
    if (detector->HighRate()) {
      s.Set(prefix + ".digests.high_rate", 1, MetricType::kGauge);
      // Increase comes last because it changes the level: it must not run when limiting is off. If
      // it returns false, no event is posted.
      if (opts.autolimit_digest_rate && opts.level != nullptr && opts.level->Increase()) {
        const std::string msg = Sprintf(
            "High distinct query rate detected at ~%.1f new queries / sec. The digest level has been "
            "increased in "
            "the agent to limit the number of distinct queries. Please contact BrindleMoss for support.",
            detector->Rate());
        api::ApiEvent ev{
            now_unix(), NewUuid(), opts.host_id, "High Distinct Query Rate", prefix + ".digests.avg_tput",
            "warn",     msg};
        // A missing client is treated like a failed post, so the message still reaches the log.
        Status st = api != nullptr ? api->PostEvent(ev) : Status(Err("no API client"));
        if (!st) {
          log::Warn("Failed to send high distinct query rate event:", st.error());
          log::Println(msg);
        }
        // Starting over means a high rate has to build up again before the level is raised another
        // step.
        detector = std::make_unique<stats::RateDetector>(opts.max_avg_digest_rate, now_unix());
      }
    }
    // A dry run holds back the sample only; the level and the event above are handled as usual.
    if (!opts.dry_run) stats.Put(std::move(s));
  };
  Select sel;
  // Half the queue's capacity, kept within 1 to 256: 4096 gives 256, 100 gives 50, and 1 gives 1.
  // A batch size above the capacity could not fill up.
  const size_t state_batch = std::clamp<size_t>(states.capacity() / 2, 1, kEventBatch);
  sel.RecvBatch(states, state_batch, kEventLinger, on_state).Recv(ticks, on_tick);
  while (open) sel.Wait();
}

}  // namespace bm::metrics
