#include "tcp/connection.h"

#include <algorithm>
#include <exception>

#include "base/fault.h"
#include "log/log.h"

namespace bm::tcp {
namespace {

using capture::PacketTime;
using capture::TcpPacket;
using namespace std::chrono_literals;

std::atomic<int> g_streamLengthLimit{100};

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

void SetStreamLengthLimit(int limit) { g_streamLengthLimit.store(limit, std::memory_order_relaxed); }
int StreamLengthLimit() { return g_streamLengthLimit.load(std::memory_order_relaxed); }

tcpConnection::tcpConnection(uint64_t k, std::unique_ptr<TcpConnectionHandler> handler,
                             std::shared_ptr<ConnectionOwner> owner)
    : key(k), handler_(std::move(handler)), owner_(std::move(owner)) {}

tcpConnection::~tcpConnection() = default;

DecoderResponse tcpConnection::callHandler(bool requestDirection, PacketTime ts, TcpReader* reader) {
  if (!handler_) return DecoderResponse::kDone;
  return requestDirection ? handler_->OnRequest(ts, reader) : handler_->OnResponse(ts, reader);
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

bool tcpConnection::answersTurn(const TcpPacket& pkt) const {
  if (pkt.AckSeq == nextSequenceNumber) return true;
  return nextSequenceNumber != 0 && seqLess(pkt.AckSeq, nextSequenceNumber) &&
         (!haveAnsweredAck_ || seqLess(answeredAck_, pkt.AckSeq));
}

bool tcpConnection::ignoreAsStale() {
  if (++staleIgnored_ < kMaxStaleIgnored) return true;
  staleIgnored_ = 0;
  nextSequenceNumber = 0;
  return false;
}

PushResult tcpConnection::pushPacket(const TcpPacket& pkt) {
  const bool isReq = pkt.IsRequest;
  const bool syn = isSyn(pkt);
  if (!handler_ || (pkt.Payload.empty() && !syn)) return {};
  tcpStream& self = isReq ? request : response;
  tcpStream& other = isReq ? response : request;
  const uint32_t end = pkt.Seq + static_cast<uint32_t>(pkt.Payload.size());
  if (!isReq) {
    // The end of the reply bytes seen, stale pieces included.
    const uint32_t e = syn ? pkt.Seq + 1 : end;
    if (!haveRespEnd_ || seqLess(respEnd_, e)) respEnd_ = e;
    haveRespEnd_ = true;
  } else if (syn) {
    haveRespEnd_ = false;
  }

  // A late piece of the previous reply: it acknowledges less than the
  // request bytes already seen, and nothing beyond what the last answer
  // acknowledged (the server is still answering earlier commands of a
  // client that keeps writing).
  if (!isReq && !syn && nextSequenceNumber != 0 && seqLess(pkt.AckSeq, nextSequenceNumber) &&
      haveAnsweredAck_ && seqLessEq(pkt.AckSeq, answeredAck_) && ignoreAsStale()) {
    return {};
  }

  const bool turnChange = !other.empty() || self.lastAck != pkt.AckSeq || (isReq && processingResponse);

  // A request segment that lies wholly before the bytes already seen was
  // delivered before (a retransmission or a keep-alive probe); it must not
  // open a turn of its own.
  if (isReq && !syn && nextSequenceNumber != 0 && seqLessEq(end, nextSequenceNumber) &&
      (turnChange || self.empty()) && ignoreAsStale()) {
    return {};
  }

  std::size_t pos = 0;
  if (turnChange) {
    const bool selfHeld = !self.empty();
    const bool wasProcessingResponse = processingResponse;
    // Every reply byte that this request acknowledges was seen: the turn
    // changes without loss.
    const bool nothingMissed = isReq && haveRespEnd_ && seqLessEq(pkt.AckSeq, respEnd_);
    if (!self.empty() || !other.empty()) {
      if (nothingMissed && processingResponse && other.empty()) {
        // The client goes on writing: what it sent is offered, and commands
        // not yet answered wait for the next reply.
        pushFIN(true, true);
      } else if (isReq || !self.empty() || processingResponse) {
        pushFIN(true, false);
      } else {
        // A response begins while request segments wait. It answers the
        // whole request when it acknowledges every request byte seen.
        const bool keepResponse = self.lastAck == 0 || answersTurn(pkt);
        pushFIN(true, keepResponse);
      }
      if (isReq) {
        nothingMissed ? handler_->OnNextTurn() : handler_->OnReset();
        processingResponse = false;
        nextSequenceNumber = 0;
      } else if (selfHeld || wasProcessingResponse) {
        handler_->OnReset();
        processingResponse = false;
      }
    } else if (isReq || processingResponse) {
      if (isReq != processingResponse && self.lastAck != pkt.AckSeq) pushFIN(true, false);
      nothingMissed ? handler_->OnNextTurn() : handler_->OnReset();
      processingResponse = false;
    }
    other.dropAll();
    self.lastAck = pkt.AckSeq;
    self.lastSeq = pkt.Seq;
    pos = 0;
  } else {
    std::size_t b = self.size();
    const int limit = StreamLengthLimit();
    if (limit > 0 && b == static_cast<std::size_t>(limit) && !self.packets[0].Payload.empty()) {
      if (sendPartialPayload(isReq, true, true) != 0) b = self.size();
    }
    if (!self.empty()) {
      if (limit > 0 && b >= static_cast<std::size_t>(limit)) {
        // Overloaded: keep the sequence bookkeeping, drop the bytes.
        if (!self.packets[0].Payload.empty()) {
          for (TcpPacket& p : self.packets) p.SetPayload({});
        }
        return {};
      }
      if (seqLess(self.packets.back().Seq, pkt.Seq)) {
        self.lastSeq = pkt.Seq;
        pos = self.size();
      } else {
        auto it = std::partition_point(self.packets.begin(), self.packets.end(),
                                       [&](const TcpPacket& p) { return seqLess(p.Seq, pkt.Seq); });
        pos = static_cast<std::size_t>(it - self.packets.begin());
        if (it != self.packets.end() && it->Seq == pkt.Seq) return {};  // duplicate
        if (pos == 0) {
          // It would come before what the handler has already seen: abandon
          // the turn rather than reorder.
          pushFIN(false, false);
          handler_->OnClear();
          processingResponse = false;
          forgetAnswer();
          other.dropAll();
          nextSequenceNumber = 0;
        }
      }
    } else {
      if (self.lastSeq != 0 && pkt.Seq == self.lastSeq) return {};  // retransmission
      self.lastSeq = pkt.Seq;
      pos = 0;
    }
  }

  if (syn) {
    pushFIN(false, false);
    handler_->OnClear();
    processingResponse = false;
    forgetAnswer();
    if (isReq) nextSequenceNumber = pkt.Seq + 1;
    return {};
  }

  staleIgnored_ = 0;
  PushResult res;
  if (isReq) {
    if (pos > 0) {
      self.packets.insert(self.packets.begin() + static_cast<std::ptrdiff_t>(pos), pkt.Clone());
      res.kept = true;
    } else {
      insertFirst(self, pkt);  // borrowed for the call
      TcpReader reader(self);
      const DecoderResponse a = handler_->OnRequest(pkt.Timestamp, &reader);
      if (a == DecoderResponse::kDone) {
        self.dropAll();
      } else if (a == DecoderResponse::kStop) {
        self.dropAll();
        res.stopDecoding = true;
      } else {
        keepSegments(self);
        res.kept = true;
      }
    }
    response.dropAll();
    processingResponse = false;
    advanceNextSequence(pkt);
    return res;
  }

  if (answersTurn(pkt)) {
    answeredAck_ = pkt.AckSeq;
    haveAnsweredAck_ = true;
    DecoderResponse a = DecoderResponse::kIncomplete;
    if (pos > 0) {
      self.packets.insert(self.packets.begin() + static_cast<std::ptrdiff_t>(pos), pkt.Clone());
    } else {
      insertFirst(self, pkt);  // borrowed for the call
      TcpReader reader(self);
      a = handler_->OnResponse(pkt.Timestamp, &reader);
      if (a == DecoderResponse::kIncomplete) {
        keepSegments(self);
      } else {
        self.dropAll();
      }
    }
    request.dropAll();
    processingResponse = true;
    res.kept = a == DecoderResponse::kIncomplete;
    res.stopDecoding = a == DecoderResponse::kStop;
    return res;
  }

  // The response does not answer this turn.
  if (!self.empty() || !other.empty()) {
    log::Debugf("pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
                nextSequenceNumber, pkt.AckSeq, pos, self.size(), other.size());
  }
  pushFIN(true, false);
  handler_->OnReset();
  processingResponse = false;
  nextSequenceNumber = 0;
  return {};
}

int tcpConnection::sendPartialPayload(bool requestDirection, bool force, bool useLastTimestamp) {
  tcpStream& s = requestDirection ? request : response;
  bool again = false;  // a later round after undeliverable segments were dropped
  for (;;) {
    if (s.empty()) return 2;
    TcpReader reader(s);
    const PayloadStatsResult st = reader.PayloadStats();
    const std::size_t t = st.segmentsWithUnread;
    const std::size_t r = st.segmentsInRun;
    reader.SetLastOffer(force || t - std::min(t, r) >= kGapBacklog);
    PacketTime ts{};
    if (useLastTimestamp) ts = s.packets[r > 0 ? r - 1 : 0].Timestamp;
    const std::size_t before = s.size();
    callHandler(requestDirection, ts, &reader);
    if (!requestDirection) processingResponse = false;
    if (s.size() != before) {  // the handler consumed something
      return s.empty() ? 2 : 1;
    }
    if (!force && t - std::min(t, r) < kGapBacklog) return again ? 1 : 0;
    // Deliver nothing more of the readable run: drop it (at least the first
    // segment, whose bytes may already be gone) and say so.
    s.dropFront(std::max<std::size_t>(r, 1));
    callHandler(requestDirection, ts, nullptr);
    if (!requestDirection) processingResponse = false;
    if (s.empty()) return 2;
    force = false;
    useLastTimestamp = false;
    again = true;
  }
}

void tcpConnection::pushFIN(bool useLastTimestampForResponse, bool keepResponse) {
  const bool requestWasEmpty = request.empty();
  for (bool first = true; !request.empty(); first = false) {
    if (sendPartialPayload(true, true, first) == 2) break;
  }
  request.dropAll();
  if (!keepResponse) {
    if (requestWasEmpty && !response.empty()) {
      for (bool first = true; !response.empty(); first = false) {
        if (sendPartialPayload(false, true, first && useLastTimestampForResponse) == 2) break;
      }
    }
    if (handler_) handler_->OnResponse(PacketTime{}, nullptr);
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
            pushFIN(false, false);
          } catch (const std::exception& e) {
            log::Warnln("Recovered from panic:", owner_->deviceName(), "closing connection:", e.what());
          }
        }
        try {
          if (handler_) handler_->OnClear();
        } catch (const std::exception& e) {
          log::Warnln("Recovered from panic:", owner_->deviceName(), "clearing connection:", e.what());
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
    log::Warnln("Recovered from panic:", owner_->deviceName(), e.what());
    try {
      owner_->removeConnection(*this);
    } catch (const std::exception& e2) {
      log::Warnln("Recovered from panic:", owner_->deviceName(), "removing connection:", e2.what());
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
    if (wait_ == 0ms) {
      wait_ = kFirstWait;
      sameDirection_ = false;
    } else if (pkt.IsRequest == lastDirection_) {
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
    switch (sendPartialPayload(lastDirection_, wait_ > kForceAfter, true)) {
      case 0:
        wait_ *= 2;
        break;
      case 1:
        wait_ = kFirstWait;
        break;
      default:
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
    if (!encrypted_) pushFIN(true, false);
  } catch (const std::exception& e) {
    log::Warnln("Recovered from panic:", owner_->deviceName(), "closing connection:", e.what());
  }
  try {
    if (handler_) handler_->OnClear();
  } catch (const std::exception& e) {
    log::Warnln("Recovered from panic:", owner_->deviceName(), "clearing connection:", e.what());
  }
  processingResponse = false;
  syncStatus_.store(static_cast<uint32_t>(SyncStatus::kClosed), std::memory_order_release);
  pktChan_->Close();
  TcpPacket drop;
  while (pktChan_->TryTake(drop) == TakeStatus::kValue) {
  }
  handler_.reset();
  dropAll();
  owner_->activeAsyncConns().fetch_sub(1);
}

}  // namespace bm::tcp
