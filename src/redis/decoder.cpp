#include "redis/decoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>

#include "base/pool.h"
#include "digest/command_text.h"
#include "digest/digest.h"
#include "digest/digester.h"
#include "log/log.h"
#include "redis/parser.h"
#include "text/text.h"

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

std::shared_ptr<Channel<uint8_t>> g_logins;

// The number a command without an event waits under in the pairing.
constexpr uint64_t kNoRecord = UINT64_MAX;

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

void SetLoginQueue(std::shared_ptr<Channel<uint8_t>> logins) { g_logins = std::move(logins); }

Result<ReplyTiming> ParseReplyTiming(std::string_view s) {
  if (s == "reply") return ReplyTiming::kPerReply;
  if (s == "turn") return ReplyTiming::kTurn;
  return Error(Sprintf("invalid reply timing %q: want \"reply\" or \"turn\"", s));
}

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
    if (s.reply_ != nullptr)
      a->bytes = static_cast<uint32_t>(std::min<uint64_t>(s.reply_->bytes, UINT32_MAX));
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
        s.Counters().timedByTurn.fetch_add(1, std::memory_order_relaxed);
      } else {
        // Never answered (CLIENT REPLY OFF or SKIP): counted, not timed.
        a->how = Answer::kUntimed;
      }
    }
    s.released_ = std::max(s.released_, i + 1);
  }
};

RedisConnectionState::RedisConnectionState(std::shared_ptr<query::QueryEventQueue> events,
                                           std::shared_ptr<const DecoderOptions> options)
    : Events(std::move(events)),
      options_(std::move(options)),
      captureText_(options_->captureText),
      perReply_(options_->replyTiming == ReplyTiming::kPerReply) {}

void RedisConnectionState::OnClear() {
  log::Debugf("{%s} #### OnClear state %d %s", origin, static_cast<int>(state), StateName(state));
  keyStats_ = nullptr;
  dropCarried(true);
  // What still waits leaves with the connection's origin.
  resetConnection();
  origin.clear();
  state = ST_INIT;
  answered_ = false;
  pairing_.ResetModes();
  lost_ = false;
  turnStart_ = false;
  haveReplyEnd_ = false;
}

void RedisConnectionState::OnClient(std::string_view client, std::string_view server) {
  if (!origin.empty()) return;
  origin = client;
  if (keystats::KeyStats* ks = keystats::Active(); ks != nullptr) keyStats_ = ks->Server(server);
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
  synced_ = false;
  state = origin.empty() ? ST_INIT : ST_RESET;
}

// Inlined into OnBytes: every request offer passes here.
[[gnu::always_inline]] inline SessionAnswer RedisConnectionState::onRequest(const ByteOffer& offer) {
  if (state == ST_INIT) {
    log::Debugf("{%s} #### OnRequest state %d %s INIT->RESET", origin, static_cast<int>(state),
                StateName(state));
    state = ST_RESET;
    // A capture that starts on a busy connection: what precedes the first
    // command start is the tail of a command whose head was not seen.
    if (offer.unknownStart) {
      resync_ = true;
      requestsLost();
    }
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
  turnStart_ = true;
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
  return onResponse(offer);
}

void RedisConnectionState::OnEnd(tcp::Dir dir, TimePoint ts) {
  if (dir != tcp::Dir::kResponse) return;
  if (perReply_ && synced_ && replies_.AtBoundary()) {
    // The end of an exchange between replies (an idle connection, or a
    // blocking command, at the worker's timeout): the commands keep
    // waiting for their own replies. Reply bytes that were lost show as a
    // gap in the stream offsets of the next ones; the pending bound holds.
    turnStart_ = false;
    return;
  }
  if (perReply_) repliesLost(ts);
  sendEvents(ts);
  turnStart_ = false;
}

void RedisConnectionState::OnLost(tcp::Dir dir, TimePoint ts) {
  if (dir == tcp::Dir::kResponse) {
    // The reply's bytes went undelivered; it came all the same.
    if (perReply_) repliesLost(ts);
    sendEvents(ts);
    return;
  }
  requestsLost();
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
    requestsLost();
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

SessionAnswer RedisConnectionState::processLoop(ByteRun& reader, const ByteOffer& offer,
                                                std::string_view label) {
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
      addEvent(long_.command(), args, long_.argLengths());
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
      if (kind != MT_ARRAY ||
          !BulkStringsOnly(parser, static_cast<std::size_t>(before - reader.remaining()))) {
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
  requestsLost();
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

SessionAnswer RedisConnectionState::incomplete(ByteRun& reader, const ByteOffer& offer,
                                               std::string_view label, int i) {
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
  if (const uint32_t n = all[0].count; all[0].msg == MT_ARRAY && n > 0 && all[0].size == n + 1 &&
                                       all[1].msg == MT_STRING && !log::Enabled(log::kDebug)) {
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

void RedisConnectionState::addEvent(std::string_view command, std::span<const std::string_view> args,
                                    std::span<const uint32_t> lengths) {
  bool unknown = false;
  const digest::Family* family = Digests().Find(command, args, &unknown);
  if (family == nullptr) {
    if (unknown) {
      Counters().unknownCommands.fetch_add(1, std::memory_order_relaxed);
      if (options_->unknownCommand) options_->unknownCommand(command);
    }
    // The server answers it all the same.
    if (perReply_) {
      Sink sink{*this};
      uint32_t replies = 1;
      pairing_.Push(kNoRecord, Classify(command, args, replies), replies, sink);
    }
    return;
  }
  if (keyStats_ != nullptr) keyStats_->Observe(family->verb, command, args, lengths, onRequestTs);
  const std::size_t bound = answered_ ? kMaxPendingEventsAnswered : kMaxPendingEvents;
  if (pendingEvents.size() >= bound || pairing_.size() >= 2 * bound) {
    // Their replies may still come: they would answer later commands.
    requestsLost();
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

SessionAnswer RedisConnectionState::onResponse(const ByteOffer& offer) {
  if (!perReply_) {
    answered_ = true;
    sendEvents(offer.ts);
    return SessionAnswer{};
  }
  answered_ = true;
  if (turnStart_) turnReplyTs_ = offer.ts;
  if (!synced_) {
    if (!turnStart_ || lost_) {
      // Not a point where both sides are known: the turn rule, until the
      // next request turn.
      sendEvents(offer.ts);
      lost_ = false;
      turnStart_ = false;
      haveReplyEnd_ = false;
      return SessionAnswer{};
    }
    // A reply after a request turn with nothing unanswered before it: the
    // reply stream starts here.
    synced_ = true;
    replies_.Reset();
    haveReplyEnd_ = false;
  }
  turnStart_ = false;
  readReplies(offer);
  // Commands of a transaction wait for their EXEC; the ones after them too,
  // so that records leave in order.
  std::size_t ready = released_;
  if (const uint64_t* held = pairing_.OldestHeld(); held != nullptr && *held != kNoRecord) {
    ready = std::min<std::size_t>(ready, static_cast<std::size_t>(*held - base_));
  }
  ship(ready);
  return SessionAnswer{};
}

void RedisConnectionState::repliesLost(TimePoint ts) {
  if (synced_) Counters().replyStreamsLost.fetch_add(1, std::memory_order_relaxed);
  synced_ = false;
  haveReplyEnd_ = false;
  replies_.Reset();
  // The turn rule: the time of the turn's first reply bytes.
  sendEvents(query::IsZero(turnReplyTs_) ? ts : turnReplyTs_);
}

void RedisConnectionState::readReplies(const ByteOffer& offer) {
  Sink sink{*this};
  uint64_t at = offer.offset;
  for (std::span<const uint8_t> b : offer.run) {
    if (b.empty()) continue;
    const uint64_t end = at + b.size();
    if (haveReplyEnd_ && at != replyEnd_) {
      if (end <= replyEnd_) {  // seen already
        at = end;
        continue;
      }
      if (at > replyEnd_) {
        log::Debugf("{%s} #### reply bytes lost: next at %d, not %d", origin, at, replyEnd_);
        repliesLost(offer.ts);
        return;
      }
      b = b.subspan(static_cast<std::size_t>(replyEnd_ - at));  // the part not seen yet
    }
    replyEnd_ = end;
    haveReplyEnd_ = true;
    at = end;
    bool again = false;
    while (!b.empty() || again) {
      again = false;
      if (replies_.AtBoundary()) {
        replyTs_ = offer.ts;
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
        repliesLost(offer.ts);
        return;
      }
      reply_ = &replies_.reply();
      const auto verdict = pairing_.OnReply(replies_.reply(), sink);
      reply_ = nullptr;
      if (verdict == ReplyPairing<uint64_t>::Verdict::kUnpaired) {
        log::Debugf("{%s} #### a reply with no command waiting", origin);
        repliesLost(offer.ts);
        return;
      }
    }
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
  base_ += n;
  released_ -= std::min(released_, n);
  if (n == pendingEvents.size()) {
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

tcp::TcpConnectionHandlerFactory NewHandlerFactory(const std::shared_ptr<query::QueryEventQueue>& events,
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
