/*
 * Checks the logging calls by their exact output: a fixture swaps the process-wide writer for a
 * LineWriter that ends in an in-memory sink, then the tests log and compare the complete lines the
 * sink kept. A fixed clock and time zone make the timestamp predictable. Writer and level are
 * global state, so the fixture sets both before a test and resets them after it. Calls that end
 * the process run as death tests, which judge a child process by its exit status and standard
 * error.
 */
#include "log/log.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/fault.h"
#include "base/task.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/writer.h"
#include "testsupport/temp_dir.h"

namespace bm::log {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// Keeps what it is given; lets a test wait for writes from other threads.
class MemorySink : public Sink {
 public:
  Status WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
    return Ok();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Waits for n writes (30 s guard against hanging, not a timing check).
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked under the lock before sleeping, so lines that arrived earlier
    // count. On a timeout the lines so far are returned, and the caller's comparison fails with
    // the real content.
    cv_.wait_for(lock, 30s, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  // Guards lines_, which another thread may append to while the test reads; the getters return
  // copies for that reason.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::chrono::system_clock::time_point FixedTime() {
  return std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1} + 13h + 7min + 55s;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected headers show FixedTime's UTC hour, 13, so the zone is pinned; tzset makes the C
    // library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    saved_ = CurrentWriter();
    sink_ = std::make_shared<MemorySink>();
    SetWriter(std::make_shared<LineWriter>(sink_, HeaderFlags{}, FixedTime));
    SetLevel(kInfo);
  }
  void TearDown() override {
    // The level is not part of saved_, so it goes back to kInfo by hand, whatever it was before
    // the test.
    SetLevel(kInfo);
    SetWriter(saved_);
  }

  // Ends in a space because the message follows directly in the expected lines.
  std::string Pid() const { return "pid[" + std::to_string(getpid()) + "] "; }

  std::shared_ptr<LineWriter> saved_;
  std::shared_ptr<MemorySink> sink_;
};

TEST_F(LogTest, LineFormat) {
  Printf("Disabling '%s' query tag metrics.", "db");
  Warnf("x=%d", 7);
  Println("a", 1, 2, "b");
  Debugf("not written");
  const std::string head = "2024/05/01 13:07:55 ";
  // The sink is read without waiting, so a logging call must have delivered its line by the time
  // it returns. The Debugf text is absent because the fixture's level is kInfo.
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                head + "[INFO] " + Pid() + "Disabling 'db' query tag metrics.\n",
                                head + "[WARN] " + Pid() + "x=7\n",
                                head + "[INFO] " + Pid() + "a 1 2 b\n",
                            }));
}

// Which operations write at which configured level, the level named in the
// tag, and the pid part only from INFO on.
TEST_F(LogTest, LevelsAndTags) {
  for (int level = kDisabled; level <= kDebug; ++level) {
    SCOPED_TRACE(level);
    // A fresh sink per level keeps the lines of the previous round out of the comparison. With the
    // header flags off a line starts at its tag, so no fixed clock is needed.
    sink_ = std::make_shared<MemorySink>();
    SetWriter(std::make_shared<LineWriter>(sink_, HeaderFlags{false, false, false}));
    SetLevel(level);
    Debugf("d");
    Debugln("d");
    Printf("p");
    Println("p");
    Print("p");
    Warn("w");
    Warnf("w");
    Warnln("w");
    Writef(kError, "e");
    Writeln(kVerbose, "v");
    // A message written at kDisabled itself passes at every configured level, even kDisabled.
    Writef(kDisabled, "z");

    const std::string pid = level >= kInfo ? Pid() : "";
    std::vector<std::string> want;
    // Built in the order of the calls above, since the comparison is ordered. At kInfo this gives
    // 3 INFO, 3 WARN, 1 ERROR and 1 DISABLED line, 8 in all; at kDebug all 11 calls write.
    if (level >= kDebug) want.insert(want.end(), 2, "[DEBUG] " + pid + "d\n");
    if (level >= kInfo) want.insert(want.end(), 3, "[INFO] " + pid + "p\n");
    if (level >= kWarn) want.insert(want.end(), 3, "[WARN] " + pid + "w\n");
    if (level >= kError) want.push_back("[ERROR] " + pid + "e\n");
    if (level >= kVerbose) want.push_back("[VERBOSE] " + pid + "v\n");
    want.push_back("[DISABLED] " + pid + "z\n");
    EXPECT_EQ(sink_->lines(), want);
  }
}

TEST_F(LogTest, SetLevelClampsAndSourceMeansDebugWithPositions) {
  // Out-of-range levels are pulled to the nearest end. A value above kDebug reads back as kDebug
  // but also switches on source positions in the current writer.
  SetLevel(-3);
  EXPECT_EQ(Level(), kDisabled);
  SetLevel(12);
  EXPECT_EQ(Level(), kDebug);
  EXPECT_TRUE(CurrentWriter()->flags().source);

  // Each __LINE__ + 1 must stay directly above its logging call; a line inserted between the two
  // makes the expected position wrong.
  const int line1 = __LINE__ + 1;
  Debugf("at %d", 1);
  const int line2 = __LINE__ + 1;
  Warn("plain ", 2);
  Logger logger;
  const int line3 = __LINE__ + 1;
  logger.Warnf("through a logger");
  const int line4 = __LINE__ + 1;
  logger.Println("line form");
  const std::string head = "2024/05/01 13:07:55 log_test.cpp:";
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                head + std::to_string(line1) + ": [DEBUG] " + Pid() + "at 1\n",
                                head + std::to_string(line2) + ": [WARN] " + Pid() + "plain 2\n",
                                head + std::to_string(line3) + ": [WARN] " + Pid() + "through a logger\n",
                                head + std::to_string(line4) + ": [INFO] " + Pid() + "line form\n",
                            }));

  // Asking for plain kDebug switches the positions off again, although Level() returned kDebug
  // before as well.
  SetLevel(kDebug);
  EXPECT_FALSE(CurrentWriter()->flags().source);
}

TEST_F(LogTest, PlainFormSpacesOnlyBetweenNonStrings) {
  Warn("illegal value for --log-type:", "xml");
  // A space goes between two operands only when neither is a string: 1 and 2 are separated, "a"
  // touches both neighbours, and 3 and the error are separated, giving "1 2a3 e1". The ln form
  // below puts a space even between strings.
  Print(1, 2, "a", 3, bm::Error("e1"));
  Warnln("illegal value for --log-type:", "xml");
  const std::string head = "2024/05/01 13:07:55 ";
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                head + "[WARN] " + Pid() + "illegal value for --log-type:xml\n",
                                head + "[INFO] " + Pid() + "1 2a3 e1\n",
                                head + "[WARN] " + Pid() + "illegal value for --log-type: xml\n",
                            }));
}

struct Counted {
  // A pointer, so that String() can count while const and copies of the object share one counter.
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST_F(LogTest, SuppressedMessagesAreNotFormatted) {
  int calls = 0;
  Counted c{&calls};
  Debugf("%v", c);
  Debugln(c);
  Writef(kVerbose, "%v", c);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(Enabled(kDebug));
  Printf("%v", c);
  EXPECT_EQ(calls, 1);
}

TEST_F(LogTest, RawBytesAndThePipeCarryNoHeader) {
  ASSERT_TRUE(WriteRaw("raw text\n").ok());
  Result<int> fd = OpenOutputPipe();
  ASSERT_TRUE(fd.ok());
  const std::string helper = "helper: starting capture\n";
  ASSERT_EQ(write(*fd, helper.data(), helper.size()), static_cast<ssize_t>(helper.size()));
  close(*fd);
  // The pipe's bytes may reach the sink after write() has returned, hence the wait. The raw text
  // comes first because it was delivered before the pipe was opened.
  EXPECT_EQ(sink_->WaitFor(2), (std::vector<std::string>{"raw text\n", helper}));
}

TEST_F(LogTest, FaultHandlerLogsUnhandledFaults) {
  InstallHooks();
  // The panic must not escape: the call returns false, and the installed hook has logged the fault
  // under the task's name by then.
  EXPECT_FALSE(RunCatchingFaults("SendLoop", [] { Panic("boom"); }));
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{"2024/05/01 13:07:55 [ERROR] " + Pid() +
                                                      "task SendLoop: unhandled fault: boom\n"}));
}

TEST_F(LogTest, FailedSwitchLeavesTheOutput) {
  // Compared by pointer at the end, so even an equivalent replacement writer would fail the test.
  const auto before = CurrentWriter();
  Status s = UseLogfile("/nonexistent-dir-for-log-test/agent.log", {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open /nonexistent-dir-for-log-test/agent.log: no such file or directory");
  Status t = UseSyslog("tag", {"/nonexistent-dir-for-log-test/log"});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "Unix syslog delivery error");
  EXPECT_EQ(CurrentWriter(), before);
}

TEST_F(LogTest, UseLogfileKeepsTheHeaderSwitches) {
  const testsupport::TempDir dir("bm_log");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("agent.log");
  // Set before the switch, so the position in the file's line shows that the new writer took over
  // the source flag.
  SetLevel(kSource);
  ASSERT_TRUE(UseLogfile(path, Options{MegabytesToBytes(1), 2}).ok());
  const int line = __LINE__ + 1;
  Debugf("into the file");
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  // The file's writer is not given FixedTime, so the timestamp is matched by shape only.
  EXPECT_THAT(ss.str(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} log_test.cpp:" +
                                     std::to_string(line) + ": \\[DEBUG\\] pid\\[[0-9]+\\] into the file\n"));
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  // The threadsafe style runs the test binary anew for the child, so threads of the parent cannot
  // disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(kInfo);
        Fatal("illegal value for --log-type:", "xml");
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] illegal value for --log-type:xml\n");
  // Below kInfo the pid part is dropped: the tag follows the last digit of the time directly.
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(kError);
        Fatalf("cannot open %q", "x");
      },
      ::testing::ExitedWithCode(1), "[0-9] \\[FATAL\\] cannot open \"x\"\n");
  // At kDisabled the message is suppressed, but the process still ends with status 1.
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(kDisabled);
        Fatalln("not written");
      },
      ::testing::ExitedWithCode(1), "^$");
}

// The exit hook flushes what the process buffered for standard output.
TEST(LogDeathTest, ExitHookFlushesBufferedOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard output is pointed at standard error because the death test matches only the latter.
  // The text has no newline and stays in the stdio buffer until the exit hook runs, so it appears
  // after the fatal line.
  EXPECT_EXIT(
      {
        InstallHooks();
        UseStderr();
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::fputs("pending on stdout", stdout);
        Fatal("bye");
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] bye\n(.|\n)*pending on stdout$");
}

// A fatal exit whose log output never returns still ends the process.
TEST(LogDeathTest, FatalExitsEvenWhenTheOutputBlocks) {
  class BlockingSink : public Sink {
   public:
    Status WriteLine(std::string_view) override {
      // pause() returns after a handled signal, so it is called in a loop to block for good.
      for (;;) pause();
    }
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The shortened delay lets the child give up on the stuck sink quickly. The empty pattern
  // accepts any output; only the exit status counts.
  EXPECT_EXIT(
      {
        detail::SetFatalExitDelay(std::chrono::milliseconds(100));
        SetWriter(std::make_shared<LineWriter>(std::make_shared<BlockingSink>()));
        Fatalf("stuck");
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace bm::log
