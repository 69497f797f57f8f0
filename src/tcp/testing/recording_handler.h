// Test support: a connection handler that records every call it gets and
// decodes a small line protocol, so that tests see both the calls and the
// latencies a real decoder would report.
//
// Calls are recorded as texts:
//   "req@T 'bytes'=A"   a request offer at T microseconds, its run, answer A
//                       (the status: 0 incomplete, 1 done, 2 stop)
//   "req@T -"           request bytes lost
//   "rsp@T 'bytes'=1"   a reply offer; "rsp@T -" the reply's end (or loss)
//   "reset" (either turn change), "clear"
// With several connections each text starts with "hN:", N counting handlers
// in creation order from 1.
//
// Decoding (mode kLines): every '\n'-terminated line is a command, stamped
// with the time of the offer that completed it. An incomplete line stays
// unconsumed (answer 0) and is offered again. Pending commands are reported
// at the next reply offer or reply end with its time (the zero time, turn
// changes and OnClear use the newest pending command's time), as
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
    record("clear");
  }
  void OnTurn(TurnChange) override {
    flush(pendingNewest());
    record("reset");
  }
  SessionAnswer OnBytes(const ByteOffer& o) override {
    const std::string seen = shown(o);
    if (o.dir == Dir::kResponse) {
      record("rsp@" + time(o.ts) + " '" + seen + "'=1");
      flush(o.ts == capture::PacketTime{} ? pendingNewest() : o.ts);
      return {};
    }
    SessionAnswer a{SessionStatus::kIncomplete, 0, 0};
    switch (mode_) {
      case HandlerMode::kNever:
        break;
      case HandlerMode::kStop:
        a.status = SessionStatus::kStop;
        break;
      case HandlerMode::kLines:
        a = decode(o);
        break;
    }
    record("req@" + time(o.ts) + " '" + seen + "'=" + std::to_string(static_cast<int>(a.status)));
    return a;
  }
  void OnLost(Dir dir, capture::PacketTime ts) override {
    if (dir == Dir::kRequest) {
      record("req@" + time(ts) + " -");
    } else {
      OnEnd(dir, ts);
    }
  }
  void OnEnd(Dir, capture::PacketTime ts) override {
    record("rsp@" + time(ts) + " -");
    flush(ts == capture::PacketTime{} ? pendingNewest() : ts);
  }

 private:
  struct Pending {
    std::string cmd;
    capture::PacketTime ts;
  };

  static std::string time(capture::PacketTime ts) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::microseconds>(ts.time_since_epoch()).count());
  }
  static std::string bytes(const ByteOffer& o) {
    std::string out;
    for (const std::span<const uint8_t>& p : o.run)
      out.append(reinterpret_cast<const char*>(p.data()), p.size());
    return out;
  }
  static std::string shown(const ByteOffer& o) {
    std::string shown;
    for (char c : bytes(o)) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    return shown;
  }

  // Every complete line is a command; an incomplete one stays unconsumed and
  // is offered again with more.
  SessionAnswer decode(const ByteOffer& o) {
    const std::string all = bytes(o);
    std::size_t from = 0;
    for (std::size_t nl; (nl = all.find('\n', from)) != std::string::npos; from = nl + 1) {
      if (nl > from) pending_.push_back(Pending{all.substr(from, nl - from), o.ts});
    }
    if (from < all.size()) return SessionAnswer::Incomplete(from, 1);
    return SessionAnswer::Done();
  }

  capture::PacketTime pendingNewest() const {
    capture::PacketTime t{};
    for (const Pending& p : pending_) t = std::max(t, p.ts);
    return t;
  }
  void flush(capture::PacketTime at) {
    for (const Pending& p : pending_) {
      const int64_t us =
          std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(at - p.ts).count());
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
  std::vector<Pending> pending_;
};

inline TcpConnectionHandlerFactory RecordingFactory(const std::shared_ptr<Recorder>& rec,
                                                    HandlerMode mode = HandlerMode::kLines) {
  return [rec, mode]() -> std::unique_ptr<TcpConnectionHandler> {
    return std::make_unique<RecordingHandler>(rec, mode);
  };
}

}  // namespace bm::tcp::testing
