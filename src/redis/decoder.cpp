#include "redis/decoder.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>

#include "base/pool.h"
#include "text/text.h"
#include "digest/command_text.h"
#include "digest/digest.h"
#include "digest/query_id.h"
#include "log/log.h"
#include "redis/parser.h"

namespace bm::redis {

using tcp::ByteOffer;
using tcp::SessionAnswer;
using tcp::SessionStatus;

namespace {

constinit thread_local uint64_t t_batchesPut = 0;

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

}  // namespace

uint64_t BatchesPutOnThisThread() { return t_batchesPut; }

bool TextCaptureFromOptions(bool disableSampling, std::string_view queryLog) {
  return !disableSampling || !queryLog.empty();
}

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

RedisConnectionState::RedisConnectionState(std::shared_ptr<query::QueryEventQueue> events,
                                           std::shared_ptr<const DecoderOptions> options)
    : Events(std::move(events)), options_(std::move(options)), captureText_(options_->captureText) {}

void RedisConnectionState::OnClear() {
  log::Debugf("{%s} #### OnClear state %d %s", origin, static_cast<int>(state), StateName(state));
  origin.clear();
  originText_ = std::string_view();
  dropCarried(true);
  resetConnection();
  answered_ = false;
}

void RedisConnectionState::OnClient(std::string_view endpoint) {
  if (!origin.empty()) return;
  origin = endpoint;
  originText_ = origin;
}

void RedisConnectionState::OnTurn(tcp::TurnChange change) {
  if (change == tcp::TurnChange::kReset) {
    resetConnection();
    return;
  }
  state = origin.empty() ? ST_INIT : ST_RESET;
}

void RedisConnectionState::resetConnection() {
  sendEvents(TimePoint{});
  state = origin.empty() ? ST_INIT : ST_RESET;
}

// Inlined into OnBytes: every request offer passes here.
[[gnu::always_inline]] inline SessionAnswer RedisConnectionState::onRequest(const ByteOffer& offer) {
  if (state == ST_INIT) {
    log::Debugf("{%s} #### OnRequest state %d %s INIT->RESET", origin, static_cast<int>(state), StateName(state));
    state = ST_RESET;
    // A capture that starts on a busy connection: what precedes the first
    // command start is the tail of a command whose head was not seen.
    if (offer.unknownStart) resync_ = true;
  } else if (log::Enabled(log::kDebug)) {
    log::Debugf("{%s} #### OnRequest state %d %s at=%d", origin, static_cast<int>(state), StateName(state),
                offer.offset);
  }
  // The run parsed: the offer's pieces, behind the carried bytes of a cut
  // command when they follow on.
  carryLead_ = 0;
  if (carrying() && continueCarried(offer) && !carry_.empty()) {
    pieces_.clear();
    pieces_.push_back(ByteRun::Piece(reinterpret_cast<const uint8_t*>(carry_.data()), carry_.size()));
    pieces_.insert(pieces_.end(), offer.run.begin(), offer.run.end());
    carryLead_ = carry_.size();
  }
  state = ST_REQ_PROCESSING;
  onRequestTs = offer.ts;
  ByteRun reader(carryLead_ > 0 ? std::span<const ByteRun::Piece>(pieces_) : offer.run);
  SessionAnswer a = processLoop(reader, offer, "Request");
  if (carryLead_ > 0) {
    // Of the carried bytes, what was consumed goes; an unconsumed rest still
    // leads the bytes that the next offer repeats.
    if (a.status == SessionStatus::kIncomplete) {
      if (a.consumed <= carryLead_) {
        carry_.erase(0, static_cast<std::size_t>(a.consumed));
        a.consumed = 0;
        carryLead_ = 0;
        return a;
      }
      a.consumed -= carryLead_;
    }
    carry_.clear();
    carryLead_ = 0;
  }
  if (!carryNext_.empty()) {
    carry_.swap(carryNext_);
    carryNext_.clear();
  }
  return a;
}

SessionAnswer RedisConnectionState::OnBytes(const ByteOffer& offer) {
  if (offer.dir == tcp::Dir::kRequest) return onRequest(offer);
  if (log::Enabled(log::kDebug)) {
    log::Debugf("{%s} #### OnResponse state %d %s", origin, static_cast<int>(state), StateName(state));
  }
  answered_ = true;
  sendEvents(offer.ts);
  return SessionAnswer{};
}

void RedisConnectionState::OnEnd(tcp::Dir dir, TimePoint ts) {
  if (dir == tcp::Dir::kResponse) sendEvents(ts);
}

void RedisConnectionState::OnLost(tcp::Dir dir, TimePoint ts) {
  if (dir == tcp::Dir::kResponse) {
    // The reply's bytes went undelivered; it came all the same.
    sendEvents(ts);
    return;
  }
  if (state == ST_INIT) state = ST_RESET;
  log::Debugf("{%s} #### request bytes lost, state %d %s", origin, static_cast<int>(state), StateName(state));
  // What was half-read is lost.
  if (state == ST_REQ_PROCESSING || carrying()) {
    Counters().droppedRequests.fetch_add(1, std::memory_order_relaxed);
    resync_ = true;
  }
  dropCarried(false);
  sendEvents(ts);
}

void RedisConnectionState::dropCarried(bool lost) {
  if (lost && carrying()) {
    Counters().droppedRequests.fetch_add(1, std::memory_order_relaxed);
    resync_ = true;
  }
  if (carry_.capacity() > 4096) {
    std::string().swap(carry_);
  } else {
    carry_.clear();
  }
  if (long_.active()) long_.Reset();
}

bool RedisConnectionState::continueCarried(const ByteOffer& offer) {
  if (offer.offset != carryEnd_) {
    log::Debugf("{%s} #### cut request lost: next bytes at %d, not %d", origin, offer.offset, carryEnd_);
    dropCarried(true);
    return false;
  }
  // Whatever the decoder was doing, it goes on at the start of the run (a
  // long message where it was).
  state = ST_REQ_PROCESSING;
  return true;
}

SessionAnswer RedisConnectionState::processLoop(ByteRun& reader, const ByteOffer& offer, std::string_view label) {
  MessageParser& parser = Parser();
  int i = 0;
  while (reader.hasRemaining()) {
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
    const ByteRun::Pos at = reader.save();
    const uint64_t before = resync_ ? reader.remaining() : 0;
    const RedisMsgType kind = parser.getMsg(reader);
    if (kind == MT_INCOMPLETE) {
      if (!offer.heldBeyond && reader.remaining() > kMaxCarry) {
        // Too long to buffer: read it as it passes.
        long_.Start();
        continue;
      }
      parser.trim();
      return incomplete(reader, offer, label, i);
    }
    if (kind == MT_LONG) {
      long_.Start();
      continue;
    }
    if (resync_) {
      // A resynchronisation point is a command as clients send it: an array
      // of bulk strings that parses whole.
      if (kind != MT_ARRAY || !BulkStringsOnly(parser, static_cast<std::size_t>(before - reader.remaining()))) {
        reader.load(at);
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
      reader.load(at);
      corrupt(reader);
      continue;
    }
    ++i;
  }
  const bool wasCorrupted = state == ST_CORRUPTED;
  if (long_.active()) {
    // The long message goes on in the next bytes.
    carryEnd_ = offer.end();
    state = ST_REQ_PROCESSING;
  } else if (!wasCorrupted) {
    log::Debugf("{%s} %s consumed packets containing %d msg", origin, label, i);
    state = ST_REQ_PROCESSED;
  }
  parser.trim();
  return SessionAnswer{};
}

void RedisConnectionState::corrupt(ByteRun& reader) {
  // Skip the first byte of what did not parse, then look for an array.
  resync_ = true;
  reader.skip(1);
}

bool RedisConnectionState::skipToArray(ByteRun& reader) {
  for (;;) {
    const std::span<const uint8_t> chunk = reader.next(SIZE_MAX);
    if (chunk.empty()) return false;
    const void* hit = std::memchr(chunk.data(), '*', chunk.size());
    if (hit == nullptr) continue;
    reader.unread(chunk.size() - static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - chunk.data()));
    return true;
  }
}

LongMessage::Status RedisConnectionState::feedLong(ByteRun& reader) {
  for (;;) {
    const std::span<const uint8_t> chunk = reader.next(SIZE_MAX);
    if (chunk.empty()) return LongMessage::Status::kMore;
    std::size_t used = 0;
    const LongMessage::Status st = long_.Feed(chunk, used);
    if (st == LongMessage::Status::kMore) continue;
    reader.unread(chunk.size() - used);
    return st;
  }
}

SessionAnswer RedisConnectionState::incomplete(ByteRun& reader, const ByteOffer& offer, std::string_view label,
                                               int i) {
  log::Debugf("{%s} %s[%d/%d] EOF PACKET", origin, label, i, 1);
  state = ST_REQ_PROCESSING;
  if (!offer.heldBeyond && offer.last) {
    // These bytes will not be offered again: keep a copy, to be continued by
    // the next request bytes (judged by stream offset). The copy goes to a
    // buffer of its own, as the run may begin with the current carry.
    carryEnd_ = offer.end();
    carryNext_.resize(static_cast<std::size_t>(reader.remaining()));
    reader.read(reinterpret_cast<uint8_t*>(carryNext_.data()), carryNext_.size());
    return SessionAnswer{};
  }
  // The next offer resumes at the cut message (also after an unparsable
  // message earlier in this batch: what came before it is consumed).
  return SessionAnswer::Incomplete(reader.consumed(), 1);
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
      if (options_->unknownCommand) options_->unknownCommand(command);
    }
    return;
  }
  if (pendingEvents.size() >= (answered_ ? kMaxPendingEventsAnswered : kMaxPendingEvents)) {
    sendEvents(TimePoint{});
  }
  // Events are made here at the capture rate and freed by their consumers:
  // their blocks are recycled rather than taken from the heap each time.
  auto ev = std::allocate_shared<RedisQueryEvent>(PoolAllocator<RedisQueryEvent>());
  if (shaped != nullptr) {
    ev->query = shaped->id;
    ev->verb = shaped->verb;
    ev->digest = shaped->digest;
  } else {
    ev->query = QueryIdOf(d.digest);
    ev->verb = d.verb;
    ev->digest = d.digest;
  }
  ev->origin = originText_;
  if (captureText_) {
    ev->text = digest::CommandText(command, args);
  } else {
    ev->textEmptyReason = kSamplingDisabled;
  }
  ev->timestamp = onRequestTs;
  pendingEvents.push_back(std::move(ev));
}

void RedisConnectionState::sendEvents(TimePoint t) {
  if (pendingEvents.empty()) return;
  if (query::IsZero(t)) t = pendingEvents.back()->timestamp;
  for (std::shared_ptr<RedisQueryEvent>& ev : pendingEvents) {
    Duration d{};
    if (!Elapsed(t, ev->timestamp, d) || d < kMinDuration || d >= kMaxDuration) {
      d = kMinDuration;
      ev->outsideWindow = true;
    }
    ev->duration = d;
    if (Events) outgoing_.push_back(std::move(ev));
  }
  pendingEvents.clear();
  // One lock for the whole batch rather than one per event.
  if (Events) {
    ++t_batchesPut;
    Events->PutBatch(outgoing_);
  }
}

tcp::TcpConnectionHandlerFactory NewHandlerFactory(std::shared_ptr<query::QueryEventQueue> events,
                                                   DecoderOptions options) {
  if (!options.counters) options.counters = std::make_shared<DecoderCounters>();
  auto shared = std::make_shared<const DecoderOptions>(std::move(options));
  return [events, shared]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    auto s = std::make_unique<RedisConnectionState>(events, shared);
    s->OnClear();
    return s;
  };
}

}  // namespace bm::redis
