#include "redis/long_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/parser.h"

namespace bm::redis {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Feeds `msg` in pieces of `piece` bytes; returns the status and the bytes
// consumed in all.
LongMessage::Status FeedInPieces(LongMessage& m, std::string_view msg, std::size_t piece,
                                 std::size_t& total) {
  m.Start();
  total = 0;
  while (total < msg.size()) {
    std::size_t used = 0;
    const LongMessage::Status st = m.Feed(Bytes(msg.substr(total, piece)), used);
    total += used;
    if (st != LongMessage::Status::kMore) return st;
  }
  return LongMessage::Status::kMore;
}

TEST(LongMessageTest, FormsAtEveryPieceSize) {
  struct Case {
    std::string msg;
    std::string command;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\nvalue\r\n", "SET", {"k", "value"}},
      {"*3\r\n$4\r\nMGET\r\n:-7\r\n+a b\r\n", "MGET", {"-7", "a b"}},
      {"*3\r\n$4\r\nPING\r\n\r\n$0\r\n\r\n", "PING", {""}},  // a bare CR LF counts but is not kept
  };
  for (const Case& c : cases) {
    for (std::size_t piece = 1; piece <= c.msg.size(); ++piece) {
      SCOPED_TRACE(c.msg + " in pieces of " + std::to_string(piece));
      LongMessage m;
      std::size_t used = 0;
      ASSERT_EQ(FeedInPieces(m, c.msg + "*1\r\n", piece, used), LongMessage::Status::kDone);
      EXPECT_EQ(used, c.msg.size()) << "nothing after the message is consumed";
      EXPECT_EQ(m.command(), c.command);
      EXPECT_THAT(m.args(), ElementsAreArray(c.args));
    }
  }
}

TEST(LongMessageTest, KeepsOnlyWhatFitsItsBounds) {
  LongMessage m;
  std::size_t used = 0;
  // A value past the bulk limit is skipped and reads as "?".
  const std::string big(kMaxBulkLength + 1, 'v');
  const std::string set =
      "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$" + std::to_string(big.size()) + "\r\n" + big + "\r\n";
  ASSERT_EQ(FeedInPieces(m, set, 1448, used), LongMessage::Status::kDone);
  EXPECT_EQ(m.command(), "SET");
  EXPECT_THAT(m.args(), ElementsAre("key", "?"));

  // Arguments past the count bound are counted, not kept.
  std::string mset = "*" + std::to_string(1 + 2 * 5000) + "\r\n$4\r\nMSET\r\n";
  for (int i = 0; i < 5000; ++i) mset += "$2\r\nk" + std::to_string(i % 10) + "\r\n$1\r\nv\r\n";
  ASSERT_EQ(FeedInPieces(m, mset, 1448, used), LongMessage::Status::kDone);
  EXPECT_EQ(m.elementCount(), 10001u);
  EXPECT_EQ(m.args().size(), LongMessage::kMaxKeptArgs - 1);
  EXPECT_EQ(m.args()[0], "k0");
}

TEST(LongMessageTest, CorruptForms) {
  const std::string bad[] = {
      "$3\r\nabc\r\n",                     // not an array
      "*0\r\n",                            // nothing to read
      "*-1\r\n",                           //
      "*2\r\n*1\r\n",                      // nested array
      "*1\r\n$536870913\r\n",              // past the server's ceiling
      "*1\r\n$-1\r\n",                     //
      "*1\r\n$3\r\nabcd\r\n",              // body without CR LF after it
      "*1\r\n$3\n",                        // header without CR
      "*1\r\n:x\r\n",                      //
      "*1\r\n#\r\n",                       //
      "*1\r\n$" + std::string(5000, '1'),  // endless header line
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    LongMessage m;
    std::size_t used = 0;
    EXPECT_EQ(FeedInPieces(m, b, 3, used), LongMessage::Status::kCorrupt);
    EXPECT_FALSE(m.active());
  }
}

}  // namespace
}  // namespace bm::redis
