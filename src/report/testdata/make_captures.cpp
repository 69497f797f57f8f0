// Writes the scenario captures of this folder, each named for what it covers;
// report_test checks what the report makes of each.
//
//   make_captures DIR          writes the captures into DIR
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
using bm::capture::kTcpRst;

std::string Bulk(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

struct Capture {
  std::string name;
  Link link;
  std::function<std::vector<Record>()> records;
  int dlt = -1;  // the framing's own link type unless set
};

// One client on IPv4 over Ethernet: array and inline commands, a pipelined
// batch, a secret, a command outside the table; closed with FIN.
// Latencies: set 120 us, get 80 us, ping 30 us, 3 x incr 50 us, auth 10 us.
std::vector<Record> RespBasic(Link link = Link::kEthernet, std::vector<std::uint16_t> vlanTags = {}) {
  Conversation c({.link = {.link = link, .vlan_tags = std::move(vlanTags)}});
  c.Handshake();
  c.Advance(1000);
  c.Request(Bulk({"SET", "user:1000", "hello"}));
  c.Advance(120);
  c.Response("+OK\r\n");
  c.Advance(500);
  c.Request(Bulk({"GET", "user:1000"}));
  c.Advance(80);
  c.Response("$5\r\nhello\r\n");
  c.Advance(500);
  c.Request("PING\r\n");
  c.Advance(30);
  c.Response("+PONG\r\n");
  c.Advance(500);
  c.Request(Bulk({"INCR", "a"}) + "INCR b\r\n" + Bulk({"INCR", "c"}));
  c.Advance(50);
  c.Response(":1\r\n:1\r\n:1\r\n");
  c.Advance(500);
  c.Request("AUTH secret\r\n");
  c.Advance(10);
  c.Response("-ERR no password\r\n");
  c.Advance(500);
  c.Request("FOOBAR x\r\n");
  c.Advance(10);
  c.Response("-ERR unknown\r\n");
  c.Advance(500);
  c.Finish();
  return c.records();
}

// Linux cooked capture: a pipelined batch cut inside its commands over three
// segments (answered 200 us after the last), then a SET of a 20000-byte value
// in 1448-byte segments (answered 300 us after its last); ended by an RST
// from the server.
std::vector<Record> SplitAndBig() {
  Conversation c({.link = {.link = Link::kLinuxSll}});
  c.Handshake();
  c.Advance(1000);
  const std::string batch = Bulk({"HSET", "h:1", "f", "v"}) + Bulk({"HGET", "h:1", "f"}) + "LPUSH q x\r\n";
  c.Request(batch.substr(0, 11));
  c.Advance(5);
  c.Request(batch.substr(11, 30));
  c.Advance(5);
  c.Request(batch.substr(41));
  c.Advance(200);
  c.Response(":1\r\n$1\r\nv\r\n:1\r\n");
  c.Advance(500);
  const std::string set = Bulk({"SET", "big", std::string(20000, 'x')});
  for (std::size_t at = 0; at < set.size(); at += 1448) {
    c.Request(set.substr(at, 1448));
    c.Advance(3);
  }
  c.Advance(297);
  c.Response("+OK\r\n");
  c.Advance(500);
  c.Reset(false);
  return c.records();
}

// IPv6: one client first seen mid-stream (no handshake) and one that opens
// with a SYN; both send GET and see the reply 40 us later; the first ends
// with an RST from the client, the second with FIN.
std::vector<Record> Ipv6Midstream() {
  Conversation a({.client = "2001:db8::1", .client_port = 50000, .server = "2001:db8::2"});
  Conversation b(
      {.client = "2001:db8::3", .client_port = 50001, .server = "2001:db8::2", .start_usec = 2000});
  a.Request(Bulk({"GET", "k"}));
  a.Advance(40);
  a.Response("$-1\r\n");
  a.Advance(100);
  a.Reset(true);
  b.Handshake();
  b.Advance(100);
  b.Request(Bulk({"GET", "k"}));
  b.Advance(40);
  b.Response("$-1\r\n");
  b.Advance(100);
  b.Finish();
  std::vector<Record> out = a.records();
  out.insert(out.end(), b.records().begin(), b.records().end());
  return out;
}

// Three clients open one after the other and each sends one PING (answered
// after 20 us); with a table of two connections the first is evicted.
std::vector<Record> ThreeClients() {
  std::vector<Record> out;
  for (int i = 0; i < 3; ++i) {
    Conversation c({.client_port = static_cast<std::uint16_t>(41000 + i), .start_usec = i * 1000});
    c.Handshake();
    c.Advance(100);
    c.Request("PING\r\n");
    c.Advance(20);
    c.Response("+PONG\r\n");
    out.insert(out.end(), c.records().begin(), c.records().end());
  }
  return out;
}

// The exchange of resp_basic.pcap as PPP frames: a link type that the
// decoder does not take.
std::vector<Record> RespBasicPpp() {
  std::vector<Record> out = RespBasic(Link::kRaw);
  for (Record& r : out) r.frame.insert(r.frame.begin(), {0xFF, 0x03, 0x00, 0x21});
  return out;
}

std::vector<Capture> Captures() {
  return {
      {"resp_basic.pcap", Link::kEthernet, [] { return RespBasic(); }},
      // The same exchange as a capture on every device and as raw IP writes
      // it.
      {"resp_basic_sll2.pcap", Link::kLinuxSll2, [] { return RespBasic(Link::kLinuxSll2); }},
      {"resp_basic_raw.pcap", Link::kRaw, [] { return RespBasic(Link::kRaw); }},
      {"resp_basic_ppp.pcap", Link::kRaw, RespBasicPpp, 9 /* PPP */},
      // ... and inside VLAN tags: 802.1Q (id 1), and 802.1ad (id 1) around
      // 802.1Q (id 2).
      {"resp_basic_vlan.pcap", Link::kEthernet, [] { return RespBasic(Link::kEthernet, {0x8100}); }},
      {"resp_basic_qinq.pcap", Link::kEthernet,
       [] {
         return RespBasic(Link::kEthernet, {0x88A8, 0x8100});
       }},
      {"split_and_big.pcap", Link::kLinuxSll, SplitAndBig},
      {"ipv6_midstream.pcap", Link::kEthernet, Ipv6Midstream},
      {"three_clients.pcap", Link::kEthernet, ThreeClients},
  };
}

bool WriteAll(const std::string& dir) {
  for (const Capture& c : Captures()) {
    const std::string path = dir + "/" + c.name;
    if (auto st = WritePcap(path, c.dlt >= 0 ? c.dlt : Dlt(c.link), c.records()); !st.ok()) {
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
  return bm::capture::testing::FixtureMain(argc, argv, "make_captures", WriteAll, names);
}
