// The decoder driven the way the connection tracker drives it: offers of the
// buffered request segments' run, trimmed by what the decoder consumed,
// reply offers, losses, turn changes.
#include "redis/decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "digest/query_id.h"
#include "log/log.h"
#include "tcp/testing/packets.h"

namespace bm::redis {
namespace {

using namespace std::chrono_literals;
using tcp::SessionStatus;
using tcp::testing::AtMicros;
using ::testing::ElementsAre;

// A nonzero base time, because a batch stamped with time zero is a case of its own, tested in
// ZeroTimeBatch.
constexpr TimePoint kT0 = TimePoint(std::chrono::seconds(1700000000));

// These tests answer a batch of commands with one reply: the turn rule
// (per-reply timing has tests of its own, below).
class DecoderTest : public ::testing::Test {
 protected:
  DecoderTest() { Make(true); }
  void Make(bool captureText) {
    counters_ = std::make_shared<DecoderCounters>();
    handler_ = NewHandlerFactory(
        queue_, DecoderOptions{
                    .captureText = captureText, .counters = counters_, .replyTiming = ReplyTiming::kTurn})();
    dec_ = static_cast<RedisConnectionState*>(handler_.get());
  }

  // Appends one segment per part to the buffered request bytes and offers
  // their run; like the tracker, trims what the answer consumed (all of it
  // unless kIncomplete). `last` marks the last offer of these bytes.
  SessionStatus Request(TimePoint ts, const std::vector<std::string>& parts, bool last = false) {
    for (const std::string& p : parts) segments_.push_back(p);
    if (!told_) {
      dec_->OnClient("10.0.0.1:40000", "10.0.0.2:6379");
      told_ = true;
    }
    std::vector<std::span<const uint8_t>> run;
    for (const std::string& p : segments_)
      run.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    tcp::ByteOffer o;
    o.ts = ts;
    o.offset = offset_;
    o.run = run;
    o.last = last;
    const tcp::SessionAnswer a = dec_->OnBytes(o);
    uint64_t consumed = a.status == SessionStatus::kIncomplete ? a.consumed : o.size();
    offset_ += consumed;
    while (!segments_.empty() && consumed >= segments_.front().size()) {
      consumed -= segments_.front().size();
      segments_.erase(segments_.begin());
    }
    if (consumed > 0) segments_.front().erase(0, consumed);
    if (a.status != SessionStatus::kIncomplete) {
      for (const std::string& p : segments_) offset_ += p.size();
      segments_.clear();
    }
    return a.status;
  }
  SessionStatus Request(TimePoint ts, const std::string& bytes, bool last = false) {
    return Request(ts, std::vector<std::string>{bytes}, last);
  }
  // The tracker dropped the buffered bytes and says so.
  void Lose(TimePoint ts) {
    for (const std::string& p : segments_) offset_ += p.size();
    segments_.clear();
    dec_->OnLost(tcp::Dir::kRequest, ts);
  }
  // The request bytes still buffered, in order.
  std::string Buffered() const {
    std::string out;
    for (const std::string& p : segments_) out += p;
    return out;
  }
  void Respond(TimePoint ts) {
    const std::string reply = "+OK\r\n";
    const std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    tcp::ByteOffer o;
    o.dir = tcp::Dir::kResponse;
    o.ts = ts;
    o.run = std::span<const std::span<const uint8_t>>(&piece, 1);
    EXPECT_EQ(dec_->OnBytes(o).status, SessionStatus::kDone);
  }

  std::vector<query::QueryEventPtr> Emitted() {
    std::vector<query::QueryEventPtr> out;
    for (const query::QueryEventPtr& ev : query::TakeEvents(*queue_)) out.push_back(ev);
    return out;
  }
  // "verb|digest|text" of each event.
  std::vector<std::string> Summaries() {
    std::vector<std::string> out;
    for (const auto& ev : Emitted()) {
      out.push_back(std::string(ev->Verb()) + "|" + std::string(ev->Digest()) + "|" +
                    std::string(ev->Text()));
    }
    return out;
  }

  std::shared_ptr<query::QueryEventQueue> queue_ = std::make_shared<query::QueryEventQueue>(4096);
  std::unique_ptr<tcp::TcpConnectionHandler> handler_;
  RedisConnectionState* dec_ = nullptr;
  // The counters of this test's decoder.
  DecoderCounters& Counters() { return *counters_; }

  std::shared_ptr<DecoderCounters> counters_;
  std::vector<std::string> segments_;  // the buffered request segments
  uint64_t offset_ = 1000;             // the stream offset of the first buffered byte
  bool told_ = false;                  // the decoder knows the client endpoint
};

TEST_F(DecoderTest, ArrayCommandBecomesTimedEvent) {
  ASSERT_EQ(dec_->state, ST_INIT);
  EXPECT_EQ(Request(kT0, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n"), SessionStatus::kDone);
  EXPECT_EQ(dec_->state, ST_REQ_PROCESSED);
  EXPECT_EQ(dec_->origin, "10.0.0.1:40000");
  ASSERT_EQ(dec_->pendingEvents.size(), 1u);
  EXPECT_TRUE(Emitted().empty()) << "events wait for the response";

  Respond(kT0 + 250us);
  const auto events = Emitted();
  ASSERT_EQ(events.size(), 1u);
  const query::QueryEvent& ev = *events[0];
  EXPECT_EQ(ev.Verb(), "set");
  EXPECT_EQ(ev.Digest(), "set k ?");
  EXPECT_EQ(ev.QueryID(), digest::QueryId("set k ?"));
  EXPECT_EQ(ev.Text(), "SET k v");
  EXPECT_EQ(ev.TextEmptyReason(), "");
  EXPECT_EQ(ev.Action(), "query");
  EXPECT_EQ(ev.Origin(), "10.0.0.1:40000");
  EXPECT_EQ(ev.Timestamp(), kT0);
  EXPECT_EQ(ev.GetDuration(), 250us);
  EXPECT_FALSE(ev.IsBlacklisted());
  EXPECT_FALSE(ev.DigestIsTruncated());
  EXPECT_EQ(ev.Internal(), nullptr);
  EXPECT_TRUE(dec_->pendingEvents.empty());
  EXPECT_EQ(dec_->state, ST_REQ_PROCESSED) << "a response does not change the state";
}

TEST_F(DecoderTest, CommandForms) {
  struct Case {
    std::string input;
    std::vector<std::string> events;  // verb|digest|text
  };
  const Case cases[] = {
      {"PING\r\n", {"ping|ping|PING"}},
      {"get  Key \r\n", {"get|get key|get  Key"}},
      {"$4\r\nPING\r\n", {"ping|ping|PING"}},
      {"+PING\r\n", {"ping|ping|PING"}},
      // Integers give their decimal text, arrays and errors "?".
      {"*4\r\n$4\r\nMGET\r\n:007\r\n*0\r\n-E\r\n", {"mget|mget ?|MGET 7 ? ?"}},
      // An array as the first element carries the command and its own
      // arguments, which replace the outer ones.
      {"*2\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n$1\r\nx\r\n", {"get|get k|GET k"}},
      {"*1\r\n*1\r\n*0\r\n", {}},
      {"*0\r\n*-1\r\n\r\n", {}},
      {"FOOBAR x\r\n*1\r\n$6\r\nFOOBAR\r\n", {}},
      {"*3\r\n$4\r\nAUTH\r\n$4\r\nuser\r\n$6\r\nsecret\r\n", {"auth|auth ?|AUTH user (redacted)"}},
      {"AUTH secret\r\n", {"auth|auth ?|AUTH (redacted)"}},
      {"*4\r\n$6\r\nCONFIG\r\n$3\r\nSET\r\n$11\r\nrequirepass\r\n$2\r\npw\r\n",
       {"config|config set requirepass ?|CONFIG SET requirepass (redacted)"}},
      {"GET a\r\n\r\nGET b\r\n", {"get|get a|GET a", "get|get b|GET b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Request(kT0, c.input), SessionStatus::kDone);
    EXPECT_EQ(dec_->state, ST_REQ_PROCESSED);
    Respond(kT0 + 10us);
    EXPECT_EQ(Summaries(), c.events);
  }
}

// A corrupt message is skipped: decoding resumes at the next array that
// parses whole, within the same batch; commands before it stay pending.
TEST_F(DecoderTest, CorruptMessagesAreSkipped) {
  const std::string corrupt[] = {
      "$-1\r\n",
      "*1\r\n$536870913\r\n",
      "#\r\n",
      "1\r\n",
      "*1\r\n$1x\r\n",
      ":5\r\n",
      "-ERR\r\n",
      "*2\r\n:1\r\n$3\r\nGET\r\n",
      "*1\r\n*1\r\n*1\r\n$1\r\na\r\n",
      "*1\r\n$18446744073709551621\r\nhello\r\n",
      "*3\r\n$3\r\nGET\r\n$1\r\na\r\n$-2\r\n",
  };
  const std::string getB = "*2\r\n$3\r\nGET\r\n$1\r\nb\r\n";
  for (const std::string& bad : corrupt) {
    SCOPED_TRACE(bad);
    const uint64_t before = Counters().corruptMessages.load();
    EXPECT_EQ(Request(kT0, "GET a\r\n" + bad + getB), SessionStatus::kDone);
    EXPECT_EQ(dec_->state, ST_CORRUPTED);
    EXPECT_GT(Counters().corruptMessages.load(), before);
    EXPECT_EQ(Buffered(), "");
    EXPECT_EQ(Request(kT0 + 1us, "GET c\r\n"), SessionStatus::kDone);
    EXPECT_EQ(dec_->state, ST_REQ_PROCESSED);
    Respond(kT0 + 5us);
    EXPECT_THAT(Summaries(), ElementsAre("get|get a|GET a", "get|get b|GET b", "get|get c|GET c"));
  }
}

// Noise is not turned into commands: an array must parse whole, and its
// command must be known.
TEST_F(DecoderTest, ResynchronisationNeedsAWholeArray) {
  EXPECT_EQ(Request(kT0, "#GET x\r\n*2\r\n$3\r\nGET*\r\n*x*1\r\n$4\r\nNOPE\r\n"), SessionStatus::kDone);
  Respond(kT0 + 5us);
  EXPECT_THAT(Summaries(), ElementsAre());
  const uint64_t unknown = Counters().unknownCommands.load();
  EXPECT_EQ(Request(kT0, "*1\r\n$4\r\nNOPE\r\n"), SessionStatus::kDone);
  EXPECT_EQ(Counters().unknownCommands.load(), unknown + 1) << "an unknown command is counted";
}

TEST_F(DecoderTest, BulkOfExactlyTheLimitIsAccepted) {
  const std::string value(131072, 'v');
  EXPECT_EQ(Request(kT0, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$131072\r\n" + value + "\r\n"), SessionStatus::kDone);
  Respond(kT0 + 5us);
  EXPECT_THAT(Summaries(), ElementsAre("set|set k ?|SET k " + value));
}

TEST_F(DecoderTest, PipelinedCommandsShareTimestampAndDuration) {
  EXPECT_EQ(Request(kT0, "INCR a\r\n*2\r\n$4\r\nINCR\r\n$1\r\nb\r\n"), SessionStatus::kDone);
  EXPECT_EQ(dec_->pendingEvents.size(), 2u);
  Respond(kT0 + 40us);
  const auto events = Emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->Text(), "INCR a");
  EXPECT_EQ(events[1]->Text(), "INCR b");
  for (const auto& ev : events) {
    EXPECT_EQ(ev->Timestamp(), kT0);
    EXPECT_EQ(ev->GetDuration(), 40us);
  }
}

TEST_F(DecoderTest, CommandSplitOverTwoBatches) {
  const std::string a = "GET x\r\n*2\r\n$3\r\nGET\r\n$1\r", b = "\ny\r\n";
  EXPECT_EQ(Request(kT0, {"PING\r\n", a}), SessionStatus::kIncomplete);
  EXPECT_EQ(dec_->state, ST_REQ_PROCESSING);
  // Exactly the complete commands are consumed: the first segment and the
  // inline command of the second; the cut command stays buffered.
  EXPECT_EQ(segments_.size(), 1u);
  EXPECT_EQ(Buffered(), "*2\r\n$3\r\nGET\r\n$1\r");
  EXPECT_EQ(dec_->pendingEvents.size(), 2u);

  EXPECT_EQ(Request(kT0 + 30us, {b}), SessionStatus::kDone);
  EXPECT_EQ(dec_->state, ST_REQ_PROCESSED);
  EXPECT_EQ(Buffered(), "");
  Respond(kT0 + 100us);
  const auto events = Emitted();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]->Text(), "GET y");
  EXPECT_EQ(events[0]->Timestamp(), kT0);
  EXPECT_EQ(events[2]->Timestamp(), kT0 + 30us) << "stamped by the batch that completed it";
  EXPECT_EQ(events[0]->GetDuration(), 100us);
  EXPECT_EQ(events[2]->GetDuration(), 70us);
}

// Durations from 1 us up to, but not including, 1 s are reported as measured. Anything outside,
// too long as well as too short or negative, is reported as the floor of 1 us, so 2 s becomes 1 us
// and is not capped at 1 s.
TEST_F(DecoderTest, DurationWindow) {
  struct Case {
    Duration after;
    Duration reported;
  };
  const Case cases[] = {
      {2s, 1us}, {500ns, 1us}, {0ns, 1us}, {-5us, 1us}, {1us, 1us}, {999'999'999ns, 999'999'999ns}, {1s, 1us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    Request(kT0, "PING\r\n");
    Respond(kT0 + c.after);
    const auto events = Emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetDuration(), c.reported);
  }
}

TEST_F(DecoderTest, TextCaptureOff) {
  // Replaces the decoder that the fixture's constructor made with capture on.
  Make(false);
  Request(kT0, "SET k v\r\n");
  Respond(kT0 + 5us);
  const auto events = Emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Text(), "");
  EXPECT_TRUE(events[0]->TextIsEmpty());
  EXPECT_EQ(events[0]->TextEmptyReason(), "sampling-disabled");
  EXPECT_EQ(events[0]->Digest(), "set k ?");
}

TEST(TextCaptureTest, FromOptions) {
  EXPECT_TRUE(TextCaptureFromOptions(false, ""));
  EXPECT_TRUE(TextCaptureFromOptions(true, "/var/log/q.csv"));
  // Capture is off only for the combination of a true flag and an empty path; either one alone
  // leaves it on.
  EXPECT_FALSE(TextCaptureFromOptions(true, ""));
}

// Closing with pending events times them against the newest one.
TEST_F(DecoderTest, ClearFlushesAgainstNewestPending) {
  Request(kT0, "GET a\r\n");
  Request(kT0 + 300us, "GET b\r\n");
  dec_->OnClear();
  const auto events = Emitted();
  ASSERT_EQ(events.size(), 2u);
  // The newest pending event is at 300 us, so GET a gets 300 - 0. GET b is measured against
  // itself, and its zero is raised to the 1 us floor.
  EXPECT_EQ(events[0]->GetDuration(), 300us);
  EXPECT_EQ(events[1]->GetDuration(), 1us);
  // OnClear forgets the endpoint and returns to ST_INIT, whereas OnReset keeps a known origin and
  // goes to ST_RESET.
  EXPECT_EQ(dec_->state, ST_INIT);
  EXPECT_EQ(dec_->origin, "");
}

// A command cut on the last offer of its bytes: the decoder keeps a copy and
// continues it with the next request bytes when they follow on by stream
// offset, also over several offers; bytes that do not follow on lose it.
TEST_F(DecoderTest, CutCommandCarriedAcrossOffers) {
  struct Case {
    const char* name;
    std::vector<std::string> after;  // the offers after the cut (the last one completes)
    uint64_t gap;                    // bytes missing before them
    std::vector<std::string> want;
    uint64_t dropped;
  };
  const Case cases[] = {
      {"follows on", {"NG\r\n"}, 0, {"ping|ping|PING", "get|get a|GET a"}, 0},
      {"over two offers", {"N", "G\r\n"}, 0, {"ping|ping|PING", "get|get a|GET a"}, 0},
      {"after a gap", {"*1\r\n$4\r\nPING\r\n"}, 5, {"ping|ping|PING", "get|get a|GET a"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(true);
    told_ = false;
    segments_.clear();
    const uint64_t dropped = Counters().droppedRequests.load();
    EXPECT_EQ(Request(kT0, "*1\r\n$4\r\nPI", true), SessionStatus::kDone);
    EXPECT_EQ(Buffered(), "") << "the cut command is the decoder's own copy now";
    offset_ += c.gap;
    for (std::size_t k = 0; k < c.after.size(); ++k) {
      const bool final = k + 1 == c.after.size();
      EXPECT_EQ(Request(kT0 + 1us, c.after[k] + (final ? "GET a\r\n" : "")),
                final ? SessionStatus::kDone : SessionStatus::kIncomplete);
    }
    Respond(kT0 + 5us);
    EXPECT_EQ(Summaries(), c.want);
    EXPECT_EQ(Counters().droppedRequests.load() - dropped, c.dropped);
  }
}

TEST_F(DecoderTest, ZeroTimeBatch) {
  Request(TimePoint{}, "GET a\r\n");
  Respond(kT0);
  const auto events = Emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Timestamp(), TimePoint{});
  // From time zero to kT0 is 1700000000 s, far outside the window, so the floor is reported. The
  // event itself is still emitted with its zero timestamp.
  EXPECT_EQ(events[0]->GetDuration(), 1us);
}

TEST_F(DecoderTest, StateTransitions) {
  // A loss before any bytes: the endpoint stays unknown.
  dec_->OnLost(tcp::Dir::kRequest, kT0);
  EXPECT_EQ(dec_->state, ST_RESET);
  dec_->OnTurn(tcp::TurnChange::kReset);
  EXPECT_EQ(dec_->state, ST_INIT) << "no endpoint yet";

  EXPECT_EQ(Request(kT0, "*1\r\n$4\r\nPI"), SessionStatus::kIncomplete);
  EXPECT_EQ(dec_->state, ST_REQ_PROCESSING);
  // The tracker dropped what it could not deliver and says so: what is
  // pending is emitted.
  Lose(kT0 + 1us);
  // Bytes were lost: the decoder resynchronises at the next array that
  // parses whole, so the inline PING (it could be the tail of the lost
  // command) is skipped.
  EXPECT_EQ(Request(kT0 + 2us, "PING\r\n*1\r\n$4\r\nPING\r\n"), SessionStatus::kDone);
  EXPECT_EQ(dec_->state, ST_REQ_PROCESSED);

  Request(kT0 + 3us, "*1\r\n$4\r\nPI");
  dec_->OnTurn(tcp::TurnChange::kReset);
  EXPECT_EQ(dec_->state, ST_RESET);
  EXPECT_EQ(dec_->origin, "10.0.0.1:40000");
  segments_.clear();
  EXPECT_EQ(Request(kT0 + 4us, "PING\r\n"), SessionStatus::kDone) << "parsed from the start";
  Respond(kT0 + 10us);
  EXPECT_THAT(Summaries(), ElementsAre("ping|ping|PING", "ping|ping|PING"));
}

// A client whose replies are never seen: at most kMaxPendingEvents wait; the
// older ones are flushed as on a reset.
TEST_F(DecoderTest, PendingEventsAreBounded) {
  std::string batch;
  for (std::size_t i = 0; i < kMaxPendingEvents + 5; ++i) batch += "PING\r\n";
  EXPECT_EQ(Request(kT0, batch), SessionStatus::kDone);
  EXPECT_EQ(dec_->pendingEvents.size(), 5u);
  const auto flushed = Emitted();
  ASSERT_EQ(flushed.size(), kMaxPendingEvents);
  EXPECT_EQ(flushed.front()->GetDuration(), 1us);
  Respond(kT0 + 20us);
  const auto rest = Emitted();
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest.back()->GetDuration(), 20us);
}

// Once a reply was seen, a pipelining client's segment may hold thousands of
// commands: they all wait for the next reply.
TEST_F(DecoderTest, AnsweredConnectionKeepsLargeBatchesPending) {
  EXPECT_EQ(Request(kT0, "PING\r\n"), SessionStatus::kDone);
  Respond(kT0 + 5us);
  Emitted();
  std::string batch;
  for (std::size_t i = 0; i < 3000; ++i) batch += "PING\r\n";
  EXPECT_EQ(Request(kT0 + 10us, batch), SessionStatus::kDone);
  EXPECT_EQ(dec_->pendingEvents.size(), 3000u);
  Respond(kT0 + 30us);
  const auto events = Emitted();
  ASSERT_EQ(events.size(), 3000u);
  EXPECT_EQ(events.back()->GetDuration(), 20us);
  // The burst's storage is not kept by the connection once answered.
  EXPECT_LE(dec_->pendingEvents.capacity(), 4 * query::kMaxBatchRecords);
}

// A run of commands longer than a batch goes out in several batches, each
// with the digests and texts of its own records: a run of one digest that
// crosses a batch boundary, texts that differ, a digest change.
TEST_F(DecoderTest, LongRunsSplitIntoBatchesWithTheirTexts) {
  const std::size_t n = 2 * query::kMaxBatchRecords + 7;
  std::string batch;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < n; ++i) {
    const bool get = i % 100 == 99;
    const std::string v = std::to_string(i);
    batch += get ? "GET key\r\n" : "SET k " + v + "\r\n";
    want.push_back(get ? "get|get key|GET key" : "set|set k ?|SET k " + v);
  }
  EXPECT_EQ(Request(kT0, batch), SessionStatus::kDone);
  Respond(kT0 + 5us);
  std::vector<std::string> got;
  std::vector<std::size_t> sizes;
  query::EventBatchPtr b;
  while (queue_->TryTake(b) == TakeStatus::kValue) {
    sizes.push_back(b->size());
    for (const query::QueryEventPtr& ev : query::EventsOf(b)) {
      got.push_back(std::string(ev->Verb()) + "|" + std::string(ev->Digest()) + "|" +
                    std::string(ev->Text()));
    }
  }
  EXPECT_THAT(sizes, ElementsAre(query::kMaxBatchRecords, query::kMaxBatchRecords, 7u));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
}

// The debug lines trace each call and message; secrets never reach them.
TEST_F(DecoderTest, DebugLines) {
  char path[] = "/tmp/decoder_test_log.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(log::UseLogfile(path).ok());
  log::SetLevel(log::kDebug);
  Request(kT0, "*2\r\n$4\r\nAUTH\r\n$9\r\nhunter2pw\r\n*1\r\n$4\r\nPI");
  Request(kT0, "NG\r\n");
  Respond(kT0 + 5us);
  Request(kT0, "*1\r\n*1\r\n*0\r\n:1\r\n");
  dec_->OnClear();
  log::SetLevel(log::kInfo);
  log::UseStderr();
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  for (const char* line : {
           "{10.0.0.1:40000} #### OnRequest state 0 ST_INIT INIT->RESET",
           "{10.0.0.1:40000} Request[0/1] OK PACKET [arraylen:2] AUTH (redacted)",
           "{10.0.0.1:40000} Request[1/1] EOF PACKET",
           "{10.0.0.1:40000} #### OnRequest state 2 ST_REQ_PROCESSING at=1029",
           "{10.0.0.1:40000} Request consumed packets containing 1 msg",
           "{10.0.0.1:40000} #### OnResponse state 3 ST_REQ_PROCESSED",
           "{10.0.0.1:40000} Request[0/1] OK PACKET [arraylen:1] \n",
           "{10.0.0.1:40000} Request[0/2] [arraylen:1]",
           "{10.0.0.1:40000} Request[0/3] [arraylen:0]",
           "{10.0.0.1:40000} Request[1/1] CORRUPT PACKET [5]",
           "{10.0.0.1:40000} #### OnClear state 4 ST_CORRUPTED",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("hunter2pw"), std::string::npos) << text;
}

TEST(StateNameTest, Names) {
  EXPECT_EQ(StateName(ST_INIT), "ST_INIT");
  EXPECT_EQ(StateName(ST_RESET), "ST_RESET");
  EXPECT_EQ(StateName(ST_REQ_PROCESSING), "ST_REQ_PROCESSING");
  EXPECT_EQ(StateName(ST_REQ_PROCESSED), "ST_REQ_PROCESSED");
  EXPECT_EQ(StateName(ST_CORRUPTED), "ST_CORRUPTED");
}

}  // namespace
}  // namespace bm::redis
