/*
 * Builds frames from TcpSegment descriptions, decodes them and compares the resulting record, or
 * the result code, with what the description implies. GoodCases feeds both the acceptance test and
 * the truncation test, while BadCases holds damaged frames with the code expected for each.
 * Further tests pin single rules of the decoder: the length comparison that comes first, unusual
 * link headers, padding, options and time conversion. The last ones cover the record itself,
 * chiefly who owns the payload once a frame's buffer is reused.
 */
#include "capture/decode.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/testing/frame_builder.h"

namespace bm::capture {
namespace {

using testing::BuildFrame;
using testing::Bytes;
using testing::Link;
using testing::LinkSpec;
using testing::TcpSegment;
using testing::WrapLink;

// Takes the captured and wire lengths separately, so that a test can make them disagree with each
// other.
pcap_pkthdr Header(std::size_t caplen, std::size_t wirelen, long sec = 1700000000, long usec = 250) {
  pcap_pkthdr h{};
  h.ts.tv_sec = sec;
  h.ts.tv_usec = usec;
  h.caplen = static_cast<bpf_u_int32>(caplen);
  h.len = static_cast<bpf_u_int32>(wirelen);
  return h;
}

// Passes the frame size as both lengths. The decoder's length comparison thus always succeeds, and
// the result comes from the frame's contents.
PktDecodeStatus Decode(const Bytes& frame, int dlt, TcpPacket* pkt) {
  return NewPacketAllocless(Header(frame.size(), frame.size()), frame, dlt, pkt);
}

std::string PayloadText(const TcpPacket& p) {
  return std::string(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size());
}

// The values are picked to expose decoding slips. The sequence number has its top bit set, and the
// NS flag lies in the same byte as the TCP header length, so it survives only if nine flag bits
// are kept.
TcpSegment V4Segment() {
  TcpSegment s;
  s.src = "192.168.1.10";
  s.sport = 51000;
  s.dst = "10.0.0.5";
  s.dport = 6379;
  s.seq = 0xFEDCBA98;
  s.ack = 0x01020304;
  s.flags = kTcpAck | kTcpPsh | kTcpNs;
  s.payload = "*1\r\n$4\r\nPING\r\n";
  return s;
}

// Changes only the addresses, so ports, numbers, flags and payload are checked alike for both IP
// versions.
TcpSegment V6Segment() {
  TcpSegment s = V4Segment();
  s.src = "fd00::1:2";
  s.dst = "::1";
  return s;
}

struct GoodCase {
  std::string name;
  TcpSegment seg;
  LinkSpec link;
  // The unset mark is -1 because 0 is a real link type, null/loopback.
  int dlt = -1;  // the framing's own link type unless set

  int LinkType() const { return dlt >= 0 ? dlt : testing::Dlt(link.link); }
};

// Gives 16 framings for each IP version, 32 cases in all. A case added here must not carry
// padding: both users of the table rely on the payload ending exactly where the frame ends.
std::vector<GoodCase> GoodCases() {
  std::vector<GoodCase> cases;
  for (const bool v6 : {false, true}) {
    const TcpSegment seg = v6 ? V6Segment() : V4Segment();
    const char* sfx = v6 ? "/v6" : "/v4";
    auto add = [&](const std::string& name, LinkSpec l, int dlt = -1) {
      cases.push_back({name + sfx, seg, std::move(l), dlt});
    };
    add("eth", {.link = Link::kEthernet});
    add("eth 8100", {.link = Link::kEthernet, .vlan_tags = {0x8100}});
    add("eth 8100 8100", {.link = Link::kEthernet, .vlan_tags = {0x8100, 0x8100}});
    add("eth 88a8 8100", {.link = Link::kEthernet, .vlan_tags = {0x88A8, 0x8100}});
    add("eth 9100 x5", {.link = Link::kEthernet, .vlan_tags = {0x9100, 0x9100, 0x9100, 0x9100, 0x9100}});
    add("sll", {.link = Link::kLinuxSll});
    add("sll 8100", {.link = Link::kLinuxSll, .vlan_tags = {0x8100}});
    add("sll 88a8 9100", {.link = Link::kLinuxSll, .vlan_tags = {0x88A8, 0x9100}});
    add("null", {.link = Link::kNull});
    add("sll2", {.link = Link::kLinuxSll2});
    add("sll2 8100", {.link = Link::kLinuxSll2, .vlan_tags = {0x8100}});
    add("sll2 88a8 8100", {.link = Link::kLinuxSll2, .vlan_tags = {0x88A8, 0x8100}});
    // The same bare IP packet is valid under three link type numbers, so the number has to be
    // given explicitly instead of being derived from the framing.
    for (const int dlt : {12, 14, 101}) add("raw " + std::to_string(dlt), {.link = Link::kRaw}, dlt);
    // These two types fix the IP version by themselves, so each is paired with a segment of its
    // own version.
    add(v6 ? "ipv6 only" : "ipv4 only", {.link = Link::kRaw}, v6 ? 229 : 228);
  }
  return cases;
}

// Suits segments with the addresses and destination port of V4Segment or V6Segment and without
// options, since the endpoint texts and header lengths are fixed here.
void ExpectSegment(const TcpPacket& p, const TcpSegment& s) {
  const bool v6 = s.src.find(':') != std::string::npos;
  EXPECT_EQ(p.IsIPv4, !v6);
  EXPECT_EQ(p.Source, s.sport);
  EXPECT_EQ(p.Dest, s.dport);
  EXPECT_EQ(p.Seq, s.seq);
  EXPECT_EQ(p.AckSeq, s.ack);
  EXPECT_EQ(p.Flags, s.flags);
  // Without options this is 40 + 20 for IPv6 and 20 + 20 for IPv4.
  EXPECT_EQ(p.HeaderLen, v6 ? 60 : 40);
  EXPECT_EQ(PayloadText(p), s.payload);
  EXPECT_FALSE(p.Saved);
  if (v6) {
    EXPECT_EQ(p.GetSrc(), "[fd00::1:2]:51000");
    EXPECT_EQ(p.GetDst(), "[::1]:6379");
  } else {
    EXPECT_EQ(p.GetSrc(), "192.168.1.10:51000");
    EXPECT_EQ(p.GetDst(), "10.0.0.5:6379");
  }
}

TEST(DecodeTest, AcceptsEveryFramingAndTagStack) {
  for (const GoodCase& c : GoodCases()) {
    const Bytes frame = BuildFrame(c.seg, c.link);
    SCOPED_TRACE(c.name);
    TcpPacket p;
    ASSERT_EQ(Decode(frame, c.LinkType(), &p), PktDecodeStatus::kOk);
    ExpectSegment(p, c.seg);
    // The payload is a view into the frame, not a copy.
    EXPECT_EQ(p.Payload.data() + p.Payload.size(), frame.data() + frame.size());
  }
}

TEST(DecodeTest, NullFamiliesForIpv6) {
  // The number of the IPv6 address family differs between BSD-derived systems, so the decoder has
  // to take all three as IPv6.
  for (const std::uint32_t family : {24u, 28u, 30u}) {
    TcpPacket p;
    const Bytes frame = BuildFrame(V6Segment(), {.link = Link::kNull, .null_family = family});
    ASSERT_EQ(Decode(frame, DLT_NULL, &p), PktDecodeStatus::kOk) << family;
    ExpectSegment(p, V6Segment());
  }
}

TEST(DecodeTest, AddressWordsHoldFrameBytesLowByteFirst) {
  TcpPacket p;
  ASSERT_EQ(Decode(BuildFrame(V4Segment()), DLT_EN10MB, &p), PktDecodeStatus::kOk);
  // The bytes C0 A8 01 0A are stored with the first one least significant, which reads as
  // 0x0A01A8C0 on any host.
  EXPECT_EQ(p.SrcAddr0, 0x0A01A8C0u);  // 192.168.1.10
  EXPECT_EQ(p.DstAddr0, 0x0500000Au);  // 10.0.0.5
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);

  // Decodes into the record that just held an IPv4 packet, so words left over from it would show
  // up here.
  ASSERT_EQ(Decode(BuildFrame(V6Segment()), DLT_EN10MB, &p), PktDecodeStatus::kOk);
  EXPECT_EQ(p.SrcAddr0, 0x000000FDu);  // fd00::1:2
  // The last four address bytes are 00 01 00 02, giving 0x02000100.
  EXPECT_EQ(p.SrcAddr3, 0x02000100u);
  EXPECT_EQ(p.DstAddr0 | p.DstAddr1 | p.DstAddr2, 0u);  // ::1
  EXPECT_EQ(p.DstAddr3, 0x01000000u);
}

TEST(DecodeTest, CookedFrameMayCarrySixteenExtraCapturedBytes) {
  const Bytes frame = BuildFrame(V4Segment(), {.link = Link::kLinuxSll});
  TcpPacket p;
  // The frame itself is whole; only the header claims a wire length 16 bytes smaller. The decoder
  // tolerates exactly this difference for this link type, and the same difference on Ethernet
  // below yields kLong.
  EXPECT_EQ(NewPacketAllocless(Header(frame.size(), frame.size() - 16), frame, DLT_LINUX_SLL, &p),
            PktDecodeStatus::kOk);
  ExpectSegment(p, V4Segment());
  const Bytes eth = BuildFrame(V4Segment());
  EXPECT_EQ(NewPacketAllocless(Header(eth.size(), eth.size() - 16), eth, DLT_EN10MB, &p),
            PktDecodeStatus::kLong);
}

TEST(DecodeTest, CookedFrameSkipsUnknownFieldBeforeIpType) {
  // protocol 0x1234, then two bytes, then the IPv4 type at offset 18.
  const Bytes ip = testing::BuildIpPacket(V4Segment());
  Bytes frame = WrapLink(ip, 0x0800, {.link = Link::kLinuxSll});
  const std::uint8_t unknown[4] = {0x12, 0x34, 0xAB, 0xCD};
  // The insertion moves the IPv4 type from offset 14 to 18. The decoder reads 0x1234 at 14, looks
  // ahead to 18, finds an IP type and steps 4 bytes on, so the IP header is taken at 20.
  frame.insert(frame.begin() + 14, unknown, unknown + 4);
  TcpPacket p;
  ASSERT_EQ(Decode(frame, DLT_LINUX_SLL, &p), PktDecodeStatus::kOk);
  ExpectSegment(p, V4Segment());
}

TEST(DecodeTest, EthernetTypeZeroPutsIpv4TwoBytesFurther) {
  const Bytes ip = testing::BuildIpPacket(V4Segment());
  Bytes frame = WrapLink(ip, 0x0000, {});
  // The type stays at offset 12 and the two filler bytes push the IP header from 14 to 16, where
  // the decoder expects it for type zero.
  frame.insert(frame.begin() + 14, {0xEE, 0xEE});
  TcpPacket p;
  ASSERT_EQ(Decode(frame, DLT_EN10MB, &p), PktDecodeStatus::kOk);
  ExpectSegment(p, V4Segment());
}

TEST(DecodeTest, PaddingIsNotPayload) {
  TcpSegment s = V4Segment();
  s.payload.clear();
  // The headers take 14 + 20 + 20 = 54 bytes, so 6 bytes of padding follow. The IP total length of
  // 40 puts the payload's end at 54, which is also its start, hence an empty payload.
  const Bytes frame = BuildFrame(s, {.min_frame = 60});
  ASSERT_EQ(frame.size(), 60u);
  TcpPacket p;
  ASSERT_EQ(Decode(frame, DLT_EN10MB, &p), PktDecodeStatus::kOk);
  EXPECT_TRUE(p.Payload.empty());
  EXPECT_EQ(p.HeaderLen, 40);
}

TEST(DecodeTest, SkipsIpAndTcpOptions) {
  TcpSegment s = V4Segment();
  s.ip_options = {0x94, 0x04, 0x00, 0x00};  // router alert: IP header 24
  s.tcp_options = Bytes(12, 0x01);          // NOPs: TCP header 32
  const Bytes frame = BuildFrame(s, {.vlan_tags = {0x8100}});
  TcpPacket p;
  ASSERT_EQ(Decode(frame, DLT_EN10MB, &p), PktDecodeStatus::kOk);
  // 24 bytes of IP header plus 32 of TCP header; the VLAN tag does not count.
  EXPECT_EQ(p.HeaderLen, 56);
  EXPECT_EQ(PayloadText(p), s.payload);

  TcpSegment s6 = V6Segment();
  // 40 option bytes bring the TCP header to 60, the largest its 4-bit length field can express.
  // With the 40-byte IPv6 header that makes the 100 expected below.
  s6.tcp_options = Bytes(40, 0x01);
  const Bytes frame6 = BuildFrame(s6);
  ASSERT_EQ(Decode(frame6, DLT_EN10MB, &p), PktDecodeStatus::kOk);
  EXPECT_EQ(p.HeaderLen, 100);
  EXPECT_EQ(PayloadText(p), s6.payload);
}

TEST(DecodeTest, TimestampCarriesMicrosecondsIntoSeconds) {
  const Bytes frame = BuildFrame(V4Segment());
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(Header(frame.size(), frame.size(), 10, 250), frame, DLT_EN10MB, &p),
            PktDecodeStatus::kOk);
  EXPECT_EQ(p.Timestamp.time_since_epoch(), std::chrono::nanoseconds(10'000'250'000));
  // A microsecond field of a full second or more is simply added: 10 s plus 1,500,000 us is 11.5
  // s.
  ASSERT_EQ(NewPacketAllocless(Header(frame.size(), frame.size(), 10, 1'500'000), frame, DLT_EN10MB, &p),
            PktDecodeStatus::kOk);
  EXPECT_EQ(p.Timestamp.time_since_epoch(), std::chrono::nanoseconds(11'500'000'000));
}

// Offsets of fields in an untagged Ethernet frame of an IPv4 (or IPv6)
// segment without options.
constexpr std::size_t kIp = 14;
// Offset 34, valid only while the frame has no tag and no IP options.
constexpr std::size_t kTcp4 = kIp + 20;
constexpr std::size_t kTcp6 = kIp + 40;

struct BadCase {
  const char* name;
  int dlt;
  Bytes frame;
  PktDecodeStatus want;
};

// Overwrites bytes without changing the size, so at plus the number of new bytes must stay within
// b. The frame is taken by value, which leaves the caller's original intact for the next case.
Bytes Patched(Bytes b, std::size_t at, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

// Many cases change one field of a valid frame, so that the checks before the intended one still
// pass. The order of checks in the decoder therefore matters: moving one can change which code a
// case yields.
std::vector<BadCase> BadCases() {
  const Bytes v4 = BuildFrame(V4Segment());
  const Bytes v6 = BuildFrame(V6Segment());
  const Bytes raw4 = testing::BuildIpPacket(V4Segment());
  const Bytes raw6 = testing::BuildIpPacket(V6Segment());
  const Bytes arp(28, 0);
  // Equals the total length field of the valid frame, 20 + 20 + 14 = 54. One more than that points
  // just past the captured bytes.
  const std::size_t v4_total = v4.size() - kIp;
  // The IPv6 length field leaves out the IP header, so here it is 20 + 14 = 34.
  const std::size_t v6_plen = v6.size() - kTcp6;
  auto be16 = [](std::size_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  // Some entries need a trace. A TCP length nibble of 15 means 60 bytes; the total length is
  // raised to 80 to pass the kInv4 check, and the payload end at 94 then exceeds the 68-byte
  // frame. "tags to the end" has tags at 12, 16 and 20 in 26 bytes; the type at 24 is zero,
  // placing the IP header at 28, past the end. A bare cooked header of unknown type is kSll, not
  // kShort, because too few bytes remain for the look-ahead.
  std::vector<BadCase> c = {
      {"arp on ethernet", DLT_EN10MB, WrapLink(arp, 0x0806), PktDecodeStatus::kEth},
      {"arp behind a tag", DLT_EN10MB, WrapLink(arp, 0x0806, {.vlan_tags = {0x8100}}), PktDecodeStatus::kEth},
      {"arp on cooked", DLT_LINUX_SLL, WrapLink(arp, 0x0806, {.link = Link::kLinuxSll}),
       PktDecodeStatus::kSll},
      {"cooked header only, unknown type", DLT_LINUX_SLL, WrapLink({}, 0x1234, {.link = Link::kLinuxSll}),
       PktDecodeStatus::kSll},
      {"null family 7", DLT_NULL,
       WrapLink(testing::BuildIpPacket(V4Segment()), 0x0800, {.link = Link::kNull, .null_family = 7}),
       PktDecodeStatus::kBsd},
      {"arp on cooked v2", DLT_LINUX_SLL2, WrapLink(arp, 0x0806, {.link = Link::kLinuxSll2}),
       PktDecodeStatus::kSll},
      {"arp on cooked v2 behind a tag", DLT_LINUX_SLL2,
       WrapLink(arp, 0x0806, {.link = Link::kLinuxSll2, .vlan_tags = {0x8100}}), PktDecodeStatus::kSll},
      {"raw ip version 5", DLT_RAW, Patched(raw4, 0, {0x55}), PktDecodeStatus::kInvIp4},
      {"raw ip version 0", 101, Patched(raw4, 0, {0x05}), PktDecodeStatus::kInvIp4},
      {"ipv6 packet as ipv4-only", 228, raw6, PktDecodeStatus::kInvIp4},
      {"ipv4 packet as ipv6-only", 229, raw4, PktDecodeStatus::kInvIp6},
      {"raw udp", 14, Patched(raw4, 9, {17}), PktDecodeStatus::kInvIp4},
      {"raw hop-by-hop header", DLT_RAW, Patched(raw6, 6, {0}), PktDecodeStatus::kInvIp6},
      {"ethernet frame as raw ip", DLT_RAW, v4, PktDecodeStatus::kInvIp4},
      {"ppp", 9, v4, PktDecodeStatus::kUnkDlt},
      {"radiotap", 127, v4, PktDecodeStatus::kUnkDlt},
      {"negative dlt", -1, v4, PktDecodeStatus::kUnkDlt},
      {"udp", DLT_EN10MB, Patched(v4, kIp + 9, {17}), PktDecodeStatus::kInvIp4},
      {"ip version 5", DLT_EN10MB, Patched(v4, kIp, {0x55}), PktDecodeStatus::kInvIp4},
      {"ipv6 behind ipv4 type", DLT_EN10MB, Patched(v6, 12, {0x08, 0x00}), PktDecodeStatus::kInvIp4},
      {"ip header length 16", DLT_EN10MB, Patched(v4, kIp, {0x44}), PktDecodeStatus::kInvIp4},
      {"tcp header length 16", DLT_EN10MB, Patched(v4, kTcp4 + 12, {0x40}), PktDecodeStatus::kInvTcp4},
      {"tcp header length 0", DLT_EN10MB, Patched(v4, kTcp4 + 12, {0x00}), PktDecodeStatus::kInvTcp4},
      {"total length 39", DLT_EN10MB, Patched(v4, kIp + 2, {0, 39}), PktDecodeStatus::kInv4},
      {"total length 0", DLT_EN10MB, Patched(v4, kIp + 2, {0, 0}), PktDecodeStatus::kInv4},
      {"hop-by-hop header", DLT_EN10MB, Patched(v6, kIp + 6, {0}), PktDecodeStatus::kInvIp6},
      {"ip version 4 behind ipv6 type", DLT_EN10MB, Patched(v4, 12, {0x86, 0xDD}), PktDecodeStatus::kInvIp6},
      {"tcp6 header length 12", DLT_EN10MB, Patched(v6, kTcp6 + 12, {0x30}), PktDecodeStatus::kInvTcp6},
      {"payload length 19", DLT_EN10MB, Patched(v6, kIp + 4, {0, 19}), PktDecodeStatus::kInv6},
      {"jumbo payload length 0", DLT_EN10MB, Patched(v6, kIp + 4, {0, 0}), PktDecodeStatus::kInv6},
      // Lengths that point past the captured bytes.
      {"total length one past the end", DLT_EN10MB, Patched(v4, kIp + 2, be16(v4_total + 1)),
       PktDecodeStatus::kShort},
      {"total length 65535", DLT_EN10MB, Patched(v4, kIp + 2, {0xFF, 0xFF}), PktDecodeStatus::kShort},
      {"payload length one past the end", DLT_EN10MB, Patched(v6, kIp + 4, be16(v6_plen + 1)),
       PktDecodeStatus::kShort},
      {"tcp header length 60 past the end", DLT_EN10MB,
       Patched(Patched(v4, kTcp4 + 12, {0xF0}), kIp + 2, be16(20 + 60)), PktDecodeStatus::kShort},
      {"ip header length 60 past the end", DLT_EN10MB, Patched(v4, kIp, {0x4F}), PktDecodeStatus::kShort},
      {"tags to the end", DLT_EN10MB,
       Patched(Bytes(26, 0), 12, {0x81, 0x00, 0, 1, 0x81, 0x00, 0, 2, 0x81, 0x00}), PktDecodeStatus::kShort},
      {"empty frame", DLT_EN10MB, {}, PktDecodeStatus::kShort},
      {"empty cooked frame", DLT_LINUX_SLL, {}, PktDecodeStatus::kShort},
      {"empty null frame", DLT_NULL, {}, PktDecodeStatus::kShort},
      {"empty cooked v2 frame", DLT_LINUX_SLL2, {}, PktDecodeStatus::kShort},
      {"empty raw frame", DLT_RAW, {}, PktDecodeStatus::kShort},
      {"empty ipv6-only frame", 229, {}, PktDecodeStatus::kShort},
      {"cooked v2 tags to the end", DLT_LINUX_SLL2,
       WrapLink({}, 0x8100, {.link = Link::kLinuxSll2, .vlan_tags = {0x8100, 0x8100}}),
       PktDecodeStatus::kShort},
  };
  return c;
}

TEST(DecodeTest, RejectsWithTheRightClass) {
  for (const BadCase& c : BadCases()) {
    TcpPacket p;
    // Compares the names rather than the codes, so a failure prints words such as "invip4" instead
    // of raw numbers.
    EXPECT_EQ(String(Decode(c.frame, c.dlt, &p)), String(c.want)) << c.name;
  }
}

TEST(DecodeTest, LengthMismatchComesFirst) {
  const Bytes frame = BuildFrame(V4Segment());
  TcpPacket p;
  // Cut by the snapshot length: the captured bytes are a valid prefix.
  const Bytes cut(frame.begin(), frame.begin() + 54);
  // 54 bytes keep the link, IP and TCP headers whole and drop just the payload.
  EXPECT_EQ(NewPacketAllocless(Header(cut.size(), frame.size()), cut, DLT_EN10MB, &p),
            PktDecodeStatus::kShort);
  // One byte too many is enough for kLong, even though the frame would otherwise decode.
  EXPECT_EQ(NewPacketAllocless(Header(frame.size(), frame.size() - 1), frame, DLT_EN10MB, &p),
            PktDecodeStatus::kLong);
  // Unknown link types are still checked for lengths first.
  EXPECT_EQ(NewPacketAllocless(Header(frame.size(), frame.size() + 1), frame, 9, &p),
            PktDecodeStatus::kShort);
  // The sixteen extra bytes are a quirk of version 1 cooked frames only.
  const Bytes sll2 = BuildFrame(V4Segment(), {.link = Link::kLinuxSll2});
  EXPECT_EQ(NewPacketAllocless(Header(sll2.size(), sll2.size() - 16), sll2, DLT_LINUX_SLL2, &p),
            PktDecodeStatus::kLong);
}

// Every prefix of a valid frame whose payload reaches its end is rejected
// (and, run under AddressSanitizer, never read past: each prefix is its own
// heap block of exactly that size).
TEST(DecodeTest, EveryTruncationIsRejectedWithoutOverread) {
  std::vector<std::pair<Bytes, int>> frames;
  for (const GoodCase& c : GoodCases()) frames.emplace_back(BuildFrame(c.seg, c.link), c.LinkType());
  TcpSegment opts = V4Segment();
  // 40 bytes of options on both layers give the longest possible headers, 60 bytes each, so cuts
  // also fall inside the options.
  opts.ip_options = Bytes(40, 1);
  opts.tcp_options = Bytes(40, 1);
  frames.emplace_back(BuildFrame(opts, {.vlan_tags = {0x8100}}), DLT_EN10MB);
  for (const auto& [frame, dlt] : frames) {
    ASSERT_GT(frame.size(), 0u);
    for (std::size_t k = 0; k < frame.size(); ++k) {
      // A block of k bytes has no slack, so even a one-byte overread leaves it. For k = 0 this is
      // a valid zero-length array.
      const auto cut = std::make_unique<std::uint8_t[]>(k);
      if (k > 0) std::memcpy(cut.get(), frame.data(), k);
      TcpPacket p;
      // Both lengths are k. If the wire length were the full size, the comparison at the start
      // would return kShort at once and the bounds checks under test would not run.
      const auto st = NewPacketAllocless(Header(k, k), std::span<const std::uint8_t>(cut.get(), k), dlt, &p);
      EXPECT_EQ(st, PktDecodeStatus::kShort) << "dlt " << dlt << " cut at " << k << " of " << frame.size();
    }
  }
}

TEST(DecodeTest, SupportedLinkTypes) {
  // Repeats the decoder's nine types by hand, so dropping one from kSupportedDlts fails here.
  for (const int dlt : {0, 1, 12, 14, 101, 113, 228, 229, 276}) EXPECT_TRUE(DecoderSupports(dlt)) << dlt;
  for (const int dlt : {-1, 9, 105, 127, 147, 277}) EXPECT_FALSE(DecoderSupports(dlt)) << dlt;
}

TEST(DecodeTest, NamesOfResultCodes) {
  const char* want[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                        "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  // The loop runs to kPktDecodeStatusCount, so raising that count requires a further entry in
  // want; otherwise the index runs past the array.
  for (int i = 0; i < kPktDecodeStatusCount; ++i) EXPECT_EQ(String(static_cast<PktDecodeStatus>(i)), want[i]);
  // The enum has an 8-bit base, so 200 is a representable value outside the table, and String must
  // bound its index.
  EXPECT_EQ(String(static_cast<PktDecodeStatus>(200)), "unknown");
}

// The handle reuses one record: decoding must reset Saved and leave
// IsRequest to the consumer.
TEST(DecodeTest, ReusedRecordBorrowsAgainAndKeepsDirection) {
  const Bytes frame = BuildFrame(V4Segment());
  TcpPacket p;
  ASSERT_EQ(Decode(frame, DLT_EN10MB, &p), PktDecodeStatus::kOk);
  // Puts the record into the saved state that the second decode has to undo.
  p.Save();
  p.IsRequest = true;
  ASSERT_TRUE(p.Saved);
  ASSERT_EQ(Decode(frame, DLT_EN10MB, &p), PktDecodeStatus::kOk);
  EXPECT_FALSE(p.Saved);
  EXPECT_TRUE(p.IsRequest);
  // Both ends of the payload lie inside the frame, which shows that it is borrowed again and no
  // longer refers to the saved storage.
  EXPECT_GE(p.Payload.data(), frame.data());
  EXPECT_LE(p.Payload.data() + p.Payload.size(), frame.data() + frame.size());
}

TEST(PacketTest, SaveAndCloneOwnThePayload) {
  Bytes frame = BuildFrame(V4Segment());
  TcpPacket p;
  ASSERT_EQ(Decode(frame, DLT_EN10MB, &p), PktDecodeStatus::kOk);

  TcpPacket clone = p.Clone();
  // A plain copy still borrows from the frame; the Save that follows gives the copy its own bytes
  // and leaves p unsaved.
  TcpPacket saved = p;
  saved.Save();
  EXPECT_FALSE(p.Saved);
  EXPECT_TRUE(clone.Saved);
  EXPECT_TRUE(saved.Saved);
  // After this, a payload that still pointed into the frame would read as zeros, so the two text
  // checks below prove real ownership.
  std::fill(frame.begin(), frame.end(), 0);  // the capture buffer is reused
  EXPECT_EQ(PayloadText(clone), V4Segment().payload);
  EXPECT_EQ(PayloadText(saved), V4Segment().payload);
  EXPECT_EQ(clone.GetSrc(), "192.168.1.10:51000");

  // Saving again keeps the payload; a clone of a saved record shares it.
  const auto* data = saved.Payload.data();
  saved.Save();
  // The pointer is compared, not the text, because a needless second copy would have equal
  // contents.
  EXPECT_EQ(saved.Payload.data(), data);
  const TcpPacket again = saved.Clone();
  EXPECT_EQ(again.Payload.data(), data);
  // The storage outlives the record it was saved in.
  TcpPacket survivor;
  {
    TcpPacket tmp = clone.Clone();
    // The assignment must share ownership of the bytes, as tmp is destroyed at the end of this
    // block and survivor is read afterwards.
    survivor = tmp;
  }
  EXPECT_EQ(PayloadText(survivor), V4Segment().payload);
}

TEST(PacketTest, SaveOfEmptyPayload) {
  TcpPacket p;
  // Saved must be set even when there are no bytes to keep.
  p.Save();
  EXPECT_TRUE(p.Saved);
  EXPECT_TRUE(p.Payload.empty());
}

TEST(PacketTest, SetAddressesAndEndpointTexts) {
  TcpPacket p;
  const std::uint8_t v4a[4] = {127, 0, 0, 1}, v4b[4] = {10, 1, 2, 3};
  ASSERT_TRUE(p.SetAddresses(v4a, v4b));
  p.Source = 1;
  p.Dest = 65535;
  EXPECT_EQ(p.GetSrc(), "127.0.0.1:1");
  EXPECT_EQ(p.GetDst(), "10.1.2.3:65535");
  // An IPv4-mapped address given as 16 bytes stays IPv6: the length decides the version, while the
  // text form shows the last four bytes in dotted notation.
  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  std::uint8_t full[16];
  // Bytes 0x20 to 0x2f are all different, so a swapped byte or word would change the text.
  for (int i = 0; i < 16; ++i) full[i] = static_cast<std::uint8_t>(0x20 + i);
  ASSERT_TRUE(p.SetAddresses(mapped, full));
  EXPECT_FALSE(p.IsIPv4);
  EXPECT_EQ(p.GetSrc(), "[::ffff:1.2.3.4]:1");
  EXPECT_EQ(p.GetDst(), "[2021:2223:2425:2627:2829:2a2b:2c2d:2e2f]:65535");
  // Source and destination must be of the same length; a 4-byte and a 16-byte address together are
  // refused.
  EXPECT_FALSE(p.SetAddresses(v4a, full));
}

}  // namespace
}  // namespace bm::capture
