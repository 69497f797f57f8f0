// The decoder driven the way the connection tracker drives it: request
// batches through a TcpReader over the buffered segments, responses, resets.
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
using tcp::DecoderResponse;
using tcp::testing::AtMicros;
using ::testing::ElementsAre;

constexpr TimePoint kT0 = TimePoint(std::chrono::seconds(1700000000));

// These tests answer a batch of commands with one reply: the turn rule
// (per-reply timing has tests of its own, below).
class DecoderTest : public ::testing::Test {
 protected:
  DecoderTest() {
    SetReplyTiming(ReplyTiming::kTurn);
    Make(true);
  }
  ~DecoderTest() override {
    SetTextCapture(true);
    SetReplyTiming(ReplyTiming::kPerReply);
  }

  void Make(bool captureText) {
    SetTextCapture(captureText);
    handler_ = NewHandlerFactory(queue_)();
    dec_ = static_cast<RedisConnectionState*>(handler_.get());
  }

  // Appends one segment per part to the buffered request bytes and offers
  // them; like the tracker, drops the buffer when the answer is kDone.
  DecoderResponse Request(TimePoint ts, const std::vector<std::string>& parts) {
    for (const std::string& p : parts) {
      auto seg = tcp::testing::Seg(seq_, 77, p);
      seg.Timestamp = ts;
      stream_.packets.push_back(seg);
      seq_ += static_cast<uint32_t>(p.size());
    }
    tcp::TcpReader r(stream_);
    const DecoderResponse answer = dec_->OnRequest(ts, &r);
    if (answer == DecoderResponse::kDone) stream_.dropAll();
    return answer;
  }
  DecoderResponse Request(TimePoint ts, const std::string& bytes) {
    return Request(ts, std::vector<std::string>{bytes});
  }
  void Respond(TimePoint ts) {
    tcp::tcpStream rsp;
    rsp.packets.push_back(tcp::testing::Seg(
        tcp::testing::SegSpec{.seq = 1, .ack = seq_, .payload = "+OK\r\n", .request = false}));
    tcp::TcpReader r(rsp);
    EXPECT_EQ(dec_->OnResponse(ts, &r), DecoderResponse::kDone);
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
  tcp::tcpStream stream_;
  uint32_t seq_ = 1000;
};

TEST_F(DecoderTest, ArrayCommandBecomesTimedEvent) {
  ASSERT_EQ(dec_->state, ST_INIT);
  EXPECT_EQ(Request(kT0, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n"), DecoderResponse::kDone);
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
      {"*3\r\n$4\r\nAUTH\r\n$4\r\nuser\r\n$6\r\nsecret\r\n",
       {"auth|auth ?|AUTH user (redacted)"}},
      {"AUTH secret\r\n", {"auth|auth ?|AUTH (redacted)"}},
      {"*4\r\n$6\r\nCONFIG\r\n$3\r\nSET\r\n$11\r\nrequirepass\r\n$2\r\npw\r\n",
       {"config|config set requirepass ?|CONFIG SET requirepass (redacted)"}},
      {"GET a\r\n\r\nGET b\r\n", {"get|get a|GET a", "get|get b|GET b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Request(kT0, c.input), DecoderResponse::kDone);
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
    EXPECT_EQ(Request(kT0, "GET a\r\n" + bad + getB), DecoderResponse::kDone);
    EXPECT_EQ(dec_->state, ST_CORRUPTED);
    EXPECT_GT(Counters().corruptMessages.load(), before);
    EXPECT_EQ(dec_->startingOffset, tcp::Offset{});
    EXPECT_EQ(Request(kT0 + 1us, "GET c\r\n"), DecoderResponse::kDone);
    EXPECT_EQ(dec_->state, ST_REQ_PROCESSED);
    Respond(kT0 + 5us);
    EXPECT_THAT(Summaries(), ElementsAre("get|get a|GET a", "get|get b|GET b", "get|get c|GET c"));
  }
}

// Noise is not turned into commands: an array must parse whole, and its
// command must be known.
TEST_F(DecoderTest, ResynchronisationNeedsAWholeArray) {
  EXPECT_EQ(Request(kT0, "#GET x\r\n*2\r\n$3\r\nGET*\r\n*x*1\r\n$4\r\nNOPE\r\n"), DecoderResponse::kDone);
  Respond(kT0 + 5us);
  EXPECT_THAT(Summaries(), ElementsAre());
  const uint64_t unknown = Counters().unknownCommands.load();
  EXPECT_EQ(Request(kT0, "*1\r\n$4\r\nNOPE\r\n"), DecoderResponse::kDone);
  EXPECT_EQ(Counters().unknownCommands.load(), unknown + 1) << "an unknown command is counted";
}

TEST_F(DecoderTest, BulkOfExactlyTheLimitIsAccepted) {
  const std::string value(131072, 'v');
  EXPECT_EQ(Request(kT0, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$131072\r\n" + value + "\r\n"),
            DecoderResponse::kDone);
  Respond(kT0 + 5us);
  EXPECT_THAT(Summaries(), ElementsAre("set|set k ?|SET k " + value));
}

TEST_F(DecoderTest, PipelinedCommandsShareTimestampAndDuration) {
  EXPECT_EQ(Request(kT0, "INCR a\r\n*2\r\n$4\r\nINCR\r\n$1\r\nb\r\n"), DecoderResponse::kDone);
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
  EXPECT_EQ(Request(kT0, {"PING\r\n", a}), DecoderResponse::kIncomplete);
  EXPECT_EQ(dec_->state, ST_REQ_PROCESSING);
  // The consumed first segment is released; the incomplete message starts
  // in what is now the first one.
  EXPECT_EQ(stream_.size(), 1u);
  EXPECT_EQ(dec_->startingOffset, (tcp::Offset{0, 7}));
  EXPECT_EQ(dec_->pendingEvents.size(), 2u);

  EXPECT_EQ(Request(kT0 + 30us, {b}), DecoderResponse::kDone);
  EXPECT_EQ(dec_->state, ST_REQ_PROCESSED);
  EXPECT_EQ(dec_->startingOffset, tcp::Offset{});
  Respond(kT0 + 100us);
  const auto events = Emitted();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]->Text(), "GET y");
  EXPECT_EQ(events[0]->Timestamp(), kT0);
  EXPECT_EQ(events[2]->Timestamp(), kT0 + 30us) << "stamped by the batch that completed it";
  EXPECT_EQ(events[0]->GetDuration(), 100us);
  EXPECT_EQ(events[2]->GetDuration(), 70us);
}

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
  EXPECT_FALSE(TextCaptureFromOptions(true, ""));
}

// Closing with pending events times them against the newest one.
TEST_F(DecoderTest, ClearFlushesAgainstNewestPending) {
  Request(kT0, "GET a\r\n");
  Request(kT0 + 300us, "GET b\r\n");
  dec_->OnClear();
  const auto events = Emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->GetDuration(), 300us);
  EXPECT_EQ(events[1]->GetDuration(), 1us);
  EXPECT_EQ(dec_->state, ST_INIT);
  EXPECT_EQ(dec_->origin, "");
}

TEST_F(DecoderTest, ZeroTimeBatch) {
  Request(TimePoint{}, "GET a\r\n");
  Respond(kT0);
  const auto events = Emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Timestamp(), TimePoint{});
  EXPECT_EQ(events[0]->GetDuration(), 1us);
}

TEST_F(DecoderTest, StateTransitions) {
  // A reader-less call before any bytes: the endpoint stays unknown.
  EXPECT_EQ(dec_->OnRequest(kT0, nullptr), DecoderResponse::kDone);
  EXPECT_EQ(dec_->state, ST_RESET);
  dec_->OnReset();
  EXPECT_EQ(dec_->state, ST_INIT) << "no endpoint yet";

  EXPECT_EQ(Request(kT0, "*1\r\n$4\r\nPI"), DecoderResponse::kIncomplete);
  EXPECT_EQ(dec_->state, ST_REQ_PROCESSING);
  // The tracker dropped what it could not deliver: a reader-less call
  // forgets the saved position and emits what is pending.
  stream_.dropAll();
  EXPECT_EQ(dec_->OnRequest(kT0 + 1us, nullptr), DecoderResponse::kDone);
  EXPECT_EQ(dec_->startingOffset, tcp::Offset{});
  // Bytes were lost: the decoder resynchronises at the next array that
  // parses whole, so the inline PING (it could be the tail of the lost
  // command) is skipped.
  EXPECT_EQ(Request(kT0 + 2us, "PING\r\n*1\r\n$4\r\nPING\r\n"), DecoderResponse::kDone);
  EXPECT_EQ(dec_->state, ST_REQ_PROCESSED);

  Request(kT0 + 3us, "*1\r\n$4\r\nPI");
  dec_->OnReset();
  EXPECT_EQ(dec_->state, ST_RESET);
  EXPECT_EQ(dec_->startingOffset, tcp::Offset{});
  EXPECT_EQ(dec_->origin, "10.0.0.1:40000");
  stream_.dropAll();
  EXPECT_EQ(Request(kT0 + 4us, "PING\r\n"), DecoderResponse::kDone) << "parsed from the start";
  Respond(kT0 + 10us);
  EXPECT_THAT(Summaries(), ElementsAre("ping|ping|PING", "ping|ping|PING"));
}

// A client whose replies are never seen: at most kMaxPendingEvents wait; the
// older ones are flushed as on a reset.
TEST_F(DecoderTest, PendingEventsAreBounded) {
  std::string batch;
  for (std::size_t i = 0; i < kMaxPendingEvents + 5; ++i) batch += "PING\r\n";
  EXPECT_EQ(Request(kT0, batch), DecoderResponse::kDone);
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
  EXPECT_EQ(Request(kT0, "PING\r\n"), DecoderResponse::kDone);
  Respond(kT0 + 5us);
  Emitted();
  std::string batch;
  for (std::size_t i = 0; i < 3000; ++i) batch += "PING\r\n";
  EXPECT_EQ(Request(kT0 + 10us, batch), DecoderResponse::kDone);
  EXPECT_EQ(dec_->pendingEvents.size(), 3000u);
  Respond(kT0 + 30us);
  const auto events = Emitted();
  ASSERT_EQ(events.size(), 3000u);
  EXPECT_EQ(events.back()->GetDuration(), 20us);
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
  EXPECT_EQ(Request(kT0, batch), DecoderResponse::kDone);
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
           "{10.0.0.1:40000} #### OnRequest state 0 ST_INIT INIT->RESET reader=true",
           "{10.0.0.1:40000} Request[0/1] OK PACKET [arraylen:2] AUTH (redacted)",
           "{10.0.0.1:40000} Request[1/1] EOF PACKET",
           "{10.0.0.1:40000} #### OnRequest state 2 ST_REQ_PROCESSING ofs={0 29} reader=true",
           "{10.0.0.1:40000} Request consumed packets containing 1 msg",
           "{10.0.0.1:40000} #### OnResponse state 3 ST_REQ_PROCESSED ofs={0 0}",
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
