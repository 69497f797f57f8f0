// The session contract between connection tracking (the reassembly) and the
// protocol decoders.
//
// The reassembly owns the segments. A session never sees them: it is offered
// a readable run of bytes (the pieces of contiguous segments, in order, valid
// for the call only) with its direction, the capture time, the 64-bit offset
// of the run's first byte in its direction's stream, and whether this is the
// last offer of these bytes. It answers with a status, how many bytes from
// the run's start it consumed, and how many more it needs before it can make
// progress. The reassembly trims exactly the consumed bytes; whatever the
// session needs to keep across offers (a cut command) it copies.
//
// Everything else is a named call: bytes lost (a gap, a limit), the end of a
// direction's bytes, the turn changes, a forgotten connection.
//
// How the reassembly's situations map to the calls:
//
//   situation (reassembly)                         call
//   ---------------------------------------------  ------------------------------------------
//   a request segment opens its direction's list   OnClient (first time), then OnBytes(kRequest)
//   a held gap is filled by a late segment         OnBytes(kRequest) over the run it completes
//   the first reply segment of a turn              OnBytes(kResponse)
//   a timeout offers what waits (async modes)      OnBytes(dir) with last = false
//   turn change, close, segment limit, force       OnBytes(dir) with last = true
//   request bytes dropped (gap, limit, overload)   OnLost(kRequest, ts)
//   the reply of an exchange ended (or was lost)   OnEnd(kResponse, ts)
//   the exchange was resynchronised                OnTurn(TurnChange::kReset)
//   a new request turn, every reply byte seen      OnTurn(TurnChange::kNextTurn)
//   SYN, reorder before seen bytes, close          OnClear
//   a session answers kStop                        decoding ends ("encrypted" event)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "capture/packet.h"

namespace bm {
struct MetricAgentData;  // connection metadata from the metrics agent
}  // namespace bm

namespace bm::tcp {

// Which way a stream carries bytes.
enum class Dir : uint8_t { kRequest, kResponse };
inline Dir DirOf(bool isRequest) { return isRequest ? Dir::kRequest : Dir::kResponse; }

// One offer: a readable run of bytes. The pieces lie end to end in the
// stream (piece k+1 starts where piece k ends) and are valid for the call.
struct ByteOffer {
  Dir dir = Dir::kRequest;
  capture::PacketTime ts{};  // the capture time the offer carries (may be zero)
  uint64_t offset = 0;       // the stream offset of the run's first byte
  std::span<const std::span<const uint8_t>> run;
  // Whatever the session leaves unconsumed is dropped after the call (a turn
  // change, the segment limit, a close, a timeout): a session that can
  // continue a cut message later keeps what it needs of it now.
  bool last = false;
  // Bytes that wait beyond a gap after the run: the run is not everything
  // buffered, and the bytes after it do not follow on.
  bool heldBeyond = false;
  // The run may begin inside a message: the first request bytes of a
  // connection whose opening was not seen. The session looks for the next
  // message start.
  bool unknownStart = false;

  uint64_t size() const {
    uint64_t n = 0;
    for (const std::span<const uint8_t>& p : run) n += p.size();
    return n;
  }
  uint64_t end() const { return offset + size(); }
};

// What a session did with an offer.
enum class SessionStatus : uint8_t {
  kIncomplete = 0,  // `consumed` bytes are done; the rest stays buffered and is offered again with more
  kDone = 1,        // everything buffered in that direction may be dropped
  kStop = 2,        // done, and stop decoding this connection (the "encrypted" event)
};

// (Sixteen bytes: it comes back in registers.)
struct SessionAnswer {
  SessionStatus status = SessionStatus::kDone;
  uint32_t needed = 0;    // bytes more the session needs before it can progress; 0: unknown
  uint64_t consumed = 0;  // bytes from the run's start (kIncomplete only; kDone and kStop take all)

  static constexpr SessionAnswer Done() { return SessionAnswer{}; }
  static constexpr SessionAnswer Stop() { return SessionAnswer{SessionStatus::kStop, 0, 0}; }
  static constexpr SessionAnswer Incomplete(uint64_t consumed, uint32_t needed) {
    return SessionAnswer{SessionStatus::kIncomplete, needed, consumed};
  }
};

// How a turn changed.
enum class TurnChange : uint8_t {
  // The current exchange was resynchronised: drop partial state.
  kReset,
  // A new request turn begins and every reply the client acknowledges was
  // seen: nothing was lost, so commands still unanswered (a client that
  // keeps writing while replies come back) may wait for the next reply.
  kNextTurn,
};

// Connection events, as sent on a sniffer's connection-event queue.
enum class ConnectionState : uint8_t {
  kOpenSyn = 1,       // created by the client's SYN
  kOpenNoSyn = 2,     // created by any other segment
  kOpenHint = 3,      // not sent by the sniffer
  kCloseFin = 4,      // a FIN ended a tracked connection
  kCloseRst = 5,      // an RST ended it
  kCloseLru = 6,      // evicted to make room
  kCloseHint = 7,     // not sent by the sniffer
  kCloseDecoder = 8,  // not sent by the sniffer
  kEncrypted = 9,     // a session answered kStop
};

// "open.syn", "open.nosyn", "open.hint", "close.fin", "close.rst",
// "close.lru", "close.hint", "close.decoder", "encrypted"; "" for other values.
std::string_view ConnectionStateName(ConnectionState s);

// One protocol session per tracked connection. All calls for a connection
// come from the one thread that processes its packets at the time.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;

  // The connection restarts or ends: forget everything.
  virtual void OnClear() = 0;
  // Metadata from the metrics agent.
  virtual void OnConninfo(const MetricAgentData& /*info*/) {}
  // The client endpoint ("10.0.0.5:40000", "[::1]:40000") and the server's,
  // told before the first request offer after a clear.
  virtual void OnClient(std::string_view /*client*/, std::string_view /*server*/) {}
  // A readable run of bytes.
  virtual SessionAnswer OnBytes(const ByteOffer& offer) = 0;
  // Buffered bytes of that direction were dropped undelivered: what the
  // session half-read of them is gone.
  virtual void OnLost(Dir /*dir*/, capture::PacketTime /*ts*/) {}
  // That direction's bytes of the exchange ended (ts is often the zero
  // time).
  virtual void OnEnd(Dir /*dir*/, capture::PacketTime /*ts*/) {}
  virtual void OnTurn(TurnChange change) = 0;
};

using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace bm::tcp
