#include "tcp/connection.h"

#include <algorithm>
#include <exception>

#include "base/fault.h"
#include "log/log.h"
#include "process/fatal.h"

namespace bm::tcp {
namespace {

using capture::PacketTime;
using capture::TcpPacket;
using namespace std::chrono_literals;

// Segments waiting beyond a gap before an unforced offer drops the run.
constexpr std::size_t kGapBacklog = 17;
// Segments in a row ignored as parts of earlier exchanges before the
// connection's sequence bookkeeping is distrusted (a stale entry after a
// missed close and reopen would otherwise ignore everything).
constexpr uint32_t kMaxStaleIgnored = 32;
constexpr std::chrono::milliseconds kFirstWait = 200ms;
constexpr std::chrono::milliseconds kForceAfter = 5000ms;
// Queued segments handled per run before the job yields to others.
constexpr int kBatch = 64;

bool isSyn(const TcpPacket& p) { return (p.Flags & capture::kTcpSyn) != 0; }

// Puts pkt at the front of a list, which is empty but for handler mischief.
void insertFirst(tcpStream& s, const TcpPacket& pkt) {
  if (s.packets.empty()) {
    s.packets.push_back(pkt);
  } else {
    s.packets.insert(s.packets.begin(), pkt);
  }
}

}  // namespace

tcpConnection::tcpConnection(uint64_t k, std::unique_ptr<TcpConnectionHandler> handler,
                             std::shared_ptr<ConnectionOwner> owner, const int* streamLengthLimit)
    : key(k),
      handler_(std::move(handler)),
      ownLimit_(kDefaultStreamLengthLimit),
      streamLengthLimit_(streamLengthLimit),
      owner_(std::move(owner)) {}

tcpConnection::tcpConnection(uint64_t k, std::unique_ptr<TcpConnectionHandler> handler,
                             std::shared_ptr<ConnectionOwner> owner, int streamLengthLimit)
    : key(k),
      handler_(std::move(handler)),
      ownLimit_(streamLengthLimit),
      streamLengthLimit_(&ownLimit_),
      owner_(std::move(owner)) {}

tcpConnection::~tcpConnection() = default;

const std::string& tcpConnection::deviceName() const {
  static const std::string none;
  return owner_ ? owner_->deviceName() : none;
}

// Inlined: every segment delivered at once passes here.
[[gnu::always_inline]] inline SessionAnswer tcpConnection::offerRun(Dir dir, PacketTime ts, bool last,
                                                                    bool unknownStart) {
  tcpStream& s = dir == Dir::kRequest ? request : response;
  std::vector<TcpPacket>& p = s.packets;
  if (!handler_) {
    s.dropAll();
    return {};
  }
  // The first readable run: segments that follow on, from the first one
  // with a payload (a dropped payload ends the run at once). The common
  // list of one segment needs no piece list.
  std::span<const uint8_t> one;
  std::span<const std::span<const uint8_t>> pieces;
  std::size_t run = 0;
  bool heldBeyond = false;
  if (p.size() == 1) {
    one = p[0].Payload;
    if (!one.empty()) {
      pieces = std::span<const std::span<const uint8_t>>(&one, 1);
      run = 1;
    }
  } else if (!p.empty()) {
    pieces_.clear();
    if (!p[0].Payload.empty()) {
      pieces_.push_back(p[0].Payload);
      for (run = 1; run < p.size() && continuesRun(p[run - 1], p[run]); ++run)
        pieces_.push_back(p[run].Payload);
    }
    pieces = pieces_;
    // Segments after the run (after a dropped first payload: after it).
    heldBeyond = run == 0 ? p.size() > 1 : run < p.size();
  }
  ByteOffer o;
  o.dir = dir;
  o.ts = ts;
  o.offset = p.empty() ? 0 : offsets_[dir == Dir::kRequest ? 0 : 1].Of(p[0].Seq);
  o.run = pieces;
  o.last = last;
  o.heldBeyond = heldBeyond;
  o.unknownStart = unknownStart;
  const SessionAnswer a = handler_->OnBytes(o);
  if (a.status != SessionStatus::kIncomplete) {
    s.dropAll();
    return a;
  }
  // Exactly what was consumed goes: whole segments, then the front of the
  // one the session stopped in.
  uint64_t left = a.consumed;
  std::size_t whole = 0;
  while (whole < run && left >= p[whole].Payload.size()) left -= p[whole++].Payload.size();
  if (whole > 0) s.dropFront(whole);
  if (left > 0 && !p.empty()) p[0].DropPayloadFront(static_cast<std::size_t>(left));
  return a;
}

void tcpConnection::lost(Dir dir, PacketTime ts) {
  if (handler_) handler_->OnLost(dir, ts);
}

void tcpConnection::tellClient(const TcpPacket& pkt) {
  if (clientTold_ || !handler_) return;
  handler_->OnClient(pkt.GetSrc(), pkt.GetDst());
  clientTold_ = true;
}

void tcpConnection::clearHandler() {
  clientTold_ = false;
  if (handler_) handler_->OnClear();
}

void tcpConnection::keepSegments(tcpStream& s) {
  for (TcpPacket& p : s.packets) {
    if (!p.Saved) p.Save();
  }
}

void tcpConnection::advanceNextSequence(const TcpPacket& pkt) {
  const uint32_t end = pkt.Seq + static_cast<uint32_t>(pkt.Payload.size());
  if (nextSequenceNumber == 0 || seqLess(nextSequenceNumber, end)) nextSequenceNumber = end;
}

void tcpConnection::noteHandedOn(const TcpPacket& pkt, bool inOrder) {
  if (!turnFirstSeq_) {
    // The turn's first segment: what came before it belongs to earlier turns.
    turnFirstSeq_ = pkt.Seq;
    priorTurnsEnd_ = handedEnd_;
    if (!handedEnd_) handedEnd_ = pkt.Seq;  // tracking starts (again) here
  }
  // Only bytes handed on without a gap count: a segment that fills a gap
  // later (the network lost the first copy) is new, whenever it comes.
  const uint32_t end = pkt.Seq + static_cast<uint32_t>(pkt.Payload.size());
  if (inOrder && handedEnd_ && seqLessEq(pkt.Seq, *handedEnd_)) {
    if (seqLess(*handedEnd_, end)) handedEnd_ = end;
  } else {
    handedEnd_.reset();
  }
}

bool tcpConnection::headHeld() const {
  return gapFrom_ && !request.empty() && seqLess(*gapFrom_, request.packets[0].Seq);
}

bool tcpConnection::fillsHeldGap(const TcpPacket& pkt) const {
  return headHeld() && seqLessEq(*gapFrom_, pkt.Seq);
}

bool tcpConnection::answersTurn(const TcpPacket& pkt) const {
  if (pkt.AckSeq == nextSequenceNumber) return true;
  return nextSequenceNumber != 0 && seqLess(pkt.AckSeq, nextSequenceNumber) &&
         (!answeredAck_ || seqLess(*answeredAck_, pkt.AckSeq));
}

bool tcpConnection::ignoreAsStale() {
  if (++staleIgnored_ < kMaxStaleIgnored) return true;
  staleIgnored_ = 0;
  nextSequenceNumber = 0;
  forgetHandedOn();
  return false;
}

PushResult tcpConnection::pushPacket(const TcpPacket& in) {
  const bool syn = isSyn(in);
  if (!handler_ || (in.Payload.empty() && !syn)) return {};
  trackReplyEnd(in, syn);
  const bool turnChange = isTurnChange(in);
  if (isStale(in, syn, turnChange)) return {};
  TcpPacket trimmed;
  const TcpPacket* p = &skipDelivered(in, syn, trimmed);
  if (!turnChange && !syn && !skipHeld(p, trimmed)) return {};
  const TcpPacket& pkt = *p;

  std::size_t pos = 0;
  if (turnChange) {
    changeTurn(pkt);
  } else if (placeInTurn(pkt, pos) != Placement::kAt) {
    return {};
  }

  if (syn) {
    abandonTurn();
    forgetHandedOn();
    if (pkt.IsRequest) {
      nextSequenceNumber = pkt.Seq + 1;
      requestStartSeen_ = true;
      // The request bytes begin right after the SYN (also when that is
      // sequence number 0, which nextSequenceNumber cannot tell from none).
      gapFrom_ = pkt.Seq + 1;
    }
    return {};
  }
  staleIgnored_ = 0;
  return pkt.IsRequest ? deliverRequest(pkt, pos) : deliverResponse(pkt, pos);
}

const TcpPacket& tcpConnection::skipDelivered(const TcpPacket& pkt, bool syn, TcpPacket& trimmed) const {
  if (!pkt.IsRequest || syn) return pkt;
  const TcpPacket* p = &pkt;
  // Bytes of earlier turns go first; then, of what is left, bytes already
  // seen in this turn when new ones follow them.
  const auto skipTo = [&](uint32_t from) {
    if (!seqLess(p->Seq, from)) return;
    const uint32_t skip = from - p->Seq;
    if (skip >= p->Payload.size()) return;  // nothing new: placed (or dropped) as it is
    if (p != &trimmed) trimmed = *p;
    trimmed.Seq = from;
    trimmed.SetPayload(p->Payload.subspan(skip));  // borrowed from pkt, saved if kept
    p = &trimmed;
  };
  if (priorTurnsEnd_) skipTo(*priorTurnsEnd_);
  if (nextSequenceNumber != 0) skipTo(nextSequenceNumber);
  return *p;
}

bool tcpConnection::skipHeld(const TcpPacket*& p, TcpPacket& trimmed) const {
  if (!p->IsRequest || request.empty()) return true;
  const uint32_t end = p->Seq + static_cast<uint32_t>(p->Payload.size());
  // The held segments are in sequence order: follow those that cover the
  // segment's bytes from its start without a hole.
  uint32_t from = p->Seq;
  for (const TcpPacket& h : request.packets) {
    const uint32_t heldEnd = h.Seq + static_cast<uint32_t>(h.Payload.size());
    if (seqLessEq(heldEnd, from)) continue;
    if (seqLess(from, h.Seq)) break;  // a hole: the bytes from here are new
    from = heldEnd;
    if (seqLessEq(end, from)) return false;
  }
  if (from == p->Seq) return true;
  if (p != &trimmed) trimmed = *p;
  trimmed.SetPayload(p->Payload.subspan(from - p->Seq));  // borrowed from the packet, saved if kept
  trimmed.Seq = from;
  p = &trimmed;
  return true;
}

void tcpConnection::trackReplyEnd(const TcpPacket& pkt, bool syn) {
  if (!pkt.IsRequest) {
    // The end of the reply bytes seen, stale pieces included.
    const uint32_t e = syn ? pkt.Seq + 1 : pkt.Seq + static_cast<uint32_t>(pkt.Payload.size());
    if (!respEnd_ || seqLess(*respEnd_, e)) respEnd_ = e;
  } else if (syn) {
    respEnd_.reset();
  }
}

bool tcpConnection::isTurnChange(const TcpPacket& pkt) const {
  const tcpStream& self = pkt.IsRequest ? request : response;
  const tcpStream& other = pkt.IsRequest ? response : request;
  return !other.empty() || self.lastAck != pkt.AckSeq || (pkt.IsRequest && processingResponse);
}

bool tcpConnection::isStale(const TcpPacket& pkt, bool syn, bool turnChange) {
  if (syn) return false;
  if (pkt.IsRequest && priorTurnsEnd_ &&
      seqLessEq(pkt.Seq + static_cast<uint32_t>(pkt.Payload.size()), *priorTurnsEnd_)) {
    return ignoreAsStale();  // a resend of an earlier turn's bytes
  }
  if (nextSequenceNumber == 0) return false;
  if (!pkt.IsRequest) {
    // A late piece of the previous reply: it acknowledges less than the
    // request bytes already seen, and nothing beyond what the last answer
    // acknowledged (the server is still answering earlier commands of a
    // client that keeps writing).
    return seqLess(pkt.AckSeq, nextSequenceNumber) && answeredAck_ && seqLessEq(pkt.AckSeq, *answeredAck_) &&
           ignoreAsStale();
  }
  // A request segment that lies wholly before the bytes already seen was
  // delivered before (a retransmission or a keep-alive probe); it must not
  // open a turn of its own, nor come back into this one: bytes of this turn
  // before the first segment still held were handed on already. (A segment
  // before the turn's first delivered one is an earlier one arriving late.)
  const uint32_t end = pkt.Seq + static_cast<uint32_t>(pkt.Payload.size());
  if (!seqLessEq(end, nextSequenceNumber)) return false;
  const bool handedOn = turnChange || request.empty() ||
                        (turnFirstSeq_ && seqLessEq(*turnFirstSeq_, pkt.Seq) &&
                         seqLessEq(end, headHeld() ? *gapFrom_ : request.packets[0].Seq));
  return handedOn && ignoreAsStale();
}

void tcpConnection::changeTurn(const TcpPacket& pkt) {
  const bool isReq = pkt.IsRequest;
  tcpStream& self = isReq ? request : response;
  tcpStream& other = isReq ? response : request;
  const bool selfHeld = !self.empty();
  const bool wasProcessingResponse = processingResponse;
  // Every reply byte that this request acknowledges was seen: the turn
  // changes without loss, and commands still unanswered may wait.
  const bool nothingMissed = isReq && respEnd_ && seqLessEq(pkt.AckSeq, *respEnd_);
  if (!self.empty() || !other.empty()) {
    if (nothingMissed && processingResponse && other.empty()) {
      // The client goes on writing: what it sent is offered, and commands
      // not yet answered wait for the next reply.
      pushFIN(Stamp::kLastSegment, Reply::kKeep);
    } else if (isReq || !self.empty() || processingResponse) {
      pushFIN(Stamp::kLastSegment, Reply::kFlush);
    } else {
      // A response begins while request segments wait. It answers the
      // whole request when it acknowledges every request byte seen.
      const bool answers = self.lastAck == 0 || answersTurn(pkt);
      pushFIN(Stamp::kLastSegment, answers ? Reply::kKeep : Reply::kFlush);
    }
    if (isReq) {
      handler_->OnTurn(nothingMissed ? TurnChange::kNextTurn : TurnChange::kReset);
      processingResponse = false;
      nextSequenceNumber = 0;
      turnFirstSeq_.reset();
    } else if (selfHeld || wasProcessingResponse) {
      handler_->OnTurn(TurnChange::kReset);
      processingResponse = false;
    }
  } else if (isReq || processingResponse) {
    if (isReq) turnFirstSeq_.reset();
    if (isReq != processingResponse && self.lastAck != pkt.AckSeq)
      pushFIN(Stamp::kLastSegment, Reply::kFlush);
    handler_->OnTurn(nothingMissed ? TurnChange::kNextTurn : TurnChange::kReset);
    processingResponse = false;
  }
  other.dropAll();
  self.lastAck = pkt.AckSeq;
  self.lastSeq = pkt.Seq;
}

tcpConnection::Placement tcpConnection::placeInTurn(const TcpPacket& pkt, std::size_t& pos) {
  const Dir dir = DirOf(pkt.IsRequest);
  tcpStream& self = pkt.IsRequest ? request : response;
  pos = 0;
  // Overload: at the segment limit the list is offered as a last chance;
  // past it the sequence bookkeeping goes on but the bytes are dropped.
  std::size_t held = self.size();
  const int limit = *streamLengthLimit_;
  if (limit > 0 && held == static_cast<std::size_t>(limit) && !self.packets[0].Payload.empty()) {
    if (sendPartialPayload(dir, Offer::kLast, Stamp::kLastSegment) != Offered::kNothing) held = self.size();
  }
  if (self.empty()) {
    if (self.lastSeq != 0 && pkt.Seq == self.lastSeq) return Placement::kDuplicate;  // retransmission
    self.lastSeq = pkt.Seq;
    return Placement::kAt;
  }
  if (limit > 0 && held >= static_cast<std::size_t>(limit)) {
    if (!self.packets[0].Payload.empty()) {
      for (TcpPacket& p : self.packets) p.SetPayload({});
      // A decoder may hold a position in those request bytes (a message it
      // waits to complete): like every other drop, it is told they are gone.
      // (Reply bytes are taken as they come and hold no position.)
      if (dir == Dir::kRequest) lost(dir, self.packets.back().Timestamp);
    }
    return Placement::kOverloaded;
  }
  if (seqLess(self.packets.back().Seq, pkt.Seq)) {
    self.lastSeq = pkt.Seq;
    pos = self.size();
    return Placement::kAt;
  }
  // Out of order: into its place in the list.
  auto it = std::partition_point(self.packets.begin(), self.packets.end(),
                                 [&](const TcpPacket& p) { return seqLess(p.Seq, pkt.Seq); });
  pos = static_cast<std::size_t>(it - self.packets.begin());
  if (it != self.packets.end() && it->Seq == pkt.Seq) return Placement::kDuplicate;
  if (pos == 0 && !(pkt.IsRequest && fillsHeldGap(pkt))) {
    // It would come before what the handler has already seen: abandon the
    // turn rather than reorder.
    abandonTurn();
    (pkt.IsRequest ? response : request).dropAll();
    nextSequenceNumber = 0;
    forgetHandedOn();
  }
  return Placement::kAt;
}

void tcpConnection::abandonTurn() {
  turnFirstSeq_.reset();
  pushFIN(Stamp::kNone, Reply::kFlush);
  clearHandler();
  processingResponse = false;
  forgetAnswer();
}

// Inlined into deliverRequest, which tells the three cases apart at no cost.
[[gnu::always_inline]] inline tcpConnection::Opening tcpConnection::opening(const TcpPacket& pkt,
                                                                            bool& unknownStart) {
  if (!request.empty()) return headHeld() && seqLess(*gapFrom_, pkt.Seq) ? Opening::kHeld : Opening::kFills;
  // With the list empty, every request byte before nextSequenceNumber was
  // offered (or dropped after its offer).
  if (nextSequenceNumber != 0) {
    if (!seqLess(nextSequenceNumber, pkt.Seq)) return Opening::kOpens;
    gapFrom_ = nextSequenceNumber;
    return Opening::kHeld;
  }
  if (gapFrom_) {  // the bytes after a SYN at sequence number -1
    return seqLess(*gapFrom_, pkt.Seq) ? Opening::kHeld : Opening::kOpens;
  }
  // The connection's opening was not seen: the first bytes handed on may
  // begin inside a command.
  unknownStart = !requestStartSeen_;
  requestStartSeen_ = true;
  return Opening::kOpens;
}

// Inlined: the common path (every segment consumed at once) pays no call.
[[gnu::always_inline]] inline PushResult tcpConnection::offerFirst(const TcpPacket& pkt, bool unknownStart) {
  PushResult res;
  tellClient(pkt);
  const SessionAnswer a = offerRun(Dir::kRequest, pkt.Timestamp, false, unknownStart);
  if (a.status == SessionStatus::kStop) {
    res.stopDecoding = true;
  } else if (a.status == SessionStatus::kIncomplete && !request.empty()) {
    keepSegments(request);
    res.kept = true;
  }
  return res;
}

PushResult tcpConnection::deliverFill(const TcpPacket& pkt) {
  noteHandedOn(pkt, true);
  insertFirst(request, pkt);  // borrowed for the call
  gapFrom_.reset();
  const std::optional<uint32_t> runEnd = setAsideBeyondRun();
  PushResult res = offerFirst(pkt, false);
  if (runEnd) {
    // Back behind what the handler left, still held (unless decoding
    // stopped).
    if (!res.stopDecoding) {
      request.packets.insert(request.packets.end(), heldBeyond_.packets.begin(), heldBeyond_.packets.end());
      gapFrom_ = runEnd;
      res.kept = true;
    }
    heldBeyond_.dropAll();
  }
  return res;
}

std::optional<uint32_t> tcpConnection::setAsideBeyondRun() {
  std::vector<TcpPacket>& p = request.packets;
  std::size_t run = 1;
  while (run < p.size() && continuesRun(p[run - 1], p[run])) ++run;
  if (run == p.size()) return std::nullopt;
  const auto from = p.begin() + static_cast<std::ptrdiff_t>(run);
  heldBeyond_.packets.assign(from, p.end());
  p.erase(from, p.end());
  // The handler sees the run alone (what it consumes or clears goes); the
  // missing bytes begin where the run ends.
  return p.back().Seq + static_cast<uint32_t>(p.back().Payload.size());
}

PushResult tcpConnection::deliverRequest(const TcpPacket& pkt, std::size_t pos) {
  PushResult res;
  bool unknownStart = false;
  if (pos > 0) {
    noteHandedOn(pkt, false);
    request.packets.insert(request.packets.begin() + static_cast<std::ptrdiff_t>(pos), pkt.Clone());
    res.kept = true;
  } else if (const Opening o = opening(pkt, unknownStart); o == Opening::kHeld) {
    // Bytes between those seen last and this segment have not arrived: it
    // waits, unseen by the handler, for the segment that fills the gap
    // (reordered on the way) or for the next offer of the list.
    noteHandedOn(pkt, false);
    insertFirst(request, pkt.Clone());
    res.kept = true;
  } else if (o == Opening::kFills) {
    res = deliverFill(pkt);
  } else {
    noteHandedOn(pkt, true);
    insertFirst(request, pkt);  // borrowed for the call
    gapFrom_.reset();
    res = offerFirst(pkt, unknownStart);
  }
  response.dropAll();
  processingResponse = false;
  advanceNextSequence(pkt);
  return res;
}

PushResult tcpConnection::deliverResponse(const TcpPacket& pkt, std::size_t pos) {
  if (!answersTurn(pkt)) {
    // The response does not answer this turn.
    if (!response.empty() || !request.empty()) {
      log::Debugf(
          "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d "
          "cntOtherPackets=%d",
          nextSequenceNumber, pkt.AckSeq, pos, response.size(), request.size());
    }
    pushFIN(Stamp::kLastSegment, Reply::kFlush);
    handler_->OnTurn(TurnChange::kReset);
    processingResponse = false;
    nextSequenceNumber = 0;
    return {};
  }
  answeredAck_ = pkt.AckSeq;
  SessionStatus a = SessionStatus::kIncomplete;
  if (pos > 0) {
    response.packets.insert(response.packets.begin() + static_cast<std::ptrdiff_t>(pos), pkt.Clone());
  } else {
    insertFirst(response, pkt);  // borrowed for the call
    a = offerRun(Dir::kResponse, pkt.Timestamp, false).status;
    if (a == SessionStatus::kIncomplete) keepSegments(response);
  }
  request.dropAll();
  processingResponse = true;
  PushResult res;
  res.kept = a == SessionStatus::kIncomplete && !response.empty();
  res.stopDecoding = a == SessionStatus::kStop;
  return res;
}

Offered tcpConnection::sendPartialPayload(Dir dir, Offer offer, Stamp stamp) {
  tcpStream& s = dir == Dir::kRequest ? request : response;
  bool again = false;  // a later round after undeliverable segments were dropped
  for (;;) {
    if (s.empty()) return Offered::kEmptied;
    const PayloadStatsResult st = TcpReader(s).PayloadStats();
    const std::size_t t = st.segmentsWithUnread;
    const std::size_t r = st.segmentsInRun;
    const bool gapBacklog = t - std::min(t, r) >= kGapBacklog;
    if (dir == Dir::kRequest) gapFrom_.reset();  // a held first segment is offered now
    PacketTime ts{};
    if (stamp == Stamp::kLastSegment) ts = s.packets[r > 0 ? r - 1 : 0].Timestamp;
    if (dir == Dir::kRequest && !s.packets.empty()) tellClient(s.packets[0]);
    const SessionAnswer a = offerRun(dir, ts, offer == Offer::kLast || gapBacklog);
    if (dir == Dir::kResponse) processingResponse = false;
    if (a.status != SessionStatus::kIncomplete || a.consumed > 0) {  // the handler consumed something
      return s.empty() ? Offered::kEmptied : Offered::kPartly;
    }
    if (offer == Offer::kWait && !gapBacklog) return again ? Offered::kPartly : Offered::kNothing;
    // Deliver nothing more of the readable run: drop it (at least the first
    // segment, whose bytes may already be gone) and say so.
    s.dropFront(std::max<std::size_t>(r, 1));
    lost(dir, ts);
    if (dir == Dir::kResponse) processingResponse = false;
    if (s.empty()) return Offered::kEmptied;
    offer = Offer::kWait;
    stamp = Stamp::kNone;
    again = true;
  }
}

void tcpConnection::pushFIN(Stamp replyStamp, Reply reply) {
  const bool requestWasEmpty = request.empty();
  for (Stamp stamp = Stamp::kLastSegment; !request.empty(); stamp = Stamp::kNone) {
    if (sendPartialPayload(Dir::kRequest, Offer::kLast, stamp) == Offered::kEmptied) break;
  }
  request.dropAll();
  if (reply == Reply::kFlush) {
    if (requestWasEmpty && !response.empty()) {
      for (Stamp stamp = replyStamp; !response.empty(); stamp = Stamp::kNone) {
        if (sendPartialPayload(Dir::kResponse, Offer::kLast, stamp) == Offered::kEmptied) break;
      }
    }
    if (handler_) handler_->OnEnd(Dir::kResponse, PacketTime{});
  }
  response.dropAll();
}

void tcpConnection::dropAll() {
  request.dropAll();
  response.dropAll();
}

void tcpConnection::flagEncryptedConnection() {
  uint32_t s = static_cast<uint32_t>(SyncStatus::kSync);
  bool changed = syncStatus_.compare_exchange_strong(s, static_cast<uint32_t>(SyncStatus::kSyncStopped));
  if (!changed) {
    s = static_cast<uint32_t>(SyncStatus::kAsync);
    changed = syncStatus_.compare_exchange_strong(s, static_cast<uint32_t>(SyncStatus::kAsyncStopped));
  }
  if (changed) {
    encrypted_ = true;
    dropAll();
  }
  if (owner_) owner_->sendConnectionEvent(ConnectionState::kEncrypted);
}

void tcpConnection::setAsyncMode() {
  BM_CHECK(owner_ != nullptr, "asynchronous mode needs an owner");
  if (syncStatus() != SyncStatus::kSync) return;
  pktChan_ = std::make_unique<Channel<TcpPacket>>(100);
  wait_ = 0ms;
  sameDirection_ = false;
  owner_->activeAsyncConns().fetch_add(1);
  syncStatus_.store(static_cast<uint32_t>(SyncStatus::kAsync), std::memory_order_release);
}

bool tcpConnection::queuePacket(const TcpPacket& pkt) {
  if (syncStatus() != SyncStatus::kAsync) return false;
  if (!pktChan_->Put(pkt.Clone())) return false;
  owner_->workerPool().Wake(shared_from_this());
  return true;
}

void tcpConnection::close() {
  uint32_t s = syncStatus_.load(std::memory_order_acquire);
  for (;;) {
    switch (static_cast<SyncStatus>(s)) {
      case SyncStatus::kAsync:
      case SyncStatus::kAsyncStopped:
        if (!syncStatus_.compare_exchange_weak(s, static_cast<uint32_t>(SyncStatus::kClosing))) continue;
        pktChan_->Close();  // the worker handles what is queued, then finishes
        owner_->workerPool().Wake(shared_from_this());
        return;
      case SyncStatus::kSync:
      case SyncStatus::kSyncStopped:
        if (s == static_cast<uint32_t>(SyncStatus::kSync)) {
          try {
            pushFIN(Stamp::kNone, Reply::kFlush);
          } catch (const std::exception& e) {
            log::Warnln("Recovered from panic:", deviceName(),
                        "closing connection:", std::string(e.what()) + "\n" + process::ThrowTrace());
          }
        }
        try {
          clearHandler();
        } catch (const std::exception& e) {
          log::Warnln("Recovered from panic:", deviceName(),
                      "clearing connection:", std::string(e.what()) + "\n" + process::ThrowTrace());
        }
        processingResponse = false;
        handler_.reset();
        dropAll();
        syncStatus_.store(static_cast<uint32_t>(SyncStatus::kClosed), std::memory_order_release);
        return;
      default:
        return;
    }
  }
}

void tcpConnection::Run(WorkerPool& pool) {
  if (finished_) return;
  try {
    for (int budget = kBatch;;) {
      TcpPacket pkt;
      switch (pktChan_->TryTake(pkt)) {
        case TakeStatus::kValue:
          workerPacket(pkt, pool);
          if (--budget == 0) {
            pool.Wake(shared_from_this());
            return;
          }
          continue;
        case TakeStatus::kClosed:
          finishWorker();
          return;
        case TakeStatus::kTimeout:
          break;
      }
      if (wait_ == 0ms) return;  // until the next packet
      const WorkerPool::TimePoint now = pool.Now();
      if (now < deadline_) {
        pool.WakeAt(shared_from_this(), deadline_);
        return;
      }
      workerTimeout(now);
    }
  } catch (const std::exception& e) {
    log::Warnln("Recovered from panic:", deviceName(), std::string(e.what()) + "\n" + process::ThrowTrace());
    try {
      if (owner_) owner_->removeConnection(*this);
    } catch (const std::exception& e2) {
      log::Warnln("Recovered from panic:", deviceName(),
                  "removing connection:", std::string(e2.what()) + "\n" + process::ThrowTrace());
    }
    finishWorker();
  }
}

void tcpConnection::workerPacket(const TcpPacket& pkt, WorkerPool& pool) {
  if (encrypted_) return;
  const PushResult r = pushPacket(pkt);
  if (r.stopDecoding) {
    flagEncryptedConnection();
    wait_ = 0ms;
  } else if (r.kept) {
    if (wait_ != 0ms && pkt.IsRequest == lastDirection_) {
      sameDirection_ = true;
    } else {
      wait_ = kFirstWait;
      sameDirection_ = false;
    }
    lastDirection_ = pkt.IsRequest;
  } else {
    wait_ = 0ms;
    sameDirection_ = false;
  }
  if (wait_ > 0ms) deadline_ = pool.Now() + wait_;
}

void tcpConnection::workerTimeout(WorkerPool::TimePoint now) {
  if (!sameDirection_ && wait_ <= kForceAfter) {
    wait_ *= 2;  // nothing is delivered yet
  } else {
    switch (sendPartialPayload(DirOf(lastDirection_), wait_ > kForceAfter ? Offer::kLast : Offer::kWait,
                               Stamp::kLastSegment)) {
      case Offered::kNothing:
        wait_ *= 2;
        break;
      case Offered::kPartly:
        wait_ = kFirstWait;
        break;
      case Offered::kEmptied:
        wait_ = 0ms;
        break;
    }
    sameDirection_ = false;
  }
  deadline_ = now + wait_;
}

void tcpConnection::finishWorker() {
  finished_ = true;
  try {
    if (!encrypted_) pushFIN(Stamp::kLastSegment, Reply::kFlush);
  } catch (const std::exception& e) {
    log::Warnln("Recovered from panic:", deviceName(),
                "closing connection:", std::string(e.what()) + "\n" + process::ThrowTrace());
  }
  try {
    clearHandler();
  } catch (const std::exception& e) {
    log::Warnln("Recovered from panic:", deviceName(),
                "clearing connection:", std::string(e.what()) + "\n" + process::ThrowTrace());
  }
  processingResponse = false;
  syncStatus_.store(static_cast<uint32_t>(SyncStatus::kClosed), std::memory_order_release);
  pktChan_->Close();
  TcpPacket drop;
  while (pktChan_->TryTake(drop) == TakeStatus::kValue) {
  }
  handler_.reset();
  dropAll();
  if (owner_) owner_->activeAsyncConns().fetch_sub(1);
}

}  // namespace bm::tcp
