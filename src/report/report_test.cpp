// The report over the scenario captures of testdata/ (made by
// testdata/make_captures.cpp), in-process and through the program itself.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "report/format.h"
#include "report/options.h"
#include "report/reporter.h"
#include "testsupport/temp_dir.h"

// POSIX leaves this declaration to the program. RunProgram hands it to execve so that the child
// gets the same environment.
extern char** environ;

namespace bm::report {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Takes the arguments through ParseArgs, Reporter::New and Run inside the test process. ASSERT
// macros need a void function, so failures are recorded with EXPECT and an empty Summary is
// returned before a failed result is dereferenced. After a failed Run the snapshot is still
// returned.
Summary Report(const std::vector<std::string>& args) {
  Result<Options> o = ParseArgs(args);
  EXPECT_TRUE(o.ok()) << o.error().message();
  if (!o.ok()) return {};
  Result<std::unique_ptr<Reporter>> r = Reporter::New(*o);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return {};
  const Status ran = (*r)->Run();
  EXPECT_TRUE(ran.ok()) << ran.error().message();
  return (*r)->Snapshot();
}

// Hot keys and big values: only when asked for, from every key position and
// the true value lengths (a 20000-byte value read as it passed), inline
// commands included; redacted keys show their shape.
TEST(KeyStats, OnlyWhenAskedAndFromTheWire) {
  // The capture paths are relative, so the tests have to run from the directory that holds
  // testdata.
  const std::vector<std::string> base = {"--binding", ":6379", "testdata/split_and_big.pcap"};
  const nlohmann::json plain = nlohmann::json::parse(JsonReport(Report(base), FormatOptions{}));
  EXPECT_FALSE(plain.contains("hot_keys"));
  EXPECT_FALSE(plain.contains("big_values"));

  std::vector<std::string> args = base;
  // Flags go in front because parsing stops at the first argument that is not an option; after the
  // file name this one would be taken as another file.
  args.insert(args.begin(), "--key-stats");
  const Summary s = Report(args);
  const nlohmann::json j = nlohmann::json::parse(JsonReport(s, FormatOptions{}));
  ASSERT_TRUE(j.contains("hot_keys")) << j.dump();
  const nlohmann::json& hot = j["hot_keys"];
  ASSERT_EQ(hot.size(), 3u) << hot.dump();
  // One hget and one hset make 2, the highest count here, so the first place is certain.
  EXPECT_EQ(hot[0]["key"], "h:1");
  EXPECT_EQ(hot[0]["count"], 2);
  EXPECT_EQ(hot[0]["verbs"], nlohmann::json({{"hget", 1}, {"hset", 1}}));
  // Only three keys were seen, so the counts are exact and the bound is 0.
  EXPECT_EQ(j["hot_keys_error_bound"], 0);
  // The other two keys are used once each; comparing them as a set leaves the order of the tie
  // open.
  std::set<std::string> rest = {hot[1]["key"], hot[2]["key"]};
  EXPECT_EQ(rest, (std::set<std::string>{"big", "q"}));
  ASSERT_EQ(j["big_values"].size(), 1u);
  // The server is taken from the hot key row, so the check demands that both lists agree on it
  // without spelling out the address.
  EXPECT_EQ(j["big_values"][0], nlohmann::json({{"key", "big"},
                                                {"verb", "set"},
                                                {"bytes", 20000},
                                                {"direction", "request"},
                                                {"server", hot[0]["server"]}}));
  const std::string text = TextReport(s, FormatOptions{});
  EXPECT_THAT(text,
              ::testing::HasSubstr("hot keys: 3 listed; each count exceeds the true count by at most 0"));
  // 20000 / 1024 is 19.53, shown as 19.5.
  EXPECT_THAT(text, ::testing::HasSubstr("20000 (19.5 KiB)  request"));

  // args still carries --key-stats from above. The pattern matches the h:1 key, whose digits then
  // give way to a question mark.
  args.insert(args.begin(), {"--key-stats-redact", "^h:"});
  const nlohmann::json red = nlohmann::json::parse(JsonReport(Report(args), FormatOptions{}));
  EXPECT_EQ(red["hot_keys"][0]["key"], "h:?");

  // The unclosed parenthesis is not a valid RE2 pattern. x.pcap need not exist, since ParseArgs
  // opens no capture file.
  Result<Options> bad = ParseArgs({"--key-stats-redact", "(", "--binding", ":6379", "x.pcap"});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("invalid key-stats-redact pattern"));
  // 0 lies just below the accepted range of 1 to 10000.
  EXPECT_FALSE(ParseArgs({"--hot-keys", "0", "--binding", ":6379", "x.pcap"}).ok());
}

// "digest count time_ns p99_ns" per query row.
std::vector<std::string> Rows(const Summary& s) {
  std::vector<std::string> out;
  // Keeps the order of the summary, so the ElementsAre checks also pin the ranking: falling total
  // time, and in these captures alphabetical order among equal times.
  for (const QueryRow& q : s.queries) {
    out.push_back(q.digest + " " + std::to_string(q.totals.count) + " " + std::to_string(q.totals.timeNs) +
                  " " + std::to_string(q.p99Ns));
  }
  return out;
}

// The connections map holds counters that stayed at 0, which would clutter each expectation. Pairs
// come out in the key order of the map, so the close entries precede the open ones.
std::vector<std::pair<std::string, uint64_t>> NonZero(const std::map<std::string, uint64_t>& m) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [k, v] : m) {
    if (v != 0) out.emplace_back(k, v);
  }
  return out;
}

// The parameter is the value for --capture-mode. Each scenario runs once per mode against the same
// expectations, so the modes must agree on the result.
class ScenarioTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ScenarioTest, RespBasic) {
  const Summary s =
      Report({"--binding", "10.0.0.2:6379", "--capture-mode", GetParam(), "testdata/resp_basic.pcap"});
  EXPECT_EQ(s.total.count, 7u);
  // The sum of the rows below: 120000 + 80000 + 3 * 50000 + 30000 + 10000.
  EXPECT_EQ(s.total.timeNs, 390'000u);
  // Every digest occurs once, so the p99 of a row equals its time. The keys a, b and c stay apart
  // as digests, while the variable part of user: keys is replaced.
  EXPECT_THAT(Rows(s), ElementsAre("set user:? ? 1 120000 120000", "get user:? 1 80000 80000",
                                   "incr a 1 50000 50000", "incr b 1 50000 50000", "incr c 1 50000 50000",
                                   "ping 1 30000 30000", "auth ? 1 10000 10000"));
  // Verb totals ignore the arguments, so the three incr rows add up here.
  EXPECT_EQ(s.verbs.at("incr").count, 3u);
  // Asks with count because at() would throw for a verb that is not in the map.
  EXPECT_EQ(s.verbs.count("foobar"), 0u);
  EXPECT_THAT(NonZero(s.connections), ElementsAre(Pair("close.fin", 1), Pair("open.syn", 1)));
  EXPECT_EQ(s.packets.captured, 18u);
  EXPECT_TRUE(s.packets.decodeErrors.empty());
  EXPECT_EQ(s.firstPacket, std::chrono::seconds(1700000000));
}

TEST_P(ScenarioTest, SplitPipelineAndBigValue) {
  const Summary s =
      Report({"--binding", ":6379", "--capture-mode", GetParam(), "testdata/split_and_big.pcap"});
  // The key that the hot key list shows as h:1 appears here as h:?, since these rows are digests
  // and not keys.
  EXPECT_THAT(Rows(s), ElementsAre("set big ? 1 300000 300000", "hget h:? f 1 200000 200000",
                                   "hset h:? f ? 1 200000 200000", "lpush q ? 1 200000 200000"));
  // This connection ends with a reset, which is counted apart from an orderly close.
  EXPECT_THAT(NonZero(s.connections), ElementsAre(Pair("close.rst", 1), Pair("open.syn", 1)));
}

TEST_P(ScenarioTest, Ipv6MidStream) {
  const Summary s = Report(
      {"--binding", "[2001:db8::2]:6379", "--capture-mode", GetParam(), "testdata/ipv6_midstream.pcap"});
  // Two commands share the row: 80000 ns in total with a p99 of 40000 fits two of 40000 each.
  EXPECT_THAT(Rows(s), ElementsAre("get k 2 80000 40000"));
  // One connection was already open when the capture began, so no SYN was seen and it counts as
  // open.nosyn; the other has its handshake in the capture.
  EXPECT_THAT(NonZero(s.connections), ElementsAre(Pair("close.fin", 1), Pair("close.rst", 1),
                                                  Pair("open.nosyn", 1), Pair("open.syn", 1)));
}

TEST_P(ScenarioTest, EvictionWithSmallTable) {
  // Three clients meet a table of two, so one connection has to be pushed out.
  const Summary s = Report({"--binding", "10.0.0.2:6379", "--max-conn", "2", "--capture-mode", GetParam(),
                            "testdata/three_clients.pcap"});
  EXPECT_THAT(Rows(s), ElementsAre("ping 3 60000 20000"));
  // Only the evicted connection has a closing entry; the two that remain at the end of the capture
  // add none. All three pings are still counted, at 20000 ns each.
  EXPECT_THAT(NonZero(s.connections), ElementsAre(Pair("close.lru", 1), Pair("open.syn", 3)));
}

// These names are passed on as typed and become part of the options of each run.
INSTANTIATE_TEST_SUITE_P(CaptureModes, ScenarioTest, ::testing::Values("sync", "async", "auto"));

TEST(ReportTest, SeveralFilesAddUp) {
  const Summary s = Report({"--binding", ":6379", "testdata/resp_basic.pcap", "testdata/three_clients.pcap",
                            "testdata/split_and_big.pcap"});
  // The terms are the counts of the three files in the order given, 14 commands in all. Each file
  // also has a scenario of its own above, so a difference here points to the adding up.
  EXPECT_EQ(s.total.count, 7u + 3u + 4u);
  // One ping comes from resp_basic and three from three_clients.
  EXPECT_EQ(s.verbs.at("ping").count, 4u);
  EXPECT_EQ(s.packets.captured, 18u + 15u + 23u);
  // One opening in resp_basic, three in three_clients and one in split_and_big.
  EXPECT_EQ(s.connections.at("open.syn"), 5u);
  EXPECT_EQ(s.sources.size(), 3u);
}

// An endpoint written without an address finds the server on IPv6 too.
TEST(ReportTest, AnyAddressOverIpv6) {
  // The row must equal the one that Ipv6MidStream gets with the address written out.
  const Summary s = Report({"--binding", ":6379", "testdata/ipv6_midstream.pcap"});
  EXPECT_THAT(Rows(s), ElementsAre("get k 2 80000 40000"));
  // Both connections are found, whichever way each was opened.
  EXPECT_EQ(s.connections.at("open.nosyn") + s.connections.at("open.syn"), 2u);
}

// Bindings that do not match the capture's server see no connection; a
// different digest mode changes the rows, not the totals.
TEST(ReportTest, BindingAndDigestMode) {
  const Summary other = Report({"--binding", "10.0.0.9:6379", "testdata/resp_basic.pcap"});
  EXPECT_EQ(other.total.count, 0u);
  // The counter exists even when nothing was seen, so at() finds it and gives 0.
  EXPECT_EQ(other.connections.at("open.syn"), 0u);
  const Summary cmdonly =
      Report({"--binding", "10.0.0.2:6379", "--digest-mode", "cmdonly", "testdata/resp_basic.pcap"});
  // With arguments reduced to a single mark the three incr rows merge: 3 * 50000 is 150000, which
  // moves them ahead of set. The rows still add up to 390000.
  EXPECT_THAT(Rows(cmdonly),
              ElementsAre("incr ? 3 150000 50000", "set ? 1 120000 120000", "get ? 1 80000 80000",
                          "ping 1 30000 30000", "auth ? 1 10000 10000"));
}

// The same exchange as Ethernet, Linux cooked v2 and raw IP frames gives
// the same report.
TEST(ReportTest, SameExchangeOverEveryFraming) {
  const Summary eth = Report({"--binding", "10.0.0.2:6379", "testdata/resp_basic.pcap"});
  // Stops here if the reference is empty; otherwise two empty reports would compare equal and the
  // test would prove nothing.
  ASSERT_EQ(eth.total.count, 7u);
  for (const char* file : {"testdata/resp_basic_sll2.pcap", "testdata/resp_basic_raw.pcap"}) {
    SCOPED_TRACE(file);
    const Summary s = Report({"--binding", "10.0.0.2:6379", file});
    EXPECT_EQ(Rows(s), Rows(eth));
    EXPECT_EQ(NonZero(s.connections), NonZero(eth.connections));
    EXPECT_EQ(s.packets.captured, eth.packets.captured);
    EXPECT_TRUE(s.packets.decodeErrors.empty());
  }
}

// VLAN-tagged captures read with the default options give the workload of
// the untagged one; --vlan-level and --vlan-id narrow what is read.
TEST(ReportTest, VlanTaggedCaptures) {
  const Summary eth = Report({"--binding", "10.0.0.2:6379", "testdata/resp_basic.pcap"});
  // The reference must hold the workload, or the matching cases below could pass on empty reports.
  ASSERT_EQ(eth.total.count, 7u);
  struct Case {
    std::vector<std::string> options;
    const char* file;
    bool matches;
  };
  // The vlan file has one tag and the qinq file two. The default of two levels reads both, level 1
  // loses the double-tagged file and level 0 leaves only the untagged one. Both files have id 1 on
  // the first tag, so asking for id 2 finds nothing.
  const std::vector<Case> cases = {
      {{}, "testdata/resp_basic_vlan.pcap", true},
      {{}, "testdata/resp_basic_qinq.pcap", true},
      {{"--vlan-level", "1"}, "testdata/resp_basic_vlan.pcap", true},
      {{"--vlan-level", "1"}, "testdata/resp_basic_qinq.pcap", false},
      {{"--vlan-level", "0"}, "testdata/resp_basic_vlan.pcap", false},
      {{"--vlan-level", "0"}, "testdata/resp_basic.pcap", true},
      {{"--vlan-id", "1"}, "testdata/resp_basic_vlan.pcap", true},
      {{"--vlan-id", "1"}, "testdata/resp_basic_qinq.pcap", true},
      {{"--vlan-level", "1", "--vlan-id", "2"}, "testdata/resp_basic_vlan.pcap", false},
  };
  for (const Case& c : cases) {
    // The options are placed between the binding and the file, as flags after the file name would
    // no longer be parsed.
    std::vector<std::string> args = {"--binding", "10.0.0.2:6379"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.file);
    SCOPED_TRACE(::testing::PrintToString(args));
    const Summary s = Report(args);
    if (c.matches) {
      EXPECT_EQ(Rows(s), Rows(eth));
      EXPECT_EQ(NonZero(s.connections), NonZero(eth.connections));
      // The tagged file must let through as many frames as the untagged one, including those that
      // carry no command.
      EXPECT_EQ(s.packets.captured, eth.packets.captured);
    } else {
      EXPECT_EQ(s.total.count, 0u);
      // Only frames that pass the filter are counted as captured, so a filter that does not fit
      // gives 0 here although the file has frames.
      EXPECT_EQ(s.packets.captured, 0u);
    }
  }
}

// status is the exit status, or 128 plus the signal number when a signal ended the program. It
// stays -1 if fork fails, which no test accepts as a result.
struct Outcome {
  int status = -1;
  std::string out, err;
  long maxRssKiB = 0;
};

// Binary mode, as this also reads capture files. A file that cannot be opened gives an empty
// string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct RunOptions {
  // Standard output: a temporary file unless a path is given here, or a
  // descriptor (which the child gets as its standard output).
  std::string stdoutPath;
  // Takes precedence over stdoutPath when it is 0 or more. The caller keeps its own copy and has
  // to close it.
  int stdoutFd = -1;
  // Runs in the child just before the program starts.
  std::function<void()> beforeExec;
};

// Runs the program with args; its output goes through temporary files.
Outcome RunProgram(const std::vector<std::string>& args, const RunOptions& ro = {}) {
  // Has to stay in scope until both output files have been read at the end.
  const testsupport::TempDir dir("report_test");
  EXPECT_TRUE(dir.ok());
  const std::string out = dir.Join("out"), err = dir.Join("err");
  std::vector<std::string> all = {BM_REDIS_REPORT};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, so that vector must not change from here until execve.
  // The list ends with a null pointer, as execve requires.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Outcome o;
  const pid_t pid = fork();
  // The child leaves only through execve or _exit. Returning would run the remaining tests a
  // second time, and exit would flush the stdio buffers copied from the parent.
  if (pid == 0) {
    int fd1 = ro.stdoutFd >= 0 ? ro.stdoutFd
                               : open(ro.stdoutPath.empty() ? out.c_str() : ro.stdoutPath.c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fd2 = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 127 marks a failed setup or start, apart from the program's own statuses 0, 1 and 2.
    if (fd1 < 0 || fd2 < 0 || dup2(fd1, 1) < 0 || dup2(fd2, 2) < 0) _exit(127);
    // Runs in the child alone, so what it gives up, such as a capability, is not lost to the test
    // process.
    if (ro.beforeExec) ro.beforeExec();
    execve(BM_REDIS_REPORT, argv.data(), environ);
    _exit(127);
  }
  if (pid > 0) {
    int status = 0;
    rusage ru{};
    // wait4 gives the resource usage of this one child, whereas RUSAGE_CHILDREN would report the
    // largest of all children so far. On Linux ru_maxrss is in KiB.
    wait4(pid, &status, 0, &ru);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.maxRssKiB = ru.ru_maxrss;
  }
  o.out = ReadAll(out);
  o.err = ReadAll(err);
  return o;
}

TEST(ProgramTest, JsonReport) {
  const Outcome o = RunProgram({"--binding", "10.0.0.2:6379", "--json", "testdata/resp_basic.pcap"});
  // Checked before parsing, since json::parse throws on text that is not JSON and would hide the
  // program's own message.
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const nlohmann::json j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["total"]["count"], 7);
  EXPECT_EQ(j["total"]["time_ns"], 390000);
  ASSERT_EQ(j["queries"].size(), 7u) << "JSON lists every digest unless --top is given";
  EXPECT_EQ(j["queries"][0]["digest"], "set user:? ?");
  // Pins the length of the id and leaves its value open.
  EXPECT_EQ(j["queries"][0]["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(j["verbs"]["incr"]["count"], 3);
  EXPECT_EQ(j["connections"]["open.syn"], 1);
  EXPECT_EQ(j["packets"]["captured"], 18);

  // Any address finds the same server.
  const Outcome any = RunProgram({"--binding", ":6379", "--json", "testdata/resp_basic.pcap"});
  ASSERT_EQ(any.status, 0) << any.err;
  nlohmann::json ja = nlohmann::json::parse(any.out);
  // The digests with their times and the connection counters must not depend on how the binding
  // was written.
  EXPECT_EQ(ja["queries"], j["queries"]);
  EXPECT_EQ(ja["connections"], j["connections"]);
}

TEST(ProgramTest, TextReport) {
  const Outcome o = RunProgram({"--binding", "10.0.0.2:6379", "--top", "2", "testdata/resp_basic.pcap"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The heading still counts all seven digests; --top shortens the table only.
  EXPECT_NE(o.out.find("digests   7 (top 2 by total time below)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("set user:? ?"), std::string::npos) << o.out;
  // auth has the smallest total, 10000 ns, and ranks last of the seven.
  EXPECT_EQ(o.out.find("auth ?"), std::string::npos) << "beyond the top 2";
  EXPECT_NE(o.out.find("commands  7, "), std::string::npos) << o.out;
}

TEST(ProgramTest, Help) {
  // Uses the single-dash form and gives no binding, which works because ParseArgs returns before
  // its checks when help is asked for.
  const Outcome o = RunProgram({"-help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("usage: bm-redis-report"), std::string::npos);
}

TEST(ProgramTest, ErrorsAreOneLineWithStatus2) {
  // The first four fail in ParseArgs: no binding twice, a binding without a port and an unknown
  // flag. The others fail on the source: a missing file, a file that is no capture, an unknown
  // device or an unsupported link type. Two of them put a good file first, to show that its
  // results are not printed when a later one fails.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"testdata/resp_basic.pcap"},
      {"--binding", "10.0.0.2", "testdata/resp_basic.pcap"},
      {"--binding", ":6379", "--nope", "testdata/resp_basic.pcap"},
      {"--binding", ":6379", "testdata/no_such_file.pcap"},
      {"--binding", ":6379", "testdata/make_captures.cpp"},
      {"--binding", ":6379", "testdata/resp_basic.pcap", "testdata/no_such_file.pcap"},
      {"--binding", ":6379", "--device", "no-such-device0"},
      {"--binding", ":6379", "testdata/resp_basic_ppp.pcap"},
      {"--binding", ":6379", "testdata/resp_basic.pcap", "testdata/resp_basic_ppp.pcap"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome o = RunProgram(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "") << "no partial report";
    // rfind with position 0 matches only at the start of the text, so this is a test for the
    // prefix.
    EXPECT_EQ(o.err.rfind("bm-redis-report: ", 0), 0u) << o.err;
    // Exactly one newline means one message with no further lines, such as the usage text.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

// The connection limit costs nothing until connections exist: the largest
// accepted value starts at once with a small heap and reports what the
// default does; a small limit still evicts.
TEST(ProgramTest, LargestMaxConnCostsNothingUpFront) {
  const std::vector<std::string> files = {"testdata/three_clients.pcap", "testdata/resp_basic.pcap"};
  std::vector<std::string> args = {"--binding", "10.0.0.2:6379", "--json"};
  args.insert(args.end(), files.begin(), files.end());
  const Outcome base = RunProgram(args);
  ASSERT_EQ(base.status, 0) << base.err;
  for (const char* limit : {"100000000", "4294967294"}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> big = args;
    // In front of the file names, where it is still read as a flag.
    big.insert(big.begin(), {"--max-conn", limit});
    const Outcome o = RunProgram(big);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // The whole document must equal that of the run with the default limit, not just its totals.
    EXPECT_EQ(nlohmann::json::parse(o.out), nlohmann::json::parse(base.out));
    // A table allocated in advance would show here: even one byte per connection makes 100000000
    // bytes, about 95 MiB, against the 64 MiB allowed.
    EXPECT_LT(o.maxRssKiB, 64 * 1024) << "KiB";
  }
  std::vector<std::string> small = args;
  small.insert(small.begin(), {"--max-conn", "2"});
  const Outcome evicting = RunProgram(small);
  ASSERT_EQ(evicting.status, 0) << evicting.err;
  // With room for two, the third client of three_clients.pcap pushes one connection out; the
  // default limit of 8000 evicts none.
  EXPECT_EQ(nlohmann::json::parse(evicting.out)["connections"]["close.lru"], 1);
  EXPECT_EQ(nlohmann::json::parse(base.out)["connections"]["close.lru"], 0);
}

// What a user meets first: each error names its cause in words.
TEST(ProgramTest, ErrorTexts) {
  const Outcome ppp = RunProgram({"--binding", ":6379", "testdata/resp_basic_ppp.pcap"});
  EXPECT_EQ(ppp.err,
            "bm-redis-report: testdata/resp_basic_ppp.pcap: link type PPP (9) is not supported (supported: "
            "EN10MB, LINUX_SLL2, LINUX_SLL, NULL, RAW, IPV4, IPV6)\n");
  if (geteuid() == 0) {  // without root, opening any device fails for want of permission
    const Outcome dev = RunProgram({"--binding", ":6379", "--device", "no-such-device0"});
    EXPECT_EQ(dev.err, "bm-redis-report: no-such-device0: No such device exists (errnum=-5)\n");
  }
  // The value is refused while the arguments are parsed, so x.pcap need not exist. The closing
  // hint to --help is not part of the text that ParseArgs returns.
  const Outcome usage = RunProgram({"--binding", ":6379", "--max-conn", "0", "x.pcap"});
  EXPECT_EQ(usage.err,
            "bm-redis-report: invalid value \"0\" for flag -max-conn: value out of range (1 to 4294967294) "
            "(see --help)\n");
}

// Live capture without CAP_NET_RAW (dropped for good in the child when run
// as root) says so and names the fix.
TEST(ProgramTest, LiveCaptureWithoutPermission) {
  const Outcome o = RunProgram(
      {"--binding", ":6379", "--device", "lo"}, {.beforeExec = [] {
        // Only root has something to drop here; for another user the hook does nothing.
        if (geteuid() != 0) return;
        // Version 3 of the capability interface uses two blocks of 32 bits, hence the array of
        // two. CAP_NET_RAW is number 13 and so lies in the first. Pid 0 means the calling thread.
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        // Clearing the current sets is not enough for root, because execve would grant the
        // capability again; taking it out of the bounding set prevents that. Status 126 keeps a
        // failure of this hook apart from the 127 of RunProgram.
        if (prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0 || syscall(SYS_capget, &hdr, data) != 0)
          _exit(126);
        data[0].effective &= ~(1u << CAP_NET_RAW);
        data[0].permitted &= ~(1u << CAP_NET_RAW);
        if (syscall(SYS_capset, &hdr, data) != 0) _exit(126);
      }});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("bm-redis-report: lo: You don't have permission"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("run as root"), std::string::npos) << o.err;
  // The advice must contain the path of the program itself, ready to be copied.
  EXPECT_NE(o.err.find(std::string("setcap cap_net_raw+ep ") + BM_REDIS_REPORT), std::string::npos) << o.err;
}

// A report (or the help) that cannot be written is an error, not a silent
// success: a full disk, a pipe whose reader has gone.
TEST(ProgramTest, FailedWritesToStandardOutput) {
  const std::vector<std::string> report = {"--binding", ":6379", "testdata/resp_basic.pcap"};
  // The help needs no capture, yet its output must be checked for failed writes just like a
  // report.
  for (const auto& args : {report, std::vector<std::string>{"--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // On Linux each write to /dev/full fails with ENOSPC, which stands in for a full disk.
    const Outcome full = RunProgram(args, {.stdoutPath = "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "bm-redis-report: writing to standard output: No space left on device\n");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Closed before the program starts, so no reader exists at the first write.
    close(fds[0]);
    const Outcome closed = RunProgram(args, {.stdoutFd = fds[1]});
    close(fds[1]);
    // Status 1 also shows that SIGPIPE did not end the program; that would give 128 + 13, or 141.
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "bm-redis-report: writing to standard output: Broken pipe\n");
  }
}

// A capture of which nothing matched says so instead of passing for an
// idle server; a VLAN level that cannot apply to the link type is named.
TEST(ProgramTest, NothingMatchedIsAWarning) {
  // At level 0 the filter does not look behind VLAN tags, so none of the 18 double-tagged frames
  // fits. The quoted filter is then the plain term of the binding without alternatives.
  const Outcome none =
      RunProgram({"--binding", "10.0.0.2:6379", "--vlan-level", "0", "testdata/resp_basic_qinq.pcap"});
  // Matching nothing is a warning: the report is still printed and the status stays 0.
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(
      none.err,
      "bm-redis-report: warning: testdata/resp_basic_qinq.pcap: 18 packets were read and none matched the "
      "capture filter \"(tcp and host 10.0.0.2 and port 6379)\"\n");
  // The host is right and the port is wrong, so a half match must not count either.
  const Outcome otherPort = RunProgram({"--binding", "10.0.0.2:7000", "testdata/resp_basic_sll2.pcap"});
  EXPECT_EQ(otherPort.status, 0);
  EXPECT_NE(otherPort.err.find("18 packets were read and none matched"), std::string::npos) << otherPort.err;

  // The level cannot be applied to cooked frames, so CaptureFilter returns the plain filter and
  // fills in its note. The traffic is found all the same.
  const Outcome sll =
      RunProgram({"--binding", "10.0.0.2:6379", "--vlan-level", "1", "testdata/resp_basic_sll2.pcap"});
  EXPECT_EQ(sll.status, 0);
  EXPECT_EQ(
      sll.err,
      "bm-redis-report: warning: testdata/resp_basic_sll2.pcap: --vlan-level applies to Ethernet captures "
      "only, not to link type LINUX_SLL2 (276)\n");
  EXPECT_NE(sll.out.find("commands  "), std::string::npos);
}

// A capture file that ends inside a frame, or holds a frame header that
// makes no sense, still gives the report of what could be read, with a
// warning that names the file.
TEST(ProgramTest, BrokenFilesAreNamedInTheWarning) {
  const std::string whole = ReadAll("testdata/resp_basic.pcap");
  // The offsets below need this much data, and an unreadable file would have come back empty.
  ASSERT_GT(whole.size(), 300u);
  std::string corrupt = whole;
  // The caplen of the second frame: far beyond the snapshot length.
  const std::size_t second =
      24 + 16 + (static_cast<uint8_t>(whole[24 + 8]) | static_cast<uint8_t>(whole[24 + 9]) << 8);
  // second is where the second record header begins: 24 bytes of file header, 16 of the first
  // record header, then the first frame, whose length is read from its low two bytes. The length
  // field lies 8 bytes into a record header, and with its three low bytes at 0x7f it is at least
  // 8355711.
  corrupt[second + 8] = corrupt[second + 9] = corrupt[second + 10] = '\x7f';
  // Cutting 10 bytes off the end leaves the last frame shorter than its header says.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated.pcap", whole.substr(0, whole.size() - 10)}, {"corrupt.pcap", corrupt}};
  const testsupport::TempDir dir("report_broken");
  ASSERT_TRUE(dir.ok());
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir.Join(name);
    // The temporary stream is destroyed at the end of this statement, so the file is written out
    // and closed before the program opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    const Outcome o = RunProgram({"--binding", ":6379", path});
    // The frames before the damage still count, so the run is a success with a warning.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("commands  "), std::string::npos) << o.out;
    // Matches up to the colon after the path; the reason that follows is left open.
    EXPECT_NE(o.err.find("[WARN] pcap_loop failure: " + path + ": "), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace bm::report
