// Test support: builds captured frames (Ethernet, Linux cooked v1 and v2,
// null/loopback, raw IP; any number of VLAN tags; IPv4 with options or IPv6;
// TCP) and writes them to
// capture files with chosen timestamps.
//
//   using namespace bm::capture::testing;
//   Conversation c({.client = "10.0.0.1", .server = "10.0.0.2"});
//   c.Handshake();
//   c.Request("*1\r\n$4\r\nPING\r\n");
//   c.Advance(250);  // microseconds
//   c.Response("+PONG\r\n");
//   c.Finish();
//   WritePcap("ping.pcap", c.dlt(), c.records());
//
// Address texts with a ':' are IPv6, others IPv4. Malformed arguments (an
// address that does not parse, options too long for their header) are
// programming errors and raise a bm::Fault.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "capture/packet.h"

struct pcap;
struct pcap_dumper;

namespace bm::capture::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text);

enum class Link { kEthernet, kLinuxSll, kNull, kLinuxSll2, kRaw };

// The libpcap link-layer type of a framing: 1, 113, 0, 276 or 12.
int Dlt(Link link);

struct TcpSegment {
  std::string src = "10.0.0.1";
  std::uint16_t sport = 40000;
  std::string dst = "10.0.0.2";
  std::uint16_t dport = 6379;
  std::uint32_t seq = 1;
  std::uint32_t ack = 0;
  std::uint16_t flags = kTcpAck | kTcpPsh;  // the kTcp* bits of capture/packet.h
  std::uint16_t window = 65535;
  std::string payload;
  Bytes ip_options;   // IPv4 only; zero-padded to a multiple of 4, at most 40 bytes
  Bytes tcp_options;  // zero-padded to a multiple of 4, at most 40 bytes
};

struct LinkSpec {
  Link link = Link::kEthernet;
  // VLAN tags from the outermost in: each entry is a tag type (0x8100,
  // 0x9100, 0x88A8); the VLAN id of tag i is i + 1.
  std::vector<std::uint16_t> vlan_tags;
  // Zero padding after the IP packet up to this frame size (60 for a
  // minimal Ethernet frame); 0 for none.
  std::size_t min_frame = 0;
  // Null/loopback only: the address family word (host byte order); 0 picks 2
  // for IPv4 and 30 for IPv6.
  std::uint32_t null_family = 0;
};

// The IP packet (IPv4 or IPv6 header, TCP header, payload), checksums set.
Bytes BuildIpPacket(const TcpSegment& seg);

// The whole link-layer frame around BuildIpPacket(seg).
Bytes BuildFrame(const TcpSegment& seg, const LinkSpec& link = {});

// A link-layer frame around any layer-3 bytes of the given Ethernet type
// (0x0806 for ARP, ...). For null/loopback the family comes from
// link.null_family, or from the type for 0x0800 and 0x86DD. Raw IP frames
// are the layer-3 bytes themselves (the type is not written).
Bytes WrapLink(std::span<const std::uint8_t> l3, std::uint16_t ethertype, const LinkSpec& link = {});

// One frame of a capture file.
struct Record {
  Bytes frame;
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  // The frame's length on the wire; 0 means frame.size().
  std::uint32_t wire_len = 0;
};

// Writes frames through libpcap's dump API.
class PcapWriter {
 public:
  static Result<std::unique_ptr<PcapWriter>> Open(const std::string& path, int dlt, int snaplen = 262144);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  void Write(const Record& r);
  // Flushes and closes the file; the destructor does it too.
  Status Close();

 private:
  PcapWriter(pcap* dead, pcap_dumper* dumper) : dead_(dead), dumper_(dumper) {}
  pcap* dead_;
  pcap_dumper* dumper_;
};

Status WritePcap(const std::string& path, int dlt, std::span<const Record> records, int snaplen = 262144);

// A TCP connection between a client and a server, written frame by frame
// with consistent sequence and acknowledgement numbers and a clock that
// moves only when told to.
class Conversation {
 public:
  struct Options {
    std::string client = "10.0.0.1";
    std::uint16_t client_port = 40000;
    std::string server = "10.0.0.2";
    std::uint16_t server_port = 6379;
    std::uint32_t client_isn = 1000;
    std::uint32_t server_isn = 5000;
    LinkSpec link;
    std::int64_t start_sec = 1700000000;
    std::int64_t start_usec = 0;
  };

  Conversation() : Conversation(Options{}) {}
  explicit Conversation(Options opts);

  // SYN, SYN-ACK, ACK.
  void Handshake();
  // Client to server and server to client data segments (PSH|ACK); each
  // advances the sender's sequence number.
  void Request(std::string_view payload);
  void Response(std::string_view payload);
  // FIN|ACK from the client, FIN|ACK from the server, ACK from the client.
  void Finish();
  // RST|ACK from the client or the server.
  void Reset(bool from_client);
  // Any segment: the given flags and payload; SYN and FIN count one sequence
  // number, like the payload bytes.
  void Send(bool from_client, std::uint16_t flags, std::string_view payload);
  // Sends a segment with an explicit sequence number (a retransmission, a
  // segment after a gap); the sender's next sequence number is unchanged.
  void SendAt(bool from_client, std::uint32_t seq, std::uint16_t flags, std::string_view payload);

  // Moves the clock forward.
  void Advance(std::int64_t usec);

  std::uint32_t client_next() const { return client_next_; }
  std::uint32_t server_next() const { return server_next_; }
  int dlt() const { return Dlt(opts_.link.link); }
  const std::vector<Record>& records() const { return records_; }

 private:
  void Emit(bool from_client, std::uint32_t seq, std::uint16_t flags, std::string_view payload);

  Options opts_;
  std::uint32_t client_next_;
  std::uint32_t server_next_;
  std::int64_t now_usec_;
  std::vector<Record> records_;
};

}  // namespace bm::capture::testing
