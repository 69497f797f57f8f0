// Commands timed to their own replies, behind the real per-connection
// reassembly: replies split over segments, shared segments, errors, the
// turn rule as an option and as the fallback where replies do not pair.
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

constexpr uint32_t kIsn = 1000;
constexpr uint32_t kServerIsn = 90000;

std::string Cmd(std::initializer_list<std::string_view> words) {
  std::string s = "*" + std::to_string(words.size()) + "\r\n";
  for (std::string_view w : words) s += "$" + std::to_string(w.size()) + "\r\n" + std::string(w) + "\r\n";
  return s;
}

// One client connection: request turns and reply segments, with the
// sequence bookkeeping of both sides.
class Conn {
 public:
  explicit Conn(ReplyTiming timing) {
    conn_ = std::make_shared<tcp::tcpConnection>(
        1, NewHandlerFactory(queue_, DecoderOptions{.counters = counters, .replyTiming = timing})(), nullptr);
    // The connection's opening is seen.
    conn_->pushPacket(Seg(SegSpec{.seq = kIsn - 1,
                                  .ack = 0,
                                  .payload = "",
                                  .request = true,
                                  .flags = capture::kTcpSyn,
                                  .tsMicros = 1}));
  }
  // A connection whose opening was not seen.
  Conn(ReplyTiming timing, bool) {
    conn_ = std::make_shared<tcp::tcpConnection>(
        1, NewHandlerFactory(queue_, DecoderOptions{.counters = counters, .replyTiming = timing})(), nullptr);
  }
  ~Conn() { conn_->close(); }
  std::shared_ptr<DecoderCounters> counters = std::make_shared<DecoderCounters>();

  void Request(const std::string& bytes, int64_t us) {
    conn_->pushPacket(
        Seg(SegSpec{.seq = cseq_, .ack = sseq_, .payload = bytes, .request = true, .tsMicros = us}));
    cseq_ += static_cast<uint32_t>(bytes.size());
  }
  // A reply segment; `skip` bytes before it are never seen.
  void Reply(const std::string& bytes, int64_t us, uint32_t skip = 0) {
    sseq_ += skip;
    conn_->pushPacket(
        Seg(SegSpec{.seq = sseq_, .ack = cseq_, .payload = bytes, .request = false, .tsMicros = us}));
    sseq_ += static_cast<uint32_t>(bytes.size());
  }
  // "verb duration_us [error]" per event handed on.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const query::QueryEventPtr& ev : query::TakeEvents(*queue_)) {
      std::string s =
          std::string(ev->Verb()) + " " +
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(ev->GetDuration()).count());
      if (ev->DurationOutsideWindow()) s += "!";
      if (!ev->Error().empty()) s += " " + std::string(ev->Error());
      out.push_back(s);
    }
    return out;
  }

 private:
  std::shared_ptr<query::QueryEventQueue> queue_ = std::make_shared<query::QueryEventQueue>(4096);
  std::shared_ptr<tcp::tcpConnection> conn_;
  uint32_t cseq_ = kIsn;
  uint32_t sseq_ = kServerIsn;
};

// A pipeline whose replies leave in three segments: each command ends at
// the segment holding its reply's first byte; replies that share a segment
// share its time; an error reply gives its event the code.
TEST(ReplyTiming, PipelineRepliesOverSegments) {
  const std::string big(300000, 'v');
  const std::string replies = "+OK\r\n$" + std::to_string(big.size()) + "\r\n" + big + "\r\n$1\r\nx\r\n" +
                              "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n:7\r\n";
  // Inside the bulk; just after it.
  const std::size_t cut1 = 100, cut2 = 5 + 3 + std::to_string(big.size()).size() + big.size() + 2;
  const std::string pipeline = Cmd({"SET", "k", "v"}) + Cmd({"GET", "big"}) + Cmd({"GET", "x"}) +
                               Cmd({"INCR", "big"}) + Cmd({"INCR", "n"});
  for (ReplyTiming timing : {ReplyTiming::kPerReply, ReplyTiming::kTurn}) {
    Conn c(timing);
    c.Request(pipeline, 1000);
    c.Reply(replies.substr(0, cut1), 1100);
    c.Reply(replies.substr(cut1, cut2 - cut1), 1250);
    c.Reply(replies.substr(cut2), 1400);
    if (timing == ReplyTiming::kPerReply) {
      EXPECT_EQ(c.Events(), (std::vector<std::string>{"set 100", "get 100", "get 400", "incr 400 WRONGTYPE",
                                                      "incr 400"}));
    } else {
      EXPECT_EQ(c.Events(),
                (std::vector<std::string>{"set 100", "get 100", "get 100", "incr 100", "incr 100"}));
    }
  }
}

// A transaction: queued commands are timed by their QUEUED reply and carry
// the error of their result in EXEC's array; EXEC is timed by that array.
TEST(ReplyTiming, Transaction) {
  Conn c(ReplyTiming::kPerReply);
  c.Request(Cmd({"MULTI"}) + Cmd({"SET", "a", "1"}) + Cmd({"LPUSH", "a", "x"}) + Cmd({"EXEC"}), 1000);
  c.Reply("+OK\r\n+QUEUED\r\n", 1010);
  c.Reply("+QUEUED\r\n", 1020);
  c.Reply("*2\r\n+OK\r\n-WRONGTYPE Operation\r\n", 1500);
  EXPECT_EQ(c.Events(), (std::vector<std::string>{"multi 10", "set 10", "lpush 20 WRONGTYPE", "exec 500"}));
}

// Where replies cannot be paired the turn rule times the waiting commands
// (counted), and pairing starts again at the next request turn.
TEST(ReplyTiming, FallbackToTheTurn) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // two segments answering GET a, GET b, GET c
    uint32_t skip;                     // bytes before the second segment never seen
    std::vector<std::string> want;
    uint64_t byTurn;
  } cases[] = {
      {"more replies than commands",
       {"$1\r\na\r\n$1\r\nb\r\n", "$1\r\nc\r\n+EXTRA\r\n"},
       0,
       {"get 100", "get 100", "get 200"},
       0},
      {"unparsable replies", {"$1\r\na\r\n?\r\n", "$1\r\nc\r\n"}, 0, {"get 100", "get 100", "get 100"}, 2},
      {"lost reply bytes", {"$1\r\na\r\n$1", "\r\nc\r\n"}, 7, {"get 100", "get 100", "get 100"}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c(ReplyTiming::kPerReply);
    const uint64_t lost = c.counters->replyStreamsLost.load();
    const uint64_t byTurn = c.counters->timedByTurn.load();
    c.Request(Cmd({"GET", "a"}) + Cmd({"GET", "b"}) + Cmd({"GET", "c"}), 1000);
    c.Reply(k.replies[0], 1100);
    c.Reply(k.replies[1], 1200, k.skip);
    EXPECT_EQ(c.Events(), k.want);
    EXPECT_EQ(c.counters->replyStreamsLost.load() - lost, 1u);
    EXPECT_EQ(c.counters->timedByTurn.load() - byTurn, k.byTurn);
    // The next turn pairs again.
    c.Request(Cmd({"SET", "a", "1"}) + Cmd({"GET", "a"}), 2000);
    c.Reply("+OK\r\n", 2050);
    c.Reply("$1\r\n1\r\n", 2070);
    EXPECT_EQ(c.Events(), (std::vector<std::string>{"set 50", "get 70"}));
  }
}

// A capture that begins in the middle of a connection: the first turn is
// timed by the turn rule, the next ones per reply.
TEST(ReplyTiming, MidStreamStart) {
  Conn c(ReplyTiming::kPerReply, false);
  // The tail of a command whose head was not seen, then two commands.
  c.Request("lue\r\n" + Cmd({"GET", "a"}) + Cmd({"GET", "b"}), 1000);
  c.Reply("+OK\r\n$1\r\na\r\n", 1100);
  c.Reply("$1\r\nb\r\n", 1300);
  const std::vector<std::string> first = c.Events();
  c.Request(Cmd({"GET", "a"}) + Cmd({"GET", "b"}), 2000);
  c.Reply("$1\r\na\r\n", 2100);
  c.Reply("$1\r\nb\r\n", 2300);
  EXPECT_EQ(c.Events(), (std::vector<std::string>{"get 100", "get 300"}));
  for (const std::string& e : first) EXPECT_EQ(e, "get 100") << "timed by the turn";
}

// Commands the server does not answer are counted, untimed.
TEST(ReplyTiming, ClientReplyOff) {
  Conn c(ReplyTiming::kPerReply);
  c.Request(Cmd({"CLIENT", "REPLY", "OFF"}) + Cmd({"SET", "a", "1"}) + Cmd({"CLIENT", "REPLY", "ON"}) +
                Cmd({"GET", "a"}),
            1000);
  c.Reply("+OK\r\n$1\r\n1\r\n", 1200);
  EXPECT_EQ(c.Events(), (std::vector<std::string>{"client 1!", "set 1!", "client 200", "get 200"}));
  // Inline commands, SKIP, as a client on a terminal sends them.
  c.Request("CLIENT REPLY OFF\r\nSET a 1\r\nSET b 2\r\nCLIENT REPLY ON\r\nGET a\r\n", 2000);
  c.Reply("+OK\r\n$1\r\n1\r\n", 2100);
  c.Request("CLIENT REPLY SKIP\r\nSET c 3\r\nGET c\r\n", 3000);
  c.Reply("$1\r\n3\r\n", 3100);
  EXPECT_EQ(c.Events(), (std::vector<std::string>{"client 1!", "set 1!", "set 1!", "client 100", "get 100",
                                                  "client 1!", "set 1!", "get 100"}));
}

}  // namespace
}  // namespace bm::redis
