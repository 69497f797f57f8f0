// The report's parts on their own: options and bindings, latency samples and
// the workload's rows, and the two output forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <regex>

#include "report/format.h"
#include "report/options.h"
#include "report/workload.h"

namespace bm::report {
namespace {

using ::testing::ElementsAre;

// Each accepted text is checked through two outputs: the specific endpoints, joined back into one
// string, and the ports that were given without a specific address.
TEST(OptionsTest, Bindings) {
  struct Case {
    std::string text;
    std::string addrs;  // "ip:port ..." of the specific endpoints
    std::vector<uint16_t> anyPorts;
  };
  const Case ok[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379", {}},
      {"[::1]:6379", "::1:6379", {}},
      {"::1:6380", "::1:6380", {}},
      {":6379", "", {6379}},
      {"0.0.0.0:6379,[::]:6379,0:6380", "", {6379, 6380}},
      {"10.0.0.2:6379,[2001:db8::2]:7000", "10.0.0.2:6379 2001:db8::2:7000", {}},
      {"[::ffff:10.0.0.2]:6379", "10.0.0.2:6379", {}},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.text);
    Result<ServerBindings> b = ParseBindings(c.text);
    ASSERT_TRUE(b.ok()) << b.error().message();
    std::string addrs;
    for (const tcp::TcpAddr& a : b->addrs)
      addrs += (addrs.empty() ? "" : " ") + a.IP.String() + ":" + std::to_string(a.Port);
    EXPECT_EQ(addrs, c.addrs);
    EXPECT_EQ(b->anyPorts, c.anyPorts);
  }
  // Each text breaks one rule: no entry, no port, port 0, a port above 65535, a three-part
  // address, a host name, IPv4 in brackets, no colon after the bracket, a non-digit, an empty
  // entry after the comma, a signed port.
  for (const char* bad :
       {"", "6379", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "1.2.3:6379",
        "localhost:6379", "[10.0.0.1]:6379", "[::1]6379", "127.0.0.1:63x9", "127.0.0.1:6379,", ":+6379"}) {
    SCOPED_TRACE(bad);
    Result<ServerBindings> b = ParseBindings(bad);
    ASSERT_FALSE(b.ok());
    // rfind from position 0 returns 0 only if the message starts with this prefix; the rest of the
    // wording is left open.
    EXPECT_EQ(b.error().message().rfind("invalid binding \"", 0), 0u) << b.error().message();
  }
}

// A wildcard port gives a clause without a host. In pcap syntax "port" matches source or
// destination, so each clause takes in both requests and replies.
TEST(OptionsTest, FilterCoversEveryEndpoint) {
  Result<ServerBindings> b = ParseBindings(":6379,10.0.0.2:7000");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Filter(), "(tcp port 6379) or (tcp and host 10.0.0.2 and port 7000)");
}

TEST(OptionsTest, CaptureFilterPerLinkType) {
  Result<Options> o = ParseArgs({"--binding", "10.0.0.2:7000", "a.pcap"});
  ASSERT_TRUE(o.ok());
  const std::string f = "(tcp and host 10.0.0.2 and port 7000)";
  std::string note;
  // The two vlan clauses look the same but are not redundant: in a pcap filter each "vlan" keyword
  // moves the offsets for what follows it. The three parts thus match untagged frames, frames with
  // one tag and frames with two.
  EXPECT_EQ(CaptureFilter(*o, 1, &note), "(" + f + ") or (vlan and (" + f + ")) or (vlan and (" + f + "))");
  // Without any VLAN option set, a link type other than Ethernet gets the plain filter and the
  // note stays empty.
  EXPECT_EQ(CaptureFilter(*o, 113, &note), f);
  EXPECT_EQ(note, "");
  o->vlanLevel = 1;
  o->vlanId = 42;
  // One level gives one vlan clause, now tied to the id, and untagged frames still match through
  // the first part.
  EXPECT_EQ(CaptureFilter(*o, 1, &note), "(" + f + ") or ((vlan 42) and (" + f + "))");
  // Here the VLAN options were set but cannot apply, so the filter falls back to the plain one and
  // the note says why.
  EXPECT_EQ(CaptureFilter(*o, 276, &note), f);
  EXPECT_EQ(note, "--vlan-level applies to Ethernet captures only, not to link type LINUX_SLL2 (276)");
  // Level 0 drops the vlan clauses even though vlanId is still 42.
  o->vlanLevel = 0;
  EXPECT_EQ(CaptureFilter(*o, 1, &note), f);
}

// Mixes the accepted spellings: one dash or two, a value after "=" or in the next argument, a mode
// in capitals. --json takes no value, so the argument after it must still be read as a flag.
TEST(OptionsTest, Parse) {
  Result<Options> o =
      ParseArgs({"--binding", "127.0.0.1:6379", "-digest-mode=cmdonly", "--digest-pfx-collapse", "user,:acct",
                 "--capture-mode", "SYNC", "--max-conn=10", "--stream-length-limit", "0", "--top", "5",
                 "--json", "--command-table", "classic", "a.pcap", "b.pcap"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->digestFlags, 4u);
  EXPECT_EQ(o->commandTable, digest::CommandTable::kClassic);
  EXPECT_THAT(o->digestPfxCollapse, ElementsAre("user", ":acct"));
  EXPECT_EQ(o->syncMode, tcp::CapSyncMode::kSync);
  EXPECT_EQ(o->maxConn, 10);
  EXPECT_EQ(o->streamLengthLimit, 0);
  EXPECT_EQ(o->top, 5);
  EXPECT_TRUE(o->json);
  EXPECT_THAT(o->files, ElementsAre("a.pcap", "b.pcap"));

  // What is not given keeps its default. A top of -1 can only mean "not given", since the parser
  // refuses negative values.
  Result<Options> d = ParseArgs({"-binding=:6379", "-device", "lo"});
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->device, "lo");
  EXPECT_EQ(d->top, -1);
  EXPECT_EQ(d->digestFlags, 1u);
  EXPECT_EQ(d->syncMode, tcp::CapSyncMode::kAuto);
  EXPECT_EQ(d->commandTable, digest::CommandTable::kCurrent);

  // Help is accepted without --binding, which is otherwise required.
  Result<Options> h = ParseArgs({"-h"});
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->help);
}

TEST(OptionsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Messages are compared in full. The --bogus case also lacks a binding, so it fixes the order
  // too: an unknown flag is reported before a missing option. A "-1" after --top is taken as its
  // value, not as another flag. The range cases sit just outside the limits, such as 4294967295
  // where 4294967294 is the largest allowed.
  const Case cases[] = {
      {{"a.pcap"}, "--binding is required (e.g. --binding 127.0.0.1:6379)"},
      {{"--binding", "nope", "a.pcap"}, "invalid binding \"nope\""},
      {{"--binding", ":6379"}, "no capture file given (or --device NAME)"},
      {{"--binding", ":6379", "--device", "lo", "a.pcap"}, "give capture files or --device, not both"},
      {{"--bogus", "a.pcap"}, "flag provided but not defined: -bogus"},
      {{"--binding"}, "flag needs an argument: -binding"},
      {{"--binding", ":1", "--top", "x", "a"}, "invalid value \"x\" for flag -top: parse error"},
      {{"--binding", ":1", "--top", "-1", "a"},
       "invalid value \"-1\" for flag -top: value out of range (0 or more)"},
      {{"--binding", ":1", "--max-conn", "0", "a"},
       "invalid value \"0\" for flag -max-conn: value out of range (1 to 4294967294)"},
      {{"--binding", ":1", "--max-conn", "4294967295", "a"},
       "invalid value \"4294967295\" for flag -max-conn: value out of range (1 to 4294967294)"},
      {{"--binding", ":1", "--capture-mode", "fast", "a"}, "--capture-mode: invalid capture mode \"fast\""},
      {{"--binding", ":1", "--digest-mode", "smart", "a"},
       "invalid value \"smart\" for flag -digest-mode: value not allowed"},
      {{"--binding", ":1", "--command-table", "newest", "a"},
       "invalid value \"newest\" for flag -command-table: value not allowed"},
      {{"---binding", ":1"}, "bad flag syntax: ---binding"},
      {{"--binding", ":1", "--vlan-level", "9", "a"},
       "invalid value \"9\" for flag -vlan-level: value out of range (0 to 8)"},
      {{"--binding", ":1", "--vlan-level", "-1", "a"},
       "invalid value \"-1\" for flag -vlan-level: value out of range (0 to 8)"},
      {{"--binding", ":1", "--vlan-id", "4096", "a"},
       "invalid value \"4096\" for flag -vlan-id: value out of range (0 to 4095)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result<Options> o = ParseArgs(c.args);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message(), c.error);
    // Every option that an error names is one that the help describes.
    if (c.error.starts_with("flag provided but not defined") || c.error.starts_with("bad flag syntax"))
      continue;
    // Group 2 is the name without its dashes. The dashes must follow the start, a space or "(", so
    // a hyphen inside a word starts no match; "flag -max-conn: value" yields "max-conn".
    const std::regex option("(^|[ (])--?([a-z][a-z-]*)");
    for (std::sregex_iterator it(c.error.begin(), c.error.end(), option), end; it != end; ++it) {
      // The space after the name keeps a longer option from passing for a shorter one: "--top-x"
      // would not satisfy "--top ".
      EXPECT_NE(Usage().find("  --" + (*it)[2].str() + " "), std::string::npos) << (*it)[2];
    }
  }
}

// An event with just what the workload reads.
query::BasicQueryEvent Ev(uint64_t id, std::string verb, std::string digest, int64_t ns) {
  // Fields not set here keep their defaults, so the event counts as timed; a test that needs an
  // untimed one sets outsideWindow itself.
  query::BasicQueryEvent e;
  e.query = id;
  e.verb = std::move(verb);
  e.digest = std::move(digest);
  e.duration = std::chrono::nanoseconds(ns);
  return e;
}

TEST(WorkloadTest, NearestRankP99) {
  struct Case {
    std::vector<uint64_t> values;
    uint64_t p99;
  };
  // Shuffled with a fixed seed: the result must not depend on the order of arrival, yet a failure
  // can be repeated. Rank 990 of 1 to 1000 is 990.
  std::vector<uint64_t> thousand(1000);
  std::iota(thousand.begin(), thousand.end(), 1);
  std::shuffle(thousand.begin(), thousand.end(), std::mt19937(7));
  std::vector<uint64_t> hundred(100, 5);
  hundred[42] = 900;  // the one slowest of 100 is above the 99th percentile
  std::vector<uint64_t> hundredOne(101, 5);
  hundredOne[3] = 900;
  hundredOne[4] = 800;  // the two slowest of 101: rank 100 is 800
  // Values over the whole 32-bit range (beyond it they are clamped).
  std::vector<uint64_t> wide;
  // The largest value, 200 * 21474836 = 4294967200, just fits in 32 bits, so nothing is clamped
  // and all digits of the key take part in the selection. The rank is 198.
  for (uint64_t i = 1; i <= 200; ++i) wide.push_back(i * 21474836);
  std::shuffle(wide.begin(), wide.end(), std::mt19937(9));
  // With six values the rank is ceil(5.94) = 6, the largest: 5000000000, which is stored as
  // 4294967295.
  const std::vector<uint64_t> clamped = {5000000000, 3000000000, 2097152, 1, 1023, 2000000000};
  const Case cases[] = {
      {{}, 0},
      {{7}, 7},
      {{3, 1, 2}, 3},
      {thousand, 990},
      {hundred, 5},
      {hundredOne, 800},
      {wide, 198 * uint64_t{21474836}},
      {clamped, 4294967295},
  };
  for (const Case& c : cases) {
    // kFewSamples is 4096, above the 1000 distinct values of the largest case, so every case must
    // stay exact.
    DurationSamples s(kFewSamples);
    for (uint64_t v : c.values) s.Add(v);
    EXPECT_EQ(s.P99(), c.p99);
    EXPECT_TRUE(s.exact());
  }
}

// More distinct durations than the capacity: kept at a coarser
// resolution, the p99 an estimate near the true one. Many commands of few
// distinct durations stay exact, however many there are.
TEST(WorkloadTest, CoarserBeyondCapacityExactForFewDistinct) {
  DurationSamples s(1000);
  // At a shift of 6 the 1001st distinct key appears at 64000, so the table ends at a shift of 7
  // with 782 keys. Rank 99000 is the duration 99000, whose key is 773; it covers 98944 to 99071
  // and is reported as its middle, 99008.
  for (uint64_t v = 1; v <= 100000; ++v) s.Add(v);
  EXPECT_FALSE(s.exact());
  EXPECT_GT(s.P99(), 97000u);
  EXPECT_LE(s.P99(), 100000u);
  DurationSamples few(1000);
  // Only 501 distinct durations occur. Of every 1000 commands one takes 90000, one takes 1000, and
  // each value from 1001 to 1499 comes twice. Up to 1494 that makes 989 commands, up to 1495 it
  // makes 991, so rank 990 of 1000 falls on 1495.
  for (uint64_t i = 0; i < 3000000; ++i) few.Add(i % 1000 == 0 ? 90000 : 1000 + i % 500);
  EXPECT_TRUE(few.exact());
  EXPECT_EQ(few.P99(), 1495u);
}

TEST(WorkloadTest, RowsVerbsAndTotals) {
  Workload w;
  // "get k" and "get x" both total 4000 ns, so their order rests on the count, 2 against 1.
  w.Add(Ev(1, "get", "get k", 1000));
  w.Add(Ev(1, "get", "get k", 3000));
  w.Add(Ev(2, "set", "set k ?", 5000));
  w.Add(Ev(3, "get", "get x", 4000));
  w.AddConnectionEvent(tcp::ConnectionState::kOpenSyn);
  w.AddConnectionEvent(tcp::ConnectionState::kCloseLru);
  w.AddConnectionEvent(tcp::ConnectionState::kOpenHint);
  const Summary s = w.Snapshot();
  EXPECT_EQ(s.total.count, 4u);
  EXPECT_EQ(s.total.timeNs, 13000u);
  ASSERT_EQ(s.queries.size(), 3u);
  // By total time; equal times by count, then digest.
  EXPECT_EQ(s.queries[0].digest, "set k ?");
  EXPECT_EQ(s.queries[1].digest, "get k");
  EXPECT_EQ(s.queries[1].totals.count, 2u);
  // For two samples the rank is ceil(1.98) = 2, the slower one.
  EXPECT_EQ(s.queries[1].p99Ns, 3000u);
  EXPECT_EQ(s.queries[2].digest, "get x");
  EXPECT_EQ(s.verbs.at("get").count, 3u);
  EXPECT_EQ(s.verbs.at("get").timeNs, 8000u);
  EXPECT_EQ(s.connections.at("open.syn"), 1u);
  EXPECT_EQ(s.connections.at("close.lru"), 1u);
  // at() would throw for a missing name, so this also shows that a state without events is listed
  // with zero.
  EXPECT_EQ(s.connections.at("close.fin"), 0u);
  // Not one of the six names set up in advance; its entry is made by the first event.
  EXPECT_EQ(s.connections.count("open.hint"), 1u);
}

TEST(WorkloadTest, DigestsBeyondTheCapShareOneRow) {
  Workload w;
  // Ids start at 1 because id 0 marks the shared row. The last ten ids find the table full.
  for (uint64_t id = 1; id <= kMaxDigests + 10; ++id)
    w.Add(Ev(id, id % 2 ? "get" : "set", "d" + std::to_string(id), 1000));
  const Summary s = w.Snapshot();
  ASSERT_EQ(s.queries.size(), kMaxDigests + 1);
  EXPECT_EQ(s.total.count, kMaxDigests + 10);
  const auto other =
      std::find_if(s.queries.begin(), s.queries.end(), [](const QueryRow& r) { return r.id == 0; });
  ASSERT_NE(other, s.queries.end());
  EXPECT_EQ(other->totals.count, 10u);
  EXPECT_EQ(other->digest, "");
  // Verb totals have no such cap: the ten events without a row of their own are still counted
  // under their verbs.
  EXPECT_EQ(s.verbs.at("get").count + s.verbs.at("set").count, kMaxDigests + 10);
}

TEST(FormatTest, HumanUnits) {
  // Three significant digits, with the unit chosen after rounding: 999499 ns rounds to 999 µs,
  // while 999500 ns would round to 1000 µs and so becomes 1.00 ms.
  const std::pair<uint64_t, std::string> durations[] = {
      {0, "0 ns"},
      {999, "999 ns"},
      {1000, "1.00 µs"},
      {12345, "12.3 µs"},
      {999'499, "999 µs"},
      {999'500, "1.00 ms"},
      {4'560'000, "4.56 ms"},
      {1'234'000'000, "1.23 s"},
      {123'456'000'000, "123 s"},
  };
  for (const auto& [ns, text] : durations) EXPECT_EQ(HumanDuration(ns), text) << ns;
  const std::pair<uint64_t, std::string> counts[] = {
      {0, "0"},          {999, "999"},         {1000, "1.00k"},          {12345, "12.3k"},
      {999'499, "999k"}, {1'000'000, "1.00M"}, {4'560'000'000, "4.56G"},
  };
  for (const auto& [n, text] : counts) EXPECT_EQ(HumanCount(n), text) << n;
}

TEST(FormatTest, Printable) {
  EXPECT_EQ(Printable("get user:?", 100), "get user:?");
  EXPECT_EQ(Printable("a\nb\t\\c\x01", 100), "a\\nb\\t\\\\c\\x01");
  // A complete UTF-8 sequence passes unchanged; the stray \xff and the \xc3 with nothing after it
  // are escaped byte by byte.
  EXPECT_EQ(Printable("caf\xc3\xa9 \xff\xc3", 100), "caf\xc3\xa9 \\xff\\xc3");
  EXPECT_EQ(Printable("\xed\xa0\x80", 100), "\\xed\\xa0\\x80") << "a surrogate is not UTF-8";
  EXPECT_EQ(Printable("abcdef", 3), "abc…");
}

// The hset event has the longer time, so it is row 0 and the get event row 1. The get digest ends
// in a byte that is not UTF-8, which the JSON and the text form have to treat differently.
Summary Sample() {
  Workload w;
  w.Add(Ev(0x0123456789abcdef, "get", "get k\xff", 12345));
  w.Add(Ev(2, "hset", "hset h:? f ?", 2'000'000));
  capture::Stat st;
  st.Captured = 1500;
  st.DecodeErr["short"] = 2;
  w.AddCapture("x.pcap", st, std::chrono::seconds(1700000000), std::chrono::seconds(1700000002));
  return w.Snapshot();
}

TEST(FormatTest, JsonShape) {
  // A top of 0 means no limit: both rows must appear.
  const nlohmann::json j = nlohmann::json::parse(JsonReport(Sample(), FormatOptions{.top = 0}));
  // Whole objects are compared, so an extra field here would fail, whereas the check of the
  // top-level keys below allows more of them.
  EXPECT_EQ(j["total"], nlohmann::json::parse(R"({"count":2,"time_ns":2012345,"untimed":0})"));
  ASSERT_EQ(j["queries"].size(), 2u);
  const nlohmann::json& q = j["queries"][1];
  // The id is a string of 16 hex digits, leading zero included.
  EXPECT_EQ(q["id"], "0123456789abcdef");
  EXPECT_EQ(q["verb"], "get");
  EXPECT_EQ(q["digest"], "get k\xef\xbf\xbd") << "a byte that is not UTF-8 becomes U+FFFD";
  EXPECT_EQ(q["count"], 1);
  EXPECT_EQ(q["time_ns"], 12345);
  EXPECT_EQ(q["p99_ns"], 12345);
  EXPECT_EQ(j["verbs"]["hset"], nlohmann::json::parse(R"({"count":1,"time_ns":2000000,"untimed":0})"));
  EXPECT_EQ(j["connections"].size(), 6u);
  EXPECT_EQ(j["connections"]["close.lru"], 0);
  EXPECT_EQ(j["packets"]["captured"], 1500);
  EXPECT_EQ(j["packets"]["decode_errors"]["short"], 2);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(
      keys, ::testing::IsSupersetOf({"total", "queries", "verbs", "connections", "packets", "not_counted"}));

  const nlohmann::json top = nlohmann::json::parse(JsonReport(Sample(), FormatOptions{.top = 1}));
  EXPECT_EQ(top["queries"].size(), 1u);
}

// A command outside the timing window is counted but never timed (a 2 s
// BLPOP must not read as the fastest command); unknown commands and the
// decoder's losses are listed on their own.
TEST(FormatTest, WhatWasNotCountedOrTimed) {
  Workload w;
  w.Add(Ev(1, "blpop", "blpop q ?", 5000));
  // Had its 1000 ns been summed, the mean would be (5000 + 1000) / 2 = 3000 instead of 5000.
  query::BasicQueryEvent slow = Ev(1, "blpop", "blpop q ?", 1000);
  slow.outsideWindow = true;
  w.Add(slow);
  // Both spellings fold to "foo", which makes its count 2.
  w.AddUnknownCommand("FOO");
  w.AddUnknownCommand("foo");
  // The literal is split because \x takes as many hex digits as follow: "\x01ar" would read the
  // "a" as part of the escape.
  w.AddUnknownCommand(
      std::string("b\x01"
                  "ar\n",
                  5));
  w.SetDecoderCounts(3, 2, 1);
  const Summary s = w.Snapshot();
  ASSERT_EQ(s.queries.size(), 1u);
  EXPECT_EQ(s.queries[0].totals.count, 2u);
  EXPECT_EQ(s.queries[0].totals.untimed, 1u);
  EXPECT_EQ(s.queries[0].totals.meanNs(), 5000u);
  EXPECT_EQ(s.queries[0].p99Ns, 5000u) << "the stand-in duration is not a sample";
  // The words come by falling count, not in the map's order, which would put "b?ar?" first.
  EXPECT_EQ(NotCountedLine(s),
            "not counted: 3 unknown commands (foo 2, b?ar? 1); 3 corrupt requests skipped; 2 request losses "
            "to a gap "
            "or a limit; not timed: 1 commands outside 1 µs to 1 s (counted, without a duration)");
  const nlohmann::json j = nlohmann::json::parse(JsonReport(s, FormatOptions{}));
  EXPECT_EQ(j["not_counted"],
            nlohmann::json::parse(R"({"unknown_commands":{"b?ar?":1,"foo":2},"unknown_total":3,
                                                        "corrupt_requests":3,"dropped_requests":2})"));
  EXPECT_EQ(j["verbs"]["blpop"]["untimed"], 1);
  // Long requests stand outside not_counted, since they were counted as commands.
  EXPECT_EQ(j["long_requests"], 1);
  EXPECT_EQ(NotCountedLine(Sample()), "") << "nothing to say";
}

// Every row of a table starts its columns where its header's do.
TEST(FormatTest, TextColumnsAlign) {
  const std::string text = TextReport(Sample(), FormatOptions{.top = 20, .binding = "10.0.0.2:6379"});
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  const auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("QUERY ID") != std::string::npos;
  });
  ASSERT_NE(header, lines.end()) << text;
  // Turns a byte offset into a column by skipping UTF-8 continuation bytes (10xxxxxx). "12.3 µs"
  // is 8 bytes but 7 columns, so comparing byte offsets would report a shift that nobody sees.
  const auto column = [](const std::string& line, std::size_t byteAt) {
    return std::count_if(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(byteAt),
                         [](char c) { return (c & 0xC0) != 0x80; });
  };
  const std::size_t digestCol = column(*header, header->find("DIGEST"));
  // The rows must follow the header line directly, in order of total time.
  EXPECT_EQ(column(header[1], header[1].find("hset h:")), digestCol) << text;
  EXPECT_EQ(column(header[2], header[2].find("get k\\xff")), digestCol) << text;
  // 1700000000 s is 22:13:20 UTC on that day; the end shows no date because it falls on the same
  // day.
  EXPECT_NE(text.find("2023-11-14 22:13:20.000 → 22:13:22.000 UTC (2.00 s)"), std::string::npos) << text;
  EXPECT_NE(text.find("decode errors 2 (short 2)"), std::string::npos) << text;
}

}  // namespace
}  // namespace bm::report
