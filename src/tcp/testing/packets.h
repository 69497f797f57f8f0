// Test support: hand-made segments for the stream tracking tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "capture/packet.h"

namespace bm::tcp::testing {

using capture::PacketTime;
using capture::TcpPacket;

// The count is taken from the epoch of PacketTime's clock, so 0 gives the zero time, which
// RecordingHandler answers with its newest pending command's time.
inline PacketTime AtMicros(int64_t us) { return PacketTime(std::chrono::microseconds(us)); }

// Sequence and acknowledgement numbers are absolute here. The payload is only a view, so its bytes
// must live until Seg returns.
struct SegSpec {
  uint32_t seq = 0;
  uint32_t ack = 0;
  std::string_view payload;
  bool request = true;
  uint16_t flags = capture::kTcpAck | capture::kTcpPsh;
  int64_t tsMicros = 0;
  uint16_t clientPort = 40000;
};

// A client 10.0.0.1:clientPort <-> server 10.0.0.2:6379 segment that owns its
// payload.
inline TcpPacket Seg(const SegSpec& s) {
  TcpPacket p;
  const uint8_t client[4] = {10, 0, 0, 1};
  const uint8_t server[4] = {10, 0, 0, 2};
  if (s.request) {
    p.SetAddresses(client, server);
    p.Source = s.clientPort;
    p.Dest = 6379;
  } else {
    p.SetAddresses(server, client);
    p.Source = 6379;
    p.Dest = s.clientPort;
  }
  p.Seq = s.seq;
  p.AckSeq = s.ack;
  p.Flags = s.flags;
  p.HeaderLen = 40;
  p.IsRequest = s.request;
  p.Timestamp = AtMicros(s.tsMicros);
  p.SetPayload(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.payload.data()), s.payload.size()));
  p.Save();
  return p;
}

// A request from the default client port at the zero time.
inline TcpPacket Seg(uint32_t seq, uint32_t ack, std::string_view payload) {
  return Seg(SegSpec{.seq = seq, .ack = ack, .payload = payload});
}

}  // namespace bm::tcp::testing
