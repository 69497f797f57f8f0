#include "report/reporter.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include "base/channel.h"
#include "digest/digest.h"
#include "redis/decoder.h"
#include "tcp/connection.h"
#include "tcp/sniffer.h"
#include "text/text.h"

namespace bm::report {
namespace {

using namespace std::chrono_literals;

constexpr int kLiveSnaplen = 262144;
constexpr int kLiveBufferBytes = 64 << 20;
constexpr int kLiveTimeoutMs = 100;

// Moves the events waiting in the queue into the workload, in one batch
// under one lock (the queue never holds more than one batch).
void MoveWaiting(query::QueryEventQueue& q, Workload& w, std::vector<query::EventBatchPtr>& batch) {
  if (q.TakeBatch(batch, query::kQueryEventQueueCapacity) == 0) return;
  w.Add(batch);
  batch.clear();
}

// The same; returns false once the queue is closed and drained.
bool TakeWaiting(query::QueryEventQueue& q, Workload& w, std::vector<query::EventBatchPtr>& batch) {
  // Closed before the move: nothing can arrive after it.
  const bool closed = q.closed();
  MoveWaiting(q, w, batch);
  return !closed;
}

// The capture source of a report's sniffer: the capture handle, seen through
// a per-packet step that notes the capture span. After each packet that
// completed events it moves them into the workload, on the
// capture thread itself: no other thread contends for the queue then, and
// events are freed where they were made. Keeps the handle's statistics from
// just before it is closed.
class ReportGenerator final : public tcp::TcpPacketGenerator {
 public:
  ReportGenerator(std::shared_ptr<capture::Pcap> pcap, std::shared_ptr<query::QueryEventQueue> events,
                  Workload& workload)
      : pcap_(std::move(pcap)), events_(std::move(events)), workload_(workload) {
    batch_.reserve(query::kQueryEventQueueCapacity);
  }

  void BreakLoop() override { pcap_->BreakLoop(); }
  void Close() override {
    if (Result<capture::Stat> st = pcap_->Getstats(); st.ok()) stats_ = *st;
    stats_.Captured = std::max(stats_.Captured, pcap_->PacketCount());
    pcap_->Close();
  }
  int32_t Datalink() override { return pcap_->Datalink(); }
  Result<capture::Stat> GetStats() override { return pcap_->Getstats(); }
  void LoopWithCallbackAllocless(int count, capture::PacketFunc fn) override {
    pcap_->LoopWithCallbackAllocless(count, [this, &fn](capture::TcpPacket* p) {
      see(*p);
      const uint64_t before = redis::BatchesPutOnThisThread();
      const bool stop = fn(p);
      // Only a packet whose decoder put events on the queue leaves any for
      // this thread; what connection workers put is the drain's.
      if (redis::BatchesPutOnThisThread() != before) MoveWaiting(*events_, workload_, batch_);
      return stop;
    });
  }
  Result<uint32_t> Setfilter(std::string_view expression) override { return pcap_->Setfilter(expression); }

  const capture::Stat& stats() const { return stats_; }
  std::chrono::nanoseconds first() const { return first_; }
  std::chrono::nanoseconds last() const { return last_; }

 private:
  void see(const capture::TcpPacket& p) {
    const std::chrono::nanoseconds t = p.Timestamp.time_since_epoch();
    if (first_.count() == 0) first_ = t;
    last_ = std::max(last_, t);
  }

  std::shared_ptr<capture::Pcap> pcap_;
  std::shared_ptr<query::QueryEventQueue> events_;
  Workload& workload_;
  std::vector<query::EventBatchPtr> batch_;
  capture::Stat stats_;
  std::chrono::nanoseconds first_{0}, last_{0};
};

// Where the decoders' unknown commands go: the report being made (one at a
// time in a process).

// The queue's other consumer: it takes what the capture thread leaves, such
// as events that connection workers emit, or a batch larger than the queue
// (the capture thread then waits in its put until this makes room).
void DrainEvents(query::QueryEventQueue& q, Workload& w) {
  std::vector<query::EventBatchPtr> batch;
  batch.reserve(query::kQueryEventQueueCapacity);
  while (TakeWaiting(q, w, batch)) std::this_thread::sleep_for(1ms);
}

// The frames of a capture file, read without a filter (0 when it cannot be
// read).
uint32_t CountFrames(const std::string& file) {
  Result<std::shared_ptr<capture::Pcap>> p = capture::Pcap::OpenOffline(file);
  if (!p.ok()) return 0;
  (*p)->LoopWithCallbackAllocless(0, [](capture::TcpPacket*) { return false; });
  const uint32_t n = (*p)->PacketCount();
  (*p)->Close();
  return n;
}

Result<std::shared_ptr<capture::Pcap>> OpenLive(const std::string& device) {
  Result<std::shared_ptr<capture::Pcap>> p = capture::Pcap::Create(device);
  if (!p.ok()) return p;
  capture::Pcap& pcap = **p;
  // One step after the other: a step that fails ends the set-up before the
  // next one runs (activation last).
  const std::function<Status()> steps[] = {
      [&] { return pcap.SetSnaplen(kLiveSnaplen); }, [&] { return pcap.SetBufferSize(kLiveBufferBytes); },
      [&] { return pcap.SetPromisc(false); }, [&] { return pcap.SetTimeout(kLiveTimeoutMs); },
      [&] { return pcap.Activate(); }};
  for (const std::function<Status()>& step : steps) {
    if (Status st = step(); !st.ok()) return st.error();
  }
  return p;
}

}  // namespace

Result<std::unique_ptr<Reporter>> Reporter::New(const Options& o) {
  std::unique_ptr<Reporter> r(new Reporter(o));
  digest::SetFlags(o.digestFlags);
  digest::SetCommandTable(o.commandTable);
  digest::ProcessCollapsibleSubpartPrefixes(o.digestPfxCollapse);
  if (o.keyStats) {
    keystats::Options ko;
    ko.hotKeys = static_cast<std::size_t>(o.hotKeys);
    ko.windowSeconds = 0;  // one window over the whole capture
    r->keyStats_ = std::make_unique<keystats::KeyStats>(ko);
    Result<std::shared_ptr<const keystats::Redactor>> red = keystats::Redactor::New(o.keyStatsRedact);
    if (!red.ok()) return red.error();
    r->redactor_ = *red;
    keystats::SetActive(r->keyStats_.get());
  }

  const auto open = [&](const std::string& name, Result<std::shared_ptr<capture::Pcap>> p) -> Status {
    if (!p.ok()) return Err(name + ": " + p.error().message());
    // Every frame of such a capture would be rejected: an empty report
    // would hide that nothing could be read.
    if (const int32_t dlt = (*p)->Datalink(); !capture::DecoderSupports(dlt)) {
      return Err(name + ": link type " + capture::DatalinkText(dlt) +
                 " is not supported (supported: " + capture::SupportedDatalinksText() + ")");
    }
    std::string note;
    const std::string filter = CaptureFilter(o, (*p)->Datalink(), &note);
    if (!note.empty()) r->warnings_.push_back(name + ": " + note);
    // A capture file's common frames skip the filter program: the
    // shortcut admits only frames that the filter admits (a live capture
    // gets the filter alone).
    const Result<uint32_t> f = (*p)->SetfilterWithShortcut(filter, o.bindings.Shortcut());
    if (!f.ok()) return Err(name + ": " + f.error().message());
    r->sources_.push_back(Source{name, std::move(*p), filter, o.device.empty()});
    return Ok();
  };
  if (!o.device.empty()) {
    if (Status st = open(o.device, OpenLive(o.device)); !st.ok()) return st.error();
    r->live_ = r->sources_.back().pcap;
  }
  for (const std::string& file : o.files) {
    if (Status st = open(file, capture::Pcap::OpenOffline(file)); !st.ok()) return st.error();
  }
  r->capturing_ = true;
  return r;
}

Reporter::~Reporter() {
  if (keyStats_ && keystats::Active() == keyStats_.get()) keystats::SetActive(nullptr);
}

Summary Reporter::Snapshot() {
  Summary s = workload_.Snapshot();
  if (keyStats_) {
    s.keyStatsOn = true;
    s.keyStats = keyStats_->Take(std::numeric_limits<int64_t>::max());
    for (keystats::Window& w : s.keyStats) redactor_->Apply(w);
  }
  return s;
}

void Reporter::Stop() {
  stopped_ = true;
  std::lock_guard<std::mutex> lock(liveMu_);
  if (live_) live_->BreakLoop();
}

Status Reporter::Run() {
  Status first;
  for (const Source& src : sources_) {
    if (src.pcap == live_ && stopped_) {
      workload_.AddCapture(src.name, capture::Stat{}, {}, {});
      continue;
    }
    if (Status st = runSource(src); !st.ok() && first.ok()) first = st;
  }
  const redis::DecoderCounters& c = *counters_;
  workload_.SetDecoderCounts(c.corruptMessages.load(), c.droppedRequests.load(), c.longMessages.load(),
                             c.timedByTurn.load());
  std::lock_guard<std::mutex> lock(liveMu_);
  live_.reset();
  return first;
}

Status Reporter::runSource(const Source& src) {
  auto events = std::make_shared<query::QueryEventQueue>(query::kQueryEventQueueCapacity);
  auto gen = std::make_shared<ReportGenerator>(src.pcap, events, workload_);
  auto conns = std::make_shared<Channel<tcp::ConnectionState>>(64);
  std::vector<tcp::TcpAddr> bindings = options_.bindings.addrs;
  // A binding to any address: the sniffer matches its port on every address.
  for (uint16_t port : options_.bindings.anyPorts)
    bindings.push_back(tcp::TcpAddr{capture::IpAddr::Parse("0.0.0.0"), port});

  // The report keeps no texts; unknown commands are listed.
  redis::DecoderOptions decoding;
  decoding.captureText = false;
  decoding.replyTiming = options_.replyTiming;
  decoding.counters = counters_;
  decoding.unknownCommand = [w = &workload_](std::string_view word) { w->AddUnknownCommand(word); };
  auto sniffer = tcp::TcpConnectionSniffer::New(gen, src.name, bindings,
                                                redis::NewHandlerFactory(events, std::move(decoding)));
  sniffer->ConnectionEvent = conns;
  sniffer->syncMode = options_.syncMode;
  sniffer->streamLengthLimit =
      static_cast<int>(std::clamp<int64_t>(options_.streamLengthLimit, 0, std::numeric_limits<int>::max()));

  std::thread eventsThread([&] { DrainEvents(*events, workload_); });
  std::thread connThread([&] {
    while (std::optional<tcp::ConnectionState> e = conns->Take()) workload_.AddConnectionEvent(*e);
  });
  sniffer->Run(options_.maxConn);
  events->Close();
  conns->Close();
  eventsThread.join();
  connThread.join();
  workload_.AddCapture(src.name, gen->stats(), gen->first(), gen->last());
  if (sniffer->faulted()) return Err(src.name + ": the capture ended on a fault: " + sniffer->fault());
  if (src.file && gen->stats().Captured == 0) {
    if (const uint32_t read = CountFrames(src.name); read > 0) {
      warnings_.push_back(Sprintf("%s: %d packets were read and none matched the capture filter %q", src.name,
                                  read, src.filter));
    }
  }
  return Ok();
}

}  // namespace bm::report
