#include "aggregator/sender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <random>
#include <thread>

#include "aggregator/client.h"
#include "aggregator/encoding.h"
#include "api/state.h"
#include "base/fault.h"
#include "log/log.h"
#include "telemetry/names.h"
#include "text/text.h"

namespace bm::aggregator {

using telemetry::Sample;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Only the size reserved up front for the text buffer; a longer line still makes it grow.
constexpr size_t kTextBufferCapacity = 1016;
constexpr size_t kTextDatagramTarget = 508;
// The record length field has 16 bits, so a record capacity must not exceed 65535.
constexpr size_t kStreamRecordCapacity = 7735;
constexpr size_t kPacketRecordCapacity = 508;
constexpr auto kReportPeriod = 600s;
constexpr auto kPacingTick = 29ms;
// 25 pacing ticks of 29 ms.
constexpr auto kPacingEnd = 725ms;

// What one sender counts between two reports.
struct Counters {
  uint64_t metrics = 0;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  uint64_t write_errors = 0;
  uint64_t skipped = 0;  // observations that no encoding can carry
  std::optional<Error> last_error;
};

class SenderBase {
 public:
  SenderBase(std::string name, const SenderOptions& opts)
      : name_(std::move(name)), opts_(opts), sent_name_(MetricsSentName(opts.agent_name)) {}

 protected:
  // Adds the metrics-sent count (the number of metrics before it was added)
  // and flattens the sample. An empty sample produces nothing.
  std::vector<Observation> Prepare(Sample& s) const {
    // This test must come before the count is added, or an empty sample would go out with a lone
    // count of 0.
    if (s.GetNumMetrics() == 0) return {};
    if (!opts_.agent_name.empty()) {
      // Changes the caller's sample, so a sample is prepared once. With 5 metrics and no such name
      // among them yet, it leaves as 6 observations, the added one having the value 5.
      s.Set(sent_name_, static_cast<double>(s.GetNumMetrics()), telemetry::MetricType::kCount);
    }
    return Flatten(s);
  }

  // The requested length is added to the byte count even when the write fails or is short.
  // short_text runs only for a short write, so its message is not built otherwise.
  void CountWrite(size_t len, const Result<size_t>& r, const std::function<std::string(size_t)>& short_text) {
    ++c_.writes;
    c_.bytes += len;
    if (!r) {
      ++c_.write_errors;
      c_.last_error = r.error();
    } else if (*r < len) {
      ++c_.write_errors;
      c_.last_error = Error(short_text(*r));
    }
  }

  void Report(bool exiting) {
    if (opts_.log) {
      log::Printf("%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %s)",
                  name_, client_ ? client_->Addr() : opts_.address, exiting ? " (exiting)" : "", c_.metrics,
                  c_.bytes, c_.writes, c_.write_errors, c_.last_error ? c_.last_error->message() : "<nil>");
      if (c_.skipped > 0) {
        log::Warnf(
            "%s(%s): skipped %d observations that cannot be encoded (name over 255 bytes or a value "
            "that is not finite)",
            name_, opts_.address, c_.skipped);
      }
    }
    c_ = Counters{};
  }

  // Waits for samples until the queue closes, reporting every ten minutes.
  // `tick` (optional) runs every `tick_period`.
  void Loop(StatsQueue& stats, const std::function<void(Sample&&)>& on_sample,
            const std::function<void()>& tick = nullptr,
            SteadyClock::duration tick_period = SteadyClock::duration::zero()) {
    auto now = SteadyClock::now();
    auto next_report = now + kReportPeriod;
    auto next_tick = now + tick_period;
    for (;;) {
      auto deadline = tick ? std::min(next_report, next_tick) : next_report;
      Sample s;
      // Handling a sample can take longer than the time left, which would make the wait negative;
      // zero turns it into a plain poll.
      const auto wait = std::max(SteadyClock::duration::zero(), deadline - SteadyClock::now());
      const TakeStatus st = stats.TakeFor(s, wait);
      // Leaves without a last tick or report. What a sender still holds back has to be sent by its
      // Run, before Finish.
      if (st == TakeStatus::kClosed) return;
      if (st == TakeStatus::kValue) on_sample(std::move(s));
      now = SteadyClock::now();
      // Checked after every wakeup, whether a sample came or the wait ran out, so a steady flow of
      // samples cannot hold back the ticks or the report.
      if (tick && now >= next_tick) {
        tick();
        next_tick += tick_period;
        // Missed ticks are not made up for. If a tick due at 29 ms runs at 100 ms, the next would
        // be due at 58 ms, already past, so it moves to 129 ms.
        if (next_tick <= now) next_tick = now + tick_period;
      }
      if (now >= next_report) {
        Report(false);
        next_report = now + kReportPeriod;
      }
    }
  }

  void Finish() {
    Report(true);
    if (client_) (void)client_->Close();
    // Comes after the close, so whoever waits on this queue knows that the client is no longer in
    // use.
    if (opts_.done != nullptr) opts_.done->Put(1);
  }

  std::unique_ptr<Client> CreateClient() {
    auto c = NewClient("auto", opts_.address);
    if (!c) {
      if (opts_.log) log::Writeln(log::kFatal, "unable to create client for", opts_.address, ":", c.error());
      Panic("unable to create client");
    }
    return std::move(*c);
  }

  std::string name_;
  SenderOptions opts_;
  std::string sent_name_;
  std::unique_ptr<Client> client_;
  Counters c_;
};

class TextSender : public SenderBase {
 public:
  explicit TextSender(const SenderOptions& opts) : SenderBase("SendToAggregator", opts) {}

  void Run(StatsQueue& stats) {
    client_ = CreateClient();
    if (!client_->IsPacketOriented()) Panic("plain over unix socket not yet supported");
    buf_.reserve(kTextBufferCapacity);
    Loop(stats, [this](Sample&& s) { Send(s); });
    Finish();
  }

 private:
  void Send(Sample& s) {
    for (const Observation& o : Prepare(s)) {
      // Nothing was appended for a refused value, so the lines already in the buffer stay intact.
      if (!AppendTextLine(buf_, o)) {
        ++c_.skipped;
        continue;
      }
      ++c_.metrics;
      // The size is checked after the append, so a datagram can exceed 508 bytes by part of a
      // line: 500 bytes plus a 40-byte line leave as 540. Such a datagram has no line feed at its
      // end, while one flushed at the end of a sample does.
      if (buf_.size() >= kTextDatagramTarget) {
        Flush();
      } else {
        buf_.push_back('\n');
      }
    }
    // No text is kept for the next sample; a partly filled datagram leaves now.
    Flush();
  }

  void Flush() {
    if (buf_.empty()) return;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size());
    const size_t len = buf_.size();
    CountWrite(len, client_->Write(bytes), [len](size_t wrote) {
      return Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes", len, wrote);
    });
    // Cleared after a failed write too, otherwise the old lines would be sent again with the next
    // datagram.
    buf_.clear();
  }

  std::string buf_;
};

class BinarySender : public SenderBase {
 public:
  BinarySender(std::string name, const SenderOptions& opts, size_t capacity)
      : SenderBase(std::move(name), opts), capacity_(capacity) {
    rec_.reserve(capacity);
  }

 protected:
  // Writes every observation of the sample as records of at most capacity_
  // bytes. Returns the number of metrics written.
  size_t SendSample(Sample& s) {
    const std::vector<Observation> obs = Prepare(s);
    size_t at = 0;
    size_t metrics = 0;
    while (at < obs.size()) {
      const BinaryEncodeResult r = EncodeObservationsBinbuf(std::span(obs).subspan(at), capacity_, rec_);
      c_.skipped += r.skipped;
      // Nothing was taken, so another call would give the same result forever; the rest of the
      // sample is given up. The largest entry needs 16 + 10 + 255 = 281 bytes with its header,
      // which fits both capacities used here.
      if (r.taken == 0) {
        ++c_.write_errors;
        c_.last_error = Error("encodeObservationsBinbuf returned 0");
        break;
      }
      at += r.taken;
      // Only observations that cannot be encoded were taken. There is no record to write, but the
      // position has moved on.
      if (r.encoded == 0) continue;
      // Counted before the write, so the metrics of a failed record are included here and in the
      // return value, which the pacing uses.
      c_.metrics += r.encoded;
      metrics += r.encoded;
      const size_t len = rec_.size();
      const Result<size_t> w = client_->Write(rec_);
      CountWrite(len, w, [&](size_t wrote) {
        return Sprintf("short write of %d observations: record of %d bytes, %d bytes written", r.encoded, len,
                       wrote);
      });
      // Part of a record on a stream would shift the boundaries of the records after it, so the
      // client is reset before the next one.
      if (!w || *w < len) client_->Reset();
    }
    return metrics;
  }

 private:
  size_t capacity_;
  std::vector<uint8_t> rec_;
};

class StreamSender : public BinarySender {
 public:
  explicit StreamSender(const SenderOptions& opts)
      : BinarySender("sendBinaryToAggregatorStream", opts, kStreamRecordCapacity) {}

  void Run(StatsQueue& stats, std::unique_ptr<Client> client) {
    client_ = std::move(client);
    Loop(stats, [this](Sample&& s) { SendSample(s); });
    Finish();
  }
};

// Spreads datagrams over the part of each wall-clock second between 29 ms
// and 725 ms. Samples of the current (or a later) second wait in a pending
// list, oldest first; each pacing tick sends a share sized from a smoothed
// metrics-per-second figure, at least the oldest sample; everything pending
// leaves at 725 ms. Samples of an earlier second go out at once.
class PacketSender : public BinarySender {
 public:
  explicit PacketSender(const SenderOptions& opts)
      : BinarySender("sendBinaryToAggregatorPacket", opts, kPacketRecordCapacity) {}

  void Run(StatsQueue& stats, std::unique_ptr<Client> client) {
    client_ = std::move(client);
    std::mt19937 rng(std::random_device{}());
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 28'999)(rng)));
    Loop(
        stats, [this](Sample&& s) { OnSample(std::move(s)); }, [this] { OnTick(); }, kPacingTick);
    FlushPending();
    Finish();
  }

 private:
  struct WallSecond {
    uint32_t second;
    std::chrono::nanoseconds into;
  };
  // Uses the wall clock, since the second is compared with sample timestamps; the base loop uses
  // the steady clock for its waits. A time of 12.5 s gives second 12 and 500 ms into it.
  static WallSecond Now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(ns);
    return {static_cast<uint32_t>(s.count()), ns - s};
  }

  void OnSample(Sample&& s) {
    const WallSecond now = Now();
    // Counted before sending, so the added metrics-sent entry is not part of the figure.
    queued_ += s.GetNumMetrics();
    if (s.Timestamp.seconds() < now.second) {
      SendSample(s);
      return;
    }
    if (now.into < kPacingEnd) {
      pending_.push_back(std::move(s));
      return;
    }
    if (queued_ != 0) {
      // The only place where the smoothed figure changes, reached by samples of the current or a
      // later second that arrive at 725 ms or after. The new amount weighs one fifteenth: 1600
      // queued at a figure of 100 give (1600 + 1400) / 15 = 200.
      per_second_ = (static_cast<double>(queued_) + 14 * per_second_) / 15;
      queued_ = 0;
    }
    // Older samples leave before the one just received.
    FlushPending();
    SendSample(s);
  }

  void OnTick() {
    const WallSecond now = Now();
    if (now.into <= kPacingTick) return;
    if (now.into > kPacingEnd) {
      FlushPending();
      return;
    }
    if (pending_.empty()) return;
    // Metrics per tick: 3/50 of the rate, rounded to a whole number.
    const int64_t per_tick = (static_cast<int64_t>(std::floor(3 * per_second_)) + 25) / 50;
    const double allowance = static_cast<double>(per_tick);
    const double elapsed =
        std::chrono::duration<double>(now.into - kPacingTick) / std::chrono::duration<double>(kPacingEnd);
    const double budget = std::min(allowance, elapsed * per_second_ - static_cast<double>(sent_since_flush_));
    double sent = 0;
    do {
      Sample s = std::move(pending_.front());
      pending_.pop_front();
      sent += static_cast<double>(SendSample(s));
    } while (!pending_.empty() && sent < budget);
    sent_since_flush_ += static_cast<uint64_t>(sent);
  }

  void FlushPending() {
    if (pending_.empty()) return;
    while (!pending_.empty()) {
      Sample s = std::move(pending_.front());
      pending_.pop_front();
      SendSample(s);
    }
    sent_since_flush_ = 0;
  }

  std::deque<Sample> pending_;
  double per_second_ = 100;        // smoothed metrics per second
  uint64_t queued_ = 0;            // metrics received since per_second_ was last updated
  uint64_t sent_since_flush_ = 0;  // metrics sent from the pending list since it was last emptied
};

}  // namespace

std::string MetricsSentName(const std::string& agent_name) {
  return "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

void SendToAggregator(StatsQueue& stats, const SenderOptions& opts) { TextSender(opts).Run(stats); }

void SendBinaryToAggregator(StatsQueue& stats, const SenderOptions& opts) {
  auto c = NewClient("auto", opts.address);
  if (!c) {
    if (opts.log) log::Writeln(log::kFatal, "unable to create client for", opts.address, ":", c.error());
    Panic("unable to create client");
  }
  // The client is opened first because the choice of sender depends on its kind; the chosen sender
  // then takes over this same client.
  if ((*c)->IsPacketOriented()) {
    PacketSender(opts).Run(stats, std::move(*c));
  } else {
    StreamSender(opts).Run(stats, std::move(*c));
  }
}

void SendToAggregator(const std::vector<std::string>& addresses, bool binary, const std::string& agent_name,
                      StatsQueue& stats, DoneQueue* done) {
  struct ExitMark {
    std::shared_ptr<api::State> state = api::StartWithTimeout("aggregator.SendToAggregator", 0);
    ~ExitMark() { state->Exit(); }
  } mark;

  const auto start = SteadyClock::now();
  for (const std::string& addr : addresses) {
    for (;;) {
      std::optional<Error> err;
      auto c = NewClient("auto", addr);
      if (!c) {
        err = c.error();
      } else if (!binary && !(*c)->IsPacketOriented()) {
        // The text encoding is datagram-only: retrying cannot help.
        log::Printf(
            "Ignoring aggregator URI %s: %v", addr,
            Error("the text encoding needs a datagram socket (plain over unix socket not yet supported)"));
        break;
      } else {
        auto w = (*c)->Write({});
        auto cl = (*c)->Close();
        if (!w)
          err = w.error();
        else if (!cl)
          err = cl.error();
      }
      if (!err) {
        log::Printf("Using aggregator URI %s", addr);
        SenderOptions opts{addr, agent_name, true, done};
        if (binary) {
          SendBinaryToAggregator(stats, opts);
        } else {
          SendToAggregator(stats, opts);
        }
        return;
      }
      if (SteadyClock::now() - start < 4s) {
        std::this_thread::sleep_for(300ms);
        continue;
      }
      log::Printf("Ignoring aggregator URI %s: %v", addr, *err);
      break;
    }
  }
  log::Fatal("No valid aggregator URIs");
}

}  // namespace bm::aggregator
