// The interface between connection tracking and the protocol decoders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "capture/packet.h"

namespace bm {
struct MetricAgentData;  // connection metadata from the metrics agent
}  // namespace bm

namespace bm::tcp {

class TcpReader;

// A decoder's answer to OnRequest and OnResponse.
enum class DecoderResponse : uint8_t {
  kIncomplete = 0,  // the data stays buffered; it is offered again with more
  kDone = 1,        // the buffered segments of that direction may be dropped
  kStop = 2,        // done, and stop decoding this connection (event 9)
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
  kEncrypted = 9,     // a decoder answered kStop
};

// "open.syn", "open.nosyn", "open.hint", "close.fin", "close.rst",
// "close.lru", "close.hint", "close.decoder", "encrypted"; "" for other values.
std::string_view ConnectionStateName(ConnectionState s);

// One protocol decoder per tracked connection. All calls for a connection
// come from the one thread that processes its packets at the time.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;

  // The connection restarts or ends: forget everything.
  virtual void OnClear() = 0;
  // Metadata from the metrics agent.
  virtual void OnConninfo(const MetricAgentData& /*info*/) {}
  // Request bytes are buffered; reader is null when segments that could not
  // be delivered were dropped. The reader and its segments are valid for the
  // call only.
  virtual DecoderResponse OnRequest(capture::PacketTime ts, TcpReader* reader) = 0;
  // The current exchange was resynchronised: drop partial state.
  virtual void OnReset() = 0;
  // A new request turn begins and every reply the client acknowledges was
  // seen: nothing was lost, so commands still unanswered (a client that
  // keeps writing while replies come back) may wait for the next reply.
  // Decoders that keep no such state treat it as OnReset.
  virtual void OnNextTurn() { OnReset(); }
  // Response bytes are buffered; reader is null when the response side ended
  // (ts is then often the zero time).
  virtual DecoderResponse OnResponse(capture::PacketTime ts, TcpReader* reader) = 0;
};

using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace bm::tcp
