// Writes the scenario captures of this folder, each named for what it covers.
// Beside each capture, NAME.expected holds what the stream tracking must make
// of it (written by hand, checked by fixture_test).
//
//   make_scenarios DIR          writes the captures into DIR
//   make_scenarios --check DIR  fails unless DIR holds exactly what it would write
//
// Requests and replies use a line protocol: every '\n'-terminated line is a
// command.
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
using bm::capture::kTcpFin;
using bm::capture::kTcpPsh;
using bm::capture::kTcpRst;
using bm::capture::kTcpSyn;

constexpr std::int64_t kStart = 1700000000;
constexpr std::uint16_t kData = kTcpAck | kTcpPsh;

// One TCP connection written segment by segment. Sequence numbers are
// relative to each side's initial sequence number; the clock is in
// microseconds from the start of the capture.
class Flow {
 public:
  struct Options {
    std::string client = "10.0.0.1";
    std::string server = "10.0.0.2";
    std::uint16_t clientPort = 40000;
    std::uint32_t clientIsn = 1000;
    std::uint32_t serverIsn = 5000;
    LinkSpec link;
  };

  Flow(std::vector<Record>& out, Options o) : out_(out), o_(std::move(o)) {}

  // A client segment at relative sequence number seq acknowledging the
  // server's relative ack (0 and no ACK flag for a bare SYN).
  void C(std::int64_t us, std::uint32_t seq, std::uint32_t ack, std::uint16_t flags,
         std::string payload = "") {
    emit(true, us, seq, ack, flags, std::move(payload));
  }
  void S(std::int64_t us, std::uint32_t seq, std::uint32_t ack, std::uint16_t flags,
         std::string payload = "") {
    emit(false, us, seq, ack, flags, std::move(payload));
  }
  void Handshake(std::int64_t us) {
    C(us, 0, 0, kTcpSyn);
    S(us + 100, 0, 1, kTcpSyn | kTcpAck);
    C(us + 200, 1, 1, kTcpAck);
  }

 private:
  void emit(bool fromClient, std::int64_t us, std::uint32_t seq, std::uint32_t ack, std::uint16_t flags,
            std::string payload) {
    TcpSegment s;
    s.src = fromClient ? o_.client : o_.server;
    s.dst = fromClient ? o_.server : o_.client;
    s.sport = fromClient ? o_.clientPort : 6379;
    s.dport = fromClient ? 6379 : o_.clientPort;
    s.seq = (fromClient ? o_.clientIsn : o_.serverIsn) + seq;
    s.ack = (flags & kTcpAck) != 0 ? (fromClient ? o_.serverIsn : o_.clientIsn) + ack : 0;
    s.flags = flags;
    s.payload = std::move(payload);
    Record r;
    r.frame = BuildFrame(s, o_.link);
    r.sec = kStart + us / 1000000;
    r.usec = us % 1000000;
    out_.push_back(std::move(r));
  }

  std::vector<Record>& out_;
  Options o_;
};

// Pipelined commands in one segment, the last one completed by the next
// segment; then a plain exchange; closed with FIN from both sides.
std::vector<Record> PipelinedSplit() {
  std::vector<Record> out;
  Flow f(out, {});
  f.Handshake(0);
  f.C(1000, 1, 1, kData, "SET a 1\nGET a\nGE");
  f.C(1010, 17, 1, kData, "T b\n");
  f.S(1500, 1, 21, kData, "+OK\n$1\n1\n$-1\n");
  f.C(2000, 21, 14, kData, "PING\n");
  f.S(2100, 14, 26, kData, "+PONG\n");
  f.C(3000, 26, 20, kTcpFin | kTcpAck);
  f.S(3010, 20, 27, kTcpFin | kTcpAck);
  f.C(3020, 27, 21, kTcpAck);
  return out;
}

// IPv6 behind a VLAN tag; the server speaks first after the handshake; the
// client resets the connection.
std::vector<Record> ServerGreetsFirstIpv6Vlan() {
  std::vector<Record> out;
  Flow f(
      out,
      {.client = "fd00::1", .server = "fd00::2", .link = {.link = Link::kEthernet, .vlan_tags = {0x8100}}});
  f.Handshake(0);
  f.S(250, 1, 1, kData, "+HELLO\n");
  f.C(1000, 1, 8, kData, "PING\n");
  f.S(1200, 8, 6, kData, "+PONG\n");
  f.C(2000, 6, 14, kTcpRst | kTcpAck);
  return out;
}

// Both sides' sequence numbers wrap past 2^32 in the middle of a request
// and of its reply (Linux cooked capture).
std::vector<Record> SequenceWrap() {
  std::vector<Record> out;
  Flow f(out, {.clientIsn = 0xFFFFFFF8u, .serverIsn = 0xFFFFFFFEu, .link = {.link = Link::kLinuxSll}});
  f.Handshake(0);
  f.C(1000, 1, 1, kData, "GET key:");
  f.C(1010, 9, 1, kData, "01234567");
  f.C(1020, 17, 1, kData, "89\n");
  f.S(1400, 1, 20, kData, "$10\n0123");
  f.S(1401, 9, 20, kData, "456789\n");
  f.C(2000, 20, 16, kData, "GET x\n");
  f.S(2050, 16, 26, kData, "+ok\n");
  f.C(3000, 26, 20, kTcpFin | kTcpAck);
  f.S(3010, 20, 27, kTcpFin | kTcpAck);
  return out;
}

// A segment that fills a gap, a retransmitted request segment, a keep-alive
// probe and a late piece of an earlier reply (null/loopback framing); the
// server resets the connection.
std::vector<Record> RetransmitReorder() {
  std::vector<Record> out;
  Flow f(out, {.link = {.link = Link::kNull}});
  f.Handshake(0);
  f.C(1000, 1, 1, kData, "GE");
  f.C(1005, 6, 1, kData, "\n");
  f.C(1010, 3, 1, kData, "T a");
  f.S(1500, 1, 7, kData, "ok\n");
  f.C(2000, 3, 4, kData, "T a");   // retransmission
  f.C(2100, 6, 4, kTcpAck, "\n");  // keep-alive probe carrying the last byte again
  f.C(3000, 7, 4, kData, "B\n");
  f.S(3100, 4, 9, kData, "o");
  f.C(3200, 9, 5, kData, "C\n");
  f.S(3210, 5, 9, kData, "k\n");  // the rest of B's reply, after C was sent
  f.S(3300, 7, 11, kData, "ok\n");
  f.S(4000, 10, 11, kTcpRst | kTcpAck);
  return out;
}

// Three clients seen mid-stream for a table of two connections: the third
// evicts the least recently used.
std::vector<Record> ThreeClientsEvict() {
  std::vector<Record> out;
  Flow a(out, {.clientPort = 40001}), b(out, {.clientPort = 40002}), c(out, {.clientPort = 40003});
  a.C(100, 1, 1, kData, "A\n");
  a.S(150, 1, 3, kData, "ok\n");
  b.C(200, 1, 1, kData, "B\n");
  a.C(250, 3, 4, kTcpAck);  // a keep-alive after a reply refreshes nothing
  c.C(300, 1, 1, kData, "C\n");
  b.C(400, 3, 1, kTcpFin | kTcpAck);
  c.C(410, 3, 1, kTcpFin | kTcpAck);
  return out;
}

struct Capture {
  std::string name;
  Link link;
  std::function<std::vector<Record>()> records;
};

const std::vector<Capture>& Captures() {
  static const std::vector<Capture> captures = {
      {"pipelined_split.pcap", Link::kEthernet, PipelinedSplit},
      {"server_greets_first_ipv6_vlan.pcap", Link::kEthernet, ServerGreetsFirstIpv6Vlan},
      {"sequence_wrap.pcap", Link::kLinuxSll, SequenceWrap},
      {"retransmit_reorder.pcap", Link::kNull, RetransmitReorder},
      {"three_clients_evict.pcap", Link::kEthernet, ThreeClientsEvict},
  };
  return captures;
}

bool WriteAll(const std::string& dir) {
  for (const Capture& c : Captures()) {
    const std::string path = dir + "/" + c.name;
    if (auto st = WritePcap(path, Dlt(c.link), c.records()); !st.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), st.error().message().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  for (const Capture& c : Captures()) names.push_back(c.name);
  return bm::capture::testing::FixtureMain(argc, argv, "make_scenarios", WriteAll, names);
}
