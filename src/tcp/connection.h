// Per-connection reassembly: turns one client connection's captured segments
// (duplicated, reordered, with gaps) into a request/response conversation for
// the connection's protocol handler.
//
// Each direction keeps the segments of the message in flight (tcpStream). A
// new exchange (turn) begins when the other side starts to speak or the
// acknowledgement number changes. The handler is offered the buffered bytes
// through a fresh TcpReader when a segment becomes the first of its
// direction's list, when the other side starts to answer, when the
// connection closes, and, for data stuck behind a gap, after a timeout. An
// offer is the list's first readable run (handler.h); the list is trimmed by
// exactly what the handler consumed.
//
// Sequence numbers are compared in serial (RFC 1982) order everywhere, so a
// conversation that crosses 2^32 is handled like any other.
//
// Segments consumed at once are never copied: the borrowed capture record is
// placed in the list for the handler call and saved only if it must stay.
//
// Threads: in synchronous mode everything runs on the sniffer's capture
// thread. In asynchronous mode the connection is a job of a WorkerPool fed by
// a queue of 100 segments; the capture thread only reads syncStatus and puts
// saved copies on the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "capture/packet.h"
#include "tcp/handler.h"
#include "tcp/reader.h"
#include "tcp/seq.h"
#include "tcp/worker_pool.h"

namespace bm::tcp {

class tcpConnection;

// What a connection needs from the sniffer that owns it.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // Puts the event on the connection-event queue, waiting while it is full;
  // nothing when there is no queue.
  virtual void sendConnectionEvent(ConnectionState event) = 0;
  // Removes the connection from the table and the usage list, under the
  // table lock, if the table still maps its key to this very connection.
  virtual void removeConnection(const tcpConnection& conn) = 0;
  virtual std::atomic<int32_t>& activeAsyncConns() = 0;
  virtual const std::string& deviceName() const = 0;
  virtual WorkerPool& workerPool() = 0;
};

// The per-direction segment limit of a connection unless told otherwise (the
// stream-length-limit option's default).
inline constexpr int kDefaultStreamLengthLimit = 100;

enum class SyncStatus : uint32_t {
  kSync = 0,          // processed on the capture thread
  kSyncStopped = 1,   // synchronous, decoding stopped
  kAsync = 2,         // processed by the worker job
  kAsyncStopped = 3,  // asynchronous, decoding stopped
  kClosing = 4,       // the worker has been told to finish
  kClosed = 5,
};

// How hard an offer presses the handler: kWait lets it keep an incomplete
// run for later; kLast is its last chance (whatever it leaves is dropped).
enum class Offer { kWait, kLast };

// The time an offer carries: none, or that of the last segment of the run.
enum class Stamp { kNone, kLastSegment };

// What an offer achieved.
enum class Offered {
  kNothing,  // nothing consumed or dropped
  kPartly,   // part consumed or dropped; segments remain
  kEmptied,  // the list is now empty
};

// What happens to the reply when a turn is closed: delivered (and the
// handler told the reply ended) or kept for the next turn.
enum class Reply { kFlush, kKeep };

struct PushResult {
  bool kept = false;          // data was left buffered, waiting for more
  bool stopDecoding = false;  // the handler answered kStop
};

class tcpConnection final : public WorkerPool::Job {
 public:
  // owner may be null for a connection used on its own (no events, no
  // asynchronous mode). The stream-length limit is the most segments a
  // direction buffers (zero or negative: no limit): the owner's setting,
  // which it outlives, or a value of the connection's own.
  tcpConnection(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler,
                std::shared_ptr<ConnectionOwner> owner, const int* streamLengthLimit);
  tcpConnection(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler,
                std::shared_ptr<ConnectionOwner> owner, int streamLengthLimit = kDefaultStreamLengthLimit);
  ~tcpConnection() override;

  // The one entry for every segment that carries payload or SYN; pkt may be
  // borrowed (it is saved if it must stay).
  PushResult pushPacket(const capture::TcpPacket& pkt);

  // Offers a direction's buffered segments to the handler once more and
  // drops what cannot be delivered.
  Offered sendPartialPayload(Dir dir, Offer offer, Stamp stamp);

  // Hands everything buffered to the handler and empties both lists; the
  // reply is delivered (stamped as given) or kept.
  void pushFIN(Stamp replyStamp, Reply reply);

  // Ends the connection's processing. Synchronous: at once, on the calling
  // (capture) thread. Asynchronous: the worker finishes it later; returns at
  // once.
  void close();

  // Moves the connection to asynchronous mode (from kSync only).
  void setAsyncMode();

  // Stops decoding after the handler answered kStop.
  void flagEncryptedConnection();

  // Capture thread, asynchronous mode: queues a saved copy of pkt, waiting
  // while 100 are queued. A copy for a connection whose worker has ended is
  // discarded; returns false then.
  bool queuePacket(const capture::TcpPacket& pkt);

  SyncStatus syncStatus() const {
    return static_cast<SyncStatus>(syncStatus_.load(std::memory_order_acquire));
  }

  // WorkerPool::Job: the asynchronous worker.
  void Run(WorkerPool& pool) override;

  const uint64_t key;
  tcpStream request;
  tcpStream response;
  int64_t synTs = 0;  // client SYN capture time, ns since the epoch; 0 if not seen
  int64_t ackTs = 0;  // client's first bare ACK during the handshake
  uint32_t usageListNode = 0;
  uint32_t nextSequenceNumber = 0;
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;

  // The worker's current wait (0: none); for tests.
  std::chrono::milliseconds workerWait() const { return wait_; }

 private:
  // Offers the first readable run of a direction's list to the handler and
  // trims what it consumed: kDone and kStop empty the list, kIncomplete
  // drops the consumed bytes exactly.
  SessionAnswer offerRun(Dir dir, capture::PacketTime ts, bool last, bool unknownStart = false);
  // The handler is told that buffered bytes of dir were dropped.
  void lost(Dir dir, capture::PacketTime ts);
  // Tells the handler the client endpoint before its first request offer
  // after a clear.
  void tellClient(const capture::TcpPacket& pkt);
  void clearHandler();
  // The owner's device name for log lines; empty without an owner.
  const std::string& deviceName() const;
  // The steps of pushPacket, in order.
  void trackReplyEnd(const capture::TcpPacket& pkt, bool syn);
  // A request segment that repeats request bytes already seen before new
  // ones (a retransmission that the sender packed with more data): the new
  // bytes alone, in `trimmed`; otherwise the segment itself. The repeated
  // bytes must not reach the decoder twice.
  const capture::TcpPacket& skipDelivered(const capture::TcpPacket& pkt, bool syn,
                                          capture::TcpPacket& trimmed) const;
  // A request segment of this turn whose first bytes (or all of them) are
  // held already: the sender resent part of a segment that the capture saw
  // but the receiver dropped. False when nothing is new; otherwise `p` is the
  // segment itself or its new bytes alone, in `trimmed`.
  bool skipHeld(const capture::TcpPacket*& p, capture::TcpPacket& trimmed) const;
  bool isTurnChange(const capture::TcpPacket& pkt) const;
  // A segment of an earlier exchange (a late reply piece, a retransmitted
  // request) that must not open a turn; counted by ignoreAsStale.
  bool isStale(const capture::TcpPacket& pkt, bool syn, bool turnChange);
  void changeTurn(const capture::TcpPacket& pkt);
  // Where a segment of the current turn goes in its list.
  enum class Placement { kAt, kDuplicate, kOverloaded };
  Placement placeInTurn(const capture::TcpPacket& pkt, std::size_t& pos);
  // Drops the turn and tells the handler to forget everything.
  void abandonTurn();
  // Forgets which request bytes were handed on (the next ones start afresh).
  void forgetHandedOn() {
    handedEnd_.reset();
    priorTurnsEnd_.reset();
  }
  PushResult deliverRequest(const capture::TcpPacket& pkt, std::size_t pos);
  PushResult deliverResponse(const capture::TcpPacket& pkt, std::size_t pos);
  // Saves the records of a list that still borrow their payload.
  static void keepSegments(tcpStream& s);
  void advanceNextSequence(const capture::TcpPacket& pkt);
  // Keeps the end of the request bytes handed on without a gap (in order:
  // handed to the decoder as the first of the list, not held behind a gap).
  void noteHandedOn(const capture::TcpPacket& pkt, bool inOrder);
  // True when a response answers the requests of this turn: it acknowledges
  // every request byte seen, or (a client that keeps writing while the
  // server answers) part of them, beyond what the previous answer
  // acknowledged.
  bool answersTurn(const capture::TcpPacket& pkt) const;
  // The request list's first segment waits for earlier bytes: the handler
  // has not been offered it.
  bool headHeld() const;
  // A request segment that goes before a held first segment without
  // reaching back into the bytes offered already.
  bool fillsHeldGap(const capture::TcpPacket& pkt) const;
  // What a request segment that would open the list does: it is held back
  // when it begins beyond the bytes seen; it fills the gap before held
  // segments, perhaps only in part; or it opens the list. Sets unknownStart
  // for the first request bytes of a connection whose opening was not seen.
  enum class Opening { kHeld, kFills, kOpens };
  Opening opening(const capture::TcpPacket& pkt, bool& unknownStart);
  // Offers the request list, whose first segment is pkt, to the handler.
  PushResult offerFirst(const capture::TcpPacket& pkt, bool unknownStart);
  // A segment that fills the gap before held segments, perhaps only in part:
  // the held ones that it does not reach stay held.
  PushResult deliverFill(const capture::TcpPacket& pkt);
  // Before the handler is offered the request list: moves the segments
  // beyond its first readable run to heldBeyond_, so that they outlive the
  // offer, and returns where the run ends (the missing bytes begin); none
  // when the run reaches the end of the list.
  std::optional<uint32_t> setAsideBeyondRun();
  void forgetAnswer() { answeredAck_.reset(); }
  // Counts a segment ignored as belonging to an earlier exchange; true while
  // the ignoring may go on.
  bool ignoreAsStale();
  void workerPacket(const capture::TcpPacket& pkt, WorkerPool& pool);
  void workerTimeout(WorkerPool::TimePoint now);
  void finishWorker();
  void dropAll();

  std::unique_ptr<TcpConnectionHandler> handler_;
  const int ownLimit_;
  const int* const streamLengthLimit_;
  // The handler knows the client endpoint (since its last clear).
  bool clientTold_ = false;
  // The pieces of the run being offered (storage reused between offers).
  std::vector<std::span<const uint8_t>> pieces_;
  // Stream offsets of the two directions.
  StreamOffsets offsets_[2];
  std::shared_ptr<ConnectionOwner> owner_;
  std::atomic<uint32_t> syncStatus_{0};
  std::unique_ptr<Channel<capture::TcpPacket>> pktChan_;
  bool encrypted_ = false;
  // The request stream's start is known: the client's SYN was seen, or
  // request bytes were handed on already.
  bool requestStartSeen_ = false;
  uint32_t staleIgnored_ = 0;
  // The acknowledgement number of the last response that answered a turn.
  std::optional<uint32_t> answeredAck_;
  // The first request segment handed on in this turn.
  std::optional<uint32_t> turnFirstSeq_;
  // Just past the request bytes handed on so far without a gap, and as it
  // was when this turn's first segment was handed on: bytes before that
  // belong to earlier turns and were handed on already (a resend arriving
  // once the conversation moved on). After a gap the tracking starts again
  // with the next turn.
  std::optional<uint32_t> handedEnd_;
  std::optional<uint32_t> priorTurnsEnd_;
  // A request segment that begins beyond the bytes seen so far (with the
  // list empty: beyond nextSequenceNumber) is held back, unseen by the
  // handler, until the bytes in between arrive (a reordered segment of a
  // long message, which the handler consumes as it passes) or the list is
  // offered again. gapFrom_ is where the missing bytes begin.
  std::optional<uint32_t> gapFrom_;
  // Held request segments set aside while the handler is offered the run
  // before them; empty between offers.
  tcpStream heldBeyond_;
  // Just past the last reply byte seen.
  std::optional<uint32_t> respEnd_;

  // Worker state (asynchronous mode).
  std::chrono::milliseconds wait_{0};
  bool lastDirection_ = false;  // direction of the last kept packet (true: request)
  bool sameDirection_ = false;  // the last two kept packets went the same way
  WorkerPool::TimePoint deadline_{};
  bool finished_ = false;
};

}  // namespace bm::tcp
