// Fuzz target for the Redis decoder behind the real per-connection
// reassembly. The input decides both the bytes and their segmentation.
//
// Byte 0 sets up the run: bits 0-2 the per-direction segment limit (0 turns
// it off), bit 3 text capture, bit 4 debug logging (to /dev/null, so that the
// debug texts are built too). The rest is a list of operations, each an
// opcode byte followed by its payload: bits 0-2 pick the operation, bits 3-7
// (n) scale the payload length, which is n * 64 plus the next byte, read from
// the bytes that follow.
//   0-2  request segment that continues the stream
//   3    response segment acknowledging every request byte
//   4    request segment after a one-byte gap
//   5    the previous request segment again (retransmission)
//   6    response segment acknowledging something else
//   7    a client SYN (the connection restarts)
// Every segment advances the clock by n microseconds (n^2 for responses).
//
// Checked: no fault or crash (the closing flush runs outside the
// connection's fault catcher); every emitted event has a verb and a digest,
// the query id of its digest, a text exactly when text capture is on, and a
// duration within [1 us, 1 s); never more than the pending bound waits.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "digest/query_id.h"
#include "log/log.h"
#include "redis/decoder.h"
#include "tcp/connection.h"

namespace {

using bm::capture::TcpPacket;

void Check(bool ok) {
  if (!ok) std::abort();
}

TcpPacket Segment(bool request, uint32_t seq, uint32_t ack, uint16_t flags, std::string_view payload,
                  int64_t micros) {
  TcpPacket p;
  const uint8_t client[4] = {10, 0, 0, 1};
  const uint8_t server[4] = {10, 0, 0, 2};
  if (request) {
    p.SetAddresses(client, server);
    p.Source = 40000;
    p.Dest = 6379;
  } else {
    p.SetAddresses(server, client);
    p.Source = 6379;
    p.Dest = 40000;
  }
  p.Seq = seq;
  p.AckSeq = ack;
  p.Flags = flags;
  p.HeaderLen = 40;
  p.IsRequest = request;
  p.Timestamp = bm::capture::PacketTime(std::chrono::microseconds(micros));
  p.SetPayload(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return p;
}

void Drain(bm::query::QueryEventQueue& q, bool captureText) {
  for (const bm::query::QueryEventPtr& ev : bm::query::TakeEvents(q)) {
    Check(!ev->Verb().empty() && !ev->Digest().empty());
    Check(ev->QueryID() == bm::digest::QueryId(ev->Digest()));
    Check(ev->TextIsEmpty() == !captureText);
    Check(ev->TextEmptyReason() == (captureText ? "" : "sampling-disabled"));
    Check(ev->GetDuration() >= bm::redis::kMinDuration && ev->GetDuration() < bm::redis::kMaxDuration);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bm;
  static const bool once = [] {
    (void)log::UseLogfile("/dev/null");
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const uint8_t setup = data[0];
  const bool captureText = (setup & 8) != 0;
  log::SetLevel((setup & 16) != 0 ? log::kDebug : log::kInfo);

  // Room for every event one input can make: puts never wait.
  auto queue = std::make_shared<query::QueryEventQueue>(size + 16);
  std::unique_ptr<tcp::TcpConnectionHandler> handler =
      redis::NewHandlerFactory(queue, redis::DecoderOptions{.captureText = captureText})();
  auto* dec = static_cast<redis::RedisConnectionState*>(handler.get());
  auto conn = std::make_shared<tcp::tcpConnection>(1, std::move(handler), nullptr, setup & 7);

  uint32_t clientSeq = 1000, serverSeq = 90000;
  uint32_t lastSeq = clientSeq;
  std::string_view lastPayload;
  int64_t now = 1'700'000'000'000'000;
  std::size_t i = 1;
  while (i < size) {
    const uint8_t op = data[i++];
    const uint32_t n = op >> 3;
    std::size_t len = n * 64;
    if (i < size) len += data[i++];
    len = std::min(len, size - i);
    const std::string_view payload(reinterpret_cast<const char*>(data + i), len);
    i += len;
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 4:
        if ((op & 7) == 4) ++clientSeq;
        now += n;
        lastSeq = clientSeq;
        lastPayload = payload;
        conn->pushPacket(
            Segment(true, clientSeq, serverSeq, capture::kTcpAck | capture::kTcpPsh, payload, now));
        clientSeq += static_cast<uint32_t>(payload.size());
        break;
      case 3:
      case 6: {
        now += int64_t{n} * n;
        const uint32_t ack = (op & 7) == 3 ? clientSeq : clientSeq - 1;
        conn->pushPacket(Segment(false, serverSeq, ack, capture::kTcpAck | capture::kTcpPsh, payload, now));
        serverSeq += static_cast<uint32_t>(payload.size());
        break;
      }
      case 5:
        now += n;
        conn->pushPacket(
            Segment(true, lastSeq, serverSeq, capture::kTcpAck | capture::kTcpPsh, lastPayload, now));
        break;
      case 7:
        now += n;
        clientSeq += 1000;
        conn->pushPacket(Segment(true, clientSeq, 0, capture::kTcpSyn, {}, now));
        ++clientSeq;
        break;
    }
    Check(dec->pendingEvents.size() <= redis::kMaxPendingEventsAnswered);
    Drain(*queue, captureText);
  }
  // What close does, without its fault catcher: a fault (a saved reader
  // position that no longer fits the list) must reach the fuzzer.
  conn->pushFIN(tcp::Stamp::kNone, tcp::Reply::kFlush);
  conn->close();
  Drain(*queue, captureText);
  return 0;
}
