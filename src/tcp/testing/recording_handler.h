// Test support: a connection handler that records every call it gets and
// decodes a small line protocol, so that tests see both the calls and the
// latencies a real decoder would report.
//
// Calls are recorded as texts:
//   "req@T 'bytes'=A"   OnRequest at T microseconds, the readable bytes, answer A
//   "req@T -"           OnRequest without a reader
//   "rsp@T 'bytes'=A", "rsp@T -"   the same for OnResponse
//   "reset", "clear"
// With several connections each text starts with "hN:", N counting handlers
// in creation order from 1.
//
// Decoding (mode kLines): every '\n'-terminated line is a command, stamped
// with the time of the OnRequest call that completed it. An incomplete line
// is kept (TrimAndSave, answer 0) and resumed on the next call. Pending
// commands are reported at the next OnResponse with its time (the zero time,
// and OnReset and OnClear, use the newest pending command's time), as
// "CMD:latency_us" with 1 us at least.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcp/handler.h"
#include "tcp/reader.h"

namespace bm::tcp::testing {

struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> events;
  bool prefixIds = false;
  std::atomic<int> handlers{0};

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

enum class HandlerMode {
  kLines,  // decode '\n'-terminated commands
  kNever,  // never complete anything, consume nothing
  kStop,   // answer kStop to the first request
};

class RecordingHandler : public TcpConnectionHandler {
 public:
  RecordingHandler(std::shared_ptr<Recorder> rec, HandlerMode mode)
      : rec_(std::move(rec)), mode_(mode), id_(++rec_->handlers) {}

  void OnClear() override {
    flush(pendingNewest());
    processing_ = false;
    record("clear");
  }
  void OnReset() override {
    flush(pendingNewest());
    processing_ = false;
    record("reset");
  }
  DecoderResponse OnRequest(capture::PacketTime ts, TcpReader* reader) override {
    if (reader == nullptr) {
      record("req@" + time(ts) + " -");
      offset_.Reset();
      processing_ = false;
      return DecoderResponse::kDone;
    }
    const std::string seen = readable(*reader);
    DecoderResponse a = DecoderResponse::kIncomplete;
    switch (mode_) {
      case HandlerMode::kNever:
        break;
      case HandlerMode::kStop:
        a = DecoderResponse::kStop;
        break;
      case HandlerMode::kLines:
        a = decode(ts, *reader);
        break;
    }
    record("req@" + time(ts) + " '" + seen + "'=" + std::to_string(static_cast<int>(a)));
    return a;
  }
  DecoderResponse OnResponse(capture::PacketTime ts, TcpReader* reader) override {
    if (reader == nullptr) {
      record("rsp@" + time(ts) + " -");
    } else {
      record("rsp@" + time(ts) + " '" + readable(*reader) + "'=1");
    }
    flush(ts == capture::PacketTime{} ? pendingNewest() : ts);
    return DecoderResponse::kDone;
  }

 private:
  struct Pending {
    std::string cmd;
    capture::PacketTime ts;
  };

  static std::string time(capture::PacketTime ts) {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(ts.time_since_epoch()).count());
  }
  static std::string readable(const TcpReader& r) {
    TcpReader peek(r.stream());
    peek.Load(r.Save());
    std::string out(peek.RemainingBytes(), '\0');
    (void)peek.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    std::string shown;
    for (char c : out) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    return shown;
  }

  DecoderResponse decode(capture::PacketTime ts, TcpReader& r) {
    if (processing_) r.Load(offset_);
    processing_ = true;
    for (;;) {
      Result<std::string> line = r.ReadBytes('\n');
      if (!line.ok()) break;
      line->pop_back();
      if (!line->empty()) pending_.push_back(Pending{*line, ts});
    }
    if (r.RemainingBytes() > 0) {
      offset_ = r.TrimAndSave();
      return DecoderResponse::kIncomplete;
    }
    processing_ = false;
    offset_.Reset();
    r.Clear();
    return DecoderResponse::kDone;
  }

  capture::PacketTime pendingNewest() const {
    capture::PacketTime t{};
    for (const Pending& p : pending_) t = std::max(t, p.ts);
    return t;
  }
  void flush(capture::PacketTime at) {
    for (const Pending& p : pending_) {
      const int64_t us = std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::microseconds>(at - p.ts).count());
      std::lock_guard<std::mutex> lock(rec_->mu);
      rec_->events.push_back(prefix() + p.cmd + ":" + std::to_string(us));
    }
    pending_.clear();
  }
  std::string prefix() const { return rec_->prefixIds ? "h" + std::to_string(id_) + ":" : std::string(); }
  void record(const std::string& s) {
    std::lock_guard<std::mutex> lock(rec_->mu);
    rec_->calls.push_back(prefix() + s);
  }

  std::shared_ptr<Recorder> rec_;
  HandlerMode mode_;
  int id_;
  bool processing_ = false;
  Offset offset_;
  std::vector<Pending> pending_;
};

inline TcpConnectionHandlerFactory RecordingFactory(const std::shared_ptr<Recorder>& rec,
                                                    HandlerMode mode = HandlerMode::kLines) {
  return [rec, mode]() -> std::unique_ptr<TcpConnectionHandler> {
    return std::make_unique<RecordingHandler>(rec, mode);
  };
}

}  // namespace bm::tcp::testing
