// The typed stream: primitives, the reference encoder's own bytes (committed
// fixtures written by testing/gocheck), both directions against the
// reference implementation when a Go toolchain is present, and streams that
// lie.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "link/decoder.h"
#include "link/encoder.h"
#include "link/wire.h"
#include "testsupport/temp_dir.h"

namespace bm::link {
namespace {

using ::testing::HasSubstr;

// Checks the typed stream in layers: number primitives against fixed hex, encoder output against
// committed fixture bytes, decoder results against the same records, and hand-built streams that
// must be refused with a given error. Samples() and Data() are the shared vectors, and EncodeAll
// and DecodeAll run a list of records through one encoder or decoder, because type descriptions
// belong to a stream and not to a record. Msg, StructDef, Body, U, S and kEnd assemble wire bytes
// by hand. The last tests pipe streams through a Go program that GoCheck builds on first use, and
// skip when it cannot be built.
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The loop variable must be unsigned: with a signed char, a byte such as FF would be negative
  // and c >> 4 would index before the digit table.
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Relative paths depend on the working directory of the test run. A file that cannot be opened
// records a failure but does not stop the test; the caller goes on with an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The vectors of testing/gocheck/gocheck.go.
std::vector<QuerySample> Samples() {
  // Sets each field but Plan to a non-zero value, so this sample exercises the field numbering
  // from end to end.
  QuerySample full;
  full.Query = 0xfedcba9876543210ULL;
  full.Database = "0";
  full.User = "alice";
  full.Origin = "10.0.0.1:50000";
  full.ApplicationName = "app";
  full.Host = 12345678901234ULL;
  full.Ts = 1700000000;
  full.Latency = 0.001234;
  full.Text = "GET user:?";
  full.Truncated = true;
  full.SampleError = "too long";
  full.SampleWarnings = 3;
  full.FailedRules = {RuleResult{"r1", "m1"}, RuleResult{"r2", ""}};
  full.ExplainErr = ExplainError{-7, "E7", "boom"};
  full.ConnectionId = "conn-1";
  // The explicit length 3 is needed because the value starts with a zero byte; built from the bare
  // literal it would be empty.
  full.Internal = {{"k", std::string("\x00\x01\xff", 3)}};
  full.TextEmptyReason = "none";
  QuerySample third;
  third.Query = 1;
  third.Ts = std::numeric_limits<uint32_t>::max();
  third.Latency = 1.0;
  third.Text = std::string("\x00\xff\n", 3);
  // Present but all zero, which must stay distinct from absent: the decoder tests compare against
  // this vector, and an empty optional would not be equal to it.
  third.ExplainErr = ExplainError{};
  return {full, QuerySample{}, third};
}

// The middle record is all zero and must still arrive as a record of its own; 255 is the largest
// value Type can hold.
std::vector<MetricAgentData> Data() { return {{1, "version", "7.2.4"}, {}, {255, "n", ""}}; }

// One encoder serves the whole list, so the type descriptions appear once, ahead of the first
// sample.
std::string EncodeAll(const std::vector<QuerySample>& v) {
  Encoder enc;
  std::string out;
  for (const auto& s : v) enc.Encode(s, out);
  return out;
}

// The reference encoder names the list type after its package; this agent
// names it "[]RuleResult". Everything else is byte for byte the same.
std::string WithOurListName(std::string go) {
  // Reads as length 32, id -67 (FF 85 is 133, the signed form of -67), then the field steps down
  // to the name and its length 17. The shorter name has 12 bytes, so both the name length and the
  // message length drop by 5, from 20 to 1B in hex.
  const std::string theirs = std::string("\x20\xff\x85\x02\x01\x01\x11", 7) + "[]main.RuleResult";
  const std::string ours = std::string("\x1b\xff\x85\x02\x01\x01\x0c", 7) + "[]RuleResult";
  const size_t at = go.find(theirs);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) go.replace(at, theirs.size(), ours);
  return go;
}

// Decodes until the stream ends. An end of stream reported as eof yields the records read so far;
// any other error is returned and those records are discarded.
template <class T>
Result<std::vector<T>> DecodeAll(ByteSource& src) {
  Decoder dec(src);
  std::vector<T> out;
  for (;;) {
    // A fresh record per round matters because zero fields are not sent: a reused one could keep
    // values from the record before.
    T v;
    Status st = dec.Decode(v);
    if (!st) {
      if (st.error().is_eof()) return out;
      return st.error();
    }
    out.push_back(std::move(v));
  }
}
// The bytes need to live only for the duration of the call, so passing a temporary string is fine:
// decoding is finished before it is destroyed.
template <class T>
Result<std::vector<T>> DecodeAll(std::string_view bytes) {
  MemorySource src(bytes);
  return DecodeAll<T>(src);
}

// Hands out one byte per read, so every message boundary falls mid-read.
class TrickleSource : public ByteSource {
 public:
  explicit TrickleSource(std::string data) : data_(std::move(data)) {}
  // Returning 0 stands for the end of the data, so a decoder on this source has to keep asking
  // until it has a whole message.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size() || buf.empty()) return size_t{0};
    buf[0] = static_cast<uint8_t>(data_[pos_++]);
    return size_t{1};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Encodes each value, compares the bytes, then decodes them and checks that nothing is left over.
// For example -65 becomes 2*64+1 = 129, hence FF 81, while 65 becomes 130, hence FF 82; -2.5 is
// C004000000000000 as IEEE bits, which reversed leaves the two value bytes 04 C0.
TEST(GobWireTest, Primitives) {
  struct Case {
    enum { kUint, kInt, kFloat } kind;
    uint64_t u;
    int64_t i;
    double f;
    const char* hex;
  };
  const Case cases[] = {
      {Case::kUint, 0, 0, 0, "00"},
      {Case::kUint, 127, 0, 0, "7f"},
      {Case::kUint, 128, 0, 0, "ff80"},
      {Case::kUint, 256, 0, 0, "fe0100"},
      {Case::kUint, ~0ULL, 0, 0, "f8ffffffffffffffff"},
      {Case::kInt, 0, -1, 0, "01"},
      {Case::kInt, 0, 1, 0, "02"},
      {Case::kInt, 0, -65, 0, "ff81"},
      {Case::kInt, 0, 65, 0, "ff82"},
      {Case::kInt, 0, std::numeric_limits<int64_t>::min(), 0, "f8ffffffffffffffff"},
      {Case::kInt, 0, std::numeric_limits<int64_t>::max(), 0, "f8fffffffffffffffe"},
      {Case::kFloat, 0, 0, 1.0, "fef03f"},
      {Case::kFloat, 0, 0, -2.5, "fe04c0"},
  };
  for (const Case& c : cases) {
    std::string b;
    if (c.kind == Case::kUint) AppendUint(b, c.u);
    if (c.kind == Case::kInt) AppendInt(b, c.i);
    if (c.kind == Case::kFloat) AppendFloat(b, c.f);
    EXPECT_EQ(Hex(b), c.hex);
    Cursor cur(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    if (c.kind == Case::kUint) {
      // Starts at 1 so that the case for 0 would fail if Uint reported success without storing a
      // value.
      uint64_t v = 1;
      EXPECT_TRUE(cur.Uint(v));
      EXPECT_EQ(v, c.u);
    } else if (c.kind == Case::kInt) {
      int64_t v = 1;
      EXPECT_TRUE(cur.Int(v));
      EXPECT_EQ(v, c.i);
    } else {
      double v = 0;
      EXPECT_TRUE(cur.Float(v));
      EXPECT_EQ(v, c.f);
    }
    EXPECT_EQ(cur.left(), 0u);
  }
  // Nine value bytes, a cut number, a length past the end.
  for (const std::string& bad : {std::string("\xf7", 1), std::string("\xfe\x01", 2),
                                 std::string("\x05"
                                             "abc",
                                             4)}) {
    // F7 announces 256-247 = 9 value bytes where 8 is the limit, FE 01 announces two and has one,
    // and 05 announces five text bytes with three present. The last literal is split because "abc"
    // would otherwise be read as more hex digits of the escape.
    Cursor cur(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
    std::string_view s;
    // The input starting with 5 is read as a byte string, since 5 alone is a valid number; the
    // other two already fail as numbers.
    EXPECT_FALSE(bad[0] == 5 ? cur.Bytes(s) : [&] {
      uint64_t v;
      return cur.Uint(v);
    }()) << Hex(bad);
  }
}

// Our stream is the reference encoder's, down to the byte: descriptions
// 65, 67, 66, 68, 69 first, zero fields left out, Plan never sent.
TEST(GobEncoderTest, SamplesAreTheReferenceEncodersBytes) {
  EXPECT_EQ(Hex(EncodeAll(Samples())), Hex(WithOurListName(ReadFile("testdata/go_samples.gob"))));
}

TEST(GobEncoderTest, FirstMessageDescribesQuerySample) {
  const std::string b = EncodeAll({QuerySample{}});
  // Length 269, id -65, struct type, common type "QuerySample" 65, 18 fields.
  EXPECT_EQ(Hex(b.substr(0, 24)),
            Hex(std::string("\xfe\x01\x0d\xff\x81\x03\x01\x01\x0bQuerySample\x01\xff\x82\x00", 24)));
  EXPECT_EQ(Hex(b.substr(b.size() - 4)), "03ff8200");  // a zero sample is its id and the end byte
}

TEST(GobEncoderTest, ZeroValuesAreLeftOut) {
  QuerySample s;
  // Negative zero compares equal to zero and is left out like it, although its bits differ, so the
  // sign does not survive the stream.
  s.Latency = -0.0;
  s.ExplainErr.reset();
  Encoder enc;
  std::string first, second;
  enc.Encode(s, first);
  enc.Encode(s, second);  // described once per stream
  EXPECT_EQ(Hex(second), "03ff8200");
  MetricAgentData d;
  std::string data;
  Encoder enc2;
  enc2.Encode(d, data);
  // This is the first record on its stream, so the descriptions come before it and just the last
  // four bytes are the value message.
  EXPECT_EQ(Hex(data.substr(data.size() - 4)), "03ff8200");  // MetricAgentData is 65 on its own stream
}

TEST(GobDecoderTest, ReadsTheReferenceEncodersSamples) {
  // The fixture carries the list type name "[]main.RuleResult", so this also shows that the
  // decoder does not depend on the name this agent's encoder uses.
  auto got = DecodeAll<QuerySample>(ReadFile("testdata/go_samples.gob"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Samples());
  TrickleSource slow(ReadFile("testdata/go_samples.gob"));
  auto slow_got = DecodeAll<QuerySample>(slow);
  ASSERT_TRUE(slow_got) << slow_got.error().message();
  EXPECT_EQ(*slow_got, Samples());
}

// The data stream opens with a record sharing no field with MetricAgentData
// (skipped) and ends with a wider one whose unknown fields (lists, arrays,
// a nested structure, a map, a complex number) are skipped.
TEST(GobDecoderTest, ReadsTheReferenceEncodersDataSkippingWhatIsNotOurs) {
  auto got = DecodeAll<MetricAgentData>(ReadFile("testdata/go_data.gob"));
  ASSERT_TRUE(got) << got.error().message();
  // The opening record without a shared field adds no element here, unlike the all-zero record in
  // Data(), which does.
  std::vector<MetricAgentData> want = Data();
  want.push_back({9, "wide", "v"});
  EXPECT_EQ(*got, want);
}

TEST(GobDecoderTest, RoundTrip) {
  std::vector<QuerySample> v = Samples();
  QuerySample big;
  // Pushes lengths and counts into multi-byte form: 200000 is sent as FD 03 0D 40 and the 300
  // rules below as FE 01 2C, while the message stays under the 1 MiB limit.
  big.Text = std::string(200000, 'x');
  big.Latency = -0.0;
  for (int i = 0; i < 300; ++i) big.FailedRules.push_back({std::to_string(i), ""});
  v.push_back(big);
  auto got = DecodeAll<QuerySample>(EncodeAll(v));
  ASSERT_TRUE(got) << got.error().message();
  big.Latency = 0;
  v.back() = big;
  EXPECT_EQ(*got, v);

  Encoder enc;
  std::string data;
  for (const auto& d : Data()) enc.Encode(d, data);
  auto got_data = DecodeAll<MetricAgentData>(data);
  ASSERT_TRUE(got_data) << got_data.error().message();
  EXPECT_EQ(*got_data, Data());
}

// Builders for hand-made streams.
std::string Msg(int64_t id, const std::string& body) {
  std::string head;
  AppendInt(head, id);
  std::string m;
  AppendUint(m, head.size() + body.size());
  return m + head + body;
}
// Describes a structure type under `id`. Bytes such as 03 and 01 are steps from the previous field
// number, which starts at -1, so 03 selects field 2 of the description. A field may name the type
// itself or an id that is never defined; the tests below use both.
std::string StructDef(int64_t id, const std::vector<std::pair<std::string, int64_t>>& fields,
                      const std::string& name = "T") {
  std::string b;
  b += '\x03';  // struct type
  b += '\x01';  // common type
  b += '\x01';
  AppendBytes(b, name);
  b += '\x01';
  AppendInt(b, id);
  b += '\x00';
  b += '\x01';
  AppendUint(b, fields.size());
  // One entry is name, type id and end byte; {"Query", kIdUint} becomes 01 05 "Query" 01 06 00.
  for (const auto& [n, fid] : fields) {
    b += '\x01';
    AppendBytes(b, n);
    b += '\x01';
    AppendInt(b, fid);
    b += '\x00';
  }
  // Two end bytes: one closes the struct type, the other the description around it.
  b.append(2, '\0');
  return Msg(-id, std::string(b.data(), b.size()));
}
std::string Body(std::initializer_list<std::string> parts) {
  std::string b;
  for (const auto& p : parts) b += p;
  return b;
}
// Serves for field steps, counts, lengths and unsigned values alike; type ids inside a body need
// ZigZag first because they travel as signed numbers.
std::string U(uint64_t v) {
  std::string b;
  AppendUint(b, v);
  return b;
}
std::string S(std::string_view s) {
  std::string b;
  AppendBytes(b, s);
  return b;
}
// Built with a count because the literal "\0" would convert to an empty string and drop the end
// byte.
const std::string kEnd(1, '\0');

TEST(GobDecoderTest, BadStreamsFailCleanly) {
  const std::string sample_def = StructDef(65, {{"Query", kIdUint}, {"Text", kIdBytes}});
  // The second field has the type being defined, which lets a value nest to whatever depth the
  // bytes say.
  std::string deep = StructDef(65, {{"Query", kIdUint}, {"Next", 65}});
  {
    std::string v = U(1) + U(7) + U(1);      // Query 7, Next
    // The step is 2 here because numbering restarts at -1 in each nested structure, so 2 lands on
    // field 1, Next. With the outer record and its own Next this makes 42 levels, matched by the
    // 42 end bytes below.
    for (int i = 0; i < 40; ++i) v += U(2);  // Next, Next, ...
    v += std::string(42, '\0');
    deep += Msg(65, v);
  }
  std::string many;
  // Ids 64 to 320 are distinct and in range, so the number of definitions is what stops this
  // stream.
  for (int i = 0; i < 257; ++i) many += StructDef(64 + i, {{"X", kIdInt}});
  std::string go = ReadFile("testdata/go_samples.gob");
  // A well-formed stream whose FailedRules has an array type of length 1 instead of a list type.
  // Its value holds one empty rule, so the kind of the type is the reason to refuse it.
  std::string array_rules = Msg(-66, Body({U(1), U(1), U(1), S("[1]R"), U(1), U(ZigZag(66)), kEnd, U(1),
                                           U(ZigZag(67)), U(1), U(ZigZag(1)), kEnd, kEnd})) +
                            StructDef(67, {{"Id", kIdString}}) + StructDef(65, {{"FailedRules", 66}}) +
                            Msg(65, Body({U(1), U(1), kEnd, kEnd}));
  struct Case {
    const char* name;
    std::string stream;
    bool data;  // decode MetricAgentData instead of QuerySample
    const char* error;
  };
  // In the value bodies the first number is a field step: U(1) selects field 0 and U(2) field 1.
  // So U(1), U(256) sets Type to one more than its 8 bits hold, U(2), U(1000) announces a text of
  // 1000 bytes with far fewer following, and U(3) selects field 2 of a type with two fields.
  const std::vector<Case> cases = {
      {"message over 1 MiB", "\xfd\x10\x00\x01" + std::string(16, 'x'), false, "too big"},
      {"empty message", std::string(1, '\0'), false, "empty message"},
      {"stops mid-record", go.substr(0, go.size() - 3), false, "unexpected EOF"},
      {"stops mid-length", std::string("\xfe\x01", 2), false, "unexpected EOF"},
      {"text longer than the message", sample_def + Msg(65, Body({U(2), U(1000), "abc"})), false,
       "past the end"},
      {"list count larger than the message",
       StructDef(65, {{"Query", kIdUint}, {"FailedRules", 67}}) +
           Msg(-67, Body({U(2), U(1), U(1), S("[]R"), U(1), U(ZigZag(67)), kEnd, U(1), U(ZigZag(66)), kEnd,
                          kEnd})) +
           StructDef(66, {{"Id", kIdString}}) + Msg(65, Body({U(2), U(1000000), kEnd})),
       false, "count past the end"},
      {"repeated type id", sample_def + sample_def, false, "duplicate definition of type id 65"},
      {"type id below 64", StructDef(63, {{"Query", kIdUint}}), false, "type id 63 out of range"},
      {"type id above 2^31-1", StructDef(0x80000000LL, {{"Query", kIdUint}}), false, "out of range"},
      {"more than 256 definitions", many, false, "too many type definitions"},
      {"nested too deep", deep, false, "nested too deeply"},
      {"field kind changed",
       StructDef(65, {{"Query", kIdUint}, {"Text", kIdString}}) + Msg(65, Body({U(1), U(1), kEnd})), false,
       "type mismatch"},
      {"number does not fit", StructDef(65, {{"Type", kIdUint}}) + Msg(65, Body({U(1), U(256), kEnd})), true,
       "out of range"},
      {"signed sent for unsigned", StructDef(65, {{"Type", kIdInt}}) + Msg(65, Body({U(1), U(2), kEnd})),
       true, "type mismatch"},
      {"interface value",
       StructDef(65, {{"Query", kIdUint}, {"Plan", kIdInterface}}) + Msg(65, Body({U(2), S("x"), kEnd})),
       false, "interface values"},
      {"unknown field holding an interface value",
       StructDef(65, {{"Query", kIdUint}, {"Other", kIdInterface}}) + Msg(65, Body({U(2), S("x"), kEnd})),
       false, "interface values"},
      {"array where a list is decoded", array_rules, false, "type mismatch"},
      {"field number past the last field", sample_def + Msg(65, Body({U(3), U(1), kEnd})), false,
       "out of range"},
      {"bytes after the value", sample_def + Msg(65, Body({U(1), U(1), kEnd, "x"})), false, "extra data"},
      {"value of an undefined type", Msg(70, Body({kEnd})), false, "unknown type id 70"},
      {"field of an undefined type",
       StructDef(65, {{"Query", kIdUint}, {"X", 99}}) + Msg(65, Body({U(2), U(1), kEnd})), false,
       "unknown type id 99"},
      {"a value of a predefined type", Msg(6, Body({kEnd, S("x")})), false, "type mismatch"},
      {"two types in one description",
       Msg(-65, Body({U(2), U(1), U(2), U(ZigZag(65)), kEnd, U(1), U(ZigZag(1)), kEnd, U(1), kEnd, kEnd})),
       false, "exactly one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    if (c.data) {
      auto r = DecodeAll<MetricAgentData>(c.stream);
      // A stream that decodes without error ends the whole test here, so the cases after it do not
      // run; the trace above names the case.
      ASSERT_FALSE(r) << "decoded " << r->size();
      error = r.error().message();
    } else {
      auto r = DecodeAll<QuerySample>(c.stream);
      ASSERT_FALSE(r) << "decoded " << r->size();
      error = r.error().message();
    }
    EXPECT_THAT(error, HasSubstr(c.error));
    // Callers see the "gob: " prefix on each of these errors, whichever layer found the problem.
    EXPECT_THAT(error, ::testing::StartsWith("gob: "));
  }
}

// A record nests at most 32 levels deep, itself included.
TEST(GobDecoderTest, DepthLimit) {
  for (int levels : {32, 33}) {
    std::string v = U(1) + U(7) + U(1);          // Query 7, Next
    // Two levels exist already, the record and its first Next, so counting from 2 gives exactly
    // `levels`, with one end byte for each. QuerySample has no Next field, so the limit is tested
    // on content that is skipped.
    for (int i = 2; i < levels; ++i) v += U(2);  // Next
    v += std::string(static_cast<size_t>(levels), '\0');
    const std::string stream = StructDef(65, {{"Query", kIdUint}, {"Next", 65}}) + Msg(65, v);
    auto got = DecodeAll<QuerySample>(stream);
    if (levels == 32) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].Query, 7u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr("nested too deeply"));
    }
  }
}

TEST(GobDecoderTest, ErrorsAreSticky) {
  // Fails on a Type of 256, after the decoder has taken in a complete message; a whole good stream
  // follows it.
  std::string bad = StructDef(65, {{"Type", kIdUint}}) + Msg(65, Body({U(1), U(256), kEnd}));
  Encoder enc;
  std::string good;
  enc.Encode(MetricAgentData{1, "a", "b"}, good);
  const std::string stream = bad + good;  // the source borrows it
  MemorySource src(stream);
  Decoder dec(src);
  MetricAgentData d;
  EXPECT_FALSE(dec.Decode(d));
  Status again = dec.Decode(d);
  ASSERT_FALSE(again);
  // The repeated error must not look like an end of stream, or a loop such as DecodeAll would take
  // a broken stream for a finished one.
  EXPECT_FALSE(again.error().is_eof());
}

// --- Against the reference implementation, when a Go toolchain is present.

class GoCheck {
 public:
  static GoCheck& Get() {
    static GoCheck g;
    return g;
  }
  const std::string& binary() const { return binary_; }
  const std::string& why_not() const { return why_not_; }

  // Runs `gocheck mode` with `input` on standard input; returns stdout.
  std::string Run(const std::string& mode, const std::string& input, int* status) {
    const std::string in = dir_ + "/in", out = dir_ + "/out";
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // the command reads it.
    std::ofstream(in, std::ios::binary) << input;
    *status = std::system((binary_ + " " + mode + " < " + in + " > " + out).c_str());
    return ReadFile(out);
  }

 private:
  GoCheck() {
    if (std::system("command -v go > /dev/null 2>&1") != 0) {
      why_not_ = "no Go toolchain (install golang-go)";
      return;
    }
    binary_ = dir_ + "/gocheck";
    // Made absolute because the build command changes directory first.
    const std::string src = std::filesystem::absolute("testing/gocheck/gocheck.go").string();
    // Cache and GOPATH stay inside the temporary directory, GOPROXY=off forbids downloads, module
    // mode is off so that a lone source file builds, and GOFLAGS is emptied so that the caller's
    // environment does not alter the build.
    const std::string cmd = "cd " + dir_ + " && GOCACHE=" + dir_ + "/cache GOPATH=" + dir_ +
                            "/gopath GO111MODULE=off GOFLAGS= GOPROXY=off go build -o " + binary_ + " " +
                            src + " > " + dir_ + "/build.log 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_not_ = "go build failed: " + ReadFile(dir_ + "/build.log");
      // Set before the build was tried, so it has to be cleared for binary() to report the
      // failure.
      binary_.clear();
    }
  }
  // Declaration order matters: dir_ is initialised from tmp_, and the constructor body uses both.
  testsupport::TempDir tmp_{"bm-gocheck"};
  std::string dir_ = tmp_.path();
  std::string binary_;
  std::string why_not_;
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function the test itself would carry on.
#define REQUIRE_GO()                                                               \
  do {                                                                             \
    if (GoCheck::Get().binary().empty()) GTEST_SKIP() << GoCheck::Get().why_not(); \
  } while (0)

TEST(GobGoTest, FixturesAreWhatTheReferenceEncoderWritesNow) {
  REQUIRE_GO();
  int status;
  EXPECT_EQ(Hex(GoCheck::Get().Run("encode-samples", "", &status)), Hex(ReadFile("testdata/go_samples.gob")));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Hex(GoCheck::Get().Run("encode-data", "", &status)), Hex(ReadFile("testdata/go_data.gob")));
  EXPECT_EQ(status, 0);
}

nlohmann::json Expected(const QuerySample& s) {
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& r : s.FailedRules) rules.push_back({{"Id", r.Id}, {"Message", r.Message}});
  // Starts as an explicit object so that an empty map compares as {} and not as null; the rules
  // above start as an array for the same reason.
  nlohmann::json internal = nlohmann::json::object();
  for (const auto& [k, v] : s.Internal) internal[k] = Hex(v);
  nlohmann::json explain = nullptr;
  if (s.ExplainErr) {
    explain = {
        {"Code", s.ExplainErr->Code}, {"CodeStr", s.ExplainErr->CodeStr}, {"Message", s.ExplainErr->Message}};
  }
  return {{"Query", s.Query},
          {"Database", s.Database},
          {"User", s.User},
          {"Origin", s.Origin},
          {"ApplicationName", s.ApplicationName},
          {"Host", s.Host},
          {"Ts", s.Ts},
          {"LatencyBits", std::bit_cast<uint64_t>(s.Latency)},
          {"TextHex", Hex(s.Text)},
          {"Truncated", s.Truncated},
          {"SampleError", s.SampleError},
          {"SampleWarnings", s.SampleWarnings},
          {"PlanNil", true},
          {"FailedRules", rules},
          {"ExplainError", explain},
          {"ConnectionId", s.ConnectionId},
          {"InternalHex", internal},
          {"TextEmptyReason", s.TextEmptyReason}};
}

// Parses one JSON value per line; a last line without a newline counts too, while an empty line
// makes the parser throw.
std::vector<nlohmann::json> Lines(const std::string& out) {
  std::vector<nlohmann::json> v;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    v.push_back(nlohmann::json::parse(out.substr(start, nl - start)));
    start = nl + 1;
  }
  return v;
}

TEST(GobGoTest, ReferenceDecoderReadsOurStreams) {
  REQUIRE_GO();
  std::vector<QuerySample> v = Samples();
  QuerySample odd;
  // Collects edge cases for the other decoder: negative zero, a text whose length 300 takes more
  // than one byte, a map entry with an empty value, and a list whose single element is all zero
  // but must still be counted.
  odd.Latency = -0.0;
  odd.Text = std::string(300, '\xff');
  odd.Internal = {{"a", ""}, {"b", "x"}};
  odd.FailedRules = {RuleResult{}};
  v.push_back(odd);
  int status;
  const auto lines = Lines(GoCheck::Get().Run("decode-samples", EncodeAll(v), &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), v.size());
  // Needed because Expected compares the bits of the latency, and those of -0.0 are not zero.
  v.back().Latency = 0;  // -0.0 is not sent
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(lines[i], Expected(v[i])) << i;

  Encoder enc;
  std::string data;
  for (const auto& d : Data()) enc.Encode(d, data);
  const auto dl = Lines(GoCheck::Get().Run("decode-data", data, &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(dl.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dl[i], (nlohmann::json{
                         {"Type", Data()[i].Type}, {"Name", Data()[i].Name}, {"Value", Data()[i].Value}}));
  }
}

}  // namespace
}  // namespace bm::link
