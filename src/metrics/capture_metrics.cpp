/*
 * Turns capture-side events and counter readings into telemetry samples, one per tick unless a
 * reading fails. Three of the tasks run a Select loop over an input queue and a tick queue: the
 * input handler adds to plain locals, and the tick handler builds a sample from them. The packet
 * task has no input queue; it blocks on ticks and pulls its readings through callbacks. Totals
 * live in the running call, so a restarted task counts from zero, and whatever arrived after the
 * last tick is not published when a loop ends.
 */
#include "metrics/capture_metrics.h"

#include "base/signal.h"
#include "log/log.h"
#include "telemetry/names.h"

namespace bm::metrics {

using telemetry::MetricType;

namespace {

// Whole seconds since the epoch in 32 bits; fractions are cut off, so 100.9 s becomes 100.
telemetry::Ts TsOf(std::chrono::system_clock::time_point t) {
  return telemetry::Ts(
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
}

// A dry run skips only the queueing. The sample is already built by then, so resets and running
// totals advance exactly as in a live run.
void Put(StatsQueue& stats, telemetry::Sample&& s, bool dry_run) {
  if (!dry_run) stats.Put(std::move(s));
}

}  // namespace

void ConnectionCounters::Add(tcp::ConnectionState s) {
  const auto v = static_cast<size_t>(s);
  // The bound keeps the index inside the ten-slot array. Values outside 1..9 are ignored, so slot
  // 0 stays zero.
  if (v >= 1 && v <= 9) ++counts_[v];
}

// Reads the totals without resetting them, so a tick with no new events repeats the previous
// values.
telemetry::Sample ConnectionCounters::Sample(uint64_t host, telemetry::Ts t,
                                             const std::string& agent_name) const {
  telemetry::Sample s;
  s.Host = host;
  s.Timestamp = t;
  const std::string p = "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".connections.";
  for (size_t v = 1; v <= 9; ++v) {
    const std::string_view name = tcp::ConnectionStateName(static_cast<tcp::ConnectionState>(v));
    s.Set(p + std::string(name) + ".tput", static_cast<double>(counts_[v]), MetricType::kDelta);
  }
  // Events 1 to 3 count as opened and 4 to 8 as closed. Event 9 gets its own point above but does
  // not move the tracked count.
  const auto opened = static_cast<double>(counts_[1] + counts_[2] + counts_[3]);
  const auto closed = static_cast<double>(counts_[4] + counts_[5] + counts_[6] + counts_[7] + counts_[8]);
  // The subtraction is done on doubles: one close whose open was not seen gives -1, where unsigned
  // arithmetic would wrap to a huge number.
  s.Set(p + "tracked.count", opened - closed, MetricType::kGauge);
  return s;
}

void SampleSnifferEvents(Channel<tcp::ConnectionState>& events, TickQueue& ticks, StatsQueue& stats,
                         const CaptureMetricsOptions& opts) {
  ConnectionCounters counters;
  bool open = true;
  Select sel;
  sel.Recv(events,
           [&](std::optional<tcp::ConnectionState> e) {
             if (!e) {
               open = false;
             } else {
               counters.Add(*e);
             }
           })
      .Recv(ticks, [&](std::optional<std::chrono::system_clock::time_point> t) {
        if (!t) {
          open = false;
          return;
        }
        Put(stats, counters.Sample(opts.host_id, TsOf(*t), opts.agent_name), opts.dry_run);
      });
  while (open) sel.Wait();
}

void SampleSynResponseEvents(Channel<std::chrono::nanoseconds>& durations, TickQueue& ticks,
                             StatsQueue& stats, const CaptureMetricsOptions& opts) {
  uint64_t count = 0;
  int64_t sum = 0;
  bool open = true;
  Select sel;
  sel.Recv(durations,
           [&](std::optional<std::chrono::nanoseconds> d) {
             if (!d) {
               open = false;
               return;
             }
             ++count;
             // A zero or negative duration counts as 1000 ns, so each set-up adds some time.
             // Durations of 3000 ns and 0 sum to 4000, published as 4 us.
             sum += d->count() <= 0 ? 1000 : d->count();
           })
      .Recv(ticks, [&](std::optional<std::chrono::system_clock::time_point> t) {
        if (!t) {
          open = false;
          return;
        }
        telemetry::Sample s;
        s.Host = opts.host_id;
        s.Timestamp = TsOf(*t);
        s.Set("host.connections.tput", static_cast<double>(count), MetricType::kGauge);
        // Dividing after the conversion to double keeps fractions: 1500 ns becomes 1.5 us.
        s.Set("host.connections.time_us", static_cast<double>(sum) / 1000, MetricType::kGauge);
        // Both values cover one tick interval only, unlike the running totals of
        // ConnectionCounters.
        count = 0;
        sum = 0;
        Put(stats, std::move(s), opts.dry_run);
      });
  while (open) sel.Wait();
}

void SamplePacketStats(const std::string& device, const PacketStatsSource& source, TickQueue& ticks,
                       StatsQueue& stats, bool with_totals, const CheckPoint* metrics_alive, uint64_t scaling,
                       const CaptureMetricsOptions& opts) {
  const std::string p = "agents.all.libpcap." + telemetry::ScrubMetricNameComponent(device);
  // These must outlive the loop body, because each Update needs the reading of the tick before.
  Counter64 received, captured, dropped, ifdropped;
  std::map<std::string, Counter64> decode_errors;
  while (auto t = ticks.Take()) {
    Result<capture::Stat> st = source.stats();
    if (!st) {
      // The end of the statistics ends the task even while ticks stay open. Other errors skip this
      // tick's sample, and the next good reading brings the totals up to date by itself.
      if (st.error().is_eof()) return;
      log::Warn("PacketStats: ", st.error());
      continue;
    }
    telemetry::Sample s;
    s.Host = opts.host_id;
    s.Timestamp = TsOf(*t);
    s.Set(p + ".packets_received.tput", static_cast<double>(received.Update(st->Received)),
          MetricType::kDelta);
    s.Set(p + ".packets_captured.tput", static_cast<double>(captured.Update(st->Captured)),
          MetricType::kDelta);
    s.Set(p + ".packets_dropped.tput", static_cast<double>(dropped.Update(st->Dropped)), MetricType::kDelta);
    s.Set(p + ".packets_ifdropped.tput", static_cast<double>(ifdropped.Update(st->IfDropped)),
          MetricType::kDelta);
    // A name seen for the first time gets a zeroed counter, so its first reading counts in full. A
    // name absent from a reading gets no point, but its total is kept.
    for (const auto& [name, count] : st->DecodeErr) {
      s.Set(p + ".packets_decerr_" + name + ".tput", static_cast<double>(decode_errors[name].Update(count)),
            MetricType::kDelta);
    }
    s.Set(p + ".connections_tracked.count", static_cast<double>(st->ConnTracked), MetricType::kGauge);
    // The null and empty checks come before the calls they guard, so callers without byte totals
    // may leave both unset.
    if (with_totals && source.bytes && metrics_alive != nullptr && metrics_alive->IsAlive()) {
      const auto [to_server, from_server] = source.bytes();
      s.Set("host.status.bytes_received", static_cast<double>(to_server * scaling), MetricType::kDelta);
      s.Set("host.status.bytes_sent", static_cast<double>(from_server * scaling), MetricType::kDelta);
    }
    Put(stats, std::move(s), opts.dry_run);
  }
}

void SampleLoginFailureEvents(Channel<uint8_t>& logins, TickQueue& ticks, StatsQueue& stats,
                              const CaptureMetricsOptions& opts, CloseSignal* done) {
  std::array<uint64_t, 3> counts{};
  // Two flags instead of one, because the end of the task must tell which queue closed.
  bool logins_open = true;
  bool ticks_open = true;
  auto on_login = [&](std::optional<uint8_t> v) {
    if (!v) {
      logins_open = false;
      return;
    }
    // 0 and 1 index their own slots and larger values share the last: 7 lands in slot 2.
    ++counts[*v <= 1 ? *v : 2];
  };
  auto on_tick = [&](std::optional<std::chrono::system_clock::time_point> t) {
    if (!t) {
      ticks_open = false;
      return;
    }
    telemetry::Sample s;
    s.Host = opts.host_id;
    s.Timestamp = TsOf(*t);
    s.Set("host.auth.blocked.tput", static_cast<double>(counts[0]), MetricType::kGauge);
    s.Set("host.auth.failure.tput", static_cast<double>(counts[1]), MetricType::kGauge);
    s.Set("host.auth.other.tput", static_cast<double>(counts[2]), MetricType::kGauge);
    counts = {};
    Put(stats, std::move(s), opts.dry_run);
  };
  Select sel;
  sel.Recv(logins, on_login).Recv(ticks, on_tick);
  while (logins_open && ticks_open) sel.Wait();
  // When only the ticks closed, the signal stays open. `done` may be null.
  if (!logins_open && done != nullptr) done->Close();
}

}  // namespace bm::metrics
