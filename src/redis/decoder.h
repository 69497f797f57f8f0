// The per-connection Redis decoder: turns a client connection's requests into
// timed query events.
//
// One RedisConnectionState exists for every tracked client connection. The
// connection tracker offers it (as a TcpConnectionHandler, handler.h) the
// readable runs of reassembled request and response bytes. Requests are parsed (arrays of bulk
// strings and inline command lines, see parser.h); every complete command
// whose word is in the command table becomes a query event with its verb,
// digest, query id, full text (secrets redacted, unless the options turn text
// capture off) and the capture time of its request batch.
//
// Responses are read as they pass (resp/reply_reader.h) and paired with the
// waiting commands in order (pairing.h): each command's duration ends at
// the capture time of the offer that holds its own reply's first byte, and
// an error reply gives it its error code. Where the replies cannot be
// paired (a capture that began mid-stream, lost bytes on either side, a
// reply stream that does not parse, more replies than commands), the
// waiting commands are timed by the turn rule instead (the turn's first
// reply byte ends every waiting command), counted as timed by turn, until a
// request turn begins with nothing unanswered before it. With
// ReplyTiming::kTurn the turn rule is all there is and replies are not read.
//
// Parse errors never leave the decoder except as debug lines and the
// counters of its capture (DecoderOptions):
// after an unparsable message, or after request bytes were lost (a gap, a
// limit), the decoder resynchronises at the next array of bulk strings that
// parses whole (a command as clients send it).
//
// Clients that keep writing while the server answers cut commands at any
// point of a turn change. On the last offer of a cut command's bytes the
// decoder keeps a copy of them (at most kMaxCarry bytes) and continues the
// command when the next request bytes follow on without a gap, judged by
// stream offset. A command longer than that, or with a value past the bulk limit,
// is read as a long message (long_message.h): counted, its value bytes
// skipped, never buffered whole.
//
// Threads: the calls for one connection come from one thread at a time (the
// capture thread, or the connection's worker); there is no lock. A full
// query-event queue blocks the caller until the consumer takes an event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "keystats/keystats.h"
#include "query/query_event.h"
#include "redis/byte_run.h"
#include "redis/long_message.h"
#include "redis/pairing.h"
#include "resp/reply_reader.h"
#include "tcp/handler.h"

namespace bm::redis {

using query::Duration;
using query::TimePoint;

// The decoder's state.
enum RedisTransactionState : uint8_t {
  ST_INIT = 0,            // fresh: no client endpoint learned yet
  ST_RESET = 1,           // the client endpoint is known, nothing half-parsed
  ST_REQ_PROCESSING = 2,  // a batch is being parsed, or its last message waits for more bytes
  ST_REQ_PROCESSED = 3,   // every buffered request byte was consumed
  ST_CORRUPTED = 4,       // the last batch held an unparsable message
};

// "ST_INIT", "ST_RESET", "ST_REQ_PROCESSING", "ST_REQ_PROCESSED",
// "ST_CORRUPTED"; "ST_UNKNOWN" for other values.
std::string_view StateName(RedisTransactionState s);

// Durations outside [kMinDuration, kMaxDuration) are reported as kMinDuration.
inline constexpr Duration kMinDuration{1000};
inline constexpr Duration kMaxDuration{1000000000};

// Events waiting for a response beyond this many are flushed first, as if the
// connection had been reset: a client whose replies are never seen cannot
// grow the list without end. Once a reply was seen on the connection the
// bound is higher: one segment of a pipelining client (64 KiB on loopback)
// can carry thousands of commands, all waiting for the next reply.
inline constexpr std::size_t kMaxPendingEvents = 1024;
inline constexpr std::size_t kMaxPendingEventsAnswered = 16384;

// The most bytes of a cut command kept across a turn change; a longer
// command is read as a long message.
inline constexpr std::size_t kMaxCarry = 262144;

// What the decoders of one capture could not turn into events, and how they
// coped. Each capture (a sniffer's handler factory) has its own; updated with
// relaxed atomics (its connections may decode on several workers), off the
// per-command path.
struct DecoderCounters {
  std::atomic<uint64_t> unknownCommands{0};   // commands whose word is in no command table
  std::atomic<uint64_t> corruptMessages{0};   // unparsable messages, skipped by resynchronising
  std::atomic<uint64_t> droppedRequests{0};   // request bytes lost to a gap or a limit (occurrences)
  std::atomic<uint64_t> longMessages{0};      // commands read as long messages
  std::atomic<uint64_t> timedByTurn{0};       // commands timed by the turn rule where replies did not pair
  std::atomic<uint64_t> replyStreamsLost{0};  // reply streams given up (a gap, unparsable, unpaired)
};

// How commands are timed: to their own reply (the default) or to the first
// reply byte of their turn.
enum class ReplyTiming : uint8_t { kPerReply, kTurn };
inline constexpr std::string_view kReplyTimingHelp =
    "How commands are timed: reply (each to its own reply) or turn (every command of a request turn to the "
    "turn's first reply)";
// "reply" or "turn".
Result<ReplyTiming> ParseReplyTiming(std::string_view s);

// How many batches of events the decoders of the calling thread have put on
// their queues so far: a consumer on the capture thread can tell whether a
// packet produced events without looking at the queue.
uint64_t BatchesPutOnThisThread();

// The reason given for an empty text when text capture is off.
inline constexpr std::string_view kSamplingDisabled = "sampling-disabled";

// Text capture is on unless sampling is disabled and no query log is
// written.
bool TextCaptureFromOptions(bool disableSampling, std::string_view queryLog);

// What the decoders of one capture are told, fixed when their factory is
// made. (The digest flags stay with the digest module: the digest level may
// be raised while the agent runs.)
struct DecoderOptions {
  // Events carry their command text (secrets redacted); otherwise their text
  // is empty with the reason kSamplingDisabled.
  bool captureText = true;
  // Where the decoders count; the factory makes counters of its own when
  // null.
  std::shared_ptr<DecoderCounters> counters;
  // Called on the decoding thread with the command word of every unknown
  // command (for tools that list them); may be empty.
  std::function<void(std::string_view command)> unknownCommand;
  // Per reply (replies read and paired with their commands) or by turn
  // (replies not read).
  ReplyTiming replyTiming = ReplyTiming::kPerReply;
};

// Where AUTH and HELLO failures are counted (the run sequence's login
// queue: the value 1 is a failure), offered without waiting; set once before
// capture starts.
void SetLoginQueue(std::shared_ptr<Channel<uint8_t>> logins);

class RedisConnectionState final : public tcp::TcpConnectionHandler {
 public:
  // events may be null: timed events are then dropped. options.counters
  // must be set.
  RedisConnectionState(std::shared_ptr<query::QueryEventQueue> events,
                       std::shared_ptr<const DecoderOptions> options);

  void OnClear() override;
  void OnClient(std::string_view client, std::string_view server) override;
  tcp::SessionAnswer OnBytes(const tcp::ByteOffer& offer) override;
  void OnLost(tcp::Dir dir, TimePoint ts) override;
  void OnEnd(tcp::Dir dir, TimePoint ts) override;
  // kReset sends the pending events; kNextTurn lets them wait for the next
  // reply: they were sent by a client that keeps writing and are not
  // answered yet.
  void OnTurn(tcp::TurnChange change) override;

  RedisTransactionState state = ST_INIT;
  // The timestamp of the latest request offer.
  TimePoint onRequestTs{};
  // The client endpoint ("10.0.0.5:40000", "[::1]:40000"); empty until the
  // connection tells it (OnClient). Its batches copy it.
  std::string origin;
  // Parsed commands waiting for a response, oldest first, as records whose
  // texts lie in pendingBytes_.
  std::vector<query::EventRecord> pendingEvents;
  // The batches handed to the queue (kept to reuse its storage).
  std::vector<query::EventBatchPtr> outgoing_;
  // Where timed events go.
  std::shared_ptr<query::QueryEventQueue> Events;

 private:
  // This decoder's counters (those of its capture).
  DecoderCounters& Counters() const { return *options_->counters; }
  struct Sink;
  friend struct Sink;
  void resetConnection();
  // Every waiting command leaves, timed by the turn rule at t (zero: the
  // last command's request time) unless it was timed by its reply already.
  void sendEvents(TimePoint t);
  // Hands on the first n waiting records.
  void ship(std::size_t n);
  tcp::SessionAnswer onResponse(const tcp::ByteOffer& offer);
  // Reads the reply bytes of the offer and pairs the replies.
  void readReplies(const tcp::ByteOffer& offer);
  // The replies can no longer be paired: the waiting commands are timed by
  // the turn, and pairing waits for the next request turn.
  void repliesLost(TimePoint ts);
  // Request bytes were lost or did not parse: replies may answer commands
  // that were never seen.
  void requestsLost() {
    lost_ = true;
    synced_ = false;
  }
  tcp::SessionAnswer onRequest(const tcp::ByteOffer& offer);
  // Parses the run from the reader's position; `offer` is what was offered
  // (the run may begin with carried bytes).
  tcp::SessionAnswer processLoop(ByteRun& reader, const tcp::ByteOffer& offer, std::string_view label);
  // Dispatches the parsed top-level message; false when it is corrupt.
  bool dispatch(std::string_view label, int i);
  void addEvent(std::string_view command, std::span<const std::string_view> args,
                std::span<const uint32_t> lengths = {});
  // The message at the reader's position is cut at the end of the readable
  // run: keep waiting for more, or keep what is needed of it and consume.
  tcp::SessionAnswer incomplete(ByteRun& reader, const tcp::ByteOffer& offer, std::string_view label, int i);
  // Feeds the readable run to the long message; the reader stops after the
  // message's last byte.
  LongMessage::Status feedLong(ByteRun& reader);
  // True when the bytes now offered follow on what was kept of a cut or long
  // command; forgets it otherwise.
  bool continueCarried(const tcp::ByteOffer& offer);
  // Forgets a cut or long command; `lost` counts it as dropped request bytes.
  void dropCarried(bool lost);
  bool carrying() const { return !carry_.empty() || long_.active(); }
  // Skips to the next array header of the run; false when none is left.
  static bool skipToArray(ByteRun& reader);
  void corrupt(ByteRun& reader);

  const std::shared_ptr<const DecoderOptions> options_;
  const bool captureText_;
  std::string pendingBytes_;     // the digests and texts of pendingEvents
  query::ByteRange lastDigest_;  // the digest of the last pending record
  bool answered_ = false;        // a reply was seen on this connection
  std::string carry_;            // the kept bytes of a cut command
  std::string carryNext_;        // the next carry, while the current one is read
  uint64_t carryEnd_ = 0;        // the stream offset of the byte that must follow them
  // carry_ leads the run being parsed (its bytes are not the offer's).
  std::size_t carryLead_ = 0;
  // The run being parsed: the carry, then the offer's pieces (storage
  // reused).
  std::vector<ByteRun::Piece> pieces_;
  LongMessage long_;     // the long message being read, if active
  bool resync_ = false;  // skip to the next array of bulk strings that parses whole
  // The key statistics of this connection's server, when they are on.
  keystats::ServerStats* keyStats_ = nullptr;

  // Reply pairing (per-reply timing only).
  const bool perReply_;
  // How a waiting record was answered: answers_[i] is pendingEvents[i]'s.
  struct Answer {
    TimePoint at{};  // the reply's time, or the turn's
    uint32_t bytes = 0;
    uint16_t code = 0;  // interned error code
    enum : uint8_t { kUntimed, kTimed } how = kUntimed;
  };
  std::vector<Answer> answers_;
  resp::ReplyReader replies_;
  // Waiting commands by number: base_ + i is pendingEvents[i]; commands that
  // make no event (unknown ones) wait as kNoRecord.
  ReplyPairing<uint64_t> pairing_;
  uint64_t base_ = 0;
  std::size_t released_ = 0;            // pendingEvents[0, released_) have left the pairing
  TimePoint replyTs_{};                 // capture time of the offer holding the current reply's first byte
  const resp::Reply* reply_ = nullptr;  // the reply being paired
  TimePoint turnReplyTs_{};             // capture time of the current turn's first reply bytes
  TimePoint turnTs_{};                  // the turn rule's time, while sendEvents releases commands
  bool byTurn_ = false;                 // sendEvents is releasing commands
  uint64_t replyEnd_ = 0;               // the stream offset of the next reply byte
  bool haveReplyEnd_ = false;
  bool synced_ = false;     // replies and commands are known to line up
  bool turnStart_ = false;  // request bytes came since the last reply bytes
  bool lost_ = false;       // request bytes were lost since the commands were last flushed
};

// Makes RedisConnectionStates that put their events on `events`, already
// cleared (state ST_INIT), with the options given; the counters are
// options.counters (made here when null) for every decoder of the factory.
tcp::TcpConnectionHandlerFactory NewHandlerFactory(const std::shared_ptr<query::QueryEventQueue>& events,
                                                   DecoderOptions options = {});

}  // namespace bm::redis
