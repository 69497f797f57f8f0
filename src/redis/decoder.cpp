#include "redis/decoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>

#include "base/pool.h"
#include "text/text.h"
#include "digest/command_text.h"
#include "digest/digest.h"
#include "digest/digester.h"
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

// Digests, verbs and query ids of the commands decoded on this thread, by
// shape and by digest.
digest::Digester& Digests() {
  thread_local digest::Digester digester{digest::DigestOptions{}};
  return digester;
}

// The words of a command kept for its text: their count, then each word's
// length and bytes (lengths in 32 bits, host order).
void Put32(char*& p, std::size_t v) {
  const auto w = static_cast<uint32_t>(v);
  std::memcpy(p, &w, 4);
  p += 4;
}

uint32_t Get32(std::string_view& s) {
  uint32_t w = 0;
  std::memcpy(&w, s.data(), 4);
  s.remove_prefix(4);
  return w;
}

void AppendWords(std::string& out, std::string_view command, std::span<const std::string_view> args) {
  std::size_t size = 8 + command.size();
  for (std::string_view a : args) size += 4 + a.size();
  const std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  Put32(p, 1 + args.size());
  Put32(p, command.size());
  std::memcpy(p, command.data(), command.size());
  p += command.size();
  for (std::string_view a : args) {
    Put32(p, a.size());
    if (!a.empty()) std::memcpy(p, a.data(), a.size());
    p += a.size();
  }
}

// The text of the words AppendWords kept (the command text, secrets
// redacted, as digest::CommandText makes it).
void MakeCommandText(std::string_view bytes, std::string& out) {
  thread_local std::vector<std::string_view> words;
  words.clear();
  for (uint32_t n = Get32(bytes); n > 0; --n) {
    const uint32_t len = Get32(bytes);
    words.push_back(bytes.substr(0, len));
    bytes.remove_prefix(len);
  }
  if (words.empty()) return;
  digest::AppendCommandText(out, words[0], std::span<const std::string_view>(words).subspan(1));
}

// Whether the command's text is not empty: certainly when the command
// begins with a printable character (nothing trims it away); else the text
// is made to see.
bool HasText(std::string_view command, std::span<const std::string_view> args) {
  if (!command.empty() && command[0] > ' ' && command[0] < 0x7f) return true;
  thread_local std::string text;
  text.clear();
  digest::AppendCommandText(text, command, args);
  return !text.empty();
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
  dropCarried(true);
  resetConnection();
  answered_ = false;
}

void RedisConnectionState::OnClient(std::string_view endpoint) {
  if (!origin.empty()) return;
  origin = endpoint;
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
  bool unknown = false;
  const digest::Family* family = Digests().Find(command, args, &unknown);
  if (family == nullptr) {
    if (unknown) {
      Counters().unknownCommands.fetch_add(1, std::memory_order_relaxed);
      if (options_->unknownCommand) options_->unknownCommand(command);
    }
    return;
  }
  if (pendingEvents.size() >= (answered_ ? kMaxPendingEventsAnswered : kMaxPendingEvents)) {
    sendEvents(TimePoint{});
  }
  query::EventRecord& r = pendingEvents.emplace_back();
  r.query_id = family->id;
  r.verb = family->verb;
  const std::string_view digest = family->digest;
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
    // The words as they came: the text is made of them only when a
    // consumer asks for it (MakeCommandText).
    const std::size_t at = pendingBytes_.size();
    AppendWords(pendingBytes_, command, args);
    r.text = {static_cast<uint32_t>(at), static_cast<uint32_t>(pendingBytes_.size() - at)};
    r.has_text = HasText(command, args);
  }
  r.timestamp = onRequestTs;
}

void RedisConnectionState::sendEvents(TimePoint t) {
  if (pendingEvents.empty()) return;
  if (query::IsZero(t)) t = pendingEvents.back().timestamp;
  for (query::EventRecord& r : pendingEvents) {
    Duration d{};
    if (!Elapsed(t, r.timestamp, d) || d < kMinDuration || d >= kMaxDuration) {
      d = kMinDuration;
      r.outside_window = true;
    }
    r.duration = d;
  }
  if (Events) {
    // The records go in batches of at most kMaxBatchRecords, each with the
    // bytes its records refer to: a batch's first record opens its bytes
    // (addEvent shares no text across a batch boundary).
    const std::size_t n = pendingEvents.size();
    for (std::size_t first = 0; first < n; first += query::kMaxBatchRecords) {
      const std::size_t end = std::min(n, first + query::kMaxBatchRecords);
      const uint32_t from = pendingEvents[first].digest.at;
      const uint32_t to =
          end < n ? pendingEvents[end].digest.at : static_cast<uint32_t>(pendingBytes_.size());
      std::shared_ptr<query::EventBatch> b = query::AcquireBatch();
      b->set_origin(origin);
      if (captureText_) {
        b->set_text_maker(&MakeCommandText);
      } else {
        b->set_text_empty_reason(kSamplingDisabled);
      }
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
  // A burst of pipelined commands does not leave its storage with every
  // connection that had one.
  if (pendingEvents.capacity() > 4 * query::kMaxBatchRecords) {
    std::vector<query::EventRecord>().swap(pendingEvents);
  } else {
    pendingEvents.clear();
  }
  if (pendingBytes_.capacity() > 64 * 1024) {
    std::string().swap(pendingBytes_);
  } else {
    pendingBytes_.clear();
  }
  lastDigest_ = {};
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
