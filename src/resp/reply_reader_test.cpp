/*
 * Feeds hand-written wire text to ReplyReader and compares what it reports with expected values.
 * Feed3 drives a fresh reader over a list of pieces and gathers each reply as a Seen, while Forms
 * supplies well-formed replies with their expected results. The tests reuse these two to vary
 * where the bytes are cut, to break the stream, and to ask for elements; the largest bulk is fed
 * to a reader directly.
 */
#include "resp/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::resp {
namespace {

// A copy of what is checked in a Reply. The code and head are owned strings because the views from
// Code() and Head() point into the reader's reply, which the next one overwrites.
struct Seen {
  ReplyKind kind;
  bool attributed;
  bool error;
  std::string code;
  std::string head;
  uint64_t offset;
  uint64_t bytes;
  // Member-wise equality lets whole vectors of replies be compared with one assertion.
  bool operator==(const Seen&) const = default;
};

// Lets a failed comparison print the fields of each reply.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{kind " << int(s.kind) << " attr " << s.attributed << " err " << s.error << " code '"
            << s.code << "' head '" << s.head << "' @" << s.offset << " +" << s.bytes << "}";
}

// Feeds the pieces in order; returns the replies seen, and whether the
// stream went corrupt.
std::vector<Seen> Feed3(const std::vector<std::string_view>& pieces, bool& corrupt,
                        std::vector<std::string>* elements = nullptr) {
  // One reader serves all the pieces, so a reply cut between two of them must be carried over in
  // its state.
  ReplyReader r;
  r.ReportElements(elements != nullptr);
  std::vector<Seen> out;
  corrupt = false;
  for (std::string_view p : pieces) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    // Feed stops after each reply or element, so one piece may need several calls. The loop leaves
    // a piece only on kMore; after a reply or an element it calls again even with no bytes left,
    // which lets a last element complete its reply.
    while (true) {
      std::size_t used = 0;
      const ReplyReader::Status st = r.Feed(b, used);
      b = b.subspan(used);
      if (st == ReplyReader::Status::kCorrupt) {
        // Returns the replies seen before the bad byte. The position check at the end is skipped,
        // since the rest of the input was not fed.
        corrupt = true;
        return out;
      }
      if (st == ReplyReader::Status::kReply) {
        const Reply& x = r.reply();
        out.push_back(
            {x.kind, x.attributed, x.error, std::string(x.Code()), std::string(x.Head()), x.offset, x.bytes});
        // An aggregate uses up the request, so it is made again before the next reply begins.
        r.ReportElements(elements != nullptr);
        continue;
      }
      if (st == ReplyReader::Status::kElement) {
        // Elements are reported only if asked for, and that happens only when this pointer is not
        // null. One without an error is recorded as "ok".
        elements->push_back(r.element().error ? std::string(r.element().Code()) : std::string("ok"));
        continue;
      }
      if (b.empty()) break;
    }
  }
  // Without corruption every byte of every piece must have been counted exactly once.
  EXPECT_EQ(r.position(), [&] {
    uint64_t n = 0;
    for (auto p : pieces) n += p.size();
    return n;
  }());
  return out;
}

// One well-formed reply and what the reader should tell about it. A non-empty code also means that
// the error flag is expected.
struct Form {
  const char* name;
  std::string wire;
  ReplyKind kind = ReplyKind::kReply;
  bool attributed = false;
  std::string code;  // non-empty for errors
  std::string head;
};

// The expected head follows the reader's rules: the top value's own text, or the first element's
// if that is not an aggregate. So "nested" expects an empty head, "attribute" expects "2" from the
// array after the attribute, and "big number" expects the first 32 of its 43 digits.
std::vector<Form> Forms() {
  std::string bigHead(kHeadBytes, 'v');
  return {
      {"simple", "+OK\r\n", ReplyKind::kReply, false, "", "OK"},
      {"queued", "+QUEUED\r\n", ReplyKind::kReply, false, "", "QUEUED"},
      {"error", "-WRONGTYPE Operation against a key\r\n", ReplyKind::kReply, false, "WRONGTYPE",
       "WRONGTYPE Operation against a key"},
      {"moved", "-MOVED 3999 127.0.0.1:6381\r\n", ReplyKind::kReply, false, "MOVED",
       "MOVED 3999 127.0.0.1:6381"},
      {"bare error", "-ERR\r\n", ReplyKind::kReply, false, "ERR", "ERR"},
      {"integer", ":-42\r\n", ReplyKind::kReply, false, "", "-42"},
      {"bulk", "$5\r\nhello\r\n", ReplyKind::kReply, false, "", "hello"},
      {"empty bulk", "$0\r\n\r\n", ReplyKind::kReply, false, "", ""},
      {"null bulk", "$-1\r\n", ReplyKind::kReply, false, "", ""},
      {"bulk with CR LF inside", "$4\r\n\r\n\r\n\r\n", ReplyKind::kReply, false, "", "\r\n\r\n"},
      {"long bulk keeps a head", "$40\r\n" + std::string(40, 'v') + "\r\n", ReplyKind::kReply, false, "",
       bigHead},
      {"null array", "*-1\r\n", ReplyKind::kReply, false, "", ""},
      {"empty array", "*0\r\n", ReplyKind::kReply, false, "", ""},
      {"array", "*2\r\n$3\r\nfoo\r\n:1\r\n", ReplyKind::kReply, false, "", "foo"},
      {"nested", "*2\r\n*2\r\n:1\r\n*0\r\n*1\r\n$-1\r\n", ReplyKind::kReply, false, "", ""},
      {"subscribe", "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n", ReplyKind::kReply, false, "", "subscribe"},
      {"exec with an error inside", "*2\r\n+OK\r\n-WRONGTYPE x\r\n", ReplyKind::kReply, false, "", "OK"},
      {"null", "_\r\n", ReplyKind::kReply, false, "", ""},
      {"double", ",3.14\r\n", ReplyKind::kReply, false, "", "3.14"},
      {"boolean", "#t\r\n", ReplyKind::kReply, false, "", "t"},
      {"big number", "(3492890328409238509324850943850943825024385\r\n", ReplyKind::kReply, false, "",
       "34928903284092385093248509438509"},
      {"blob error", "!21\r\nSYNTAX invalid syntax\r\n", ReplyKind::kReply, false, "SYNTAX",
       "SYNTAX invalid syntax"},
      {"verbatim", "=15\r\ntxt:Some string\r\n", ReplyKind::kReply, false, "", "txt:Some string"},
      {"map", "%2\r\n+first\r\n:1\r\n+second\r\n#f\r\n", ReplyKind::kReply, false, "", "first"},
      {"empty map", "%0\r\n", ReplyKind::kReply, false, "", ""},
      {"set", "~3\r\n+a\r\n+b\r\n,1e3\r\n", ReplyKind::kReply, false, "", "a"},
      {"push", ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", ReplyKind::kPush, false, "", "message"},
      {"push nested in nothing", ">2\r\n$10\r\ninvalidate\r\n*1\r\n$3\r\nkey\r\n", ReplyKind::kPush, false,
       "", "invalidate"},
      {"attribute", "|1\r\n+key-popularity\r\n%1\r\n$1\r\na\r\n,0.19\r\n*1\r\n:2\r\n", ReplyKind::kReply,
       true, "", "2"},
      {"attribute before an error", "|0\r\n-ERR no\r\n", ReplyKind::kReply, true, "ERR", "ERR no"},
      {"attribute inside an array", "*2\r\n|1\r\n+a\r\n+b\r\n:1\r\n:2\r\n", ReplyKind::kReply, false, "",
       "1"},
      {"streamed string", "$?\r\n;4\r\nHell\r\n;5\r\no wor\r\n;0\r\n", ReplyKind::kReply, false, "",
       "Hello wor"},
      {"streamed array", "*?\r\n:1\r\n:2\r\n.\r\n", ReplyKind::kReply, false, "", "1"},
      {"streamed map in array", "*2\r\n%?\r\n+a\r\n:1\r\n.\r\n~?\r\n.\r\n", ReplyKind::kReply, false, "", ""},
  };
}

// Every form, alone and behind another reply, split at every pair of points
// (byte by byte included): the same replies, offsets and lengths.
TEST(ReplyReader, FormsSplitAnywhere) {
  for (const Form& f : Forms()) {
    SCOPED_TRACE(f.name);
    // The reply in front takes 7 bytes, so the form under test starts at offset 7 and not at 0,
    // which shows that offsets count from the start of the stream.
    const std::string wire = "+PONG\r\n" + f.wire;
    const std::vector<Seen> want = {
        {ReplyKind::kReply, false, false, "", "PONG", 0, 7},
        {f.kind, f.attributed, !f.code.empty(), f.code, f.head.substr(0, kHeadBytes), 7, f.wire.size()},
    };
    // Cuts the text into three pieces at a <= b, either of which may be empty. For "+OK" the wire
    // is 12 bytes, giving 13 * 14 / 2 = 91 splits. A simple reply whole in one piece is read in
    // one step, and a cut one goes through the state machine, so both ways are held to the same
    // result.
    for (std::size_t a = 0; a <= wire.size(); ++a) {
      for (std::size_t b = a; b <= wire.size(); ++b) {
        std::string_view w(wire);
        bool corrupt = false;
        const std::vector<Seen> got = Feed3({w.substr(0, a), w.substr(a, b - a), w.substr(b)}, corrupt);
        ASSERT_FALSE(corrupt) << "split " << a << "," << b;
        ASSERT_EQ(got, want) << "split " << a << "," << b;
      }
    }
    // With one byte per call no reply can be read in one step, and the reader has to resume after
    // every byte.
    std::vector<std::string_view> bytes;
    for (std::size_t k = 0; k < wire.size(); ++k) bytes.push_back(std::string_view(wire).substr(k, 1));
    bool corrupt = false;
    EXPECT_EQ(Feed3(bytes, corrupt), want);
  }
}

// A cut reply is not reported until its last byte.
TEST(ReplyReader, NothingBeforeTheLastByte) {
  for (const Form& f : Forms()) {
    bool corrupt = false;
    std::string_view w(f.wire);
    // Without its last byte the input ends in the middle of a reply: this must look unfinished,
    // not corrupt.
    EXPECT_TRUE(Feed3({w.substr(0, w.size() - 1)}, corrupt).empty()) << f.name;
    EXPECT_FALSE(corrupt) << f.name;
  }
}

// A bulk at the ceiling is skipped as it passes, in pieces that are never
// kept; one byte over the ceiling is corrupt before any payload is read.
TEST(ReplyReader, HugeBulkSkipped) {
  ReplyReader r;
  const std::string header = "$" + std::to_string(kMaxBulk) + "\r\n";
  std::size_t used = 0;
  // The header alone completes nothing, so the reader now waits for the payload.
  ASSERT_EQ(r.Feed({reinterpret_cast<const uint8_t*>(header.data()), header.size()}, used),
            ReplyReader::Status::kMore);
  std::vector<uint8_t> chunk(1 << 20, 'x');
  // kMaxBulk is 512 MiB and a chunk is 1 MiB, so the same buffer is fed 512 times and the count
  // ends at exactly 0.
  for (int64_t left = kMaxBulk; left > 0; left -= static_cast<int64_t>(chunk.size())) {
    ASSERT_EQ(r.Feed(chunk, used), ReplyReader::Status::kMore);
    ASSERT_EQ(used, chunk.size());
  }
  // The closing CR LF is followed by the start of another reply, which must be left alone.
  const std::string tail = "\r\n:1\r\n";
  ASSERT_EQ(r.Feed({reinterpret_cast<const uint8_t*>(tail.data()), tail.size()}, used),
            ReplyReader::Status::kReply);
  // The length on the wire covers the header, the payload and the closing CR LF: 12 + 536870912 +
  // 2 = 536870926.
  EXPECT_EQ(r.reply().bytes, header.size() + kMaxBulk + 2);
  EXPECT_EQ(r.reply().Head(), std::string(kHeadBytes, 'x'));
  // Only the CR LF was taken; the integer behind it stays for the next call.
  EXPECT_EQ(used, 2u);

  bool corrupt = false;
  // The length line is complete but no payload follows, so the length alone must be enough to
  // refuse it.
  Feed3({"$" + std::to_string(kMaxBulk + 1) + "\r\n"}, corrupt);
  EXPECT_TRUE(corrupt);
}

// Malformed streams are corrupt (and stay so); what came before is kept.
TEST(ReplyReader, Corrupt) {
  const std::string deep(kMaxNesting + 1, '*');
  std::string nested;
  // Opens kMaxNesting + 1 arrays, 65 in all; the last one finds the stack full.
  for (std::size_t k = 0; k <= kMaxNesting; ++k) nested += "*1\r\n";
  const std::vector<std::string> cases = {
      "x\r\n",                      // unknown type
      "+OK\rX",                     // CR without LF
      "$3\r\nabcd\r\n",             // payload longer than said
      "$-2\r\n",                    // negative length
      "$99999999999999999999\r\n",  // overflowing length
      "$12a\r\n",                   // not a number
      "$\r\n",                      // empty length
      "*" + std::to_string(kMaxCount + 1) + "\r\n",
      "%-1\r\n",  // null is a RESP2 array or bulk only
      "!-1\r\n",
      ">?\r\n",             // pushes are not streamed
      ".\r\n",              // end outside a streamed aggregate
      "*2\r\n:1\r\n.\r\n",  // end inside a counted one
      "$?\r\n+OK\r\n",      // a value between chunks
      "$?\r\n;-1\r\n",
      "_x\r\n",
      "#x\r\n",
      ":\r\n",
      nested,  // too deep
      "+" + std::string(kMaxLine + 1, 'a') + "\r\n",
  };
  (void)deep;
  for (const std::string& c : cases) {
    bool corrupt = false;
    // Each case stands between two good replies. Exactly one must be seen: the first was complete
    // before the fault, and the last comes after it, where reply boundaries are no longer known.
    const std::vector<Seen> got = Feed3({"+OK\r\n" + c + "+OK\r\n"}, corrupt);
    EXPECT_TRUE(corrupt) << c.substr(0, 40);
    EXPECT_EQ(got.size(), 1u) << c.substr(0, 40);
  }
  // Nesting up to the bound is fine.
  std::string deepest;
  // With 64 arrays open the stack is just full. The single integer then completes all of them at
  // once, so one reply comes out.
  for (std::size_t k = 0; k < kMaxNesting; ++k) deepest += "*1\r\n";
  bool corrupt = false;
  EXPECT_EQ(Feed3({deepest + ":1\r\n"}, corrupt).size(), 1u);
  EXPECT_FALSE(corrupt);
}

// The elements of an aggregate asked for (an EXEC's array) are reported one
// by one with their errors, before the reply itself; the next reply is
// read without them unless asked again.
TEST(ReplyReader, Elements) {
  // The third element is an array holding an error. It must be reported once, as "ok", because
  // only direct elements are looked at. The blob error is 9 bytes with a blank at the end, and its
  // code stops before that blank.
  const std::string wire =
      "*4\r\n+OK\r\n-WRONGTYPE Operation\r\n*2\r\n:1\r\n-ERR inner\r\n!9\r\nNOSCRIPT \r\n";
  // Every cut must give the same four elements and one reply, including cuts inside an error's
  // text, where the code is put together from two pieces.
  for (std::size_t a = 0; a <= wire.size(); ++a) {
    std::vector<std::string> elements;
    bool corrupt = false;
    std::string_view w(wire);
    const std::vector<Seen> got = Feed3({w.substr(0, a), w.substr(a)}, corrupt, &elements);
    ASSERT_FALSE(corrupt);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(elements, (std::vector<std::string>{"ok", "WRONGTYPE", "ok", "NOSCRIPT"})) << a;
  }
}

}  // namespace
}  // namespace bm::resp
