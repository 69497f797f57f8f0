/*
 * Checks how TcpReader walks a stream of TCP segments as one run of bytes and where that run ends:
 * at a sequence gap, at a change of the acknowledgement number or at an empty segment. Each test
 * appends segments to stream_ through Add and puts a reader over that same stream, so later edits
 * of stream_ show in the reader, and trimming or clearing through the reader changes stream_.
 * Positions are compared as Offset pairs of segment index and byte offset.
 */
#include "tcp/reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/fault.h"
#include "tcp/testing/packets.h"

namespace bm::tcp {
namespace {

using testing::Seg;

// n must not exceed b.size(). It lets a test compare just the filled front of a larger buffer.
std::string Str(std::span<const uint8_t> b, std::size_t n) { return std::string(b.begin(), b.begin() + n); }

// Every case runs with its sequence numbers offset by the base, so that the
// runs straddle 2^32 at the larger bases.
class ReaderTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  // The unsigned sum wraps modulo 2^32: with base 0xFFFFFFFD, S(3) is 0.
  uint32_t S(uint32_t rel) const { return GetParam() + rel; }
  // The ack is used as given, without the base, because the tests only need it to be equal or
  // different between segments. Segments are appended in call order, not sorted by sequence
  // number.
  void Add(uint32_t relSeq, uint32_t ack, std::string_view payload) {
    stream_.packets.push_back(Seg(S(relSeq), ack, payload));
  }
  tcpStream stream_;
};

TEST_P(ReaderTest, DelimiterSplitOverContiguousSegments) {
  Add(0, 7, "GET k\r");
  Add(6, 7, "\nSET");
  TcpReader r(stream_);
  // The "\r" ends segment 0 and the "\n" opens segment 1, so the match leaves the reader one byte
  // into segment 1 with "SET" ahead.
  Result<std::string> line = r.ReadMultiBytes("\r\n");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "GET k\r\n");
  EXPECT_EQ(r.Save(), (Offset{1, 1}));
  EXPECT_EQ(r.RemainingBytes(), 3u);
}

TEST_P(ReaderTest, GapStopsReadsWithoutMoving) {
  Add(0, 7, "abcd");
  Add(10, 7, "zz");  // bytes 4..9 missing
  TcpReader r(stream_);
  ASSERT_EQ(*r.ReadByte(), 'a');
  std::array<uint8_t, 8> buf{};
  // Only "bcd" can be reached, so the 8-byte read fails but still reports the 3 bytes it copied.
  CountResult c = r.Read(buf);
  EXPECT_EQ(c.count, 3u);
  EXPECT_TRUE(c.status.error().is_eof());
  EXPECT_EQ(Str(buf, 3), "bcd");
  EXPECT_EQ(*r.ReadByte(), 'b');  // position unchanged by the failed read
  // The position is 2 after 'a' and 'b'. Two more bytes reach the end of "abcd", a valid place to
  // stand although nothing can be read there.
  EXPECT_TRUE(r.Seek(2, 1).ok());
  EXPECT_TRUE(r.ReadByte().error().is_eof());
  EXPECT_FALSE(r.ReadMultiBytes("zz").ok());
  // The first number still counts the segment behind the gap; the other two cover only what can be
  // reached.
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{1, 0, 0}));
  EXPECT_FALSE(r.HasRemaining());
}

TEST_P(ReaderTest, AckChangeEndsRun) {
  Add(0, 7, "ab");
  Add(2, 8, "cd");  // the other side spoke in between
  TcpReader r(stream_);
  // Sequence number 2 follows "ab" without a gap, so the changed ack alone ends the run.
  EXPECT_TRUE(r.Seek(2, 0).ok());
  EXPECT_TRUE(r.ReadByte().error().is_eof());
  EXPECT_EQ(r.RemainingBytes(), 0u);
  EXPECT_FALSE(r.HasRemaining());
}

TEST_P(ReaderTest, EmptySegmentEndsRun) {
  Add(0, 7, "ab");
  Add(2, 7, "");  // payload dropped
  Add(2, 7, "cd");
  TcpReader r(stream_);
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{3, 1, 2}));
  // Two of the four bytes are reachable. The failed seek from origin 0 also puts the reader back
  // at the start, where the delimiter search below begins.
  EXPECT_EQ(r.Seek(4, 0).count, 2u);
  // The look-ahead of a multi-byte delimiter skips the empty segment, the
  // read itself does not cross it.
  stream_.packets[0] = Seg(S(0), 7, "a\r");
  stream_.packets[2] = Seg(S(2), 7, "\ncd");
  EXPECT_TRUE(r.ReadMultiBytes("\r\n").error().is_eof());
}

TEST_P(ReaderTest, SeekBounds) {
  Add(0, 7, "abc");
  Add(3, 7, "def");
  TcpReader r(stream_);
  ASSERT_TRUE(r.Seek(1, 0).ok());
  CountResult c = r.Seek(10, 0);
  EXPECT_EQ(c.count, 6u);
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(r.Save(), (Offset{0, 0}));  // origin 0 moved it to the start
  ASSERT_TRUE(r.Seek(1, 0).ok());
  // Origin 1 counts from the current position, with 5 of the 6 bytes ahead. A failure here leaves
  // the position alone, unlike origin 0.
  c = r.Seek(10, 1);
  EXPECT_EQ(c.count, 5u);
  EXPECT_EQ(r.Save(), (Offset{0, 1}));
  // An origin the reader doesn't know moves nothing and counts nothing.
  c = r.Seek(2, 3);
  EXPECT_EQ(c.count, 0u);
  EXPECT_FALSE(c.ok());
  EXPECT_FALSE(r.Seek(-1, 1).ok());
  c = r.Seek(5, 1);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(r.Save(), (Offset{1, 3}));  // the end of the last segment read, not the next one
}

TEST_P(ReaderTest, MultiByteDelimiter) {
  Add(0, 7, "a\rb\r\n");
  TcpReader r(stream_);
  // The first "\r" is followed by 'b', so the search has to go on past a partial match.
  EXPECT_EQ(*r.ReadMultiBytes("\r\n"), "a\rb\r\n");
  r.Seek(0, 0);
  EXPECT_EQ(*r.ReadMultiBytesStripped("\r\n"), "a\rb");
  r.Seek(0, 0);
  EXPECT_EQ(*r.ReadMultiBytes(""), "");
  EXPECT_EQ(r.Save(), (Offset{0, 0}));
  EXPECT_EQ(*r.ReadMultiBytes("b"), "a\rb");  // one byte: ReadBytes
  EXPECT_EQ(*r.ReadBytes('\n'), "\r\n");
  EXPECT_TRUE(r.ReadBytes('\n').error().is_eof());
}

TEST_P(ReaderTest, DelimiterFirstByteAtEndOfData) {
  Add(0, 7, "abc\r");
  TcpReader r(stream_);
  EXPECT_TRUE(r.ReadMultiBytes("\r\n").error().is_eof());
  EXPECT_EQ(r.Save(), (Offset{0, 0}));
  // It completes once the next segment arrives.
  Add(4, 7, "\n");
  // The failed search consumed nothing, so the retry returns "abc" as well and not just the
  // delimiter.
  EXPECT_EQ(*r.ReadMultiBytes("\r\n"), "abc\r\n");
}

TEST_P(ReaderTest, LookAheadAcrossGapFailsTheRead) {
  Add(0, 7, "ab\r");
  Add(9, 7, "\nx");  // matches the delimiter, but behind a gap
  TcpReader r(stream_);
  EXPECT_TRUE(r.ReadMultiBytes("\r\n").error().is_eof());
  EXPECT_EQ(r.Save(), (Offset{0, 0}));
}

TEST_P(ReaderTest, PayloadStats) {
  Add(0, 7, "abcde");
  Add(5, 7, "1234567");
  TcpReader r(stream_);
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{2, 2, 12}));
  EXPECT_TRUE(r.HasRemaining());
  ASSERT_TRUE(r.Seek(5, 0).ok());
  EXPECT_EQ(r.Save(), (Offset{0, 5}));
  // With segment 0 used up it is no longer counted, which leaves one segment of 7 bytes.
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{1, 1, 7}));
  EXPECT_TRUE(r.HasRemaining());  // the current segment is used up, the next continues it
  ASSERT_TRUE(r.Seek(7, 1).ok());
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
  EXPECT_FALSE(r.HasRemaining());
  r.Load(Offset{2, 0});
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
  EXPECT_FALSE(r.HasRemaining());
  EXPECT_TRUE(r.ReadByte().error().is_eof());
}

TEST_P(ReaderTest, TrimLoadAndClear) {
  for (uint32_t i = 0; i < 4; ++i) Add(i * 6, 7, "012345");
  TcpReader r(stream_);
  r.Load(Offset{2, 5});
  // Segments 0 and 1 lie wholly before the position and are dropped. Index 2 becomes 0, while the
  // byte offset 5 stays.
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 5}));
  ASSERT_EQ(stream_.size(), 2u);
  EXPECT_EQ(stream_.packets[0].Seq, S(12));
  EXPECT_EQ(*r.ReadByte(), '5');

  r.Load(Offset{2, 0});  // the end position is valid
  try {
    r.Load(Offset{2, 1});
    FAIL() << "loaded a position past the end";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "validateStream ix=2 > len(packets)=2 ; ofs=1");
  }
  try {
    r.Load(Offset{1, 7});
    FAIL() << "loaded an offset past the payload";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "validateStream ix=1 len(packets)=2 ; ofs=7 > len(payload)=6");
  }
  r.Clear();
  EXPECT_TRUE(stream_.empty());
  EXPECT_EQ(r.Save(), (Offset{0, 0}));
  EXPECT_TRUE(r.ReadByte().error().is_eof());
  EXPECT_EQ(r.GetOrigin(), "");
}

TEST_P(ReaderTest, NextBorrowsWithinTheRun) {
  Add(0, 7, "abc");
  Add(3, 7, "de");
  Add(9, 7, "zz");  // behind a gap
  TcpReader r(stream_);
  auto s = r.Next(2);
  EXPECT_EQ(std::string(s.begin(), s.end()), "ab");
  EXPECT_EQ(s.data(), stream_.packets[0].Payload.data());  // not a copy
  // One call returns bytes of a single segment at most, so 100 yields the "c" left in segment 0,
  // and "de" takes another call.
  s = r.Next(100);
  EXPECT_EQ(std::string(s.begin(), s.end()), "c");
  s = r.Next(100);
  EXPECT_EQ(std::string(s.begin(), s.end()), "de");
  EXPECT_EQ(r.Save(), (Offset{1, 2}));
  EXPECT_TRUE(r.Next(100).empty());
  EXPECT_EQ(r.Save(), (Offset{1, 2}));
}

TEST_P(ReaderTest, OriginIsTheClient) {
  Add(0, 7, "x");
  EXPECT_EQ(TcpReader(stream_).GetOrigin(), "10.0.0.1:40000");
}

// The bases are 0, -1, -10 and -3 modulo 2^32. Numbering thus reaches 0 at relative byte 1, 10 or
// 3; for -3 that is exactly where the second segment of SeekBounds starts.
INSTANTIATE_TEST_SUITE_P(Isn, ReaderTest, ::testing::Values(0u, 0xFFFFFFFFu, 0xFFFFFFF6u, 0xFFFFFFFDu));

}  // namespace
}  // namespace bm::tcp
