/*
 * Builds TCP/IP frames byte by byte and stores them in capture files. A Conversation keeps one
 * sequence counter per side and a microsecond clock; its sending methods end in Emit, which fills
 * a TcpSegment and has BuildFrame turn it into bytes. BuildFrame calls BuildIpPacket for the IP
 * and TCP headers, then WrapLink for the link-layer header. The finished records go to WritePcap,
 * which takes a PcapWriter from open to close. Multi-byte header fields are written big-endian,
 * except the null/loopback family word.
 */
#include "capture/testing/frame_builder.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstring>

#include "base/fault.h"

namespace bm::capture::testing {
namespace {

// The bytes are in network order, as inet_pton writes them; an IPv4 address fills only the first
// four.
struct Address {
  bool v6 = false;
  std::uint8_t bytes[16] = {};
};

Address ParseAddress(const std::string& text) {
  Address a;
  a.v6 = text.find(':') != std::string::npos;
  if (inet_pton(a.v6 ? AF_INET6 : AF_INET, text.c_str(), a.bytes) != 1) Panic("bad address text: " + text);
  return a;
}

// Overwrites two bytes that must already exist, high byte first: 6379 (0x18EB) becomes 18 EB.
// Append16 is the variant that grows the buffer.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void Append16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Ones' complement sum of 16-bit big-endian words.
std::uint32_t Sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i]) << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero. Only the final
  // chunk of a chained sum may therefore have odd length; the addresses summed first have 4 or 16
  // bytes.
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
  return sum;
}

// Adds the carries back in until 16 bits remain, then inverts. One pass may not be enough: 0x2FFFF
// gives 0x10001, then 0x0002, and the result is 0xFFFD.
std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The header length fields count 4-byte words in four bits, so a header ends at 60 bytes, 20 fixed
// plus 40 of options. The limit is tested after padding: 37 bytes become 40 and pass, 41 become 44
// and panic.
Bytes Padded(const Bytes& options, const char* what) {
  Bytes out = options;
  while (out.size() % 4) out.push_back(0);
  if (out.size() > 40) Panic(std::string(what) + " options longer than 40 bytes");
  return out;
}

}  // namespace

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

int Dlt(Link link) {
  switch (link) {
    case Link::kEthernet:
      return DLT_EN10MB;
    case Link::kLinuxSll:
      return DLT_LINUX_SLL;
    case Link::kNull:
      return DLT_NULL;
    case Link::kLinuxSll2:
      return DLT_LINUX_SLL2;
    case Link::kRaw:
      return DLT_RAW;
  }
  return -1;
}

Bytes BuildIpPacket(const TcpSegment& seg) {
  const Address src = ParseAddress(seg.src);
  const Address dst = ParseAddress(seg.dst);
  if (src.v6 != dst.v6) Panic("mixed IPv4 and IPv6 addresses");
  const Bytes tcp_opts = Padded(seg.tcp_options, "TCP");
  const std::size_t tcp_len = 20 + tcp_opts.size() + seg.payload.size();

  // TCP header and payload.
  Bytes tcp(20);
  Put16(tcp, 0, seg.sport);
  Put16(tcp, 2, seg.dport);
  Put32(tcp, 4, seg.seq);
  Put32(tcp, 8, seg.ack);
  // The header length in words sits in the top four bits, the flags in the low nine. Without
  // options 20 / 4 = 5 gives 0x5000; four option bytes make it 0x6000.
  Put16(tcp, 12, static_cast<std::uint16_t>((20 + tcp_opts.size()) / 4 << 12 | (seg.flags & 0x1FF)));
  Put16(tcp, 14, seg.window);
  tcp.insert(tcp.end(), tcp_opts.begin(), tcp_opts.end());
  tcp.insert(tcp.end(), seg.payload.begin(), seg.payload.end());

  // Checksum over the pseudo-header.
  const std::size_t alen = src.v6 ? 16 : 4;
  std::uint32_t sum = Sum16(src.bytes, alen);
  sum = Sum16(dst.bytes, alen, sum);
  // The TCP protocol number. The sum does not depend on word order, so the same steps serve the
  // IPv4 and the IPv6 pseudo-header.
  sum += 6;
  sum += static_cast<std::uint32_t>(tcp_len & 0xFFFF) + static_cast<std::uint32_t>(tcp_len >> 16);
  // Must follow the options and payload, which it covers, and needs the checksum field still zero,
  // as the vector's initialization left it.
  Put16(tcp, 16, Fold(Sum16(tcp.data(), tcp.size(), sum)));

  Bytes ip;
  if (!src.v6) {
    const Bytes ip_opts = Padded(seg.ip_options, "IP");
    const std::size_t ihl = 20 + ip_opts.size();
    if (ihl + tcp_len > 0xFFFF) Panic("IPv4 packet too long");
    ip.resize(20);
    // Version 4 and the header length in words: 0x45 without options, 0x4F with the full 40 bytes.
    ip[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
    Put16(ip, 2, static_cast<std::uint16_t>(ihl + tcp_len));
    Put16(ip, 4, 1);       // id
    Put16(ip, 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = 6;
    std::memcpy(&ip[12], src.bytes, 4);
    std::memcpy(&ip[16], dst.bytes, 4);
    ip.insert(ip.end(), ip_opts.begin(), ip_opts.end());
    // Covers the IPv4 header alone, so it runs after the options are inserted and before the TCP
    // bytes are appended.
    Put16(ip, 10, Fold(Sum16(ip.data(), ip.size())));
  } else {
    if (!seg.ip_options.empty()) Panic("IP options on an IPv6 segment");
    // Unlike the IPv4 total length, this field leaves out the IP header, so the 40 bytes are not
    // counted.
    if (tcp_len > 0xFFFF) Panic("IPv6 payload too long");
    ip.resize(40);
    ip[0] = 0x60;
    Put16(ip, 4, static_cast<std::uint16_t>(tcp_len));
    ip[6] = 6;
    ip[7] = 64;
    std::memcpy(&ip[8], src.bytes, 16);
    std::memcpy(&ip[24], dst.bytes, 16);
  }
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

Bytes WrapLink(std::span<const std::uint8_t> l3, std::uint16_t ethertype, const LinkSpec& link) {
  Bytes f;
  switch (link.link) {
    case Link::kEthernet: {
      const std::uint8_t macs[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};  // destination, source
      f.assign(macs, macs + 12);
      break;
    }
    case Link::kLinuxSll: {
      Append16(f, 0);  // packet type: to us
      Append16(f, 1);  // ARPHRD_ETHER
      Append16(f, 6);  // address length
      const std::uint8_t addr[8] = {2, 0, 0, 0, 0, 1, 0, 0};
      f.insert(f.end(), addr, addr + 8);
      break;
    }
    case Link::kNull: {
      if (!link.vlan_tags.empty()) Panic("VLAN tags on a null/loopback frame");
      std::uint32_t family = link.null_family;
      if (family == 0) family = ethertype == 0x86DD ? 30 : 2;
      f.resize(4);
      // Copied as it lies in memory to keep host byte order; Append16 would force big-endian.
      std::memcpy(f.data(), &family, 4);
      break;
    }
    case Link::kLinuxSll2: {
      // Protocol, reserved, interface index, ARPHRD_ETHER, packet type "to
      // us", address length 6, the address padded to 8. The protocol is the
      // outermost tag when there are tags; each tag is then followed by its
      // control bytes and the next type.
      Append16(f, link.vlan_tags.empty() ? ethertype : link.vlan_tags[0]);
      Append16(f, 0);
      const std::uint8_t rest[16] = {0, 0, 0, 1, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
      f.insert(f.end(), rest, rest + 16);
      for (std::size_t i = 0; i < link.vlan_tags.size(); ++i) {
        Append16(f, static_cast<std::uint16_t>((i + 1) & 0x0FFF));
        Append16(f, i + 1 < link.vlan_tags.size() ? link.vlan_tags[i + 1] : ethertype);
      }
      break;
    }
    case Link::kRaw:
      if (!link.vlan_tags.empty()) Panic("VLAN tags on a raw IP frame");
      break;
  }
  // Here each tag type precedes its control bytes and the real type comes last: one 0x8100 tag
  // before IPv4 gives 81 00 00 01 08 00.
  if (link.link == Link::kEthernet || link.link == Link::kLinuxSll) {
    for (std::size_t i = 0; i < link.vlan_tags.size(); ++i) {
      Append16(f, link.vlan_tags[i]);
      Append16(f, static_cast<std::uint16_t>((i + 1) & 0x0FFF));
    }
    Append16(f, ethertype);
  }
  f.insert(f.end(), l3.begin(), l3.end());
  // Only ever lengthens the frame; one already longer than min_frame keeps its size.
  if (f.size() < link.min_frame) f.resize(link.min_frame, 0);
  return f;
}

Bytes BuildFrame(const TcpSegment& seg, const LinkSpec& link) {
  const Bytes ip = BuildIpPacket(seg);
  return WrapLink(ip, (ip[0] >> 4) == 6 ? 0x86DD : 0x0800, link);
}

// The dead handle reads no packets; it only gives the dumper its link type and snapshot length. On
// success the writer owns both handles.
Result<std::unique_ptr<PcapWriter>> PcapWriter::Open(const std::string& path, int dlt, int snaplen) {
  pcap_t* dead = pcap_open_dead(dlt, snaplen);
  if (dead == nullptr) return Err("pcap_open_dead failed");
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    // pcap_geterr points into the handle, so the message is taken before pcap_close.
    Error e(pcap_geterr(dead));
    pcap_close(dead);
    return e;
  }
  return std::unique_ptr<PcapWriter>(new PcapWriter(dead, dumper));
}

// The status is lost here; a caller that must know whether the data reached the file calls Close
// itself.
PcapWriter::~PcapWriter() { (void)Close(); }

void PcapWriter::Write(const Record& r) {
  if (dumper_ == nullptr) Panic("write on a closed capture writer");
  pcap_pkthdr hdr{};
  hdr.ts.tv_sec = static_cast<time_t>(r.sec);
  hdr.ts.tv_usec = static_cast<suseconds_t>(r.usec);
  hdr.caplen = static_cast<bpf_u_int32>(r.frame.size());
  // A wire_len above the frame size marks a cut frame: 50 bytes with wire_len 68 are recorded as
  // 50 captured of 68.
  hdr.len = r.wire_len != 0 ? r.wire_len : hdr.caplen;
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &hdr, r.frame.data());
}

// May be called repeatedly, since each pointer is cleared once closed. The flush comes first
// because pcap_dump_close reports no error.
Status PcapWriter::Close() {
  Status st;
  if (dumper_ != nullptr) {
    if (pcap_dump_flush(dumper_) != 0) st = Err("pcap_dump_flush failed");
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  if (dead_ != nullptr) {
    pcap_close(dead_);
    dead_ = nullptr;
  }
  return st;
}

Status WritePcap(const std::string& path, int dlt, std::span<const Record> records, int snaplen) {
  auto w = PcapWriter::Open(path, dlt, snaplen);
  if (!w.ok()) return w.error();
  for (const Record& r : records) (*w)->Write(r);
  return (*w)->Close();
}

// The counters and clock read opts_, not the moved-from parameter; this works because opts_ is
// declared first and so initialized first.
Conversation::Conversation(Options opts)
    : opts_(std::move(opts)),
      client_next_(opts_.client_isn),
      server_next_(opts_.server_isn),
      now_usec_(opts_.start_sec * 1000000 + opts_.start_usec) {}

// With the default initial numbers: SYN 1000, SYN-ACK 5000 acknowledging 1001, then ACK 1001
// acknowledging 5001.
void Conversation::Handshake() {
  Send(true, kTcpSyn, "");
  Send(false, kTcpSyn | kTcpAck, "");
  Send(true, kTcpAck, "");
}

void Conversation::Request(std::string_view payload) { Send(true, kTcpPsh | kTcpAck, payload); }

void Conversation::Response(std::string_view payload) { Send(false, kTcpPsh | kTcpAck, payload); }

void Conversation::Finish() {
  Send(true, kTcpFin | kTcpAck, "");
  Send(false, kTcpFin | kTcpAck, "");
  Send(true, kTcpAck, "");
}

void Conversation::Reset(bool from_client) { Send(from_client, kTcpRst | kTcpAck, ""); }

// The counter moves before Emit, which takes seq as an argument and reads only the other side's
// counter for the acknowledgement. Unsigned arithmetic wraps past 2^32 as TCP sequence numbers do.
void Conversation::Send(bool from_client, std::uint16_t flags, std::string_view payload) {
  std::uint32_t& next = from_client ? client_next_ : server_next_;
  const std::uint32_t seq = next;
  next += static_cast<std::uint32_t>(payload.size());
  if (flags & (kTcpSyn | kTcpFin)) next += 1;
  Emit(from_client, seq, flags, payload);
}

void Conversation::SendAt(bool from_client, std::uint32_t seq, std::uint16_t flags,
                          std::string_view payload) {
  Emit(from_client, seq, flags, payload);
}

void Conversation::Advance(std::int64_t usec) { now_usec_ += usec; }

void Conversation::Emit(bool from_client, std::uint32_t seq, std::uint16_t flags, std::string_view payload) {
  TcpSegment s;
  s.src = from_client ? opts_.client : opts_.server;
  s.sport = from_client ? opts_.client_port : opts_.server_port;
  s.dst = from_client ? opts_.server : opts_.client;
  s.dport = from_client ? opts_.server_port : opts_.client_port;
  s.seq = seq;
  // Acknowledges everything the other side has sent through Send so far; segments from SendAt do
  // not move that counter.
  s.ack = (flags & kTcpAck) ? (from_client ? server_next_ : client_next_) : 0;
  s.flags = flags;
  s.payload = std::string(payload);
  Record r;
  r.frame = BuildFrame(s, opts_.link);
  // Splits the single microsecond clock into the two timestamp fields. Segments sent without an
  // Advance between them share one timestamp.
  r.sec = now_usec_ / 1000000;
  r.usec = now_usec_ % 1000000;
  records_.push_back(std::move(r));
}

}  // namespace bm::capture::testing
