// Reassembly scenarios through the connection table: each row is a
// conversation fed segment by segment to a sniffer, with the handler calls,
// the decoded commands' latencies and the connection events it must give.
// Every row runs at several initial sequence numbers (so that requests and
// replies straddle 2^32) and in the three capture modes.
//
// Most rows decode a small line protocol (recording_handler.h) and check
// every handler call. The long-message rows run the Redis decoder, which
// consumes a command too long to buffer as its segments pass: they check
// its events (verb and latency) and that nothing was counted as lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "redis/decoder.h"
#include "tcp/sniffer.h"
#include "tcp/testing/packets.h"
#include "tcp/testing/recording_handler.h"
#include "tcp/testing/replay_generator.h"

namespace bm::tcp {
namespace {

using capture::kTcpAck;
using capture::kTcpFin;
using capture::kTcpPsh;
using capture::kTcpRst;
using capture::kTcpSyn;
using testing::HandlerMode;
using testing::Recorder;

// Default flags of a step. The test writes an acknowledgement number only into segments whose
// flags include ACK.
constexpr uint16_t kData = kTcpAck | kTcpPsh;

// One segment, with sequence and acknowledgement numbers relative to the
// sender's and the receiver's initial sequence numbers; or a change of the
// stream length limit.
struct Step {
  bool fromClient = true;
  uint32_t seq = 0;
  uint32_t ack = 0;
  std::string payload;
  int64_t ts = 0;
  uint16_t flags = kData;
  // The client's port in both directions, since it tells the connections apart; rows with several
  // connections use 40001 to 40003.
  uint16_t port = 40000;
  int limit = 0;  // > 0: set the limit instead of sending
};

// Builds a segment from the client. The SYN takes up number 0, so payload starts at 1: after C(1,
// 1, "A\n", ...) the next client byte is 3, and a reply to all of it acknowledges 3.
Step C(uint32_t seq, uint32_t ack, std::string payload, int64_t ts, uint16_t flags = kData,
       uint16_t port = 40000) {
  return Step{true, seq, ack, std::move(payload), ts, flags, port};
}
// Builds a segment from the server; `port` is still the client's.
Step S(uint32_t seq, uint32_t ack, std::string payload, int64_t ts, uint16_t flags = kData,
       uint16_t port = 40000) {
  return Step{false, seq, ack, std::move(payload), ts, flags, port};
}
// Becomes no packet: the test applies n just before the packet that follows in the row. n must be
// above 0, since that is how the test tells a limit change from a segment; a negative limit can
// only be set through Row::limit.
Step Limit(int n) { return Step{.limit = n}; }

// One conversation and what it must produce. Line-protocol rows have `calls` and `events` checked,
// Redis rows `events` alone, and both kinds `connEvents`.
struct Row {
  std::string name;
  std::vector<Step> steps;
  // Handler calls in order, without those of the opening handshake, which the test puts in front.
  // After '=' comes the handler's verdict: 'GE'=0 waits for the rest of its line, 'GET\n'=1 has
  // it, and 'TLS'=2 ends decoding. Calls made when Run closes what is still open belong here too.
  std::vector<std::string> calls;
  // Decoded lines with their latency in microseconds. A line without a reply is timed to the last
  // request data, and to at least 1: lines at 100, 110, 120 and 130 with no reply give 30, 20, 10
  // and 1.
  std::vector<std::string> events;
  // Opens and closes in order. A connection still open when the packets run out is closed without
  // an event, so many rows list only the open.
  std::vector<std::string> connEvents;
  // When set, three packets at time 0 open the connection before the steps. Without them the first
  // segment is met mid-stream and gives open.nosyn.
  bool handshake = true;
  HandlerMode mode = HandlerMode::kLines;
  // The stream length limit at the start, counted in segments: with 3, a row sending aa, bb, cc
  // and dd drops the first three once cc has arrived, and dd starts afresh.
  int limit = 100;
  int64_t maxConn = 100;
  // Puts h1:, h2: and so on before each call and event, by handler. Rows with several connections
  // need it, as calls of different connections may interleave.
  bool prefixIds = false;
  bool redis = false;  // decoded by the Redis decoder; events are "verb:latency_us"
};

// A command too long to buffer, as a client sends it: the command's segments
// (MSS-sized, as on loopback) with the `ahead` of them from `late` on
// arriving after the segment that follows them, then the reply, then a GET
// and its reply. Timestamps follow the order of arrival.
Row LongMessageRow(const std::string& size, const std::string& position, bool mset, std::size_t valueBytes,
                   std::size_t late, std::size_t ahead = 1) {
  // AddLongMessageRows repeats this size as a literal to count the segments, so the two must
  // change together.
  constexpr std::size_t kMss = 65483;
  std::vector<std::string> segments;
  if (mset) {
    // Small arguments, more of them than a connection buffers.
    std::string m;
    std::size_t pairs = 0;
    std::string args;
    // Each pair adds 28 bytes, so 8 MiB takes 299594 pairs. Counting from 100000 keeps every key
    // at the 8 bytes its $8 prefix declares, which holds for up to 900000 pairs.
    while (args.size() < valueBytes) {
      const std::string key = "k:" + std::to_string(100000 + pairs);
      args += "$8\r\n" + key + "\r\n$8\r\nvvvvvvvv\r\n";
      ++pairs;
    }
    m = "*" + std::to_string(2 * pairs + 1) + "\r\n$4\r\nMSET\r\n" + args;
    for (std::size_t at = 0; at < m.size(); at += kMss) segments.push_back(m.substr(at, kMss));
  } else {
    // The header travels alone, so segment 0 ends where the value begins and segment 1 is the
    // value's first piece. The closing CRLF is cut up together with the value.
    segments.push_back("*3\r\n$3\r\nSET\r\n$3\r\nbig\r\n$" + std::to_string(valueBytes) + "\r\n");
    const std::string value = std::string(valueBytes, 'x') + "\r\n";
    for (std::size_t at = 0; at < value.size(); at += kMss) segments.push_back(value.substr(at, kMss));
  }
  // Numbers are given in stream order, before the reordering, so a late segment keeps its true
  // place in the stream.
  std::vector<uint32_t> seqs;
  uint32_t seq = 1;
  for (const std::string& seg : segments) {
    seqs.push_back(seq);
    seq += static_cast<uint32_t>(seg.size());
  }
  std::vector<std::size_t> order(segments.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto from = order.begin() + static_cast<std::ptrdiff_t>(late);
  // Brings the last of ahead + 1 entries to the front of them: with late = 2 and ahead = 2, five
  // segments arrive as 0 1 4 2 3. late + ahead must stay below the segment count, or the range
  // runs past the end.
  std::rotate(from, from + static_cast<std::ptrdiff_t>(ahead), from + static_cast<std::ptrdiff_t>(ahead) + 1);
  Row row{.name = std::string(mset ? "MSET" : "SET") + " of " + size + ", " + position +
                  (ahead == 1 ? " segment arrives after its successor"
                              : " segment and the next arrive after the one beyond them")};
  int64_t ts = 100;
  for (std::size_t i : order) row.steps.push_back(C(seqs[i], 1, segments[i], ts++));
  const uint32_t end = seq;
  // The last arrival was at ts - 1, so this reply comes 50 us after it, which is the latency
  // expected for every size and order. Its acknowledgement covers the whole command.
  row.steps.push_back(S(1, end, "+OK\r\n", ts + 49));
  // This 22-byte GET shows that the stream is back in step after the long command; 6 is the number
  // after the five bytes of +OK. Its reply 20 us later gives get:20.
  row.steps.push_back(C(end, 6, "*2\r\n$3\r\nGET\r\n$3\r\nbig\r\n", ts + 100));
  row.steps.push_back(S(6, end + 22, "$-1\r\n", ts + 120));
  row.events = {std::string(mset ? "mset" : "set") + ":50", "get:20"};
  row.connEvents = {"open.syn"};
  // `calls` stays empty: the recorder is not attached to a Redis row, and the test checks the
  // decoder's counters instead.
  row.redis = true;
  return row;
}

// A reordered segment at every position of a long command (its first
// segment, the first and a middle one of its value, the next to last) and in
// every size class: a value over the bulk limit that a cut command could
// still carry, one over that, one longer than the segments a connection
// buffers, and an argument list spread over more segments than that.
void AddLongMessageRows(std::vector<Row>& rows) {
  // A size class: `bytes` is the length of the value for SET, and the least total length of the
  // pairs for MSET.
  struct Size {
    const char* name;
    bool mset;
    std::size_t bytes;
  };
  for (const Size& sz : {Size{"200 KiB", false, 200u << 10}, Size{"1 MiB", false, 1u << 20},
                         Size{"8 MiB", false, 8u << 20}, Size{"8 MiB of pairs", true, 8u << 20}}) {
    // The number of segments LongMessageRow will cut, needed beforehand to place the late one. SET
    // has its header plus the value and CRLF rounded up to whole segments: 204802 bytes take 4, so
    // n = 5 and the positions are 0, 1, 2 and 3. For MSET, 30 bytes are allowed for the command's
    // head and the last pair's excess; its row comes to 129 segments.
    const std::size_t n = sz.mset ? (sz.bytes + 30) / 65483 + 1 : 1 + (sz.bytes + 2 + 65482) / 65483;
    const std::pair<const char*, std::size_t> positions[] = {
        {"the first", 0}, {"the second", 1}, {"a middle", n / 2}, {"the next to last", n - 2}};
    for (const auto& [position, late] : positions) {
      rows.push_back(LongMessageRow(sz.name, position, sz.mset, sz.bytes, late));
    }
    // Two segments in a row overtaken by the one after them: the first to
    // come back fills only part of the gap, and what is held beyond must
    // wait for the rest.
    for (const auto& [position, late] : {positions[0], positions[2]}) {
      // The next to last position is left out: it and its successor have nothing beyond them that
      // could overtake them. In the 200 KiB class the middle is 2, so the very last segment, 4, is
      // the one that overtakes.
      rows.push_back(LongMessageRow(sz.name, position, sz.mset, sz.bytes, late, 2));
    }
  }
}

// The whole table, built on first use. With local statics it is ready whenever the suite below
// asks for its size, whatever the order of static initialization. Test names carry the index, so a
// row added in the middle renumbers those after it.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {.name = "two exchanges and a repeated reply segment",
       .steps = {C(1, 1, "A\n", 100), S(1, 3, "ok\n", 150), S(1, 3, "ok\n", 155), C(3, 4, "B\n", 200),
                 S(4, 5, "ok\n", 260)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "rsp@150 'ok\\n'=1", "reset", "req@200 'B\\n'=1",
                 "rsp@260 'ok\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:50", "B:60"},
       .connEvents = {"open.syn"}},
      {.name = "request in three segments",
       .steps = {C(1, 1, "GET ke", 100), C(7, 1, "y:000", 110), C(12, 1, "1\n", 120), S(1, 14, "ok\n", 200)},
       .calls = {"rsp@0 -", "reset", "req@100 'GET ke'=0", "req@120 'GET key:0001\\n'=1", "rsp@200 'ok\\n'=1",
                 "rsp@0 -", "clear"},
       .events = {"GET key:0001:80"},
       .connEvents = {"open.syn"}},
      {.name = "reply acknowledges the whole request after a consumed first segment",
       .steps = {C(1, 1, "A\n", 100), C(3, 1, "B", 110), C(4, 1, "C\n", 120), S(1, 6, "ok\n", 300)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "req@110 'B'=0", "req@120 'BC\\n'=1",
                 "rsp@300 'ok\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:200", "BC:180"},
       .connEvents = {"open.syn"}},
      {.name = "duplicate request segment",
       .steps = {C(1, 1, "GE", 100), C(1, 1, "GE", 105), C(3, 1, "T\n", 110), S(1, 5, "ok\n", 200)},
       .calls = {"rsp@0 -", "reset", "req@100 'GE'=0", "req@110 'GET\\n'=1", "rsp@200 'ok\\n'=1", "rsp@0 -",
                 "clear"},
       .events = {"GET:90"},
       .connEvents = {"open.syn"}},
      {.name = "reordered segment fills the gap",
       .steps = {C(1, 1, "GE", 100), C(6, 1, "\n", 110), C(3, 1, "T a", 120), S(1, 7, "ok\n", 200)},
       .calls = {"rsp@0 -", "reset", "req@100 'GE'=0", "req@110 'GET a\\n'=1", "rsp@200 'ok\\n'=1", "rsp@0 -",
                 "clear"},
       .events = {"GET a:90"},
       .connEvents = {"open.syn"}},
      {.name = "segment before the first abandons the turn",
       // First seen mid-stream: the handler is offered the first segment.
       .steps = {C(3, 1, "T a", 100), C(1, 1, "GE", 110), C(6, 1, "\n", 120), S(1, 7, "ok\n", 200)},
       .calls = {"rsp@0 -", "reset", "req@100 'T a'=0", "req@100 'T a'=0", "req@100 -", "rsp@0 -", "clear",
                 "req@110 'GE'=0", "req@110 'GE'=0", "req@110 -", "req@0 '\\n'=1", "rsp@200 'ok\\n'=1",
                 "rsp@0 -", "clear"},
       .connEvents = {"open.nosyn"},
       .handshake = false},
      {.name = "segment that arrives before the bytes it follows waits for them",
       .steps = {C(3, 1, "T a", 100), C(1, 1, "GE", 110), C(6, 1, "\n", 120), S(1, 7, "ok\n", 200)},
       .calls = {"rsp@0 -", "reset", "req@110 'GET a'=0", "req@120 'GET a\\n'=1", "rsp@200 'ok\\n'=1",
                 "rsp@0 -", "clear"},
       .events = {"GET a:80"},
       .connEvents = {"open.syn"}},
      {.name = "segment after a gap at a turn start waits for the gap to fill",
       .steps = {C(1, 1, "A\n", 100), S(1, 3, "ok\n", 150), C(5, 4, "B\n", 200), C(3, 4, "C\n", 210),
                 S(4, 7, "ok\n", 260)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "rsp@150 'ok\\n'=1", "reset", "req@210 'C\\nB\\n'=1",
                 "rsp@260 'ok\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:50", "C:50", "B:50"},
       .connEvents = {"open.syn"}},
      {.name = "gap never filled",
       .steps = {C(1, 1, "GE", 100), C(4, 1, "\n", 110), S(1, 5, "ok\n", 200)},
       .calls = {"rsp@0 -", "reset", "req@100 'GE'=0", "req@100 'GE'=0", "req@100 -", "req@0 '\\n'=1",
                 "rsp@200 'ok\\n'=1", "rsp@0 -", "clear"},
       .connEvents = {"open.syn"}},
      {.name = "reply acknowledging unseen request bytes resets the turn",
       .steps = {C(1, 1, "A\n", 100), S(1, 9, "ok\n", 200)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "rsp@0 -", "reset", "rsp@0 -", "clear"},
       .events = {"A:1"},
       .connEvents = {"open.syn"}},
      {.name = "retransmitted request and keep-alive probe are not parsed again",
       .steps = {C(1, 1, "A\n", 100), S(1, 3, "ok\n", 150), C(1, 1, "A\n", 300), C(2, 4, "x", 350),
                 C(3, 4, "B\n", 400), S(4, 5, "ok\n", 450)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "rsp@150 'ok\\n'=1", "reset", "req@400 'B\\n'=1",
                 "rsp@450 'ok\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:50", "B:50"},
       .connEvents = {"open.syn"}},
      {.name = "late piece of the previous reply is ignored",
       .steps = {C(1, 1, "A\n", 100), S(1, 3, "o", 150), C(3, 2, "B\n", 200), S(2, 3, "k\n", 210),
                 S(4, 5, "ok\n", 260)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "rsp@150 'o'=1", "reset", "req@200 'B\\n'=1",
                 "rsp@260 'ok\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:50", "B:60"},
       .connEvents = {"open.syn"}},
      // Resends: the bytes already handed on never reach the handler twice,
      // and no resend costs a line that waits for its rest.
      {.name = "resent bytes packed with new ones reach the handler once",
       .steps = {C(1, 1, "A\n", 100), C(3, 1, "B\n", 110), C(3, 1, "B\nC\n", 120),
                 C(1, 1, "A\nB\nC\nD\n", 130)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "req@110 'B\\n'=1", "req@120 'C\\n'=1",
                 "req@130 'D\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:30", "B:20", "C:10", "D:1"},
       .connEvents = {"open.syn"}},
      {.name = "resent segment before a waiting line is ignored",
       .steps = {C(1, 1, "A\n", 100), C(3, 1, "B", 110), C(1, 1, "A\n", 120), C(4, 1, "\n", 130)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "req@110 'B'=0", "req@130 'B\\n'=1", "rsp@0 -",
                 "clear"},
       .events = {"A:30", "B:1"},
       .connEvents = {"open.syn"}},
      {.name = "resend of an earlier turn is ignored",
       .steps = {C(1, 1, "A\n", 100), S(1, 3, "a\n", 110), C(3, 1, "B", 120), C(1, 1, "A\n", 130),
                 C(4, 1, "\n", 140)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "rsp@110 'a\\n'=1", "reset", "req@120 'B'=0",
                 "req@140 'B\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:10", "B:1"},
       .connEvents = {"open.syn"}},
      {.name = "resend of an earlier turn with new bytes behind it is ignored",
       .steps = {C(1, 1, "A\n", 100), S(1, 3, "a\n", 110), C(3, 1, "B", 120), C(1, 1, "A\nB", 130),
                 C(4, 1, "\n", 140)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "rsp@110 'a\\n'=1", "reset", "req@120 'B'=0",
                 "req@140 'B\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:10", "B:1"},
       .connEvents = {"open.syn"}},
      {.name = "resent tail of a waiting line is not read twice",
       .steps = {C(1, 1, "A\nBC", 100), C(4, 1, "C", 120), C(5, 1, "\nD\n", 130)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\nBC'=0", "req@130 'BC\\nD\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:30", "BC:1", "D:1"},
       .connEvents = {"open.syn"}},
      {.name = "resent waiting line is not read twice",
       .steps = {C(1, 1, "A\nBC", 100), C(3, 1, "BC", 120), C(5, 1, "\nD\n", 130)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\nBC'=0", "req@130 'BC\\nD\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:30", "BC:1", "D:1"},
       .connEvents = {"open.syn"}},
      {.name = "resent tail of a waiting line with the rest is read once",
       .steps = {C(1, 1, "A\nBC", 100), C(4, 1, "C\nD\n", 120)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\nBC'=0", "req@120 'BC\\nD\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:20", "BC:1", "D:1"},
       .connEvents = {"open.syn"}},
      {.name = "resent tail of a waiting line with part of the rest is read once",
       .steps = {C(1, 1, "A\nBC", 100), C(4, 1, "C\nD", 120), C(7, 1, "\n", 130)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\nBC'=0", "req@130 'BC\\nD\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:30", "BC:1", "D:1"},
       .connEvents = {"open.syn"}},
      {.name = "segment filling a gap of an earlier turn is new",
       .steps = {C(1, 1, "A\n", 100), C(5, 1, "C\n", 110), S(1, 3, "a\n", 120), C(7, 1, "D", 130),
                 C(3, 1, "B\n", 140)},
       // "B" was never handed on: it is new, though it goes before the waiting
       // "D" (which it makes the turn abandon).
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "req@110 'C\\n'=1", "rsp@120 'a\\n'=1", "reset",
                 "req@130 'D'=0", "req@130 'D'=0", "req@130 -", "rsp@0 -", "clear", "req@140 'B\\n'=1",
                 "rsp@0 -", "clear"},
       .events = {"A:20", "C:10", "B:1"},
       .connEvents = {"open.syn"}},
      {.name = "FIN delivers the buffered request",
       .steps = {C(1, 1, "GE", 100), C(3, 1, "", 150, kTcpFin | kTcpAck)},
       .calls = {"rsp@0 -", "reset", "req@100 'GE'=0", "req@100 'GE'=0", "req@100 -", "rsp@0 -", "clear"},
       .connEvents = {"open.syn", "close.fin"}},
      {.name = "RST from the server ends the exchange",
       .steps = {C(1, 1, "A\n", 100), S(1, 3, "", 150, kTcpRst | kTcpAck)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\n'=1", "rsp@0 -", "clear"},
       .events = {"A:1"},
       .connEvents = {"open.syn", "close.rst"}},
      {.name = "SYN on an existing connection",
       .steps = {C(1, 1, "GE", 100), C(1000, 0, "", 150, kTcpSyn), C(1001, 1, "X\n", 200)},
       .calls = {"rsp@0 -", "reset", "req@100 'GE'=0", "req@100 'GE'=0", "req@100 -", "rsp@0 -", "reset",
                 "rsp@0 -", "clear", "rsp@0 -", "reset", "req@200 'X\\n'=1", "rsp@0 -", "clear"},
       .events = {"X:1"},
       .connEvents = {"open.syn"}},
      {.name = "stream length limit offers and drops what is not consumed",
       .steps = {C(1, 1, "aa", 100), C(3, 1, "bb", 110), C(5, 1, "cc", 120), C(7, 1, "dd", 130)},
       .calls = {"rsp@0 -", "reset", "req@100 'aa'=0", "req@120 'aabbcc'=0", "req@120 -", "req@130 'dd'=0",
                 "req@130 'dd'=0", "req@130 -", "rsp@0 -", "clear"},
       .connEvents = {"open.syn"},
       .limit = 3},
      {.name = "negative limit turns the limit off",
       .steps = {C(1, 1, "aa", 100), C(3, 1, "bb", 110), C(5, 1, "cc", 120), C(7, 1, "dd", 130),
                 S(1, 9, "ok\n", 200)},
       .calls = {"rsp@0 -", "reset", "req@100 'aa'=0", "req@130 'aabbccdd'=0", "req@130 -",
                 "rsp@200 'ok\\n'=1", "rsp@0 -", "clear"},
       .connEvents = {"open.syn"},
       .limit = -1},
      {.name = "overloaded list is drained to the end",
       .steps = {C(1, 1, "a", 100), C(2, 1, "b", 110), C(3, 1, "c", 120), Limit(2), C(4, 1, "d", 130),
                 C(5, 1, "e", 140), S(1, 4, "ok\n", 200)},
       .calls = {"rsp@0 -", "reset", "req@100 'a'=0", "req@120 -", "req@100 ''=0", "req@100 -", "req@0 ''=0",
                 "req@0 ''=0", "req@0 -", "req@0 ''=0", "req@0 ''=0", "req@0 -", "rsp@200 'ok\\n'=1",
                 "rsp@0 -", "clear"},
       .connEvents = {"open.syn"},
       .mode = HandlerMode::kNever},
      {.name = "overload tells the handler waiting inside the dropped bytes",
       .steps = {C(1, 1, "A\nB", 100), C(4, 1, "C", 110), Limit(1), C(5, 1, "D\n", 120),
                 S(1, 5, "ok\n", 200)},
       .calls = {"rsp@0 -", "reset", "req@100 'A\\nB'=0", "req@110 -", "req@100 ''=1", "rsp@200 'ok\\n'=1",
                 "rsp@0 -", "clear"},
       .events = {"A:100"},
       .connEvents = {"open.syn"}},
      {.name = "decoder stops decoding",
       .steps = {C(1, 1, "TLS", 100), C(4, 1, "zz", 110), C(6, 1, "", 150, kTcpFin | kTcpAck)},
       .calls = {"rsp@0 -", "reset", "req@100 'TLS'=2", "clear"},
       .connEvents = {"open.syn", "encrypted", "close.fin"},
       .mode = HandlerMode::kStop},
      {.name = "eviction takes the least recently used",
       .steps = {C(1, 1, "A\n", 100, kData, 40001), S(1, 3, "ok\n", 150, kData, 40001),
                 C(1, 1, "B\n", 200, kData, 40002), C(3, 4, "", 250, kTcpAck, 40001),
                 C(1, 1, "C\n", 300, kData, 40003), C(3, 1, "", 400, kTcpFin | kTcpAck, 40002),
                 C(3, 1, "", 410, kTcpFin | kTcpAck, 40003)},
       .calls = {"h1:rsp@0 -", "h1:reset", "h1:req@100 'A\\n'=1", "h1:rsp@150 'ok\\n'=1", "h2:rsp@0 -",
                 "h2:reset", "h2:req@200 'B\\n'=1", "h1:rsp@0 -", "h1:clear", "h3:rsp@0 -", "h3:reset",
                 "h3:req@300 'C\\n'=1", "h2:rsp@0 -", "h2:clear", "h3:rsp@0 -", "h3:clear"},
       .events = {"h1:A:50", "h2:B:1", "h3:C:1"},
       .connEvents = {"open.nosyn", "open.nosyn", "close.lru", "open.nosyn", "close.fin", "close.fin"},
       .handshake = false,
       .maxConn = 2,
       .prefixIds = true},
      {.name = "keep-alive after a request refreshes the connection",
       .steps = {C(1, 1, "A\n", 100, kData, 40001), C(1, 1, "B\n", 200, kData, 40002),
                 C(3, 1, "", 250, kTcpAck, 40001), C(1, 1, "C\n", 300, kData, 40003),
                 C(3, 1, "", 400, kTcpFin | kTcpAck, 40001), C(3, 1, "", 410, kTcpFin | kTcpAck, 40003)},
       .calls = {"h1:rsp@0 -", "h1:reset", "h1:req@100 'A\\n'=1", "h2:rsp@0 -", "h2:reset",
                 "h2:req@200 'B\\n'=1", "h2:rsp@0 -", "h2:clear", "h3:rsp@0 -", "h3:reset",
                 "h3:req@300 'C\\n'=1", "h1:rsp@0 -", "h1:clear", "h3:rsp@0 -", "h3:clear"},
       .events = {"h2:B:1", "h1:A:1", "h3:C:1"},
       .connEvents = {"open.nosyn", "open.nosyn", "close.lru", "open.nosyn", "close.fin", "close.fin"},
       .handshake = false,
       .maxConn = 2,
       .prefixIds = true},
  };
  static const std::vector<Row> all = [] {
    std::vector<Row> r = rows;
    AddLongMessageRows(r);
    return r;
  }();
  return all;
}

// Initial sequence numbers of the two sides, to which the steps' relative numbers are added.
struct Isn {
  uint32_t client;
  uint32_t server;
};

std::vector<std::string> ForHandler(const std::vector<std::string>& v, const std::string& id) {
  std::vector<std::string> out;
  for (const std::string& s : v) {
    if (s.rfind(id, 0) == 0) out.push_back(s);
  }
  return out;
}

// Works on a copy, so that lists whose order across connections is not fixed can be compared by
// content.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ScenarioTest : public ::testing::TestWithParam<std::tuple<std::size_t, Isn, CapSyncMode>> {};

// Turns the row's steps into packets, replays them through a sniffer, then compares what was
// recorded. The expectations are the same in every capture mode; only the order across several
// connections is compared less strictly when workers are involved.
TEST_P(ScenarioTest, Row) {
  const auto [index, isn, mode] = GetParam();
  const Row& row = Rows()[index];
  SCOPED_TRACE(row.name);

  std::vector<Step> steps;
  if (row.handshake) {
    steps = {C(0, 0, "", 0, kTcpSyn), S(0, 1, "", 0, kTcpSyn | kTcpAck), C(1, 1, "", 0, kTcpAck)};
  }
  steps.insert(steps.end(), row.steps.begin(), row.steps.end());

  std::vector<capture::TcpPacket> packets;
  std::map<std::size_t, int> limits;  // packet index -> limit to set before it
  for (const Step& s : steps) {
    if (s.limit > 0) {
      // The size is the index the next packet will get: after a handshake and three data segments
      // the limit is stored under 6 and acts before the seventh packet.
      limits[packets.size()] = s.limit;
      continue;
    }
    const bool hasAck = (s.flags & kTcpAck) != 0;
    testing::SegSpec spec{.payload = s.payload,
                          .request = s.fromClient,
                          .flags = s.flags,
                          .tsMicros = s.ts,
                          .clientPort = s.port};
    // Unsigned addition wraps at 2^32: initial number 0xFFFFFFF6 and relative 12 give 2. The
    // acknowledgement below counts from the other side's initial number, and is 0 without the ACK
    // flag, as in a first SYN.
    spec.seq = (s.fromClient ? isn.client : isn.server) + s.seq;
    spec.ack = hasAck ? (s.fromClient ? isn.server : isn.client) + s.ack : 0;
    packets.push_back(testing::Seg(spec));
  }

  auto rec = std::make_shared<Recorder>();
  rec->prefixIds = row.prefixIds;
  auto queue = std::make_shared<query::QueryEventQueue>(64);
  auto counters = std::make_shared<redis::DecoderCounters>();
  // The sniffer is given a plain pointer to the pool, so the pool is declared first and thus
  // destroyed after the sniffer reference here.
  WorkerPool pool(2, /*manualTime=*/true);
  auto gen = std::make_shared<testing::ReplayGenerator>(packets);
  // The sniffer takes a packet as a request when its destination is this address and port, so the
  // generated packets must use it for the server.
  TcpAddr server{capture::IpAddr{{10, 0, 0, 2}, 4}, 6379};
  auto sniffer = TcpConnectionSniffer::New(
      gen, "test0", {server},
      row.redis ? redis::NewHandlerFactory(queue, redis::DecoderOptions{.counters = counters})
                : testing::RecordingFactory(rec, row.mode));
  gen->beforeEach([&, limitsCopy = limits](std::size_t i) {
    pool.WaitIdle();  // lockstep, so that every mode sees the same order
    // Each connection is given the address of this field, so a new limit also reaches those
    // already open. It is set while the workers are idle, not in the middle of their work.
    if (auto it = limitsCopy.find(i); it != limitsCopy.end()) sniffer->streamLengthLimit = it->second;
  });
  sniffer->syncMode = mode;
  sniffer->pool = &pool;
  sniffer->ConnectionEvent = std::make_shared<Channel<ConnectionState>>(256);
  sniffer->streamLengthLimit = row.limit;
  // Plays the packets on this thread, then closes the connections left open; those closings add
  // the last calls of most rows.
  sniffer->Run(row.maxConn);
  pool.WaitIdle();

  std::vector<std::string> expected;
  // The SYN and the SYN-ACK each reach the connection and give one such pair. The bare ACK gives
  // none: processPacket returns before handing it on.
  if (row.handshake) expected = {"rsp@0 -", "clear", "rsp@0 -", "clear"};
  expected.insert(expected.end(), row.calls.begin(), row.calls.end());
  std::vector<std::string> connEvents;
  ConnectionState ev;
  while (sniffer->ConnectionEvent->TryTake(ev) == TakeStatus::kValue) {
    connEvents.push_back(std::string(ConnectionStateName(ev)));
  }
  // processPacket sends the opens and closes on the capture thread, here the test's own, so their
  // order can be compared exactly in every mode.
  EXPECT_EQ(connEvents, row.connEvents);
  EXPECT_TRUE(gen->closed());
  EXPECT_EQ(sniffer->activeAsyncConns().load(), 0);

  if (row.redis) {
    std::vector<std::string> events;
    for (const query::QueryEventPtr& qe : query::TakeEvents(*queue)) {
      events.push_back(
          std::string(qe->Verb()) + ":" +
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(qe->GetDuration()).count()));
    }
    EXPECT_EQ(events, row.events);
    // Right events alone would not show that part of a command had been skipped, so the counters
    // must be zero as well.
    EXPECT_EQ(counters->droppedRequests.load(), 0u);
    EXPECT_EQ(counters->corruptMessages.load(), 0u);
  } else if (mode == CapSyncMode::kSync || !row.prefixIds) {
    // One connection's calls keep one order whoever runs them, so a row without prefixes is
    // compared exactly even in the asynchronous modes.
    EXPECT_EQ(rec->Calls(), expected);
    EXPECT_EQ(rec->Events(), row.events);
  } else {
    // Connections run on different workers: each handler's own calls keep
    // their order.
    for (const char* id : {"h1:", "h2:", "h3:"}) {
      EXPECT_EQ(ForHandler(rec->Calls(), id), ForHandler(expected, id)) << id;
    }
    EXPECT_EQ(Sorted(rec->Events()), Sorted(row.events));
  }
}

// gtest accepts only letters, digits and underscores here and needs unique names, so the row's own
// name cannot serve. The result looks like row03_isnfffffff6_auto. Only the client's number goes
// in, so the Isn values below must differ in it.
std::string RowName(const ::testing::TestParamInfo<ScenarioTest::ParamType>& info) {
  const auto& [index, isn, mode] = info.param;
  // Indexed by the enum's value, so the order must follow CapSyncMode.
  static const char* kModes[] = {"sync", "async", "auto"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "row%02zu_isn%08x_%s", index, isn.client, kModes[static_cast<int>(mode)]);
  return buf;
}

// Runs each row nine times. Client 0xFFFFFFFF puts the first payload byte at 0, just past the
// wrap; 0xFFFFFFF6 wraps at relative 10, inside the segment "y:000" (7 to 11) of the three-segment
// request. Server 0xFFFFFFFD wraps at relative 3, inside a first "ok\n" reply, and 0x7FFFFFF0
// crosses 2^31 at 16.
INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioTest,
    ::testing::Combine(::testing::Range<std::size_t>(0, Rows().size()),
                       ::testing::Values(Isn{0, 0x7FFFFFF0u}, Isn{0xFFFFFFFFu, 0xFFFFFFFDu},
                                         Isn{0xFFFFFFF6u, 0}),
                       ::testing::Values(CapSyncMode::kSync, CapSyncMode::kAsync, CapSyncMode::kAuto)),
    RowName);

}  // namespace
}  // namespace bm::tcp
