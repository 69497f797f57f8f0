// The request parser: every accepted form, every way a message is corrupt or
// cut short, and the same results for every split of the bytes into two
// pieces of a run.
#include "redis/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::redis {
namespace {

// A run of pieces over its own copies of the parts.
struct Pieces {
  explicit Pieces(const std::vector<std::string>& parts) : bytes(parts) {
    // The pieces are built from the member copies, not from the argument: callers pass temporary
    // vectors, which are gone once the constructor returns.
    for (const std::string& p : bytes)
      pieces.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  }
  // Must stay unchanged after construction. Growing this vector or editing a string can move the
  // characters, and the pieces would then point at freed or stale memory.
  std::vector<std::string> bytes;
  std::vector<ByteRun::Piece> pieces;
};

// The parsed message in a compact form: strings as they are, integers as
// ":n", errors as "-text", arrays in square brackets.
std::string Render(const MessageParser& p, uint32_t i = 0) {
  // The elements form one flat list with each array ahead of its contents, so a plain index
  // identifies a subtree and recursion needs no other state.
  const auto all = p.elements();
  const MessageParser::Element& e = all[i];
  switch (e.msg) {
    case MT_STRING:
      return std::string(p.text(e));
    case MT_INTEGER:
      return ":" + std::string(p.text(e));
    case MT_ERROR:
      return "-" + std::string(p.text(e));
    case MT_ARRAY: {
      std::string out = "[";
      // The size covers the element itself and everything nested in it. For "[[[]] x]" the outer
      // array is element 0 with size 4; its children are 1 and 3, because next() steps from 1 over
      // the innermost array at 2. An empty array has size 1, so the loop does not run.
      const uint32_t end = i + e.size;
      for (uint32_t c = i + 1; c < end; c = MessageParser::next(all, c)) {
        // The separator depends on the position, not on the text so far. An empty string adds
        // nothing, so an array holding just one renders as "[]", the same as an empty array.
        if (c > i + 1) out += ' ';
        out += Render(p, c);
      }
      return out + "]";
    }
    // No expected rendering contains "?", so an element of an unexpected kind, such as an empty
    // line kept in an array, fails the comparison.
    default:
      return "?";
  }
}

// The kind decides which of the later fields count: corrupt, incomplete and long messages use
// neither, and an empty line uses only the byte count.
struct Case {
  std::string name;
  std::string input;
  RedisMsgType kind;
  std::string rendered;  // for complete messages
  std::size_t consumed;  // bytes the message took (complete messages)
};

std::string Big(std::size_t n) { return std::string(n, 'x'); }

std::vector<Case> Cases() {
  // The rows around the limit also spell it out as 131072 and 131073, so they have to change
  // together with kMaxBulkLength. The 11 extra bytes are nine for "$131072" with its CR LF and two
  // for the closing CR LF.
  const std::string max = Big(static_cast<std::size_t>(kMaxBulkLength));
  // Byte counts are worked out by hand: the SET array is 4 + 9 + 7 + 7 = 27. The length
  // 18446744073709551621 is 2^64 + 5, which would wrap to 5 and make "hello" look like a valid
  // bulk string.
  return {
      {"array of bulk strings", "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n", MT_ARRAY, "[SET k v]", 27},
      {"inline line", "PING\r\n", MT_STRING, "PING", 6},
      {"inline keeps spacing and case", "gEt  a b\r\n", MT_STRING, "gEt  a b", 10},
      {"inline with a lone CR", "a\rb\r\n", MT_STRING, "a\rb", 5},
      {"inline with CR CR LF", "ab\r\r\n", MT_STRING, "ab\r", 5},
      {"empty line", "\r\n", MT_EMPTY_LINE, "", 2},
      {"simple string", "+OK\r\n", MT_STRING, "OK", 5},
      {"error line", "-ERR x\r\n", MT_ERROR, "-ERR x", 8},
      {"integer", ":42\r\n", MT_INTEGER, ":42", 5},
      {"negative integer", ":-12\r\n", MT_INTEGER, ":-12", 6},
      {"integer with leading zeros", ":007\r\n", MT_INTEGER, ":7", 6},
      {"largest integer", ":9223372036854775807\r\n", MT_INTEGER, ":9223372036854775807", 22},
      {"smallest integer", ":-9223372036854775808\r\n", MT_INTEGER, ":-9223372036854775808", 23},
      {"empty bulk string", "*1\r\n$0\r\n\r\n", MT_ARRAY, "[]", 10},
      {"bulk of exactly the limit", "$131072\r\n" + max + "\r\n", MT_STRING, max, 131072 + 11},
      {"empty array", "*0\r\n", MT_ARRAY, "[]", 4},
      {"null array", "*-1\r\n", MT_ARRAY, "[]", 5},
      {"mixed elements", "*4\r\n:-3\r\n-E\r\n+s\r\nGET k\r\n", MT_ARRAY, "[:-3 -E s GET k]", 24},
      {"empty line counted but skipped", "*2\r\n\r\n$1\r\na\r\n", MT_ARRAY, "[a]", 13},
      {"nested to the limit", "*2\r\n*1\r\n*0\r\n$1\r\nx\r\n", MT_ARRAY, "[[[]] x]", 19},
      {"message followed by more", "*1\r\n$1\r\na\r\n*0\r\n", MT_ARRAY, "[a]", 11},

      {"null bulk string", "$-1\r\n", MT_CORRUPT, "", 0},
      {"bulk over the limit: read as a long message", "$131073\r\n", MT_LONG, "", 0},
      {"bulk past the server's ceiling", "$536870913\r\n", MT_CORRUPT, "", 0},
      {"bulk without CR LF after it", "$3\r\nabcde", MT_CORRUPT, "", 0},
      {"empty bulk without CR LF", "$0\r\nab", MT_CORRUPT, "", 0},
      {"unknown type byte", "#1\r\n", MT_CORRUPT, "", 0},
      {"digit first", "5\r\n", MT_CORRUPT, "", 0},
      {"non-digit in a length", "$1x\r\n", MT_CORRUPT, "", 0},
      {"empty length", "$\r\n", MT_CORRUPT, "", 0},
      {"minus only", ":-\r\n", MT_CORRUPT, "", 0},
      {"CR without LF in a length", "*1\rx", MT_CORRUPT, "", 0},
      {"CR without LF alone", "\rx", MT_CORRUPT, "", 0},
      {"integer just over the range", ":9223372036854775808\r\n", MT_CORRUPT, "", 0},
      {"integer just under the range", ":-9223372036854775809\r\n", MT_CORRUPT, "", 0},
      {"length that wraps 64 bits", "$18446744073709551621\r\nhello\r\n", MT_CORRUPT, "", 0},
      {"array count below -1", "*-2\r\n", MT_CORRUPT, "", 0},
      {"array nested too deep", "*1\r\n*1\r\n*1\r\n$1\r\na\r\n", MT_CORRUPT, "", 0},
      {"too deep even before its bytes", "*1\r\n*1\r\n*1\r\n", MT_CORRUPT, "", 0},
      {"corrupt element after a good one", "*2\r\n$1\r\na\r\n#", MT_CORRUPT, "", 0},
      {"corrupt element before a cut", "*3\r\n$-1\r\n$1\r\n", MT_CORRUPT, "", 0},

      {"cut in the type byte", "", MT_INCOMPLETE, "", 0},
      {"cut in a length", "$12", MT_INCOMPLETE, "", 0},
      {"cut after the length's CR", "*1\r", MT_INCOMPLETE, "", 0},
      {"cut in a bulk", "$3\r\nab", MT_INCOMPLETE, "", 0},
      {"cut before a bulk's CR LF", "$3\r\nabc", MT_INCOMPLETE, "", 0},
      {"cut in an inline line", "PING", MT_INCOMPLETE, "", 0},
      {"cut between CR and LF", "PING\r", MT_INCOMPLETE, "", 0},
      {"missing elements", "*3\r\n$1\r\na\r\n", MT_INCOMPLETE, "", 0},
      {"cut in a nested array", "*2\r\n*2\r\n:1\r\n", MT_INCOMPLETE, "", 0},
      {"empty line cut", "\r", MT_INCOMPLETE, "", 0},
  };
}

// A failed ASSERT leaves only this function, so the calling loop still runs the remaining cases;
// the trace names the case and the split.
void Check(const Case& c, Pieces& s, const std::string& where) {
  SCOPED_TRACE(c.name + where);
  MessageParser p;
  ByteRun r(s.pieces);
  const RedisMsgType kind = p.getMsg(r);
  ASSERT_EQ(kind, c.kind);
  if (kind == MT_CORRUPT || kind == MT_INCOMPLETE || kind == MT_LONG) {
    EXPECT_EQ(r.consumed(), 0u) << "the reader goes back to the message's start";
    return;
  }
  EXPECT_EQ(r.consumed(), c.consumed);
  // Render starts at element 0, which an empty line is not assumed to have.
  if (kind != MT_EMPTY_LINE) {
    EXPECT_EQ(Render(p), c.rendered);
  }
}

// The empty input and the bulk at the limit are run only here, since the split test passes over
// both.
TEST(ParserTest, OneSegment) {
  for (const Case& c : Cases()) {
    Pieces s({c.input});
    Check(c, s, "");
  }
}

TEST(ParserTest, EverySplitIntoTwoSegments) {
  for (const Case& c : Cases()) {
    // This skips just the bulk at the limit, whose 131083 bytes would otherwise be parsed once for
    // every split position.
    if (c.input.size() > 64) continue;
    // Both pieces are non-empty for each k. "PING" with its CR LF gives five splits, the last one
    // between CR and LF.
    for (std::size_t k = 1; k < c.input.size(); ++k) {
      Pieces s({c.input.substr(0, k), c.input.substr(k)});
      Check(c, s, " split at " + std::to_string(k));
    }
  }
}

// An empty piece inside the run (a carried command that was consumed to its
// end) changes nothing.
TEST(ParserTest, EmptyPieceInsideRun) {
  const std::string msg = "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
  // Seven bytes end right after the CR of "$3", so the reader has to cross the empty piece to find
  // the matching LF.
  Pieces s({msg.substr(0, 7), "", msg.substr(7)});
  MessageParser p;
  ByteRun r(s.pieces);
  ASSERT_EQ(p.getMsg(r), MT_ARRAY);
  EXPECT_EQ(Render(p), "[GET k]");
  EXPECT_EQ(r.consumed(), msg.size());
  EXPECT_FALSE(r.hasRemaining());
}

// Input starts where a length or integer does, after the type byte. Text that merely stops early
// must give "EOF", which is distinct from malformed text: "-" may still become a number, while "-"
// followed by CR LF cannot.
TEST(ParserTest, ReadIntErrors) {
  struct IntCase {
    std::string input;
    std::string error;  // empty: the value below
    int64_t value;
  };
  const IntCase cases[] = {
      {"0\r\n", "", 0},
      {"-0\r\n", "", 0},
      {"131072\r\n", "", 131072},
      {"\r\n", "empty int", 0},
      {"-\r\n", "empty int", 0},
      {"1-\r\n", "corrupt int", 0},
      {"+1\r\n", "corrupt int", 0},
      {"1\rx", "corrupt int", 0},
      {"18446744073709551621\r\n", "corrupt int", 0},
      {"99999999999999999999999\r\n", "corrupt int", 0},
      {"12", "EOF", 0},
      {"-", "EOF", 0},
      {"1\r", "EOF", 0},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.input);
    Pieces s({c.input});
    ByteRun r(s.pieces);
    const Result<int64_t> v = readInt(r);
    if (c.error.empty()) {
      // The value may be read only from a successful result, so this has to stop the test before
      // the dereference below.
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

// The parser keeps its buffers from message to message; one huge message
// does not pin its memory.
TEST(ParserTest, LargeArrayThenTrim) {
  std::string msg = "*20001\r\n$4\r\nMSET\r\n";
  for (int i = 0; i < 20000; ++i) msg += ":1\r\n";
  Pieces s({msg});
  MessageParser p;
  ByteRun r(s.pieces);
  ASSERT_EQ(p.getMsg(r), MT_ARRAY);
  // The count is the direct children, MSET plus 20000 integers; the element list has one more
  // entry for the array itself.
  EXPECT_EQ(p.elements()[0].count, 20001u);
  EXPECT_EQ(p.elements().size(), 20002u);
  // Trimming between messages must leave the parser usable, so the same object reads a small
  // message next.
  p.trim();
  Pieces small({"PING\r\n"});
  ByteRun r2(small.pieces);
  EXPECT_EQ(p.getMsg(r2), MT_STRING);
}

}  // namespace
}  // namespace bm::redis
