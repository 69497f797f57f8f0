#include "process/fatal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "base/fault.h"
#include "log/log.h"
#include "process/child_test_util.h"
#include "testsupport/sanitizer.h"

namespace bm::process {

// Outside the anonymous namespace, so that a trace can name it.
[[gnu::noinline]] void ThrowFromDeepInsideForTraceTest(int depth) {
  if (depth > 0) Panic("deep fault");
}

namespace {

using testing::Child;
using testing::ChildResult;
using testing::RunInChild;

std::string FatalTag(const ChildResult& r) { return "[FATAL] pid[" + std::to_string(r.pid) + "] "; }

TEST(CodedFatal, ExitsWithItsStatusAndAlwaysNamesThePid) {
  ChildResult f = RunInChild([](const Child&) { Fatalf(3, "missing API token (%s)", "api-key"); });
  EXPECT_EQ(f.exit_code(), 3);
  EXPECT_NE(f.err.find(FatalTag(f) + "missing API token (api-key)\n"), std::string::npos) << f.err;

  // At WARN the ordinary lines have no pid; the coded fatal line keeps it.
  ChildResult ln = RunInChild([](const Child&) {
    log::SetLevel(log::kWarn);
    Fatalln(4, "bad proxy:", 7, "x");
  });
  EXPECT_EQ(ln.exit_code(), 4);
  EXPECT_NE(ln.err.find(FatalTag(ln) + "bad proxy: 7 x\n"), std::string::npos) << ln.err;

  ChildResult quiet = RunInChild([](const Child&) {
    log::SetLevel(log::kDisabled);
    Fatalf(9, "no capture privileges");
  });
  EXPECT_EQ(quiet.exit_code(), 9);
  EXPECT_EQ(quiet.err, "");
}

// A log output that blocks (a full pipe nobody reads) delays the exit by the
// guard's five seconds at most.
TEST(CodedFatal, BlockedLogStillExits) {
  ChildResult r = RunInChild([](const Child&) {
    int p[2];
    if (::pipe(p) != 0) ::_exit(50);
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(p[1], chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(p[1], F_SETFL, 0);
    ::dup2(p[1], 2);  // the log now blocks on its first write
    SetFatalExitDelay(std::chrono::milliseconds(100));
    Fatalf(7, "config fetch failed");
  });
  EXPECT_EQ(r.exit_code(), 7);
}

TEST(CatchPanic, FaultOnTheStartupTask) {
  ChildResult r = RunInChild([](const Child&) { CatchPanic([] { Panic("boom"); }); });
  EXPECT_EQ(r.exit_code(), kPanicStatus);
  EXPECT_NE(r.err.find(FatalTag(r) + "PANIC: boom "), std::string::npos) << r.err;

  ChildResult odd = RunInChild([](const Child&) { CatchPanic([] { throw 5; }); });
  EXPECT_EQ(odd.exit_code(), kPanicStatus);
  EXPECT_NE(odd.err.find("PANIC: unknown exception "), std::string::npos) << odd.err;

  ChildResult fine = RunInChild([](const Child&) { CatchPanic([] {}); });
  EXPECT_EQ(fine.exit_code(), testing::kBodyReturned);
  EXPECT_EQ(fine.err, "");
}

TEST(Terminate, UncaughtExceptionEndsWithStatus2) {
  ChildResult r = RunInChild([](const Child&) {
    InstallTerminateHandler();
    std::thread([] { throw std::runtime_error("lost in a thread"); }).join();
  });
  EXPECT_EQ(r.exit_code(), kCrashStatus);
  EXPECT_NE(r.err.find(FatalTag(r) + "panic: lost in a thread\n"), std::string::npos) << r.err;
}

TEST(Supervisor, MarkerMustBeNonEmpty) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"1", true}, Case{"no", true}}) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ChildResult r = RunInChild([&](const Child&) {
      log::SetLevel(log::kDebug);
      if (c.value != nullptr) {
        ::setenv("__BM_SUPERVISOR", c.value, 1);
      } else {
        ::unsetenv("__BM_SUPERVISOR");
      }
      const bool first = IsSupervisorChild();
      ::unsetenv("__BM_SUPERVISOR");
      const bool second = IsSupervisorChild();  // read once: unchanged
      ::_exit(first == second ? (first ? 10 : 11) : 12);
    });
    EXPECT_EQ(r.exit_code(), c.want ? 10 : 11);
    const std::string line = std::string("IsSupervisorChild ") + (c.want ? "true" : "false") + "\n";
    const std::size_t at = r.err.find(line);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "logged twice: " << r.err;
  }
}

}  // namespace
}  // namespace bm::process

namespace bm::process {
namespace {

// A fault caught at a task's top has unwound the stack; its line must still
// show where it was thrown (not in sanitizer builds, whose runtime wraps the
// throw entry itself).
TEST(ThrowTrace, NamesTheThrowerAfterUnwinding) {
  if (testsupport::kSanitized) GTEST_SKIP() << "the sanitizer runtime wraps the throw entry";
  std::string trace;
  try {
    ThrowFromDeepInsideForTraceTest(3);
  } catch (const Fault&) {
    trace = ThrowTrace();
  }
  EXPECT_NE(trace.find("ThrowFromDeepInsideForTraceTest"), std::string::npos) << trace;
  // Read once: without a new throw the current stack is shown.
  EXPECT_EQ(ThrowTrace().find("ThrowFromDeepInsideForTraceTest"), std::string::npos);
}

}  // namespace
}  // namespace bm::process
