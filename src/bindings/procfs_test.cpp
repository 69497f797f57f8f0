/*
 * Checks the parsers on literal text, and the ProcFs methods on small trees that stand in for
 * /proc. Some trees are written into a temporary directory by the test itself; others lie under
 * testdata, by a relative path, so the tests must run from the directory that holds it. Error
 * texts and log lines are compared word for word, so rewording a message in the code breaks tests
 * here. Where logs matter, a LogCapture is set up before the calls whose output it checks.
 */
#include "bindings/procfs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace bm::bindings {
namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;

// Has twelve words, with inode the last, while in the rows it is field 9: there the pairs tx_queue
// and rx_queue, and tr and tm->when, are each joined by a colon into one field.
constexpr char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr char kListenRow[] =
    "   0: 0100007F:18EB 00000000:0000 0A 00000000:00000000 00:00000000 00000000   100        0 4711 1 "
    "0000000000000000 100 0 0 10 0\n";

// A temporary directory that writes files at paths below it.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("bm_bindings") {}
  // Creates the parent directories first. The stream is a temporary that closes at the end of the
  // statement, so the content is in the file before the next step reads it.
  void Write(const std::string& rel, std::string_view content) const {
    fs::create_directories(fs::path(Join(rel)).parent_path());
    std::ofstream(Join(rel), std::ios::binary) << content;
  }
};

TEST(SocketTable, Lines) {
  EXPECT_EQ(ParseSocketLine(kListenRow).kind, LineKind::kRow);
  EXPECT_EQ(ParseSocketLine(kListenRow).fields[9], "4711");
  struct Case {
    std::string_view line;
    LineKind kind;
  };
  // Sets the limits on both sides: two zeros are skipped but three are bad, and nine fields are
  // bad but ten make a row.
  const Case cases[] = {
      {"", LineKind::kSkip},
      {"   \t ", LineKind::kSkip},
      {"0", LineKind::kSkip},
      {"0 0", LineKind::kSkip},
      {"0 0 0", LineKind::kBad},
      {"0 1", LineKind::kBad},
      {"a b c d e f g h i", LineKind::kBad},  // nine fields
      {"a b c d e f g h i j", LineKind::kRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseSocketLine(c.line).kind, c.kind);
  }
}

TEST(SocketTable, LocalAddresses) {
  struct Case {
    std::string_view in, want;  // want "" for an error
  };
  // Besides plain addresses this covers the IPv4-mapped form, which loses its brackets, and the
  // highest port, FFFF. The refused inputs have a port of five digits or none, a missing or second
  // colon, an address of the wrong length, or a character that is no hexadecimal digit, such as
  // the sign in "+8EB".
  const Case cases[] = {
      {"0100007F:18EB", "127.0.0.1:6379"},
      {"00000000:3FFB", "0.0.0.0:16379"},
      {"00000000000000000000000001000000:18EB", "[::1]:6379"},
      {"00000000000000000000000000000000:0000", "[::]:0"},
      {"0000000000000000FFFF00000100007F:18EB", "127.0.0.1:6379"},
      {"B80D0120000000000000000001000000:FFFF", "[2001:db8::1]:65535"},
      {"0100007F:10000", ""},
      {"0100007F:", ""},
      {"0100007F", ""},
      {"0100007F:18EB:1", ""},
      {"100007F:18EB", ""},
      {"0100007G:18EB", ""},
      {"0100007F:+8EB", ""},
      {"000000000000000000000000010000:18EB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseSocketAddress(c.in);
    EXPECT_EQ(got.ok() ? *got : "", c.want);
  }
}

TEST(SocketTable, ReadsRowsAndWarnsOnBadLines) {
  TempDir dir;
  ProcFs proc(dir.path());
  dir.Write("7/net/tcp", std::string(kHeader) + kListenRow + "\n" + "   1: short line\n" + kListenRow);
  // The last line lacks its newline (a read cut short).
  dir.Write("7/net/tcp6", std::string(kHeader) + std::string(kListenRow, sizeof kListenRow - 2));
  // Debug level is needed because a table that cannot be opened is reported there, not as a
  // warning.
  LogCapture logs(log::kDebug);
  const auto rows = proc.GetProcessSocketData(7);
  EXPECT_EQ(rows.size(), 3u);
  // The short line splits into three fields that are not all "0", so it is bad rather than
  // skipped. In the header, sizeof counts the closing zero, so minus 2 removes that and the
  // newline.
  EXPECT_TRUE(logs.Has("[WARN] Error parsing " + dir.Join("7/net/tcp") +
                       " line 4 [\"   1: short line\"]->[1: short line] with header [\"" +
                       std::string(kHeader, sizeof kHeader - 2) + "\"]: <nil>\n"))
      << logs.text();
  EXPECT_EQ(logs.text().find("line 3"), std::string::npos);  // the empty line is silent

  // Missing, unreadable (a directory) and empty tables give no rows.
  EXPECT_TRUE(proc.ReadSocketTable(dir.Join("8/net/tcp")).empty());
  EXPECT_TRUE(logs.Has("Warning: unable to open " + dir.Join("8/net/tcp") + " : no such file or directory"));
  // A directory can be opened for reading but not read, so this reaches the read error and not the
  // open error.
  EXPECT_TRUE(proc.ReadSocketTable(dir.Join("7/net")).empty());
  dir.Write("9/net/tcp", "");
  EXPECT_TRUE(proc.ReadSocketTable(dir.Join("9/net/tcp")).empty());
}

TEST(SocketTable, OverlongLineEndsTheRead) {
  TempDir dir;
  ProcFs proc(dir.path());
  // The third line is 307200 bytes long, more than the 262144-byte buffer. The row before it is
  // kept and the one after it is never reached, hence one row.
  std::string text = std::string(kHeader) + kListenRow + std::string(300 << 10, 'x') + "\n" + kListenRow;
  dir.Write("7/net/tcp", text);
  LogCapture logs(log::kWarn);
  EXPECT_EQ(proc.ReadSocketTable(dir.Join("7/net/tcp")).size(), 1u);
  EXPECT_TRUE(logs.Has("line 3 is longer than 262144 bytes")) << logs.text().substr(0, 300);

  // Many ordinary lines cross the buffer's end anywhere.
  text = kHeader;
  // Each row is over 100 bytes long, so the file is about twice the buffer or more. Unfinished
  // rows must be carried over between reads; one lost or split there would change the count.
  for (int i = 0; i < 5000; ++i) text += kListenRow;
  dir.Write("7/net/tcp", text);
  EXPECT_EQ(proc.ReadSocketTable(dir.Join("7/net/tcp")).size(), 5000u);
}

TEST(ContainerName, FromEnviron) {
  using namespace std::string_literals;
  // Holds std::string, and the literals carry the s suffix, because a plain C string would end at
  // the first zero byte.
  struct Case {
    std::string environ, want;
  };
  // The second case shows that values are trimmed and that the first HOSTNAME entry wins. Thirteen
  // digits are refused like any other name. The value with a line break must come out escaped, and
  // the one of 1000 letters cut to 64.
  const Case cases[] = {
      {"A=1\0HOSTNAME=0123456789AB\0"s, "HN=0123456789ab"},
      {"HOSTNAME= 0123456789ab \0HOSTNAME=ffffffffffff\0"s, "HN=0123456789ab"},
      {"HOSTNAME=0123456789ab"s, "HN=0123456789ab"},  // no final NUL (cut short)
      {"HOSTNAME=my-redis\0"s, "error: invalid environ.HOSTNAME \"my-redis\""},
      {"HOSTNAME=0123456789abc\0"s, "error: invalid environ.HOSTNAME \"0123456789abc\""},
      {"HOSTNAME=evil\n2024/01/01 [FATAL] forged\0"s,
       "error: invalid environ.HOSTNAME \"evil\\n2024/01/01 [FATAL] forged\""},
      {"HOSTNAME=" + std::string(1000, 'a') + "\0"s,
       "error: invalid environ.HOSTNAME \"" + std::string(64, 'a') + "\""},
      {"XHOSTNAME=0123456789ab\0"s, "error: environ.HOSTNAME not found "},
      {""s, "error: environ.HOSTNAME not found "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environ.substr(0, 40));
    const auto got = ContainerNameFromEnviron(c.environ);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().message(), c.want);
  }
}

TEST(ContainerName, FromCgroup) {
  const std::string id = "3f2a1b9c8d7e6f50415263748596a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e";
  // What the error starts with when neither Docker form occurs; the LXC reason follows it.
  const std::string v1_miss = "/docker/ not found; cgroup2 docker id not found; ";
  // "myhost" is in lower case as the function requires, so the case with "MyHost" shows that
  // letter case does not help a local name through.
  const std::vector<std::string> local = {"", "localhost", "myhost"};
  struct Case {
    std::string cgroup, want;
  };
  // Each refused Docker line changes one thing: the id's length, one of its digits, the leading
  // number or the final newline. The systemd line contains "/docker/" and a full id, but is
  // neither a devices line nor a "0::" line, so it must not match.
  const Case cases[] = {
      {"5:blkio:/\n4:devices:/docker/" + id + "\n", "HN=3f2a1b9c8d7e"},
      {"4:devices:/docker/" + id.substr(0, 12) + "\n",
       "error: docker id expected len 64: 3f2a1b9c8d7e; cgroup2 docker id not found; /lxc/ not found"},
      {"4:devices:/docker/" + id.substr(0, 63) + "z\n",
       "error: docker id invalid hex: " + id.substr(0, 63) +
           "z; cgroup2 docker id not found; /lxc/ not found"},
      {"x:devices:/docker/" + id + "\n",
       "error: docker parse LN; cgroup2 docker id not found; /lxc/ not found"},
      {"0:devices:/docker/" + id + "\n",
       "error: docker parse LN; cgroup2 docker id not found; /lxc/ not found"},
      {"4:devices:/docker/" + id, "error: docker parse EOL; cgroup2 docker id not found; /lxc/ not found"},
      {"0::/system.slice/docker-" + id + ".scope\n", "HN=3f2a1b9c8d7e"},
      {"0::/docker/" + id + "\n", "HN=3f2a1b9c8d7e"},
      {"0::/system.slice/docker-" + id.substr(1) + ".scope\n", "error: " + v1_miss + "/lxc/ not found"},
      {"1:name=systemd:/docker/" + id + "\n0::/\n", "error: " + v1_miss + "/lxc/ not found"},
      {"4:devices:/lxc/web01/system.slice/redis.service\n", "LX=web01"},
      {"4:devices:/lxc/MyHost/system.slice/x\n",
       "error: " + v1_miss + "lxc invalid id: MyHost suffix: MyHost/system.slice/x"},
      {"4:devices:/lxc/a=b/system.slice/x\n",
       "error: " + v1_miss + "lxc invalid id: a=b suffix: a=b/system.slice/x"},
      {"4:devices:/lxc/web01\n", "error: " + v1_miss + "lxc parse no '/' suffix: web01"},
      {"4:devices:/lxc//system.slice/\n", "error: " + v1_miss + "lxc invalid suffix: /system.slice/"},
      {"4:devices:/lxc//\n", "error: " + v1_miss + "lxc parse no '/' suffix: /"},
      {"4:devices:/lxc/web01/init.scope\n", "error: " + v1_miss + "lxc invalid suffix: web01/init.scope"},
      {"4:devices:/lxc/web01/system.slice/x", "error: " + v1_miss + "lxc parse EOL"},
      {"", "error: " + v1_miss + "/lxc/ not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cgroup);
    const auto got = ContainerNameFromCgroup(c.cgroup, local);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().message(), c.want);
  }
}

TEST(ContainerName, Fixtures) {
  struct Case {
    std::string root;
    int pid;
    std::string want;
  };
  // Process 777 has a HOSTNAME that is no container id and a cgroup file without a container, so
  // all the reasons are listed. For 778 neither file can be read.
  const Case cases[] = {
      {"testdata/cgroup1", 4242, "HN=3f2a1b9c8d7e"},
      {"testdata/cgroup2", 5151, "HN=9e8d7c6b5a40"},
      {"testdata/plain", 777,
       "error: invalid environ.HOSTNAME \"buildhost\"; /docker/ not found; cgroup2 docker id not found; "
       "/lxc/ not "
       "found"},
      {"testdata/plain", 778, "error: environ not found; cgroup not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    const auto got = ProcFs(c.root).ContainerName(c.pid);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().message(), c.want);
  }
}

TEST(ContainerName, HugeEnvironIsReadOnlyToItsCap) {
  TempDir dir;
  // The valid HOSTNAME lies behind 2 MiB of filler, past the 1 MiB cap. If the cap were lost, the
  // name would be HN=0123456789ab and not the one from the cgroup file.
  dir.Write("7/environ", std::string(2 << 20, 'A') + '\0' + "HOSTNAME=0123456789ab" + '\0');
  dir.Write("7/cgroup", "0::/docker/" + std::string(64, 'e') + "\n");
  EXPECT_EQ(*ProcFs(dir.path()).ContainerName(7), "HN=eeeeeeeeeeee");
  const auto capped = detail::ReadCapped(dir.Join("7/environ"), 1 << 20);
  ASSERT_TRUE(capped.ok());
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->data.size(), 1u << 20);
}

TEST(ListenSockets, Fixtures) {
  // The expected order is that of the descriptor names sorted as text, not of the tables.
  for (const auto& [root, pid] : {std::pair<std::string, int>{"testdata/cgroup1", 4242},
                                  {"testdata/cgroup2", 5151},
                                  {"testdata/plain", 777}}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(ProcFs(root).ListenSockets(pid), (std::vector<std::string>{"0.0.0.0:16379", "[::]:16379"}));
  }
}

TEST(ListenSockets, OnlyListeningRowsOfTheProcessOwnSockets) {
  TempDir dir;
  // State 01 instead of 0A: the process owns inode 4712, yet its address must not be reported.
  const std::string established =
      "   1: 0100007F:18EB 0100007F:C350 01 00000000:00000000 00:00000000 00000000   100        0 4712 1 "
      "0000000000000000 100 0 0 10 0\n";
  const std::string twice =  // two rows with one inode: ambiguous, not taken
      "   2: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000   100        0 4713 1 0 "
      "100 0 0 "
      "10 0\n   3: 0100007F:0051 00000000:0000 0A 00000000:00000000 00:00000000 00000000   100        0 4713 "
      "1 0 "
      "100 0 0 10 0\n";
  // The address has seven digits. The row still counts as listening and matches its descriptor,
  // and fails only when the address is converted.
  const std::string bad_addr =
      "   4: 0100007:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000   100        0 4714 1 0 "
      "100 0 0 10 "
      "0\n";
  const std::string other = "   5: 0100007F:0052 00000000:0000 0A 0 0 0 0 0 4715 1\n";  // not our descriptor
  dir.Write("7/net/tcp", std::string(kHeader) + kListenRow + established + twice + bad_addr + other);
  fs::create_directories(dir.Join("7/fd"));
  int n = 0;
  // 4715 appears only as a pipe, so the listening row with that number must not match. The last
  // three targets are no usable socket links: no number, a number with a letter, and a plain path.
  for (const char* target : {"socket:[4711]", "socket:[4712]", "socket:[4713]", "socket:[4714]",
                             "pipe:[4715]", "socket:[]", "socket:[47x]", "/dev/null"}) {
    // The links point to nothing that exists, which does not matter because only their text is
    // read.
    fs::create_symlink(target, dir.Join("7/fd/" + std::to_string(n++)));
  }
  LogCapture logs(log::kDebug);
  ProcFs proc(dir.path());
  EXPECT_EQ(proc.ListenSockets(7), (std::vector<std::string>{"127.0.0.1:6379"}));
  EXPECT_TRUE(logs.Has("GLS pid 7 socket binding for inode 4711: '127.0.0.1:6379'"));
  // Inode 4713 belongs to two listening rows; the count is logged and neither address is returned.
  EXPECT_TRUE(logs.Has("GLS pid 7 has 2 sockets matching inode 4713"));
  EXPECT_TRUE(logs.Has("[WARN] GLS error parsing TCP address: invalid socket address \"0100007:0050\""));

  // A process whose descriptors cannot be listed (it ended meanwhile).
  dir.Write("8/net/tcp", std::string(kHeader) + kListenRow);
  // Process 8 has a listening row but no fd directory, so no inode can be tied to it and the
  // result is empty.
  EXPECT_TRUE(proc.ListenSockets(8).empty());
  EXPECT_TRUE(logs.Has("[WARN] Error opening " + dir.Join("8/fd/") + ":no such file or directory"));
}

TEST(ProcFs, PidsAndInodes) {
  ProcFs proc("testdata/cgroup1");
  // Process 1 exists in this tree, as the next check shows, but is left out of the list.
  EXPECT_EQ(proc.Pids(), (std::vector<int>{4242}));
  EXPECT_NE(proc.NamespaceInode(1), 0u);
  EXPECT_NE(proc.NamespaceInode(4242), proc.NamespaceInode(1));
  // There is no process 4243 here, and 0 stands for that failure.
  EXPECT_EQ(proc.NamespaceInode(4243), 0u);
  ProcFs plain("testdata/plain");
  // The counterpart to the container above: a process in the same network namespace as process 1
  // gives the same number.
  EXPECT_EQ(plain.NamespaceInode(777), plain.NamespaceInode(1));
  // A root that cannot be opened gives an empty list, not an error.
  EXPECT_TRUE(ProcFs("testdata/missing").Pids().empty());
}

}  // namespace
}  // namespace bm::bindings
