/*
 * Checks which command each reply is paired with by running ReplyPairing<int> and comparing a text
 * log of its decisions. Drive classifies and pushes a whole pipeline first, then feeds raw reply
 * bytes to a ReplyReader and passes its elements and replies to the pairing. One Log goes to Push,
 * OnReply and Flush alike, so the order of its words is the order of the decisions. The Flush test
 * builds its replies by hand and stops while commands still wait.
 */
#include "redis/pairing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace bm::redis {
namespace {

// Records what the pairing decides, one word per decision: "t<n>" command n
// timed by the current reply, "r<n>" released (":<code>" with an error),
// "u<n>" released untimed, "ign" / "unp" for replies that answer nothing.
struct Log {
  std::vector<std::string> out;
  void Time(int& n) { out.push_back("t" + std::to_string(n)); }
  void Release(int&& n, std::string_view code, bool untimed) {
    // For example, n = 2 with code WRONGTYPE and untimed false gives "r2:WRONGTYPE"; an empty code
    // leaves out the colon too.
    out.push_back((untimed ? "u" : "r") + std::to_string(n) + (code.empty() ? "" : ":" + std::string(code)));
  }
};

// The words are views into s, so the caller's string must outlive them. Two spaces in a row give
// an empty word, a trailing space gives none, and empty input gives an empty vector.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> w;
  while (!s.empty()) {
    const std::size_t sp = s.find(' ');
    w.push_back(s.substr(0, sp));
    // The npos test ends the loop: npos + 1 wraps to 0, so the last word would otherwise be taken
    // again forever.
    s = sp == std::string_view::npos ? std::string_view() : s.substr(sp + 1);
  }
  return w;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Pushes the commands (separated by '|'), then reads the replies through a
// reply reader and hands them to the pairing.
std::string Drive(std::string_view commands, std::string_view wire) {
  ReplyPairing<int> p;
  Log log;
  int n = 0;
  std::stringstream cs{std::string(commands)};
  for (std::string c; std::getline(cs, c, '|');) {
    // The views in w point into c, which the next getline overwrites, so they are used only within
    // this round.
    const std::vector<std::string_view> w = Words(c);
    uint32_t replies = 0;
    // w[0] needs at least one word, so a command list must not have an empty piece between two
    // bars.
    const CommandClass cls = Classify(w[0], std::span(w).subspan(1), replies);
    // Numbers start at 0 in push order: "t2" in a log is the third command.
    p.Push(n++, cls, replies, log);
  }
  resp::ReplyReader r;
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  // The reader must know whether to report single elements before it sees the first byte; the
  // setting is renewed after each reply, since a reply can change what the pairing wants.
  r.ReportElements(p.WantElements());
  bool again = false;
  // An element may use up the last bytes while its reply is still to be reported, so one more Feed
  // follows each element even when b is empty.
  while (!b.empty() || again) {
    again = false;
    std::size_t used = 0;
    const resp::ReplyReader::Status st = r.Feed(b, used);
    b = b.subspan(used);
    if (st == resp::ReplyReader::Status::kElement) {
      p.OnElement(r.element());
      again = true;
    } else if (st == resp::ReplyReader::Status::kReply) {
      const auto v = p.OnReply(r.reply(), log);
      if (v == ReplyPairing<int>::Verdict::kIgnored) log.out.push_back("ign");
      if (v == ReplyPairing<int>::Verdict::kUnpaired) log.out.push_back("unp");
      r.ReportElements(p.WantElements());
    } else if (st == resp::ReplyReader::Status::kCorrupt) {
      ADD_FAILURE() << "corrupt wire";
      break;
    }
  }
  // Checked before Flush, which would empty the pairing and hide commands left without a reply.
  EXPECT_EQ(p.size(), 0u) << commands;
  p.Flush(log);
  return Join(log.out);
}

// In the first transaction case, each +QUEUED only times its command (t1 t2 t3). The EXEC array
// then releases them in order, its second element giving r2 the code WRONGTYPE, and EXEC itself
// leaves last.
TEST(ReplyPairing, Scenarios) {
  struct Case {
    const char* name;
    const char* commands;
    // Bulk lengths must match their text, as $9 does for subscribe, or the reader loses its place
    // in the bytes.
    std::string wire;
    const char* want;
  } cases[] = {
      {"pipeline in order, errors by code", "GET a|SET a b|LPUSH a x|GET b",
       "$1\r\nx\r\n+OK\r\n-WRONGTYPE Operation against a key\r\n$-1\r\n",
       "t0 r0 t1 r1 t2 r2:WRONGTYPE t3 r3"},
      {"transaction: queued timed by QUEUED, results from EXEC", "MULTI|SET a 1|LPUSH a x|GET a|EXEC",
       "+OK\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n*3\r\n+OK\r\n-WRONGTYPE Operation\r\n$1\r\n1\r\n",
       "t0 r0 t1 t2 t3 t4 r1 r2:WRONGTYPE r3 r4"},
      {"transaction aborted at queueing", "MULTI|SET a|EXEC",
       "+OK\r\n-ERR wrong number of arguments\r\n-EXECABORT Transaction discarded\r\n",
       "t0 r0 t1 r1:ERR t2 r2:EXECABORT"},
      {"transaction discarded", "MULTI|INCR a|DISCARD", "+OK\r\n+QUEUED\r\n+OK\r\n", "t0 r0 t1 t2 r1 r2"},
      {"watched key changed: EXEC null", "MULTI|INCR a|EXEC", "+OK\r\n+QUEUED\r\n*-1\r\n",
       "t0 r0 t1 t2 r1 r2"},
      {"client reply off until on", "SET a 1|CLIENT REPLY OFF|SET b 2|GET b|CLIENT REPLY ON|GET a",
       "+OK\r\n+OK\r\n$1\r\n1\r\n", "t0 r0 u1 u2 u3 t4 r4 t5 r5"},
      {"client reply skip", "CLIENT REPLY SKIP|SET a 1|GET a", "$1\r\n1\r\n", "u0 u1 t2 r2"},
      {"RESP2 subscribe: a reply per channel, then messages", "SUBSCRIBE a b|PING|UNSUBSCRIBE",
       "*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n*3\r\n$9\r\nsubscribe\r\n$1\r\nb\r\n:2\r\n"
       "*3\r\n$7\r\nmessage\r\n$1\r\na\r\n$2\r\nhi\r\n*2\r\n$4\r\npong\r\n$0\r\n\r\n"
       "*3\r\n$11\r\nunsubscribe\r\n$1\r\na\r\n:1\r\n*3\r\n$7\r\nmessage\r\n$1\r\nb\r\n$1\r\nx\r\n"
       "*3\r\n$11\r\nunsubscribe\r\n$1\r\nb\r\n:0\r\n",
       "t0 r0 ign t1 r1 t2 ign r2"},
      {"UNSUBSCRIBE without channels while a pattern stays",
       "SUBSCRIBE a b|PSUBSCRIBE p*|UNSUBSCRIBE|PUNSUBSCRIBE|GET k",
       "*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n*3\r\n$9\r\nsubscribe\r\n$1\r\nb\r\n:2\r\n"
       "*3\r\n$10\r\npsubscribe\r\n$2\r\np*\r\n:3\r\n"
       "*3\r\n$11\r\nunsubscribe\r\n$1\r\na\r\n:2\r\n*3\r\n$11\r\nunsubscribe\r\n$1\r\nb\r\n:1\r\n"
       "*3\r\n$12\r\npunsubscribe\r\n$2\r\np*\r\n:0\r\n$1\r\nv\r\n",
       "t0 r0 t1 r1 t2 r2 t3 r3 t4 r4"},
      {"a message-like array is a reply when not subscribed", "LRANGE l 0 -1",
       "*3\r\n$7\r\nmessage\r\n$1\r\na\r\n$2\r\nhi\r\n", "t0 r0"},
      {"RESP3: pushes are not replies, subscription confirmations are", "GET a|SSUBSCRIBE s|GET b",
       ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\na\r\n$1\r\nx\r\n>3\r\n$10\r\nssubscribe\r\n$1\r\ns\r\n:1\r\n"
       ">3\r\n$8\r\nsmessage\r\n$1\r\ns\r\n$1\r\nm\r\n$1\r\ny\r\n",
       "ign t0 r0 t1 r1 ign t2 r2"},
      {"monitor output until reset", "MONITOR|RESET",
       "+OK\r\n+1700000000.1 [0 127.0.0.1:1] \"get\" \"a\"\r\n+RESET\r\n", "t0 r0 ign t1 r1"},
      {"a reply with nothing waiting", "GET a", "$1\r\nx\r\n+OK\r\n", "t0 r0 unp"},
  };
  // Each Drive call starts with a fresh pairing, and a mismatch does not stop the loop, so the
  // remaining cases still run.
  for (const Case& c : cases) EXPECT_EQ(Drive(c.commands, c.wire), c.want) << c.name;
}

// Commands still waiting leave on a flush: the ones that had a reply timed,
// the others untimed; held transaction commands first.
TEST(ReplyPairing, Flush) {
  ReplyPairing<int> p;
  Log log;
  uint32_t k = 0;
  std::vector<std::string_view> none;
  p.Push(0, Classify("MULTI", none, k), k, log);
  p.Push(1, Classify("INCR", none, k), k, log);
  p.Push(2, Classify("EXEC", none, k), k, log);
  resp::Reply ok;
  ok.type = '+';
  ok.headLen = 2;
  ok.head[0] = 'O';
  ok.head[1] = 'K';
  p.OnReply(ok, log);
  resp::Reply queued;
  queued.type = '+';
  queued.headLen = 6;
  std::memcpy(queued.head, "QUEUED", 6);
  // QUEUED times INCR but does not release it: its result would come with the reply to EXEC, which
  // never arrives here.
  p.OnReply(queued, log);
  p.Flush(log);
  // MULTI was answered by OK (t0 r0). The flush then releases INCR as r1, already timed by QUEUED,
  // and EXEC as u2, which had no reply.
  EXPECT_EQ(Join(log.out), "t0 r0 t1 r1 u2");
  EXPECT_TRUE(p.empty());
}

}  // namespace
}  // namespace bm::redis
