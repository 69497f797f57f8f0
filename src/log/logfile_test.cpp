/*
 * Runs the rotating log writer against real files in a temporary directory and checks names and
 * contents afterwards. The fixture replaces the writer's clock with one that reads now_, so a test
 * chooses the minute that names a backup and can move it while a writer is open. Limits of a few
 * bytes make nearly every write rotate, and files planted beforehand stand for backups of earlier
 * runs. The capture test works in a child process, because it redirects standard output and error.
 */
#include "log/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testsupport/temp_dir.h"

namespace bm::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;
using std::chrono::May;

// The name part that At1307 produces; its 5 seconds do not show, so rotations within the minute
// share it.
constexpr const char* kTs = "20240501.1307";

std::chrono::system_clock::time_point At1307() {
  return sys_days{std::chrono::year{2024} / May / 1} + 13h + 7min + 5s;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    path_ = dir_ + "/agent.log";
    // Reads now_ at each call, so changing now_ also affects a writer that is already open. The
    // other operations stay empty here, and the tests count on the writer to supply them.
    ops_.Now = [this] { return now_; };
  }

  // Passes ops_ by value, so a test must replace an operation before calling this. A failed open
  // is reported with EXPECT, since ASSERT cannot be used in a function that returns a value, and
  // gives null.
  std::shared_ptr<logFileWriter> Open(int64_t max_size, int max_backups) {
    auto w = logFileWriter::New(path_, max_size, max_backups, false, false, ops_);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message());
    return w.ok() ? *w : nullptr;
  }

  // A file that cannot be opened reads as empty text, the same as an empty file.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces existing content. The temporary stream is closed at the end of the statement, so the
  // text is in the file when this returns.
  static void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // Names in the directory, without the directory.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  testsupport::TempDir tmp_{"bm_logfile"};
  std::string dir_, path_;
  FileOps ops_;
  std::chrono::system_clock::time_point now_ = At1307();
};

TEST_F(LogFileTest, NoRotationWithoutMaxSize) {
  auto w = Open(0, 0);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->Write("0123456789\n").ok());
  EXPECT_EQ(Names(), std::set<std::string>{"agent.log"});
  // A maximum of 0 means no limit: 100 writes of 11 bytes all stay in one file.
  EXPECT_EQ(fs::file_size(path_), 1100u);
}

TEST_F(LogFileTest, LineCrossingTheLimitStartsTheNextFile) {
  auto w = Open(25, 0);
  ASSERT_TRUE(w->Write("line-one-xxxxxxxxx\n").ok());         // 19 bytes
  ASSERT_TRUE(w->Write("line-two\n").ok());                   // 28 > 25: rotate first
  ASSERT_TRUE(w->Write("line-three\n").ok());                 // 9 + 11 = 20: same file
  ASSERT_TRUE(w->Write("line-four\n").ok());                  // 30 > 25
  ASSERT_TRUE(w->Write("line-five-xxxxxxxxxxxxxxx\n").ok());  // 10 + 26 > 25
  // The first backup of a minute has the plain name and later ones count up, so a higher suffix is
  // newer.
  const std::string base = path_ + "." + kTs;
  EXPECT_EQ(Read(base), "line-one-xxxxxxxxx\n");
  EXPECT_EQ(Read(base + ".1"), "line-two\nline-three\n");
  EXPECT_EQ(Read(base + ".2"), "line-four\n");
  EXPECT_EQ(Read(path_), "line-five-xxxxxxxxxxxxxxx\n");

  // A new minute starts a new plain name.
  now_ += 1min;
  ASSERT_TRUE(w->Write("line-six-xxxxxxxxxxxxxxxxxxxx\n").ok());
  EXPECT_EQ(Read(path_ + ".20240501.1308"), "line-five-xxxxxxxxxxxxxxx\n");
}

TEST_F(LogFileTest, OversizedMessageLandsWholeInTheNextFile) {
  const std::string big(100, 'x');
  {
    // Empty file: the empty file becomes a backup.
    auto w = Open(10, 0);
    // 0 + 100 exceeds 10, so even an empty file is rotated. It happens once per write: the message
    // then goes in whole although it is still over the limit.
    ASSERT_TRUE(w->Write(big).ok());
    EXPECT_EQ(Read(path_ + "." + kTs), "");
    EXPECT_EQ(Read(path_), big);
  }
  now_ += 1min;
  {
    // A new writer must count the 100 bytes already in the file, not start from zero. The clock
    // moved on, so the backup gets a plain name.
    auto w = Open(10, 0);
    ASSERT_TRUE(w->Write(big).ok());  // 100 + 100 > 10
    EXPECT_EQ(Read(path_ + ".20240501.1308"), big);
    EXPECT_EQ(Read(path_), big);
  }
}

TEST_F(LogFileTest, RestartContinuesFromTheHighestIndexOfTheMinute) {
  Put(path_ + "." + kTs, "a");
  Put(path_ + "." + kTs + ".3", "b");
  Put(path_ + ".20240501.1306.7", "c");
  auto w = Open(5, 0);
  // Numbering goes on after the highest index of the current minute, 3, so the new backup is .4
  // and the gap at .1 and .2 stays. The .7 belongs to another minute and has no influence.
  ASSERT_TRUE(w->Write("123456").ok());
  EXPECT_TRUE(fs::exists(path_ + "." + kTs + ".4"));
  EXPECT_EQ(Read(path_ + "." + kTs + ".3"), "b");
}

TEST_F(LogFileTest, RotationNeverOverwritesAnExistingBackup) {
  auto w = Open(5, 0);
  ASSERT_TRUE(w->Write("first\n").ok());  // rotates the empty file to <ts>
  // Names the writer would use next, taken behind its back.
  Put(path_ + "." + kTs + ".1", "precious-1");
  Put(path_ + "." + kTs + ".2", "precious-2");
  // The next index would be 1, but .1 and .2 are taken, so "first" moves to .3. The write after it
  // goes on from there to .4.
  ASSERT_TRUE(w->Write("second\n").ok());
  EXPECT_EQ(Read(path_ + "." + kTs + ".1"), "precious-1");
  EXPECT_EQ(Read(path_ + "." + kTs + ".2"), "precious-2");
  EXPECT_EQ(Read(path_ + "." + kTs + ".3"), "first\n");
  ASSERT_TRUE(w->Write("third\n").ok());
  EXPECT_EQ(Read(path_ + "." + kTs + ".4"), "second\n");

  // The same when the clock went back to a minute that has a plain backup.
  Put(path_ + ".20240501.1200", "old");
  now_ = sys_days{std::chrono::year{2024} / May / 1} + 12h;
  // At 12:00 the plain name is taken by a file this writer did not make, so the backup gets .1.
  ASSERT_TRUE(w->Write("fourth\n").ok());
  EXPECT_EQ(Read(path_ + ".20240501.1200"), "old");
  EXPECT_EQ(Read(path_ + ".20240501.1200.1"), "third\n");
}

TEST_F(LogFileTest, MaxBackupsPrunesOldestAndKeepsForeignNames) {
  const std::vector<std::string> old = {".20240430.0900", ".20240430.0901", ".20240430.0901.2",
                                        ".20240430.0901.10", ".20240501.1306"};
  for (const auto& s : old) Put(path_ + s, "x");
  // Match the shell pattern but not the backup form: never counted, never deleted.
  const std::vector<std::string> foreign = {".20240501.1307.x1", ".2024O501.1307", ".20240501.1307.",
                                            ".20240501.13070", ".20240501.1307.99999999999999999999"};
  // They fail as backup names for a non-numeric index, a letter O in the date, a missing index, a
  // fifth time digit, and an index too large for int64_t.
  for (const auto& s : foreign) Put(path_ + s, "keep");

  auto w = Open(5, 3);
  ASSERT_TRUE(w->Write("123456").ok());
  // The new backup makes six, of which the newest three stay. Indexes compare as numbers, so
  // .0901.10 outlives .0901.2.
  std::set<std::string> want = {"agent.log", "agent.log.20240501.1306", "agent.log.20240430.0901.10",
                                "agent.log." + std::string(kTs)};
  for (const auto& s : foreign) want.insert("agent.log" + s);
  EXPECT_EQ(Names(), want);
}

TEST_F(LogFileTest, OneBackupKeepsExactlyOne) {
  Put(path_ + ".20240430.0900", "x");
  Put(path_ + ".20240430.0901", "x");
  auto w = Open(5, 1);
  // The first rotation removes both old files. The next two each replace the backup before them,
  // leaving .2: the index keeps rising although the lower names are free again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->Write("123456").ok());
  EXPECT_EQ(Names(), (std::set<std::string>{"agent.log", "agent.log." + std::string(kTs) + ".2"}));
}

TEST_F(LogFileTest, NoMaxBackupsDeletesNothing) {
  for (int i = 0; i < 5; ++i) Put(path_ + ".20240430.090" + std::to_string(i), "x");
  auto w = Open(5, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->Write("123456").ok());
  // The live file, the five planted backups and one new backup for each of the three writes.
  EXPECT_EQ(Names().size(), 1u + 5u + 3u);
}

TEST_F(LogFileTest, ListBackupsNewestFirst) {
  for (const char* s : {".20240501.1307", ".20240501.1307.2", ".20240501.1307.10", ".20231231.2359",
                        ".20240501.1308", ".20240501.1307.x", "x.20240501.1309"}) {
    Put(path_ + s, "");
  }
  auto w = Open(0, 0);
  // Sorted by time, then by index as a number, so 10 comes before 2 and the plain name, index 0,
  // is last in its minute. The name ending in .x and the one with an extra x after the log's name
  // are left out.
  EXPECT_EQ(w->ListBackups(), (backupInfoSlice{{"20240501.1308", 0},
                                               {"20240501.1307", 10},
                                               {"20240501.1307", 2},
                                               {"20240501.1307", 0},
                                               {"20231231.2359", 0}}));
}

TEST_F(LogFileTest, ReopensWhenTheFileIsMovedOrDeleted) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "deleted" : "moved");
    auto w = Open(0, 0);
    ASSERT_TRUE(w->Write("before\n").ok());
    if (remove) {
      fs::remove(path_);
    } else {
      fs::rename(path_, dir_ + "/moved.log");
    }
    // The open descriptor still refers to the moved or deleted file; without the check of the
    // path, "after" would go there and the path would stay missing.
    ASSERT_TRUE(w->Write("after\n").ok());
    EXPECT_EQ(Read(path_), "after\n");
    if (!remove) {
      EXPECT_EQ(Read(dir_ + "/moved.log"), "before\n");
    }
    fs::remove(path_);
  }
}

TEST_F(LogFileTest, FailedRenameReopensTheLiveFileForAppending) {
  // Set before Open, which hands the writer its own copy of the operations.
  ops_.Rename = [](const std::string&, const std::string&) { return EACCES; };
  auto w = Open(5, 0);
  ASSERT_TRUE(w->Write("123456\n").ok());
  ASSERT_TRUE(w->Write("abcdef\n").ok());
  // Both writes cross the limit of 5, yet neither fails and nothing is cut off: when the file
  // cannot be renamed, it just grows past the limit.
  EXPECT_EQ(Read(path_), "123456\nabcdef\n");
  EXPECT_EQ(Names(), std::set<std::string>{"agent.log"});
}

TEST_F(LogFileTest, OpenErrorsAndClose) {
  auto missing = logFileWriter::New(dir_ + "/no/such/agent.log", 0, 0, false, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/no/such/agent.log: no such file or directory");
  // A directory cannot be opened for writing, so this fails as well.
  EXPECT_FALSE(logFileWriter::New(dir_, 0, 0, false, false).ok());

  auto w = Open(0, 0);
  ASSERT_TRUE(w->Close().ok());
  Status again = w->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "invalid argument");
  // A write after Close opens the file again.
  ASSERT_TRUE(w->Write("x\n").ok());
  EXPECT_EQ(Read(path_), "x\n");
}

TEST_F(LogFileTest, FileModeAndCloseOnExec) {
  // The umask takes bits from the mode of a new file, and 022 leaves 0640 whole. It applies to the
  // whole process, so it is put back right after the open.
  const mode_t mask = umask(022);
  auto w = Open(0, 0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor that cannot be read as a link is skipped instead of
    // throwing.
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != fs::path(path_)) continue;
    ++found;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // Exactly one: zero would mean that the loop checked nothing, and more would mean a leaked or
  // duplicated descriptor.
  EXPECT_EQ(found, 1);
}

// Writers from several threads, raw and line writes mixed, across
// rotations: every line arrives whole and exactly once.
TEST_F(LogFileTest, ConcurrentWritesStayWhole) {
  // The 1200 lines come to 25960 bytes, so a limit of 2000 forces many rotations while the threads
  // run. Backups are unlimited, because a pruned file would take its lines with it.
  auto w = Open(2000, 0);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " end\n";
        Status s = i % 2 ? w->WriteLine(line) : w->WriteRaw(line);
        EXPECT_TRUE(s.ok());
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  for (const auto& name : Names()) {
    std::istringstream in(Read(dir_ + "/" + name));
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_THAT(line, ::testing::MatchesRegex("thread [0-9] line [0-9]+ end"));
      // A duplicate fails here and a lost line fails in the count below; a torn line fails the
      // pattern above.
      EXPECT_TRUE(seen.insert(line).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_GT(Names().size(), 2u);
}

// Descriptors 1 and 2 follow the log file on every open, rotations
// included. Runs in a child process so the test's own outputs stay intact.
TEST_F(LogFileTest, CapturesStandardOutputAndError) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves by _exit on each path, so it runs neither the rest of the test program nor
  // the fixture's cleanup of the shared directory. The exit code tells which step failed.
  if (pid == 0) {
    auto w = logFileWriter::New(path_, 40, 0, true, true, ops_);
    if (!w.ok()) _exit(10);
    if (write(STDERR_FILENO, "to stderr\n", 10) != 10) _exit(11);
    std::printf("to stdout\n");
    // Flushed before the rotation, so the text lands in the first file and not in the next one.
    std::fflush(stdout);
    // The two captured texts are 20 bytes and this line is 31, so 51 exceeds 40. The 20 bytes did
    // not pass through Write, so the check must take the size from the file itself.
    if (!(*w)->Write("a log line that fills the file\n").ok()) _exit(12);  // rotates
    if (write(STDERR_FILENO, "stderr again\n", 13) != 13) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(path_ + "." + kTs), "to stderr\nto stdout\n");
  EXPECT_EQ(Read(path_), "a log line that fills the file\nstderr again\n");
}

TEST(MegabytesToBytes, SaturatesInsteadOfOverflowing) {
  // A megabyte is 1000000 bytes here. 9223372036854 is the largest count whose product fits in
  // int64_t; one more would pass the maximum and gives the maximum instead. Negative values stop
  // at the minimum in the same way.
  const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t mb, bytes;
  } cases[] = {{0, 0},
               {1, 1000000},
               {-1, -1000000},
               {100, 100000000},
               {9223372036854, 9223372036854000000},
               {9223372036855, max},
               {max, max},
               {min, min}};
  for (const auto& c : cases) EXPECT_EQ(MegabytesToBytes(c.mb), c.bytes) << c.mb;
}

}  // namespace
}  // namespace bm::log
