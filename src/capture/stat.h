// Capture statistics of one capture handle (and the sniffer above it).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace bm::capture {

struct Stat {
  // Decoder rejections by class name ("short", "eth", ...); only classes
  // with a non-zero count are present.
  std::map<std::string, std::uint32_t> DecodeErr;
  std::uint32_t Captured = 0;   // frames delivered by libpcap, decodable or not
  std::uint32_t Received = 0;   // libpcap ps_recv
  std::uint32_t Dropped = 0;    // libpcap ps_drop
  std::uint32_t IfDropped = 0;  // libpcap ps_ifdrop
  // Connections in the sniffer's table; the capture handle leaves it 0.
  std::uint32_t ConnTracked = 0;

  // Sum of all DecodeErr counts.
  std::uint64_t DecodeErrTotal() const;

  // "Captured: %d\nDecodeErr: %d\nReceived: %d\nDropped: %d\nIfDropped: %d",
  // with the sum of the decode errors on the second line.
  std::string String() const;
};

}  // namespace bm::capture
