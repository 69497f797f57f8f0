// Test support: a capture source that hands prepared segments to the
// sniffer's per-packet function the way the capture handle does: one reused
// record whose payload borrows a scratch buffer that is overwritten after
// each call, with IsRequest left from the previous segment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "base/channel.h"
#include "tcp/sniffer.h"

namespace bm::tcp::testing {

class ReplayGenerator : public TcpPacketGenerator {
 public:
  // Replays these segments, then ends like a capture file.
  explicit ReplayGenerator(std::vector<capture::TcpPacket> packets) : packets_(std::move(packets)) {
    scratch_.reserve(65536);
  }
  // Replays what is put on feed() until it is closed or the loop is broken.
  ReplayGenerator() : live_(true) { scratch_.reserve(65536); }

  Channel<capture::TcpPacket>& feed() { return feed_; }
  // Runs before each prepared segment is delivered, with its index.
  void beforeEach(std::function<void(std::size_t)> fn) { beforeEach_ = std::move(fn); }

  void BreakLoop() override { broken_ = true; }
  void Close() override { closed_ = true; }
  int32_t Datalink() override { return 1; }
  Result<capture::Stat> GetStats() override {
    capture::Stat s;
    s.Captured = delivered_.load();
    return s;
  }
  void LoopWithCallbackAllocless(int /*count*/, capture::PacketFunc fn) override {
    if (!live_) {
      for (std::size_t i = 0; i < packets_.size(); ++i) {
        if (beforeEach_) beforeEach_(i);
        if (broken_ || deliver(packets_[i], fn)) break;
      }
      return;
    }
    while (!broken_) {
      capture::TcpPacket p;
      const TakeStatus st = feed_.TakeFor(p, std::chrono::milliseconds(5));
      if (st == TakeStatus::kClosed) return;
      if (st == TakeStatus::kValue && deliver(p, fn)) return;
    }
  }
  Result<uint32_t> Setfilter(std::string_view /*expression*/) override { return 1u; }

  bool closed() const { return closed_; }
  uint32_t delivered() const { return delivered_; }

 private:
  bool deliver(const capture::TcpPacket& p, capture::PacketFunc& fn) {
    const bool stale = record_.IsRequest;
    record_ = p;
    record_.IsRequest = !stale;  // the sniffer must assign it
    scratch_.assign(p.Payload.begin(), p.Payload.end());
    record_.SetPayload(std::span<const uint8_t>(scratch_.data(), scratch_.size()));
    const bool stop = fn(&record_);
    std::memset(scratch_.data(), 0xEE, scratch_.size());  // the borrowed bytes are gone
    ++delivered_;
    return stop;
  }

  std::vector<capture::TcpPacket> packets_;
  std::function<void(std::size_t)> beforeEach_;
  const bool live_ = false;
  Channel<capture::TcpPacket> feed_{1024};
  capture::TcpPacket record_;
  std::vector<uint8_t> scratch_;
  std::atomic<bool> broken_{false};
  std::atomic<bool> closed_{false};
  std::atomic<uint32_t> delivered_{0};
};

}  // namespace bm::tcp::testing
