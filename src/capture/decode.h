// The frame decoder: one captured link-layer frame into a TcpPacket.
//
// Accepted: TCP over IPv4 or IPv6, behind Ethernet (link type 1), Linux
// cooked capture v1 (113) or null/loopback (0), with any number of VLAN tags
// (0x8100, 0x9100, 0x88A8). Everything else is rejected with a result code.
//
// The decoder never reads past the captured bytes. A frame whose link, IP or
// TCP header, or whose payload as the IP length fields give it, would extend
// past the captured bytes is rejected as kShort ("short"): the frame is
// shorter than its own headers say, just as a frame cut by the snapshot
// length is.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "capture/packet.h"

struct pcap_pkthdr;

namespace bm::capture {

enum class PktDecodeStatus : std::uint8_t {
  kOk = 0,
  kLong = 1,      // captured length above the wire length
  kShort = 2,     // captured length below the wire length, or below what the headers need
  kSll = 3,       // Linux cooked frame with an unsupported protocol
  kEth = 4,       // Ethernet frame with an unsupported type
  kBsd = 5,       // null/loopback frame with an unsupported address family
  kUnkDlt = 6,    // unsupported link-layer type
  kInvIp4 = 7,    // IPv4 header invalid or not carrying TCP
  kInvTcp4 = 8,   // TCP header length below 20 (over IPv4)
  kInv4 = 9,      // IPv4 total length below IP header plus TCP header
  kInvIp6 = 10,   // IPv6 header invalid or next header not TCP
  kInvTcp6 = 11,  // TCP header length below 20 (over IPv6)
  kInv6 = 12,     // IPv6 payload length below the TCP header length
  kUnknown = 13,  // never produced; the last slot of the table
};

inline constexpr int kPktDecodeStatusCount = 14;

// The class name of a result code: "ok", "long", "short", ... "unknown".
// Values outside the table read as "unknown".
std::string_view String(PktDecodeStatus s);

// Link-layer types understood by the decoder.
inline constexpr std::int32_t kDltNull = 0;
inline constexpr std::int32_t kDltEthernet = 1;
inline constexpr std::int32_t kDltLinuxSll = 113;

// Decodes `frame` (the captured bytes) of link type `dlt` into `pkt`.
// `hdr` gives the capture time and the captured and wire lengths. On kOk
// every field but IsRequest is written: Saved becomes false and Payload
// points into `frame`. IsRequest is left as it was; the consumer assigns it.
// On any other code `pkt` may be partly overwritten and must not be used.
// Allocates nothing.
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, std::span<const std::uint8_t> frame,
                                   std::int32_t dlt, TcpPacket* pkt);

}  // namespace bm::capture
