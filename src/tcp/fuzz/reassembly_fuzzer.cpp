// Fuzzes reassembly and the stream reader together. The input decides the
// segmentation, the order, the direction and the flags of the segments, the
// sequence numbers (retransmissions, gaps, going back, wrapping), the limits,
// and what the session answers to each offer.
//
// Layout: a header of 11 bytes (harness, limit, max-conn, client ISN, server
// ISN), then operations. An operation is a code byte, a length byte and, for
// segments, that many payload bytes (fewer at the end of the input).
//
// Two harnesses: segments fed through a connection table (sync mode, up to
// four clients, handshakes, FIN, RST, eviction), or fed straight to one
// connection with explicit flushes and closes in between.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tcp/connection.h"
#include "tcp/sniffer.h"
#include "tcp/testing/replay_generator.h"

namespace {

using bm::capture::TcpPacket;
using namespace bm::tcp;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Input bytes consumed in order; zeros once exhausted.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t u8() { return n > 0 ? (--n, *p++) : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | u8();
    return v;
  }
  // The next k bytes (fewer at the end), where they lie in the input.
  std::span<const uint8_t> bytes(size_t k) {
    k = std::min(k, n);
    const std::span<const uint8_t> s(p, k);
    p += k;
    n -= k;
    return s;
  }
};

int g_limit = 0;
// BM_FUZZ_TRACE=1 prints the segments and the decoder's calls.
const bool g_trace = std::getenv("BM_FUZZ_TRACE") != nullptr;

// A session whose answers come from a script of its own, checking each
// offer as it goes: every piece of the run holds bytes that can be read
// (the sanitizers see a stale one), and a partial answer consumes any
// number of bytes from the run's start.
class FuzzHandler : public TcpConnectionHandler {
 public:
  explicit FuzzHandler(std::shared_ptr<std::string> script) : script_(std::move(script)) {}
  void OnClear() override {}
  void OnTurn(TurnChange) override {}
  SessionAnswer OnBytes(const ByteOffer& o) override {
    uint64_t total = 0;
    unsigned sum = 0;
    for (const std::span<const uint8_t>& piece : o.run) {
      Check(!piece.empty());
      for (const uint8_t b : piece) sum += b;
      total += piece.size();
    }
    sink_ += sum;
    Check(total == o.size());
    if (g_trace) {
      std::fprintf(stderr, "  offer %s at=%llu bytes=%llu pieces=%zu last=%d beyond=%d\n",
                   o.dir == Dir::kRequest ? "req" : "rsp", static_cast<unsigned long long>(o.offset),
                   static_cast<unsigned long long>(total), o.run.size(), o.last, o.heldBeyond);
    }
    switch (next() % 4) {
      case 0:
        return SessionAnswer::Incomplete(0, 1);
      case 1:
        return SessionAnswer::Incomplete(next() % (total + 1), 1);
      case 2:
        return SessionAnswer{};
      default:
        return (next() & 7) == 0 ? SessionAnswer::Stop() : SessionAnswer::Done();
    }
  }

 private:
  uint8_t next() {
    if (script_->empty()) return 0;
    const uint8_t b = static_cast<uint8_t>((*script_)[pos_ % script_->size()]);
    ++pos_;
    return b;
  }

  std::shared_ptr<std::string> script_;
  size_t pos_ = 0;
  unsigned sink_ = 0;
};

struct Side {
  uint32_t next;
};

// The payload is borrowed from the input, which outlives the run: the
// reassembly saves what it keeps, as it does with a capture's frames.
TcpPacket Segment(bool fromClient, uint16_t port, uint32_t seq, uint32_t ack, uint16_t flags,
                  std::span<const uint8_t> payload, int64_t us) {
  TcpPacket p;
  const uint8_t client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2};
  if (fromClient) {
    p.SetAddresses(client, server);
    p.Source = port;
    p.Dest = 6379;
  } else {
    p.SetAddresses(server, client);
    p.Source = 6379;
    p.Dest = port;
  }
  p.Seq = seq;
  p.AckSeq = ack;
  p.Flags = flags;
  p.HeaderLen = 40;
  p.IsRequest = fromClient;
  p.Timestamp = bm::capture::PacketTime(std::chrono::microseconds(us));
  p.SetPayload(payload);
  return p;
}

// Builds the segments of up to four connections from the operations.
std::vector<TcpPacket> Segments(Input& in, uint32_t cIsn, uint32_t sIsn, size_t maxOps) {
  using namespace bm::capture;
  Side c[4], s[4];
  for (int i = 0; i < 4; ++i) c[i].next = cIsn + static_cast<uint32_t>(i) * 7919, s[i].next = sIsn;
  std::vector<TcpPacket> out;
  out.reserve(std::min(maxOps, in.n / 2 + 1));
  int64_t now = 1700000000000000;
  for (size_t k = 0; k < maxOps && in.n > 0; ++k) {
    const uint8_t code = in.u8();
    const uint8_t len = in.u8();
    const bool fromClient = (code & 1) != 0;
    const int conn = (code >> 1) & 3;
    Side& me = fromClient ? c[conn] : s[conn];
    Side& peer = fromClient ? s[conn] : c[conn];
    static const uint16_t kFlags[8] = {kTcpAck | kTcpPsh, kTcpAck | kTcpPsh, kTcpAck | kTcpPsh, kTcpAck,
                                       kTcpSyn,           kTcpSyn | kTcpAck, kTcpFin | kTcpAck, kTcpRst};
    const uint16_t flags = kFlags[(code >> 3) & 7];
    const std::span<const uint8_t> payload =
        (flags & (kTcpSyn | kTcpRst)) ? std::span<const uint8_t>() : in.bytes(len % 48);
    uint32_t seq = me.next;
    switch (code >> 6) {
      case 1:
        seq -= len;  // back: a retransmission or overlap
        break;
      case 2:
        seq += len;  // ahead: a gap
        break;
      case 3:
        seq = in.u32();  // anywhere
        break;
    }
    const uint32_t ack = (flags & kTcpAck) ? peer.next - ((code >> 6) == 1 ? len % 3 : 0) : 0;
    now += len * 37;
    out.push_back(Segment(fromClient, static_cast<uint16_t>(40000 + conn), seq, ack, flags, payload, now));
    if ((code >> 6) != 1)
      me.next = seq + static_cast<uint32_t>(payload.size()) + ((flags & (kTcpSyn | kTcpFin)) ? 1 : 0);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t harness = in.u8();
  const uint8_t limitByte = in.u8();
  g_limit = static_cast<int>(limitByte % 12) - 2;  // -2..9; 0 and below: off
  const int64_t maxConn = 1 + in.u8() % 4;
  const uint32_t cIsn = in.u32();
  const uint32_t sIsn = in.u32();
  // The decoder's script: the last quarter of the input.
  auto script =
      std::make_shared<std::string>(reinterpret_cast<const char*>(data) + size - size / 4, size / 4);
  in.n -= std::min(in.n, size / 4);

  if ((harness & 1) == 0) {
    std::vector<TcpPacket> packets = Segments(in, cIsn, sIsn, 512);
    const size_t n = packets.size();
    auto gen = std::make_shared<bm::tcp::testing::ReplayGenerator>(std::move(packets));
    auto sniffer =
        TcpConnectionSniffer::New(gen, "fuzz0", {TcpAddr{bm::capture::IpAddr{{10, 0, 0, 2}, 4}, 6379}},
                                  [script]() -> std::unique_ptr<TcpConnectionHandler> {
                                    return std::make_unique<FuzzHandler>(script);
                                  });
    sniffer->syncMode = CapSyncMode::kSync;
    sniffer->streamLengthLimit = g_limit;
    sniffer->Run(maxConn);
    Check(gen->delivered() == n);  // a fault would have ended the capture early
    return 0;
  }

  // One connection, with flushes and closes between the segments.
  tcpConnection conn(1, std::make_unique<FuzzHandler>(script), nullptr, g_limit);
  std::vector<TcpPacket> packets = Segments(in, cIsn, sIsn, 512);
  for (size_t i = 0; i < packets.size(); ++i) {
    TcpPacket& p = packets[i];
    const uint8_t extra = static_cast<uint8_t>(p.Seq ^ p.AckSeq ^ i);
    if ((p.Flags & (bm::capture::kTcpFin | bm::capture::kTcpRst)) != 0) {
      if ((extra & 3) == 0) conn.close();
      continue;
    }
    if (g_trace) {
      std::fprintf(stderr, "seg %s seq=%u ack=%u flags=%#x len=%zu\n", p.IsRequest ? "C" : "S", p.Seq,
                   p.AckSeq, p.Flags, p.Payload.size());
    }
    const PushResult r = conn.pushPacket(p);
    if (r.stopDecoding) conn.flagEncryptedConnection();
    if (conn.syncStatus() != SyncStatus::kSync) break;
    switch (extra % 16) {
      case 0:
        conn.sendPartialPayload(Dir::kRequest, (extra & 16) != 0 ? Offer::kLast : Offer::kWait,
                                (extra & 32) != 0 ? Stamp::kLastSegment : Stamp::kNone);
        break;
      case 1:
        conn.sendPartialPayload(Dir::kResponse, (extra & 16) != 0 ? Offer::kLast : Offer::kWait,
                                (extra & 32) != 0 ? Stamp::kLastSegment : Stamp::kNone);
        break;
      case 2:
        // keepResponse is only ever asked for while the response list is
        // empty (a reply begins while request segments wait).
        conn.pushFIN((extra & 16) != 0 ? Stamp::kLastSegment : Stamp::kNone,
                     (extra & 32) != 0 && conn.response.empty() ? Reply::kKeep : Reply::kFlush);
        break;
    }
    if (g_limit > 0)
      Check(conn.request.size() <= static_cast<size_t>(g_limit) &&
            conn.response.size() <= static_cast<size_t>(g_limit));
  }
  conn.close();
  return 0;
}
