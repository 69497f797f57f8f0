// The decoder behind the real per-connection reassembly: a pipelined batch
// split into segments at every position (and every pair of positions) gives
// the same events as the batch in one segment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  auto conn = std::make_shared<tcp::tcpConnection>(1, NewHandlerFactory(queue)(), nullptr);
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
  query::QueryEventPtr ev;
  while (queue->TryTake(ev) == TakeStatus::kValue) {
    const auto us = [](auto d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    out.push_back(std::string(ev->Verb()) + "|" + std::string(ev->Digest()) + "|" + std::string(ev->Text()) +
                  "|" + us(ev->Timestamp().time_since_epoch()) + "|" + us(ev->GetDuration()));
  }
  conn->close();
  return out;
}

class SplitTest : public ::testing::TestWithParam<uint32_t> {};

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

// Initial sequence numbers: an ordinary one, and one whose batch crosses 2^32.
INSTANTIATE_TEST_SUITE_P(Isn, SplitTest, ::testing::Values(1000u, 0xFFFFFFC0u));

}  // namespace
}  // namespace bm::redis
