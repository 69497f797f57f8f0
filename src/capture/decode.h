// The frame decoder: one captured link-layer frame into a TcpPacket.
//
// Accepted: TCP over IPv4 or IPv6, behind Ethernet (link type 1), Linux
// cooked capture v1 (113) or v2 (276) or null/loopback (0), with any number
// of VLAN tags (0x8100, 0x9100, 0x88A8); or with no link layer at all (raw
// IP: 12, 14 and 101 take the version from the IP header, 228 is IPv4 only,
// 229 IPv6 only). Everything else is rejected with a result code.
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
  kSll = 3,       // Linux cooked frame (v1 or v2) with an unsupported protocol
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
inline constexpr std::int32_t kDltRaw = 12;         // raw IP, most platforms
inline constexpr std::int32_t kDltRawOpenBsd = 14;  // raw IP where 12 means something else
inline constexpr std::int32_t kLinktypeRaw = 101;   // raw IP as capture files name it
inline constexpr std::int32_t kDltLinuxSll = 113;
inline constexpr std::int32_t kDltIpv4 = 228;
inline constexpr std::int32_t kDltIpv6 = 229;
inline constexpr std::int32_t kDltLinuxSll2 = 276;

// Every link type above, in the order a live capture prefers them when a
// device offers several.
inline constexpr std::int32_t kSupportedDlts[] = {kDltEthernet, kDltLinuxSll2, kDltLinuxSll,
                                                  kDltNull,     kDltRaw,       kDltRawOpenBsd,
                                                  kLinktypeRaw, kDltIpv4,      kDltIpv6};

// True for the link types that the decoder takes frames of.
bool DecoderSupports(std::int32_t dlt);

// Decodes `frame` (the captured bytes) of link type `dlt` into `pkt`.
// `hdr` gives the capture time and the captured and wire lengths. On kOk
// every field but IsRequest is written: Saved becomes false and Payload
// points into `frame`. IsRequest is left as it was; the consumer assigns it.
// On any other code `pkt` may be partly overwritten and must not be used.
// Allocates nothing.
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, std::span<const std::uint8_t> frame,
                                   std::int32_t dlt, TcpPacket* pkt);

}  // namespace bm::capture
