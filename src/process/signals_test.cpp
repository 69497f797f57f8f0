/*
 * The code under test changes process-wide signal state and ends its process, so each scenario
 * runs in a child through RunInChild, and the parent judges it by exit status and captured
 * standard error. Where a real signal is needed, the child calls Ready once it is prepared and a
 * second callback in the parent sends the signal. Children that check things themselves leave with
 * a different _exit code for each failed step, so the status tells which step went wrong.
 */
#include "process/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/fault.h"
#include "base/task.h"
#include "process/child_test_util.h"
#include "process/sys.h"

// posix_spawnp takes the environment explicitly, and POSIX leaves the declaration of this variable
// to the program.
extern char** environ;

namespace bm::process {
namespace {

using testing::Child;
using testing::ChildResult;
using testing::RunInChild;

// Writes the event to standard error, where the parent finds it in r.err. The cast is needed
// because int64_t is plain long on some platforms, while %lld expects long long.
void PrintEvent(std::int64_t host_id, const std::string& text) {
  std::fprintf(stderr, "event %lld %s\n", static_cast<long long>(host_id), text.c_str());
}

TEST(Signals, EachSignalEndsTheProcessAfterTheShutdownEvent) {
  const std::pair<int, const char*> cases[] = {
      {SIGTERM, "terminated"}, {SIGHUP, "hangup"}, {SIGINT, "interrupt"}};
  // The lambda below copies sig into a capture of its own, as capturing a structured binding
  // directly is not allowed before C++20.
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    ChildResult r = RunInChild(
        [](const Child& child) {
          PrepareProcess();
          child.Ready();  // a signal sent from now on waits for the handler
          HandleStandardSignals(PrintEvent, 42, "bm-redis-query", "1.2.3");
        },
        [sig = sig](pid_t pid) { ::kill(pid, sig); });
    // Status 0 shows that the signal was taken from the queue; its default action would have
    // killed the child.
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(
        r.err.find(std::string("event 42 bm-redis-query 1.2.3 stopped: signal received (") + name + ")\n"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[INFO] pid[" + std::to_string(r.pid) +
                         "] bm-redis-query version 1.2.3 exiting on " + name + " [event:sent] \n"),
              std::string::npos)
        << r.err;
  }
}

// A signal drains the pipeline before the process ends; a drain that hangs
// costs at most its limit.
TEST(Signals, SignalDrainsBeforeTheExitWithinItsLimit) {
  ChildResult r = RunInChild(
      [](const Child& child) {
        PrepareProcess();
        child.Ready();
        HandleStandardSignals(PrintEvent, 3, "bm", "2", [] { std::fprintf(stderr, "drained\n"); });
      },
      [](pid_t pid) { ::kill(pid, SIGTERM); });
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  const size_t drained = r.err.find("drained\n");
  ASSERT_NE(drained, std::string::npos) << r.err;
  // The search starts at the drain's output, so it succeeds only if the exit line was logged after
  // the drain ran.
  EXPECT_NE(r.err.find("bm version 2 exiting on terminated [event:sent] \n", drained), std::string::npos)
      << r.err;

  ChildResult hung = RunInChild(
      [](const Child& child) {
        PrepareProcess();
        // The limit is set before Ready, so it is in force when the signal arrives. The drain then
        // hangs in pause for good; giving it up after 200 ms leaves about 5.3 s for the event,
        // which is therefore still reported as sent.
        SetSignalDrainLimit(std::chrono::milliseconds(200));
        child.Ready();
        HandleStandardSignals(PrintEvent, 3, "bm", "2", [] { ::pause(); });
      },
      [](pid_t pid) { ::kill(pid, SIGINT); });
  EXPECT_EQ(hung.exit_code(), 0) << hung.err;
  EXPECT_NE(hung.err.find("the pipeline did not drain within 200ms of the signal"), std::string::npos)
      << hung.err;
  EXPECT_NE(hung.err.find("bm version 2 exiting on interrupt [event:sent] \n"), std::string::npos)
      << hung.err;
}

// The sender never returns, so the exit must come from the 200 ms limit. The status stays 0, and
// only the outcome in the log line differs.
TEST(Signals, UnreachableApiTimesOut) {
  ChildResult r = RunInChild(
      [](const Child& child) {
        PrepareProcess();
        SetShutdownEventTimeout(std::chrono::milliseconds(200));
        child.Ready();
        HandleStandardSignals([](std::int64_t, const std::string&) { ::pause(); }, 1, "bm", "2");
      },
      [](pid_t pid) { ::kill(pid, SIGTERM); });
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_NE(r.err.find("bm version 2 exiting on terminated [event:timeout] \n"), std::string::npos) << r.err;
}

TEST(Signals, SelfInterruptQueuesAtMostOne) {
  ChildResult r = RunInChild([](const Child&) {
    PrepareProcess();
    if (SelfInterrupt()) ::_exit(1);  // no handler yet
    // Only the queue and its waiter are started, with nobody taking from the channel. The first
    // interrupt thus stays in the single slot and the second is refused.
    detail::InstallSignalQueue();
    if (!SelfInterrupt()) ::_exit(2);
    if (SelfInterrupt()) ::_exit(3);  // one already queued
    try {
      // Installing the queue is the first step of this call, so the fault is thrown before the
      // queued interrupt is taken, and the null sender is never used.
      HandleStandardSignals(nullptr, 1, "bm", "2");
    } catch (const Fault& f) {
      ::_exit(std::string(f.what()) == "HandleStandardSignals called twice" ? 0 : 4);
    }
    ::_exit(5);
  });
  EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST(Signals, SelfInterruptEndsTheProcess) {
  ChildResult r = RunInChild([](const Child&) {
    PrepareProcess();
    // SelfInterrupt returns false until the handler's thread has created the queue, so the loop
    // below covers the start-up race. Join does not return, because the handler ends the process.
    Task handler = Task::Go("signals", [] { HandleStandardSignals(PrintEvent, 7, "bm", "2"); });
    while (!SelfInterrupt()) std::this_thread::yield();  // until the handler has its queue
    handler.Join();
  });
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_NE(r.err.find("event 7 bm 2 stopped: signal received (interrupt)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bm version 2 exiting on interrupt [event:sent] \n"), std::string::npos) << r.err;
}

TEST(Prepare, StandardDescriptorsAndBrokenPipes) {
  ChildResult r = RunInChild([](const Child&) {
    ::close(0);
    ::close(1);
    // Descriptors 0 and 1 were closed just before, so both must now lead to /dev/null. Descriptor
    // 2 stays open to carry messages to the parent.
    PrepareProcess();
    if (Readlink("/proc/self/fd/0").value_or("") != "/dev/null") ::_exit(1);
    if (Readlink("/proc/self/fd/1").value_or("") != "/dev/null") ::_exit(2);
    // With the read end closed, a write raises SIGPIPE. If that were not ignored, the child would
    // die by the signal and r.exited() would be false.
    int p[2];
    if (::pipe(p) != 0) ::_exit(3);
    ::close(p[0]);
    const bool epipe = ::write(p[1], "x", 1) < 0 && errno == EPIPE;  // not killed by SIGPIPE
    ::_exit(epipe ? 0 : 4);
  });
  EXPECT_TRUE(r.exited()) << "signal " << WTERMSIG(r.wait_status);
  EXPECT_EQ(r.exit_code(), 0) << r.err;
}

// Runs grep on its own /proc status, started the given way from a prepared
// process, and returns what it printed.
std::string ChildSignalState(int how) {
  // The value of how picks the way: 0 is a plain exec, 1 resets the signals before the exec, 2
  // uses posix_spawn. grep writes to standard output, which is pointed at standard error so that
  // the text ends up in r.err.
  ChildResult r = RunInChild([how](const Child&) {
    PrepareProcess();
    ::dup2(2, 1);
    char* argv[] = {const_cast<char*>("grep"), const_cast<char*>("-E"), const_cast<char*>("^Sig(Blk|Ign)"),
                    const_cast<char*>("/proc/self/status"), nullptr};
    if (how == 2) {
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      if (!SetChildSignalAttributes(&attr).ok()) ::_exit(1);
      pid_t pid;
      if (::posix_spawnp(&pid, "grep", nullptr, &attr, argv, environ) != 0) ::_exit(2);
      // Waiting for grep ensures that its output is complete before this child ends.
      int status;
      ::waitpid(pid, &status, 0);
      ::_exit(0);
    }
    if (how == 1) ResetSignalsInChild();
    ::execvp("grep", argv);
    ::_exit(3);
  });
  EXPECT_EQ(r.exit_code(), 0);
  return r.err;
}

// The standard signals (1-31) of a SigIgn line, as a number.
unsigned long long IgnoredStandardSignals(const std::string& state) {
  const std::size_t at = state.find("SigIgn:\t");
  // All bits set makes a missing line fail the comparison with 0 instead of passing unnoticed.
  if (at == std::string::npos) return ~0ull;
  // The label with its tab is 8 characters long and the mask 16 hexadecimal digits; the final AND
  // keeps bits 0 to 30, which are signals 1 to 31.
  return std::stoull(state.substr(at + 8, 16), nullptr, 16) & 0x7fffffffull;
}

TEST(Prepare, ChildrenStartWithDefaultSignals) {
  // Bit n-1 stands for signal n. In the last check below, 0x4003 is therefore bits 0, 1 and 14,
  // that is SIGHUP (1), SIGINT (2) and SIGTERM (15), and 0x1000 is bit 12, SIGPIPE (13).
  const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  EXPECT_EQ(ChildSignalState(1), clean);  // fork + ResetSignalsInChild + exec
  // posix_spawn: the C library keeps its own two real-time signals ignored.
  const std::string spawned = ChildSignalState(2);
  EXPECT_EQ(spawned.rfind("SigBlk:\t0000000000000000\n", 0), 0u) << spawned;
  EXPECT_EQ(IgnoredStandardSignals(spawned), 0u) << spawned;
  // Without either, the prepared mask and SIGPIPE's disposition leak into
  // the program.
  EXPECT_EQ(ChildSignalState(0), "SigBlk:\t0000000000004003\nSigIgn:\t0000000000001000\n");
}

}  // namespace
}  // namespace bm::process
