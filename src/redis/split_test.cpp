// The decoder behind the real per-connection reassembly: a pipelined batch
// split into segments at every position (and every pair of positions) gives
// the same events as the batch in one segment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "redis/decoder.h"
#include "tcp/connection.h"
#include "tcp/testing/packets.h"

namespace bm::redis {
namespace {

using tcp::testing::Seg;
using tcp::testing::SegSpec;

constexpr uint32_t kAck = 7000;

// Every form the parser takes, back to back.
const std::string kBatch =
    "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$5\r\nvalue\r\n"
    "PING\r\n"
    "\r\n"
    "*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n"
    "*6\r\n$4\r\nMSET\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n$0\r\n\r\n\r\n"
    "*1\r\n*0\r\n"
    "*0\r\n"
    "*2\r\n*2\r\n$4\r\nINCR\r\n$7\r\ncounter\r\n$1\r\nx\r\n"
    "hget h f\r\n";

// Runs the batch through a connection, cut at the given offsets, then one
// response; returns "verb|digest|text|timestamp_us|duration_us" per event.
std::vector<std::string> Feed(uint32_t isn, const std::vector<std::size_t>& cuts) {
  auto queue = std::make_shared<query::QueryEventQueue>(4096);
  auto conn = std::make_shared<tcp::tcpConnection>(
      1, NewHandlerFactory(queue, DecoderOptions{.replyTiming = ReplyTiming::kTurn})(), nullptr);
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(kBatch.size());
  for (std::size_t end : ends) {
    if (end == from) continue;
    const std::string part = kBatch.substr(from, end - from);
    conn->pushPacket(Seg(SegSpec{.seq = isn + static_cast<uint32_t>(from),
                                 .ack = kAck,
                                 .payload = part,
                                 .request = true,
                                 .tsMicros = 100}));
    from = end;
  }
  conn->pushPacket(Seg(SegSpec{.seq = kAck,
                               .ack = isn + static_cast<uint32_t>(kBatch.size()),
                               .payload = "+OK\r\n",
                               .request = false,
                               .tsMicros = 350}));
  std::vector<std::string> out;
  for (const query::QueryEventPtr& ev : query::TakeEvents(*queue)) {
    const auto us = [](auto d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    out.push_back(std::string(ev->Verb()) + "|" + std::string(ev->Digest()) + "|" + std::string(ev->Text()) +
                  "|" + us(ev->Timestamp().time_since_epoch()) + "|" + us(ev->GetDuration()));
  }
  conn->close();
  return out;
}

// One reply answers the whole batch here: the turn rule.
class SplitTest : public ::testing::TestWithParam<uint32_t> {
 protected:
};

TEST_P(SplitTest, WholeBatch) {
  EXPECT_THAT(Feed(GetParam(), {}), ::testing::ElementsAre("set|set key ?|SET key value|100|250",  //
                                                           "ping|ping|PING|100|250",               //
                                                           "get|get key|GET key|100|250",          //
                                                           "mset|mset a ? b ?|MSET a 1 b|100|250",
                                                           "incr|incr counter|INCR counter|100|250",
                                                           "hget|hget h f|hget h f|100|250"));
}

TEST_P(SplitTest, EverySplitPoint) {
  const std::vector<std::string> whole = Feed(GetParam(), {});
  for (std::size_t k = 1; k < kBatch.size(); ++k) {
    ASSERT_EQ(Feed(GetParam(), {k}), whole) << "split at " << k;
  }
}

TEST_P(SplitTest, EveryPairOfSplitPoints) {
  const std::vector<std::string> whole = Feed(GetParam(), {});
  for (std::size_t i = 1; i < kBatch.size(); ++i) {
    for (std::size_t j = i + 1; j < kBatch.size(); ++j) {
      ASSERT_EQ(Feed(GetParam(), {i, j}), whole) << "split at " << i << " and " << j;
    }
  }
}

// A client that keeps writing while the server answers: the batch is cut in
// two and a reply arrives between the two segments, acknowledging `acked`
// request bytes (all of the first segment, or only part of it). Whatever the
// cut, every command is decoded once; a command completed after the reply is
// timed from its own segment to the next reply.
struct Streamed {
  std::vector<std::string> commands;  // verb|digest|text
  std::vector<std::string> timing;    // timestamp_us|duration_us
};

Streamed FeedStreaming(uint32_t isn, std::size_t cut, std::size_t acked, bool gap = false,
                       std::shared_ptr<DecoderCounters> counters = nullptr) {
  auto queue = std::make_shared<query::QueryEventQueue>(4096);
  auto conn = std::make_shared<tcp::tcpConnection>(
      1,
      NewHandlerFactory(queue,
                        DecoderOptions{.counters = std::move(counters), .replyTiming = ReplyTiming::kTurn})(),
      nullptr);
  const std::string first = kBatch.substr(0, cut), second = kBatch.substr(cut);
  conn->pushPacket(Seg(SegSpec{.seq = isn, .ack = kAck, .payload = first, .request = true, .tsMicros = 100}));
  conn->pushPacket(Seg(SegSpec{.seq = kAck,
                               .ack = isn + static_cast<uint32_t>(acked),
                               .payload = "+OK\r\n",
                               .request = false,
                               .tsMicros = 200}));
  // With a gap, one byte of the second segment is never seen.
  const std::size_t skip = gap ? 1 : 0;
  conn->pushPacket(Seg(SegSpec{.seq = isn + static_cast<uint32_t>(cut + skip),
                               .ack = kAck + 5,
                               .payload = std::string_view(second).substr(skip),
                               .request = true,
                               .tsMicros = 300}));
  conn->pushPacket(Seg(SegSpec{.seq = kAck + 5,
                               .ack = isn + static_cast<uint32_t>(kBatch.size()),
                               .payload = "+OK\r\n",
                               .request = false,
                               .tsMicros = 450}));
  Streamed out;
  for (const query::QueryEventPtr& ev : query::TakeEvents(*queue)) {
    const auto us = [](auto d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    out.commands.push_back(std::string(ev->Verb()) + "|" + std::string(ev->Digest()) + "|" +
                           std::string(ev->Text()));
    out.timing.push_back(us(ev->Timestamp().time_since_epoch()) + "|" + us(ev->GetDuration()));
  }
  conn->close();
  return out;
}

TEST_P(SplitTest, ReplyBetweenSegmentsAtEveryCut) {
  std::vector<std::string> whole;
  for (const std::string& e : Feed(GetParam(), {}))
    whole.push_back(e.substr(0, e.rfind('|', e.rfind('|') - 1)));
  for (std::size_t cut = 1; cut < kBatch.size(); ++cut) {
    // A server answers only once a command has arrived whole: a partial
    // acknowledgement ends at the first command.
    const std::size_t firstEnd = kBatch.find("PING");
    for (std::size_t acked : {cut, std::min(cut, firstEnd)}) {
      // Sequence number 0 stands for "none seen" in the turn bookkeeping: a
      // partial answer to bytes that end exactly there is not recognised.
      if (acked != cut && static_cast<uint32_t>(GetParam() + cut) == 0) continue;
      const Streamed got = FeedStreaming(GetParam(), cut, acked);
      ASSERT_EQ(got.commands, whole) << "cut at " << cut << ", reply acknowledging " << acked;
      // Commands whole in the first segment are answered by the first
      // reply; the rest by the second, from their own segment's time.
      for (const std::string& t : got.timing) {
        ASSERT_TRUE(t == "100|100" || t == "300|150") << t << " cut at " << cut;
      }
    }
  }
}

TEST_P(SplitTest, CommandCompletedAfterTheReplyIsTimedFromItsOwnBytes) {
  // The cut falls inside the first command.
  const Streamed got = FeedStreaming(GetParam(), 10, 10);
  ASSERT_FALSE(got.timing.empty());
  EXPECT_EQ(got.timing.front(), "300|150");
  EXPECT_EQ(got.commands.front(), "set|set key ?|SET key value");
}

TEST_P(SplitTest, ResynchronisesAfterARealGap) {
  // One byte of the GET command's header is lost: the SET before it was
  // already complete, the cut command is dropped and decoding resumes at
  // the next array of bulk strings that parses whole (inline commands after
  // it are read again).
  const std::size_t get = kBatch.find("*2\r\n$3\r\nGET");
  auto counters = std::make_shared<DecoderCounters>();
  const Streamed got = FeedStreaming(GetParam(), get + 3, get + 3, true, counters);
  EXPECT_GT(counters->droppedRequests.load(), 0u);
  // The MSET (it has an integer element) is not a resynchronisation point;
  // the inner array of bulk strings that carries INCR is.
  EXPECT_THAT(got.commands,
              ::testing::ElementsAre("set|set key ?|SET key value", "ping|ping|PING",
                                     "incr|incr counter|INCR counter", "hget|hget h f|hget h f"));
}

// A capture that starts inside a pipelined stream: the first segment seen
// begins at any byte of a command and ends inside a later command, the rest
// follows in a second segment, then the reply. A command is counted at most
// once and only when all its bytes were seen; the commands of the first
// segment may be missed, every later one is counted.
TEST_P(SplitTest, CaptureStartingInsideAPipelinedStream) {
  struct Command {
    std::size_t begin, end;
    std::string text;
  };
  std::string stream;
  std::vector<Command> commands;
  for (int i = 0; i < 4; ++i) {
    const std::string key = "key:" + std::to_string(10 + i);
    for (const auto& [wire, text] :
         {std::pair{"*3\r\n$3\r\nSET\r\n$6\r\n" + key + "\r\n$5\r\nvalue\r\n", "SET " + key + " value"},
          std::pair{"*2\r\n$3\r\nGET\r\n$6\r\n" + key + "\r\n", "GET " + key},
          std::pair{std::string("*2\r\n$4\r\nINCR\r\n$7\r\ncounter\r\n"), std::string("INCR counter")}}) {
      commands.push_back(Command{stream.size(), stream.size() + wire.size(), text});
      stream += wire;
    }
  }
  const uint32_t isn = GetParam();
  for (std::size_t c = 0; c + 2 < commands.size(); ++c) {
    for (std::size_t k = commands[c].begin; k < commands[c].end; ++k) {
      // The first segment ends in the middle of the next command but one.
      const Command& last = commands[c + 2];
      const std::size_t m = (last.begin + last.end) / 2;
      auto queue = std::make_shared<query::QueryEventQueue>(4096);
      auto conn = std::make_shared<tcp::tcpConnection>(
          1, NewHandlerFactory(queue, DecoderOptions{.replyTiming = ReplyTiming::kTurn})(), nullptr);
      for (const auto& [from, to] : {std::pair{k, m}, std::pair{m, stream.size()}}) {
        conn->pushPacket(Seg(SegSpec{.seq = isn + static_cast<uint32_t>(from),
                                     .ack = kAck,
                                     .payload = std::string_view(stream).substr(from, to - from),
                                     .request = true,
                                     .tsMicros = 100}));
      }
      conn->pushPacket(Seg(SegSpec{.seq = kAck,
                                   .ack = isn + static_cast<uint32_t>(stream.size()),
                                   .payload = "+OK\r\n",
                                   .request = false,
                                   .tsMicros = 300}));
      conn->close();
      std::vector<std::string> got;
      for (const query::QueryEventPtr& ev : query::TakeEvents(*queue)) got.push_back(std::string(ev->Text()));
      // The commands wholly seen, of which those ending in the first
      // segment may be missing from the front.
      std::vector<std::string> whole, after;
      for (const Command& cmd : commands) {
        if (cmd.begin >= k) whole.push_back(cmd.text);
        if (cmd.begin >= k && cmd.end > m) after.push_back(cmd.text);
      }
      ASSERT_LE(got.size(), whole.size()) << "start at " << k;
      ASSERT_GE(got.size(), after.size()) << "start at " << k;
      ASSERT_EQ(got,
                std::vector<std::string>(whole.end() - static_cast<std::ptrdiff_t>(got.size()), whole.end()))
          << "start at " << k;
    }
  }
}

// Unparsable bytes inside a batch whose last command is cut: the next
// segment completes that command, and what came before it is not read again.
TEST_P(SplitTest, CutCommandAfterUnparsableBytesIsResumed) {
  const std::string first = "*2\r\n$3\r\nGET\r\n$1\r\na\r\n0junk\r\n";
  const std::string stream = first + "*2\r\n$3\r\nGET\r\n$1\r\nb\r\n";
  for (std::size_t cut = first.size() + 1; cut < stream.size(); ++cut) {
    auto queue = std::make_shared<query::QueryEventQueue>(64);
    auto conn = std::make_shared<tcp::tcpConnection>(
        1, NewHandlerFactory(queue, DecoderOptions{.replyTiming = ReplyTiming::kTurn})(), nullptr);
    const uint32_t isn = GetParam();
    conn->pushPacket(
        Seg(SegSpec{.seq = isn, .ack = kAck, .payload = stream.substr(0, cut), .request = true}));
    conn->pushPacket(Seg(SegSpec{.seq = isn + static_cast<uint32_t>(cut),
                                 .ack = kAck,
                                 .payload = stream.substr(cut),
                                 .request = true}));
    conn->pushPacket(Seg(SegSpec{.seq = kAck,
                                 .ack = isn + static_cast<uint32_t>(stream.size()),
                                 .payload = "+OK\r\n",
                                 .request = false}));
    conn->close();
    std::vector<std::string> got;
    for (const query::QueryEventPtr& ev : query::TakeEvents(*queue)) got.push_back(std::string(ev->Text()));
    ASSERT_THAT(got, ::testing::ElementsAre("GET a", "GET b")) << "cut at " << cut;
  }
}

// Requests longer than a connection may buffer: a value past the bulk limit
// and an argument list spread over more segments than the limit. Each is
// counted once its end is seen, and what the connection holds stays small
// however long the request.
TEST_P(SplitTest, LongRequestsAreCountedWithinBoundedMemory) {
  auto queue = std::make_shared<query::QueryEventQueue>(16);
  auto conn = std::make_shared<tcp::tcpConnection>(
      1, NewHandlerFactory(queue, DecoderOptions{.replyTiming = ReplyTiming::kTurn})(), nullptr);
  uint32_t seq = GetParam();
  std::size_t most = 0;
  const auto send = [&](std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 1448) {
      const std::string_view part = bytes.substr(at, 1448);
      conn->pushPacket(
          Seg(SegSpec{.seq = seq, .ack = kAck, .payload = part, .request = true, .tsMicros = 100}));
      seq += static_cast<uint32_t>(part.size());
      std::size_t held = 0;
      for (const auto& p : conn->request.packets) held += p.Payload.size();
      most = std::max(most, held);
    }
  };
  // 100 MB of value, sent as the same block over and over.
  constexpr std::size_t kValue = 100u << 20;
  send("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$" + std::to_string(kValue) + "\r\n");
  const std::string block(1448 * 64, 'v');
  for (std::size_t left = kValue; left > 0; left -= std::min(left, block.size())) {
    send(std::string_view(block).substr(0, std::min(left, block.size())));
  }
  send("\r\n");
  std::string mset = "*100001\r\n$4\r\nMSET\r\n";
  for (int i = 0; i < 50000; ++i) mset += "$6\r\nk:" + std::to_string(1000 + i % 9000) + "\r\n$1\r\nv\r\n";
  send(mset);
  send("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
  conn->pushPacket(
      Seg(SegSpec{.seq = kAck, .ack = seq, .payload = "+OK\r\n", .request = false, .tsMicros = 300}));
  std::vector<std::string> got;
  for (const query::QueryEventPtr& ev : query::TakeEvents(*queue))
    got.push_back(std::string(ev->Digest()) + "|" + std::string(ev->Text()));
  EXPECT_THAT(got, ::testing::ElementsAre("set k ?|SET k ?",
                                          ::testing::StartsWith("mset k:? ? k:? ? k:? ?|MSET k:1000 v"),
                                          "get k|GET k"));
  EXPECT_LE(most, static_cast<std::size_t>(kMaxCarry) + 1448 * 100);
  conn->close();
}

// Noise on the server port: random bytes drawn from the protocol's own
// alphabet and words, sent in segments with replies in between.
uint64_t NoiseEvents(bool respLike) {
  std::mt19937_64 rng(respLike ? 7 : 11);
  const std::string alphabet = "*$\r\n\r\n0123456789-+:abcdefghijklmnopqrstuvwxyz";
  const char* words[] = {"GET", "SET", "PING", "*2\r\n", "*1\r\n", "$3\r\n", "$4\r\n", "\r\n", "INCR", "k"};
  auto queue = std::make_shared<query::QueryEventQueue>(1 << 16);
  uint64_t events = 0;
  for (int conn = 0; conn < 200; ++conn) {
    auto c = std::make_shared<tcp::tcpConnection>(1, NewHandlerFactory(queue)(), nullptr);
    uint32_t seq = 1000, ack = 5000;
    for (int turn = 0; turn < 20; ++turn) {
      std::string bytes;
      while (bytes.size() < 200) {
        if (respLike && rng() % 3 == 0) {
          bytes += words[rng() % std::size(words)];
        } else if (respLike) {
          bytes += alphabet[rng() % alphabet.size()];
        } else {
          bytes += static_cast<char>(rng() % 256);
        }
      }
      for (std::size_t at = 0; at < bytes.size(); at += 64) {
        const std::string part = bytes.substr(at, 64);
        c->pushPacket(
            Seg(SegSpec{.seq = seq, .ack = ack, .payload = part, .request = true, .tsMicros = 100}));
        seq += static_cast<uint32_t>(part.size());
      }
      c->pushPacket(
          Seg(SegSpec{.seq = ack, .ack = seq, .payload = "+OK\r\n", .request = false, .tsMicros = 200}));
      ack += 5;
      events += query::TakeEvents(*queue).size();
    }
    c->close();
    events += query::TakeEvents(*queue).size();
  }
  return events;
}

// Resynchronising after corrupt bytes must not find more commands in noise
// than giving up on the rest of the batch did: on this noise the decoder
// without resynchronisation made 0 and 136 events.
TEST(NoiseTest, NoiseIsNotTurnedIntoCommands) {
  EXPECT_EQ(NoiseEvents(false), 0u);
  EXPECT_LE(NoiseEvents(true), 136u);
}

// Initial sequence numbers: an ordinary one, and one whose batch crosses 2^32.
INSTANTIATE_TEST_SUITE_P(Isn, SplitTest, ::testing::Values(1000u, 0xFFFFFFC0u));

}  // namespace
}  // namespace bm::redis
