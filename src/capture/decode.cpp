#include "capture/decode.h"

#include <pcap/pcap.h>

#include <array>
#include <cstring>

namespace bm::capture {
namespace {

constexpr std::array<std::string_view, kPktDecodeStatusCount> kStatusNames = {
    "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;

constexpr bool IsVlanTag(std::uint16_t type) { return type == 0x8100 || type == 0x9100 || type == 0x88A8; }

inline std::uint16_t Be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) << 8 | p[1]);
}

inline std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Four address bytes as one word, the first byte least significant.
inline std::uint32_t AddrWord(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Follows a chain of Ethernet types: the type at `t`, the header it names at
// `h`. A VLAN tag holds 2 bytes of tag control, then the next type, so each
// tag moves both 4 bytes on. Sets *ip and *ipv4 for an IP type; returns
// kShort when the type lies past the captured bytes and `unsupported` for
// any other type.
PktDecodeStatus FollowEtherType(const std::uint8_t* b, std::size_t n, std::size_t t, std::size_t h,
                                PktDecodeStatus unsupported, std::size_t* ip, bool* ipv4) {
  for (;;) {
    if (n < t + 2) return PktDecodeStatus::kShort;
    const std::uint16_t type = Be16(b + t);
    if (type == kEtherIpv4 || type == kEtherIpv6) {
      *ipv4 = type == kEtherIpv4;
      *ip = h;
      return PktDecodeStatus::kOk;
    }
    if (!IsVlanTag(type)) return unsupported;
    t = h + 2;
    h += 4;
  }
}

// Finds the IP header behind the link layer. Sets *ip to its offset and
// *ipv4 to its version (as the link layer says).
PktDecodeStatus SkipLinkLayer(const std::uint8_t* b, std::size_t n, std::int32_t dlt, std::size_t* ip,
                              bool* ipv4) {
  std::size_t p = 0;
  switch (dlt) {
    case kDltLinuxSll:
      for (;;) {
        if (n < p + 16) return PktDecodeStatus::kShort;
        const std::uint16_t proto = Be16(b + p + 14);
        if (proto == kEtherIpv4 || proto == kEtherIpv6) {
          *ipv4 = proto == kEtherIpv4;
          *ip = p + 16;
          return PktDecodeStatus::kOk;
        }
        if (IsVlanTag(proto)) {
          p += 4;
          continue;
        }
        // An unknown 4-byte field in front of an IP type is skipped like a
        // tag. Without the bytes to look ahead the protocol is just unknown.
        if (n >= p + 20) {
          const std::uint16_t next = Be16(b + p + 18);
          if (next == kEtherIpv4 || next == kEtherIpv6) {
            p += 4;
            continue;
          }
        }
        return PktDecodeStatus::kSll;
      }
    case kDltLinuxSll2:
      // 20-byte header, the protocol in its first two bytes.
      if (n < 20) return PktDecodeStatus::kShort;
      return FollowEtherType(b, n, 0, 20, PktDecodeStatus::kSll, ip, ipv4);
    case kDltEthernet:
      for (;;) {
        if (n < p + 14) return PktDecodeStatus::kShort;
        const std::uint16_t type = Be16(b + p + 12);
        if (type == kEtherIpv4 || type == kEtherIpv6) {
          *ipv4 = type == kEtherIpv4;
          *ip = p + 14;
          return PktDecodeStatus::kOk;
        }
        if (type == 0x0000) {
          *ipv4 = true;
          *ip = p + 16;
          return PktDecodeStatus::kOk;
        }
        if (IsVlanTag(type)) {
          p += 4;
          continue;
        }
        return PktDecodeStatus::kEth;
      }
    case kDltNull: {
      if (n < 4) return PktDecodeStatus::kShort;
      std::uint32_t family;
      std::memcpy(&family, b, sizeof family);  // host byte order
      if (family == 2) {
        *ipv4 = true;
      } else if (family == 24 || family == 28 || family == 30) {
        *ipv4 = false;
      } else {
        return PktDecodeStatus::kBsd;
      }
      *ip = 4;
      return PktDecodeStatus::kOk;
    }
    case kDltRaw:
    case kDltRawOpenBsd:
    case kLinktypeRaw:
      // The version nibble decides; anything but 6 goes to the IPv4 checks,
      // which reject a version other than 4.
      if (n < 1) return PktDecodeStatus::kShort;
      *ipv4 = (b[0] >> 4) != 6;
      *ip = 0;
      return PktDecodeStatus::kOk;
    case kDltIpv4:
    case kDltIpv6:
      *ipv4 = dlt == kDltIpv4;
      *ip = 0;
      return PktDecodeStatus::kOk;
    default:
      return PktDecodeStatus::kUnkDlt;
  }
}

}  // namespace

bool DecoderSupports(std::int32_t dlt) {
  for (const std::int32_t d : kSupportedDlts) {
    if (d == dlt) return true;
  }
  return false;
}

std::string_view String(PktDecodeStatus s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kStatusNames.size() ? kStatusNames[i] : kStatusNames.back();
}

PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, std::span<const std::uint8_t> frame,
                                   std::int32_t dlt, TcpPacket* pkt) {
  const std::uint64_t caplen = hdr.caplen;
  const std::uint64_t wirelen = hdr.len;
  if (caplen != wirelen && !(dlt == kDltLinuxSll && caplen == wirelen + 16)) {
    return caplen < wirelen ? PktDecodeStatus::kShort : PktDecodeStatus::kLong;
  }

  // Unsigned arithmetic: a hostile header must not overflow a signed value.
  const std::uint64_t ns = static_cast<std::uint64_t>(hdr.ts.tv_sec) * 1000000000u +
                           static_cast<std::uint64_t>(hdr.ts.tv_usec) * 1000u;
  pkt->Timestamp = PacketTime(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));

  const std::uint8_t* b = frame.data();
  const std::size_t n = frame.size();
  std::size_t h = 0;
  bool ipv4 = true;
  if (const auto st = SkipLinkLayer(b, n, dlt, &h, &ipv4); st != PktDecodeStatus::kOk) return st;
  pkt->IsIPv4 = ipv4;

  std::size_t tcp;          // offset of the TCP header
  std::size_t tcp_hlen;     // TCP header length
  std::size_t payload_end;  // end of the payload as the IP length fields give it
  if (ipv4) {
    if (n < h + 20) return PktDecodeStatus::kShort;
    if ((b[h] >> 4) != 4 || b[h + 9] != 6) return PktDecodeStatus::kInvIp4;
    pkt->DstAddr0 = AddrWord(b + h + 16);
    pkt->SrcAddr0 = AddrWord(b + h + 12);
    pkt->DstAddr1 = pkt->DstAddr2 = pkt->DstAddr3 = 0;
    pkt->SrcAddr1 = pkt->SrcAddr2 = pkt->SrcAddr3 = 0;
    const std::size_t ip_hlen = static_cast<std::size_t>(b[h] & 0x0F) * 4;
    if (ip_hlen < 20) return PktDecodeStatus::kInvIp4;
    tcp = h + ip_hlen;
    if (n < tcp + 20) return PktDecodeStatus::kShort;
    tcp_hlen = static_cast<std::size_t>(b[tcp + 12] >> 4) * 4;
    if (tcp_hlen < 20) return PktDecodeStatus::kInvTcp4;
    const std::size_t total = Be16(b + h + 2);
    if (total < ip_hlen + tcp_hlen) return PktDecodeStatus::kInv4;
    payload_end = h + total;
    pkt->HeaderLen = static_cast<std::uint16_t>(ip_hlen + tcp_hlen);
  } else {
    if (n < h + 40) return PktDecodeStatus::kShort;
    if ((b[h] >> 4) != 6 || b[h + 6] != 6) return PktDecodeStatus::kInvIp6;
    pkt->SrcAddr0 = AddrWord(b + h + 8);
    pkt->SrcAddr1 = AddrWord(b + h + 12);
    pkt->SrcAddr2 = AddrWord(b + h + 16);
    pkt->SrcAddr3 = AddrWord(b + h + 20);
    pkt->DstAddr0 = AddrWord(b + h + 24);
    pkt->DstAddr1 = AddrWord(b + h + 28);
    pkt->DstAddr2 = AddrWord(b + h + 32);
    pkt->DstAddr3 = AddrWord(b + h + 36);
    tcp = h + 40;
    if (n < tcp + 20) return PktDecodeStatus::kShort;
    tcp_hlen = static_cast<std::size_t>(b[tcp + 12] >> 4) * 4;
    if (tcp_hlen < 20) return PktDecodeStatus::kInvTcp6;
    const std::size_t plen = Be16(b + h + 4);
    if (plen < tcp_hlen) return PktDecodeStatus::kInv6;
    payload_end = tcp + plen;
    pkt->HeaderLen = static_cast<std::uint16_t>(40 + tcp_hlen);
  }
  // Covers the TCP options too: payload_end >= tcp + tcp_hlen.
  if (payload_end > n) return PktDecodeStatus::kShort;

  const std::size_t payload = tcp + tcp_hlen;
  pkt->SetPayload(frame.subspan(payload, payload_end - payload));
  pkt->Source = Be16(b + tcp);
  pkt->Dest = Be16(b + tcp + 2);
  pkt->Seq = Be32(b + tcp + 4);
  pkt->AckSeq = Be32(b + tcp + 8);
  pkt->Flags = Be16(b + tcp + 12) & 0x1FF;
  return PktDecodeStatus::kOk;
}

}  // namespace bm::capture
