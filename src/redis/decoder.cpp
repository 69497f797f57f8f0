#include "redis/decoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>

#include "base/pool.h"
#include "base/text.h"
#include "digest/command_text.h"
#include "digest/digest.h"
#include "digest/query_id.h"
#include "log/log.h"
#include "redis/parser.h"

namespace bm::redis {

using tcp::DecoderResponse;
using tcp::TcpReader;

namespace {

std::atomic<bool> g_text_capture{true};
constinit thread_local uint64_t t_batchesPut = 0;
std::atomic<UnknownCommandObserver> g_unknown_observer{nullptr};
std::atomic<ReplyTiming> g_reply_timing{ReplyTiming::kPerReply};
std::shared_ptr<Channel<uint8_t>> g_logins;

// The number a command without an event waits under in the pairing.
constexpr uint64_t kNoRecord = UINT64_MAX;

// Parsing scratch, shared by the decoders that run on one thread: a decoder
// uses it only within one handler call.
MessageParser& Parser() {
  thread_local MessageParser parser;
  return parser;
}

std::vector<std::string_view>& Args() {
  thread_local std::vector<std::string_view> args;
  return args;
}

std::string OffsetText(tcp::Offset o) { return Sprintf("{%d %d}", o.packetIx, o.packetOffset); }

// An array element's text as an argument: strings and integers as they are,
// anything else (an array, an error line) as "?".
std::string_view ArgText(const MessageParser& parser, const MessageParser::Element& e) {
  return e.msg == MT_STRING || e.msg == MT_INTEGER ? parser.text(e) : std::string_view("?");
}

// Fills args with the elements after the first of the array at index i.
void CollectArgs(const MessageParser& parser, uint32_t i, std::vector<std::string_view>& args) {
  const std::span<const MessageParser::Element> all = parser.elements();
  args.clear();
  const uint32_t end = i + all[i].size;
  for (uint32_t c = MessageParser::next(all, i + 1); c < end; c = MessageParser::next(all, c)) {
    args.push_back(ArgText(parser, all[c]));
  }
}

// Steps the reader back over the last n bytes that Next handed out (Next
// stays within one segment, so they lie in the current one).
void Unread(TcpReader& reader, std::size_t n) {
  tcp::Offset o = reader.Save();
  o.packetOffset -= static_cast<uint32_t>(n);
  reader.Load(o);
}

// Decimal digits of n.
std::size_t Digits(uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// True when the parsed message, `size` bytes on the wire, is a non-empty
// array of bulk strings and nothing else: any other element form is shorter
// on the wire than a bulk string of the same text.
bool BulkStringsOnly(const MessageParser& parser, std::size_t size) {
  const std::span<const MessageParser::Element> all = parser.elements();
  if (all.empty() || all[0].msg != MT_ARRAY || all[0].count == 0 || all.size() != all[0].count + 1u)
    return false;
  std::size_t expected = 3 + Digits(all[0].count);
  for (std::size_t k = 1; k < all.size(); ++k) {
    if (all[k].msg != MT_STRING) return false;
    expected += 5 + Digits(all[k].textLen) + all[k].textLen;
  }
  return expected == size;
}

// The command that the array at index i carries, as the events' text shows
// it (secrets redacted), for debug lines.
std::string DebugText(const MessageParser& parser, uint32_t i) {
  const std::span<const MessageParser::Element> all = parser.elements();
  std::vector<std::string_view> args;
  while (all[i].msg == MT_ARRAY && all[i].count > 0) {
    CollectArgs(parser, i, args);
    ++i;
  }
  if (all[i].msg != MT_STRING) return std::string();
  return digest::CommandText(parser.text(all[i]), args);
}

// The query id of a digest. Ids are remembered per thread in a small
// direct-mapped table, as the same few digests recur over and over (the one
// used last is checked before anything is hashed); long digests are not
// kept.
uint64_t QueryIdOf(const std::string& digest) {
  constexpr std::size_t kSlots = 256;
  constexpr std::size_t kLongest = 256;
  struct Slot {
    std::string digest;
    uint64_t id = 0;
  };
  thread_local std::array<Slot, kSlots> cache;
  thread_local const Slot* last = nullptr;
  if (last != nullptr && last->digest == digest) return last->id;
  if (digest.size() > kLongest || digest.empty()) return digest::QueryId(digest);
  Slot& slot = cache[std::hash<std::string_view>{}(digest) % kSlots];
  if (slot.digest != digest) {
    slot.id = digest::QueryId(digest);
    slot.digest = digest;
  }
  last = &slot;
  return slot.id;
}

// Digests and their query ids by command shape (digest::ShapeKey), per
// thread in a small direct-mapped table: the commands of a workload come in
// few shapes, and a hit costs neither a digest nor a query id.
struct ShapeSlot {
  std::string key;
  std::string_view verb;
  EventText digest;
  uint64_t id = 0;
};

// A cheap hash of a shape, eight bytes at a time.
uint64_t HashShape(std::string_view s) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  // The tail: the last eight bytes (overlapping the words above), or the
  // short shape's bytes in two overlapping loads.
  uint64_t w = 0;
  const std::size_t r = s.size() - i;
  if (r > 0) {
    if (s.size() >= 8) {
      std::memcpy(&w, s.data() + s.size() - 8, 8);
    } else if (r >= 4) {
      uint32_t a = 0, b = 0;
      std::memcpy(&a, s.data(), 4);
      std::memcpy(&b, s.data() + r - 4, 4);
      w = static_cast<uint64_t>(a) << 32 | b;
    } else {
      w = static_cast<uint64_t>(static_cast<unsigned char>(s[0])) << 16 |
          static_cast<uint64_t>(static_cast<unsigned char>(s[r / 2])) << 8 | static_cast<unsigned char>(s[r - 1]);
    }
  }
  h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

const ShapeSlot* DigestByShape(std::string_view command, std::span<const std::string_view> args) {
  constexpr std::size_t kSlots = 256;
  thread_local std::array<ShapeSlot, kSlots> cache;
  thread_local digest::Shape shape;
  const uint32_t flags = digest::Flags();
  const digest::CommandTable table = digest::ActiveCommandTable();
  if (!digest::ShapeKey(command, args, flags, table, shape)) return nullptr;
  const std::string_view key = shape.view();
  // The shape of the last command is checked before anything is hashed:
  // commands come in runs of one shape.
  thread_local ShapeSlot* last = nullptr;
  if (last != nullptr && last->key == key) return last;
  ShapeSlot& slot = cache[HashShape(key) % kSlots];
  last = &slot;
  if (slot.key == key) return &slot;
  digest::Digested d = digest::Digest(command, args, flags, digest::CollapsiblePrefixes(), table);
  if (d.verb.empty()) {
    last = nullptr;
    return nullptr;
  }
  slot.key = key;
  slot.verb = d.verb;
  slot.id = QueryIdOf(d.digest);
  slot.digest = d.digest;
  return &slot;
}

// out := t - from; false when that does not fit in 64 bits.
bool Elapsed(TimePoint t, TimePoint from, Duration& out) {
  int64_t d = 0;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), from.time_since_epoch().count(), &d)) return false;
  out = Duration(d);
  return true;
}

// Sets the duration of r from its request to t, or the window's floor when
// that falls outside the window.
void SetDuration(query::EventRecord& r, TimePoint t) {
  Duration d{};
  if (!Elapsed(t, r.timestamp, d) || d < kMinDuration || d >= kMaxDuration) {
    d = kMinDuration;
    r.outside_window = true;
  } else {
    r.outside_window = false;
  }
  r.duration = d;
}

// Serial order of sequence numbers: a before or at b.
bool SeqLessEq(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) >= 0; }

}  // namespace

Result<ReplyTiming> ParseReplyTiming(std::string_view s) {
  if (s == "reply") return ReplyTiming::kPerReply;
  if (s == "turn") return ReplyTiming::kTurn;
  return Error(Sprintf("invalid reply timing %q: want \"reply\" or \"turn\"", s));
}
void SetReplyTiming(ReplyTiming t) { g_reply_timing.store(t, std::memory_order_relaxed); }
ReplyTiming GetReplyTiming() { return g_reply_timing.load(std::memory_order_relaxed); }
void SetLoginQueue(std::shared_ptr<Channel<uint8_t>> logins) { g_logins = std::move(logins); }

// What the pairing decides, applied to the waiting records.
// What the pairing decides, noted beside the waiting records (in their
// answers_, written in order and applied to the records when they are
// handed on, so that a reply touches 16 bytes rather than its record).
struct RedisConnectionState::Sink {
  RedisConnectionState& s;

  Answer* answer(uint64_t n) {
    if (n == kNoRecord || n < s.base_ || n - s.base_ >= s.answers_.size()) return nullptr;
    return &s.answers_[static_cast<std::size_t>(n - s.base_)];
  }
  void Time(uint64_t& n) {
    Answer* a = answer(n);
    if (a == nullptr) return;
    a->at = s.replyTs_;
    a->how = Answer::kTimed;
    if (s.reply_ != nullptr) a->bytes = static_cast<uint32_t>(std::min<uint64_t>(s.reply_->bytes, UINT32_MAX));
  }
  void Release(uint64_t&& n, std::string_view code, bool untimed) {
    Answer* a = answer(n);
    if (a == nullptr) return;
    const std::size_t i = static_cast<std::size_t>(n - s.base_);
    if (!code.empty()) {
      a->code = query::InternErrorCode(code);
      const std::string_view verb = s.pendingEvents[i].verb;
      if (g_logins && (verb == "auth" || (verb == "hello" && code == "WRONGPASS"))) g_logins->Offer(1);
    }
    if (untimed) {
      if (s.byTurn_) {
        a->at = s.turnTs_;
        a->how = Answer::kTimed;
        Counters().timedByTurn.fetch_add(1, std::memory_order_relaxed);
      } else {
        // Never answered (CLIENT REPLY OFF or SKIP): counted, not timed.
        a->how = Answer::kUntimed;
      }
    }
    s.released_ = std::max(s.released_, i + 1);
  }
};

DecoderCounters& Counters() {
  static DecoderCounters counters;
  return counters;
}

uint64_t BatchesPutOnThisThread() { return t_batchesPut; }

void SetUnknownCommandObserver(UnknownCommandObserver observer) { g_unknown_observer.store(observer); }

bool TextCaptureFromOptions(bool disableSampling, std::string_view queryLog) {
  return !disableSampling || !queryLog.empty();
}
void SetTextCapture(bool on) { g_text_capture.store(on, std::memory_order_relaxed); }
bool TextCapture() { return g_text_capture.load(std::memory_order_relaxed); }

std::string_view StateName(RedisTransactionState s) {
  switch (s) {
    case ST_INIT:
      return "ST_INIT";
    case ST_RESET:
      return "ST_RESET";
    case ST_REQ_PROCESSING:
      return "ST_REQ_PROCESSING";
    case ST_REQ_PROCESSED:
      return "ST_REQ_PROCESSED";
    case ST_CORRUPTED:
      return "ST_CORRUPTED";
  }
  return "ST_UNKNOWN";
}

RedisConnectionState::RedisConnectionState(std::shared_ptr<query::QueryEventQueue> events)
    : Events(std::move(events)), captureText_(TextCapture()), perReply_(GetReplyTiming() == ReplyTiming::kPerReply) {}

void RedisConnectionState::OnClear() {
  log::Debugf("{%s} #### OnClear state %d %s", origin, static_cast<int>(state), StateName(state));
  origin.clear();
  dropCarried(true);
  resetConnection();
  answered_ = false;
  pairing_.ResetModes();
  lost_ = false;
  turnStart_ = false;
}

void RedisConnectionState::OnReset() { resetConnection(); }

void RedisConnectionState::OnNextTurn() {
  startingOffset.Reset();
  state = origin.empty() ? ST_INIT : ST_RESET;
}

void RedisConnectionState::resetConnection() {
  startingOffset.Reset();
  sendEvents(TimePoint{});
  synced_ = false;
  state = origin.empty() ? ST_INIT : ST_RESET;
}

DecoderResponse RedisConnectionState::OnRequest(TimePoint ts, TcpReader* reader) {
  if (origin.empty() && reader != nullptr) {
    origin = reader->GetOrigin();
  }
  if (state == ST_INIT) {
    log::Debugf("{%s} #### OnRequest state %d %s INIT->RESET reader=%t", origin, static_cast<int>(state),
                StateName(state), reader != nullptr);
    state = ST_RESET;
    // A capture that starts on a busy connection: what precedes the first
    // command start is the tail of a command whose head was not seen.
    if (reader != nullptr && reader->UnknownStart()) {
      resync_ = true;
      requestsLost();
    }
  } else if (log::Enabled(log::kDebug)) {
    log::Debugf("{%s} #### OnRequest state %d %s ofs=%v reader=%t", origin, static_cast<int>(state),
                StateName(state), OffsetText(startingOffset), reader != nullptr);
  }
  if (reader == nullptr) {
    // Request bytes were dropped: what was half-read is lost.
    if (state == ST_REQ_PROCESSING || carrying()) {
      Counters().droppedRequests.fetch_add(1, std::memory_order_relaxed);
      resync_ = true;
    }
    dropCarried(false);
    startingOffset.Reset();
    requestsLost();
    sendEvents(ts);
    return DecoderResponse::kDone;
  }
  turnStart_ = true;
  if (carrying()) continueCarried(*reader);
  if (state == ST_REQ_PROCESSING) {
    reader->Load(startingOffset);
  } else {
    state = ST_REQ_PROCESSING;
  }
  onRequestTs = ts;
  return processLoop(*reader, "Request");
}

void RedisConnectionState::dropCarried(bool lost) {
  if (lost && carrying()) {
    Counters().droppedRequests.fetch_add(1, std::memory_order_relaxed);
    resync_ = true;
    requestsLost();
  }
  if (carry_.capacity() > 4096) {
    std::string().swap(carry_);
  } else {
    carry_.clear();
  }
  if (long_.active()) long_.Reset();
}

void RedisConnectionState::continueCarried(TcpReader& reader) {
  std::vector<tcp::TcpPacket>& packets = reader.stream().packets;
  if (packets.empty() || packets[0].Seq != carrySeq_) {
    log::Debugf("{%s} #### cut request lost: next bytes at %d, not %d", origin,
                packets.empty() ? 0 : packets[0].Seq, carrySeq_);
    dropCarried(true);
    startingOffset.Reset();
    return;
  }
  // Whatever the decoder was doing, it goes on at the start of the list.
  state = ST_REQ_PROCESSING;
  startingOffset.Reset();
  if (carry_.empty()) return;  // a long message goes on where it was
  // The kept bytes become the first segment again, so the command is parsed
  // whole once its end arrives.
  tcp::TcpPacket kept = packets[0];
  kept.Seq = carrySeq_ - static_cast<uint32_t>(carry_.size());
  kept.SetPayload(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(carry_.data()), carry_.size()));
  kept.Save();
  packets.insert(packets.begin(), std::move(kept));
  dropCarried(false);
}

DecoderResponse RedisConnectionState::OnResponse(TimePoint ts, TcpReader* reader) {
  if (log::Enabled(log::kDebug)) {
    log::Debugf("{%s} #### OnResponse state %d %s ofs=%v", origin, static_cast<int>(state), StateName(state),
                OffsetText(startingOffset));
  }
  if (perReply_ && reader == nullptr && synced_ && replies_.AtBoundary()) {
    // A flush between replies (an idle connection, or a blocking command,
    // at the worker's timeout): the commands keep waiting for their own
    // replies. Reply bytes that were lost show as a gap in the sequence
    // numbers of the next ones; the pending bound still holds.
    turnStart_ = false;
    return DecoderResponse::kDone;
  }
  if (reader == nullptr || !perReply_) {
    // Reply bytes were lost (or replies are not read): the turn rule.
    if (reader == nullptr) repliesLost(ts);
    answered_ = answered_ || reader != nullptr;
    sendEvents(ts);
    turnStart_ = false;
    return DecoderResponse::kDone;
  }
  answered_ = true;
  if (turnStart_) turnReplyTs_ = ts;
  if (!synced_) {
    if (!turnStart_ || lost_) {
      // Not a point where both sides are known: the turn rule, until the
      // next request turn.
      sendEvents(ts);
      lost_ = false;
      turnStart_ = false;
      return DecoderResponse::kDone;
    }
    // A reply after a request turn with nothing unanswered before it: the
    // reply stream starts here.
    synced_ = true;
    replies_.Reset();
    haveReplySeq_ = false;
  }
  turnStart_ = false;
  readReplies(*reader, ts);
  // Commands of a transaction wait for their EXEC; the ones after them too,
  // so that records leave in order.
  std::size_t ready = released_;
  if (const uint64_t* held = pairing_.OldestHeld()) ready = std::min<std::size_t>(ready, *held - base_);
  ship(ready);
  return DecoderResponse::kDone;
}

void RedisConnectionState::repliesLost(TimePoint ts) {
  if (synced_) Counters().replyStreamsLost.fetch_add(1, std::memory_order_relaxed);
  synced_ = false;
  haveReplySeq_ = false;
  replies_.Reset();
  // The turn rule: the time of the turn's first reply bytes.
  sendEvents(query::IsZero(turnReplyTs_) ? ts : turnReplyTs_);
}

void RedisConnectionState::readReplies(TcpReader& reader, TimePoint ts) {
  Sink sink{*this};
  for (const tcp::TcpPacket& p : reader.stream().packets) {
    std::span<const uint8_t> b = p.Payload;
    if (b.empty()) continue;
    if (haveReplySeq_ && p.Seq != replySeq_) {
      const uint32_t end = p.Seq + static_cast<uint32_t>(b.size());
      if (SeqLessEq(end, replySeq_)) continue;  // seen already
      if (!SeqLessEq(p.Seq, replySeq_)) {
        log::Debugf("{%s} #### reply bytes lost: next at %d, not %d", origin, p.Seq, replySeq_);
        repliesLost(ts);
        return;
      }
      b = b.subspan(replySeq_ - p.Seq);  // the part not seen yet
    }
    replySeq_ = p.Seq + static_cast<uint32_t>(p.Payload.size());
    haveReplySeq_ = true;
    bool again = false;
    while (!b.empty() || again) {
      again = false;
      if (replies_.AtBoundary()) {
        replyTs_ = p.Timestamp;
        replies_.ReportElements(pairing_.WantElements());
      }
      std::size_t used = 0;
      const resp::ReplyReader::Status st = replies_.Feed(b, used);
      b = b.subspan(used);
      if (st == resp::ReplyReader::Status::kMore) break;
      if (st == resp::ReplyReader::Status::kElement) {
        pairing_.OnElement(replies_.element());
        again = true;
        continue;
      }
      if (st == resp::ReplyReader::Status::kCorrupt) {
        log::Debugf("{%s} #### reply stream unparsable", origin);
        repliesLost(ts);
        return;
      }
      reply_ = &replies_.reply();
      const auto verdict = pairing_.OnReply(replies_.reply(), sink);
      reply_ = nullptr;
      if (verdict == ReplyPairing<uint64_t>::Verdict::kUnpaired) {
        log::Debugf("{%s} #### a reply with no command waiting", origin);
        repliesLost(ts);
        return;
      }
    }
  }
}

DecoderResponse RedisConnectionState::processLoop(TcpReader& reader, std::string_view label) {
  MessageParser& parser = Parser();
  int i = 0;
  while (reader.HasRemaining()) {
    if (long_.active()) {
      const LongMessage::Status st = feedLong(reader);
      if (st == LongMessage::Status::kMore) break;  // the run is consumed
      if (st == LongMessage::Status::kCorrupt) {
        log::Debugf("{%s} %s[%d/%d] CORRUPT LONG PACKET", origin, label, i, 1);
        Counters().corruptMessages.fetch_add(1, std::memory_order_relaxed);
        state = ST_CORRUPTED;
        resync_ = true;
        continue;
      }
      Counters().longMessages.fetch_add(1, std::memory_order_relaxed);
      resync_ = false;  // an array that parsed whole
      const std::span<const std::string_view> args = long_.args();
      log::Debugf("{%s} %s[%d/%d] OK LONG PACKET [arraylen:%d]", origin, label, i, 1, long_.elementCount());
      addEvent(long_.command(), args);
      ++i;
      continue;
    }
    if (resync_ && !skipToArray(reader)) break;
    const tcp::Offset at = reader.Save();
    const std::size_t before = resync_ ? reader.RemainingBytes() : 0;
    const RedisMsgType kind = parser.getMsg(reader);
    if (kind == MT_INCOMPLETE) {
      const tcp::PayloadStatsResult st = reader.PayloadStats();
      if (st.segmentsWithUnread == st.segmentsInRun && st.bytesInRun > kMaxCarry) {
        // Too long to buffer: read it as it passes.
        long_.Start();
        continue;
      }
      parser.trim();
      return incomplete(reader, label, i);
    }
    if (kind == MT_LONG) {
      long_.Start();
      continue;
    }
    if (resync_) {
      // A resynchronisation point is a command as clients send it: an array
      // of bulk strings that parses whole.
      if (kind != MT_ARRAY || !BulkStringsOnly(parser, before - reader.RemainingBytes())) {
        reader.Load(at);
        corrupt(reader);
        continue;
      }
      log::Debugf("{%s} %s[%d/%d] RESYNC", origin, label, i, 1);
      resync_ = false;
    }
    if (kind == MT_CORRUPT) {
      log::Debugf("{%s} %s[%d/%d] CORRUPT PACKET [%d]", origin, label, i, 1, KindNumber(kind));
    }
    if (kind == MT_CORRUPT || (kind != MT_EMPTY_LINE && !dispatch(label, i))) {
      Counters().corruptMessages.fetch_add(1, std::memory_order_relaxed);
      state = ST_CORRUPTED;
      reader.Load(at);
      corrupt(reader);
      continue;
    }
    ++i;
  }
  const bool wasCorrupted = state == ST_CORRUPTED;
  if (long_.active()) {
    // The long message goes on in the next bytes.
    carrySeq_ = reader.RunEndSeq();
    state = ST_REQ_PROCESSING;
  } else if (!wasCorrupted) {
    log::Debugf("{%s} %s consumed packets containing %d msg", origin, label, i);
    state = ST_REQ_PROCESSED;
  }
  startingOffset.Reset();
  reader.Clear();
  parser.trim();
  return DecoderResponse::kDone;
}

void RedisConnectionState::corrupt(TcpReader& reader) {
  // Skip the first byte of what did not parse, then look for an array.
  resync_ = true;
  reader.Seek(1, 1);
}

bool RedisConnectionState::skipToArray(TcpReader& reader) {
  for (;;) {
    const std::span<const uint8_t> chunk = reader.Next(SIZE_MAX);
    if (chunk.empty()) return false;
    const void* hit = std::memchr(chunk.data(), '*', chunk.size());
    if (hit == nullptr) continue;
    Unread(reader, chunk.size() - static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - chunk.data()));
    return true;
  }
}

LongMessage::Status RedisConnectionState::feedLong(TcpReader& reader) {
  for (;;) {
    const std::span<const uint8_t> chunk = reader.Next(SIZE_MAX);
    if (chunk.empty()) return LongMessage::Status::kMore;
    std::size_t used = 0;
    const LongMessage::Status st = long_.Feed(chunk, used);
    if (st == LongMessage::Status::kMore) continue;
    Unread(reader, chunk.size() - used);
    return st;
  }
}

DecoderResponse RedisConnectionState::incomplete(TcpReader& reader, std::string_view label, int i) {
  log::Debugf("{%s} %s[%d/%d] EOF PACKET", origin, label, i, 1);
  const tcp::PayloadStatsResult st = reader.PayloadStats();
  if (st.segmentsWithUnread == st.segmentsInRun && reader.LastOffer()) {
    // These bytes will not be offered again: keep them, to be continued by
    // the next request bytes (judged by sequence number).
    carrySeq_ = reader.RunEndSeq();
    carry_.resize(st.bytesInRun);
    reader.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(carry_.data()), carry_.size()));
    reader.Clear();
    startingOffset.Reset();
    state = ST_REQ_PROCESSING;
    return DecoderResponse::kDone;
  }
  // The next offer resumes at the cut message (also after an unparsable
  // message earlier in this batch: what came before it is consumed).
  startingOffset = reader.TrimAndSave();
  state = ST_REQ_PROCESSING;
  return DecoderResponse::kIncomplete;
}

bool RedisConnectionState::dispatch(std::string_view label, int i) {
  const MessageParser& parser = Parser();
  const std::span<const MessageParser::Element> all = parser.elements();
  std::vector<std::string_view>& args = Args();
  args.clear();
  // The common command: a flat array whose first element is a string. Its
  // arguments are the elements after the first, in order.
  if (const uint32_t n = all[0].count;
      all[0].msg == MT_ARRAY && n > 0 && all[0].size == n + 1 && all[1].msg == MT_STRING &&
      !log::Enabled(log::kDebug)) {
    for (uint32_t c = 2; c <= n; ++c) args.push_back(ArgText(parser, all[c]));
    addEvent(parser.text(all[1]), args);
    args.clear();
    return true;
  }
  uint32_t at = 0;
  for (int j = 0;; ++j) {
    const MessageParser::Element& e = all[at];
    switch (e.msg) {
      case MT_ARRAY:
        if (log::Enabled(log::kDebug)) {
          if (j == 0) {
            log::Debugf("{%s} %s[%d/%d] OK PACKET [arraylen:%d] %+v", origin, label, i, j + 1, e.count,
                        DebugText(parser, at));
          } else {
            log::Debugf("{%s} %s[%d/%d] [arraylen:%d]", origin, label, i, j + 1, e.count);
          }
        }
        if (e.count == 0) return true;
        // The elements after the first are the arguments; the first is the
        // command (or an array that carries it, and its own arguments).
        CollectArgs(parser, at, args);
        ++at;
        break;
      case MT_STRING:
        addEvent(parser.text(e), args);
        args.clear();
        return true;
      default:
        log::Debugf("{%s} %s[%d/%d] CORRUPT PACKET [%d]", origin, label, i, j + 1, KindNumber(e.msg));
        return false;
    }
  }
}

void RedisConnectionState::addEvent(std::string_view command, std::span<const std::string_view> args) {
  const ShapeSlot* shaped = DigestByShape(command, args);
  digest::Digested d;
  if (shaped == nullptr) d = digest::Digest(command, args);
  if (shaped == nullptr && d.verb.empty()) {
    if (d.unknown) {
      Counters().unknownCommands.fetch_add(1, std::memory_order_relaxed);
      if (UnknownCommandObserver observe = g_unknown_observer.load(std::memory_order_relaxed))
        observe(command);
    }
    // The server answers it all the same.
    if (perReply_) {
      Sink sink{*this};
      uint32_t replies = 1;
      pairing_.Push(kNoRecord, Classify(command, args, replies), replies, sink);
    }
    return;
  }
  const std::size_t bound = answered_ ? kMaxPendingEventsAnswered : kMaxPendingEvents;
  if (pendingEvents.size() >= bound || pairing_.size() >= 2 * bound) {
    // Their replies may still come: they would answer later commands.
    requestsLost();
    sendEvents(TimePoint{});
  }

  query::EventRecord& r = pendingEvents.emplace_back();
  std::string_view digest;
  if (shaped != nullptr) {
    r.query_id = shaped->id;
    r.verb = shaped->verb;
    digest = shaped->digest.view();
  } else {
    r.query_id = QueryIdOf(d.digest);
    r.verb = d.verb;
    digest = d.digest;
  }
  // Commands come in runs of one digest: a run keeps its text once (but
  // each batch has its own, see sendEvents).
  if (pendingEvents.size() % query::kMaxBatchRecords != 1 && lastDigest_.len == digest.size() &&
      std::string_view(pendingBytes_).substr(lastDigest_.at, lastDigest_.len) == digest) {
    r.digest = lastDigest_;
  } else {
    r.digest = {static_cast<uint32_t>(pendingBytes_.size()), static_cast<uint32_t>(digest.size())};
    pendingBytes_.append(digest);
    lastDigest_ = r.digest;
  }
  if (captureText_) {
    const std::size_t at = pendingBytes_.size();
    digest::AppendCommandText(pendingBytes_, command, args);
    r.text = {static_cast<uint32_t>(at), static_cast<uint32_t>(pendingBytes_.size() - at)};
  }
  r.timestamp = onRequestTs;
  if (perReply_) {
    // After the record exists: a command the server will not answer leaves
    // the pairing at once.
    Sink sink{*this};
    uint32_t replies = 1;
    const CommandClass cls = Classify(command, args, replies);
    answers_.emplace_back();
    pairing_.Push(base_ + pendingEvents.size() - 1, cls, replies, sink);
  }
}

void RedisConnectionState::sendEvents(TimePoint t) {
  if (pendingEvents.empty() && pairing_.empty()) return;
  if (query::IsZero(t) && !pendingEvents.empty()) t = pendingEvents.back().timestamp;
  if (perReply_) {
    // Commands timed by their reply keep that time; the others take the
    // turn's.
    Sink sink{*this};
    turnTs_ = t;
    byTurn_ = true;
    pairing_.Flush(sink);
    byTurn_ = false;
  } else {
    for (query::EventRecord& r : pendingEvents) SetDuration(r, t);
  }
  ship(pendingEvents.size());
}

void RedisConnectionState::ship(std::size_t n) {
  n = std::min(n, pendingEvents.size());
  if (n == 0) return;
  if (perReply_) {
    for (std::size_t i = 0; i < n && i < answers_.size(); ++i) {
      query::EventRecord& r = pendingEvents[i];
      const Answer& a = answers_[i];
      if (a.how == Answer::kTimed) {
        SetDuration(r, a.at);
      } else {
        r.duration = kMinDuration;
        r.outside_window = true;
      }
      r.reply_bytes = a.bytes;
      r.error_code = a.code;
    }
    if (n >= answers_.size()) {
      answers_.clear();
    } else {
      answers_.erase(answers_.begin(), answers_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  if (Events) {
    // The records go in batches of at most kMaxBatchRecords, each with the
    // bytes its records refer to: from the first record's digest (which
    // may be shared with the record before) to the furthest byte any of
    // them uses.
    for (std::size_t first = 0; first < n; first += query::kMaxBatchRecords) {
      const std::size_t end = std::min(n, first + query::kMaxBatchRecords);
      uint32_t from = pendingEvents[first].digest.at;
      uint32_t to = 0;
      for (std::size_t i = first; i < end; ++i) {
        const query::EventRecord& r = pendingEvents[i];
        from = std::min(from, r.digest.at);
        to = std::max(to, r.digest.at + r.digest.len);
        if (r.text.len != 0) to = std::max(to, r.text.at + r.text.len);
      }
      std::shared_ptr<query::EventBatch> b = query::AcquireBatch();
      b->set_origin(origin);
      if (!captureText_) b->set_text_empty_reason(kSamplingDisabled);
      b->mutable_bytes().assign(pendingBytes_, from, to - from);
      std::vector<query::EventRecord>& records = b->mutable_records();
      records.assign(pendingEvents.begin() + static_cast<std::ptrdiff_t>(first),
                     pendingEvents.begin() + static_cast<std::ptrdiff_t>(end));
      if (from != 0) {
        for (query::EventRecord& r : records) {
          r.digest.at -= from;
          if (r.text.len != 0) r.text.at -= from;
        }
      }
      outgoing_.push_back(std::move(b));
    }
    // One lock for all of them rather than one per batch.
    ++t_batchesPut;
    Events->PutBatch(outgoing_);
  }
  base_ += n;
  released_ -= std::min(released_, n);
  if (n == pendingEvents.size()) {
    pendingEvents.clear();
    pendingBytes_.clear();
    lastDigest_ = {};
    return;
  }
  // The records still waiting keep their bytes, from the first one's digest.
  pendingEvents.erase(pendingEvents.begin(), pendingEvents.begin() + static_cast<std::ptrdiff_t>(n));
  uint32_t keep = pendingEvents.front().digest.at;
  for (const query::EventRecord& r : pendingEvents) keep = std::min(keep, r.digest.at);
  if (keep == 0) return;
  pendingBytes_.erase(0, keep);
  for (query::EventRecord& r : pendingEvents) {
    r.digest.at -= keep;
    if (r.text.len != 0) r.text.at -= keep;
  }
  lastDigest_.at -= keep;
}

tcp::TcpConnectionHandlerFactory NewHandlerFactory(std::shared_ptr<query::QueryEventQueue> events) {
  return [events]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    auto s = std::make_unique<RedisConnectionState>(events);
    s->OnClear();
    return s;
  };
}

}  // namespace bm::redis
