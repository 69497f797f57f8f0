// Writes the capture files of this folder, each named for what it covers.
//
//   make_captures DIR          writes them into DIR
//   make_captures --check DIR  fails unless DIR holds exactly what it would write
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "capture/testing/fixture_main.h"
#include "capture/testing/frame_builder.h"

namespace {

using namespace bm::capture::testing;
using bm::capture::kTcpAck;
using bm::capture::kTcpPsh;

constexpr std::int64_t kStart = 1700000000;

// One PING exchange with connection set-up and tear-down: 8 frames.
std::vector<Record> Ping(Conversation::Options o) {
  Conversation c(std::move(o));
  c.Handshake();
  c.Advance(100);
  c.Request("*1\r\n$4\r\nPING\r\n");
  c.Advance(250);
  c.Response("+PONG\r\n");
  c.Advance(1000);
  c.Finish();
  return c.records();
}

void Append(std::vector<Record>& to, const std::vector<Record>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

Record At(Bytes frame, std::int64_t usec) {
  Record r;
  r.frame = std::move(frame);
  r.sec = kStart + usec / 1000000;
  r.usec = usec % 1000000;
  return r;
}

TcpSegment Segment(const std::string& src, const std::string& dst, std::string payload) {
  TcpSegment s;
  s.src = src;
  s.dst = dst;
  s.payload = std::move(payload);
  return s;
}

struct Capture {
  std::string name;
  int dlt;
  std::function<std::vector<Record>()> records;
};

// Five PING exchanges on Ethernet, from client ports 40000..40004, behind
// 0, 1, 2 (0x8100 twice), 2 (0x88A8, 0x8100) and 3 (0x9100, 0x8100, 0x8100)
// VLAN tags; frames padded to 60 bytes.
std::vector<Record> VlanStacks() {
  const std::vector<std::vector<std::uint16_t>> stacks = {
      {}, {0x8100}, {0x8100, 0x8100}, {0x88A8, 0x8100}, {0x9100, 0x8100, 0x8100}};
  std::vector<Record> out;
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    Conversation::Options o;
    o.client_port = static_cast<std::uint16_t>(40000 + i);
    o.link = {.link = Link::kEthernet, .vlan_tags = stacks[i], .min_frame = 60};
    o.start_sec = kStart + static_cast<std::int64_t>(i);
    Append(out, Ping(o));
  }
  return out;
}

// Linux cooked: a PING exchange over IPv4, then one over IPv6 behind a VLAN
// tag, an ARP frame, and a request frame whose captured length is the wire
// length plus 16.
std::vector<Record> Cooked() {
  std::vector<Record> out = Ping({.link = {.link = Link::kLinuxSll}, .start_sec = kStart});
  Append(out, Ping({.client = "fd00::1",
                    .server = "fd00::2",
                    .link = {.link = Link::kLinuxSll, .vlan_tags = {0x8100}},
                    .start_sec = kStart + 1}));
  out.push_back(At(WrapLink(Bytes(28, 0), 0x0806, {.link = Link::kLinuxSll}), 2000000));
  Record plus16 =
      At(BuildFrame(Segment("10.0.0.1", "10.0.0.2", "*1\r\n$4\r\nINFO\r\n"), {.link = Link::kLinuxSll}),
         3000000);
  plus16.wire_len = static_cast<std::uint32_t>(plus16.frame.size() - 16);
  out.push_back(plus16);
  return out;
}

// Linux cooked v2, as a capture on every device writes it: a PING exchange
// over IPv4, one over IPv6 behind a VLAN tag, and an ARP frame.
std::vector<Record> CookedV2() {
  std::vector<Record> out = Ping({.link = {.link = Link::kLinuxSll2}, .start_sec = kStart});
  Append(out, Ping({.client = "fd00::1",
                    .server = "fd00::2",
                    .link = {.link = Link::kLinuxSll2, .vlan_tags = {0x8100}},
                    .start_sec = kStart + 1}));
  out.push_back(At(WrapLink(Bytes(28, 0), 0x0806, {.link = Link::kLinuxSll2}), 2000000));
  return out;
}

// Null/loopback: a PING exchange over IPv4 (family 2), one over IPv6
// (family 30), one IPv6 request each with families 24 and 28, and one frame
// of family 7.
std::vector<Record> NullLoopback() {
  std::vector<Record> out =
      Ping({.client = "127.0.0.1", .server = "127.0.0.1", .link = {.link = Link::kNull}});
  Append(out,
         Ping({.client = "::1", .server = "::1", .link = {.link = Link::kNull}, .start_sec = kStart + 1}));
  const TcpSegment v6 = Segment("::1", "::1", "*1\r\n$4\r\nPING\r\n");
  out.push_back(At(BuildFrame(v6, {.link = Link::kNull, .null_family = 24}), 2000000));
  out.push_back(At(BuildFrame(v6, {.link = Link::kNull, .null_family = 28}), 2000001));
  out.push_back(At(BuildFrame(v6, {.link = Link::kNull, .null_family = 7}), 2000002));
  return out;
}

// IPv6 on Ethernet behind one VLAN tag: two pipelined requests in one
// segment, the two replies in two segments.
std::vector<Record> Ipv6Pipeline() {
  Conversation c({.client = "2001:db8::10",
                  .client_port = 50123,
                  .server = "2001:db8::6379",
                  .link = {.link = Link::kEthernet, .vlan_tags = {0x8100}},
                  .start_sec = kStart});
  c.Handshake();
  c.Request("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
  c.Advance(80);
  c.Response("+OK\r\n");
  c.Advance(20);
  c.Response("$1\r\nv\r\n");
  c.Finish();
  return c.records();
}

// Ethernet frames of every rejection class that Ethernet can give, between
// two good ones: long, short (cut by the snapshot length), short (IPv4 total
// length past the end), eth (ARP), invip4 (UDP), invtcp4, inv4, invip6
// (hop-by-hop header), invtcp6, inv6.
std::vector<Record> DecodeErrors() {
  const Bytes v4 = BuildFrame(Segment("10.0.0.1", "10.0.0.2", "*1\r\n$4\r\nPING\r\n"));
  const Bytes v6 = BuildFrame(Segment("fd00::1", "fd00::2", "*1\r\n$4\r\nPING\r\n"));
  auto patched = [](Bytes b, std::size_t at, std::vector<std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) b[at + i] = bytes[i];
    return b;
  };
  std::vector<Record> out;
  std::int64_t t = 0;
  out.push_back(At(v4, t++));
  Record long_frame = At(v4, t++);
  long_frame.wire_len = static_cast<std::uint32_t>(v4.size() - 1);
  out.push_back(long_frame);
  Record cut = At(Bytes(v4.begin(), v4.begin() + 50), t++);
  cut.wire_len = static_cast<std::uint32_t>(v4.size());
  out.push_back(cut);
  out.push_back(At(patched(v4, 14 + 2, {0x01, 0x00}), t++));  // total length 256
  out.push_back(At(WrapLink(Bytes(28, 0), 0x0806), t++));
  out.push_back(At(patched(v4, 14 + 9, {17}), t++));
  out.push_back(At(patched(v4, 34 + 12, {0x40}), t++));
  out.push_back(At(patched(v4, 14 + 2, {0x00, 0x27}), t++));  // total length 39
  out.push_back(At(patched(v6, 14 + 6, {0}), t++));
  out.push_back(At(patched(v6, 54 + 12, {0x30}), t++));
  out.push_back(At(patched(v6, 14 + 4, {0x00, 0x13}), t++));  // payload length 19
  out.push_back(At(v6, t++));
  return out;
}

// Raw IP: a PING exchange over IPv4 and, unless only one version is wanted,
// one over IPv6; then a packet of IP version 5.
std::vector<Record> RawIp(bool v4, bool v6) {
  std::vector<Record> out;
  if (v4) out = Ping({.link = {.link = Link::kRaw}, .start_sec = kStart});
  if (v6)
    Append(out, Ping({.client = "fd00::1",
                      .server = "fd00::2",
                      .link = {.link = Link::kRaw},
                      .start_sec = kStart + 1}));
  Bytes bad = BuildIpPacket(Segment("10.0.0.1", "10.0.0.2", "x"));
  bad[0] = 0x55;
  out.push_back(At(bad, 2000000));
  return out;
}

// Frames of a link type that the decoder does not take (PPP), for the
// error of a capture that cannot be read at all.
std::vector<Record> Unsupported() {
  std::vector<Record> out;
  for (int i = 0; i < 3; ++i) {
    Bytes frame = {0xFF, 0x03, 0x00, 0x21};  // address, control, protocol IPv4
    const Bytes ip = BuildIpPacket(Segment("10.0.0.1", "10.0.0.2", "*1\r\n$4\r\nPING\r\n"));
    frame.insert(frame.end(), ip.begin(), ip.end());
    out.push_back(At(frame, i));
  }
  return out;
}

const std::vector<Capture>& Captures() {
  static const std::vector<Capture> all = {
      {"eth_vlan_stacks.pcap", Dlt(Link::kEthernet), VlanStacks},
      {"sll_cooked.pcap", Dlt(Link::kLinuxSll), Cooked},
      {"null_loopback.pcap", Dlt(Link::kNull), NullLoopback},
      {"ipv6_pipeline.pcap", Dlt(Link::kEthernet), Ipv6Pipeline},
      {"decode_errors.pcap", Dlt(Link::kEthernet), DecodeErrors},
      {"sll2_cooked.pcap", Dlt(Link::kLinuxSll2), CookedV2},
      {"raw_ip.pcap", Dlt(Link::kRaw), [] { return RawIp(true, true); }},
      {"ipv4_only.pcap", 228 /* IPv4 without a link layer */, [] { return RawIp(true, false); }},
      {"ipv6_only.pcap", 229 /* IPv6 without a link layer */, [] { return RawIp(false, true); }},
      {"ppp_unsupported.pcap", 9 /* PPP */, Unsupported},
      // A PING exchange whose file ends 10 bytes into the data of its 6th
      // frame (the response).
      {"cut_in_middle.pcap", Dlt(Link::kEthernet),
       [] { return Ping({.link = {.link = Link::kEthernet}, .start_sec = kStart}); }},
  };
  return all;
}

bool WriteAll(const std::string& dir) {
  for (const Capture& c : Captures()) {
    const std::string path = dir + "/" + c.name;
    const std::vector<Record> records = c.records();
    if (auto st = WritePcap(path, c.dlt, records); !st.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), st.error().message().c_str());
      return false;
    }
    if (c.name == "cut_in_middle.pcap") {
      // 24-byte file header, then 16-byte record headers.
      std::size_t end = 24;
      for (int i = 0; i < 5; ++i) end += 16 + records[i].frame.size();
      end += 16 + 10;
      if (truncate(path.c_str(), static_cast<off_t>(end)) != 0) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  for (const Capture& c : Captures()) names.push_back(c.name);
  return bm::capture::testing::FixtureMain(argc, argv, "make_captures", WriteAll, names);
}
