#include "process/robust.h"

#include <gtest/gtest.h>

#include "base/fault.h"
#include "process/child_test_util.h"

namespace bm::process {
namespace {

using namespace std::chrono_literals;
using testing::ChildResult;
using testing::RunInChild;

TEST(MovingAverage, SimpleAndVariable) {
  SimpleEWMA simple;
  simple.Add(10);
  EXPECT_EQ(simple.Value(), 10);  // the first sample is taken as is
  simple.Add(41);
  EXPECT_DOUBLE_EQ(simple.Value(), 41 * 0.06451612903225806 + 10 * 0.935483870967742);

  VariableEWMA variable(0.5);
  for (int i = 1; i <= 10; ++i) {
    variable.Add(i);
    EXPECT_EQ(variable.Value(), 0) << i;  // warming up
  }
  variable.Add(20);
  EXPECT_DOUBLE_EQ(variable.Value(), 5.5 * 0.5 + 20 * 0.5);  // mean of the first ten
  variable.Add(0);
  EXPECT_DOUBLE_EQ(variable.Value(), (5.5 * 0.5 + 20 * 0.5) * 0.5);
}

// A function that faults every `interval` of a fake clock, `limit` times at
// most, and then returns.
struct FaultingTask {
  std::chrono::steady_clock::time_point now{};
  std::chrono::nanoseconds interval;
  int limit;
  int calls = 0;

  RunOptions Options(double rate, std::chrono::nanoseconds timeout) {
    RunOptions o;
    o.RateLimit = rate;
    o.Timeout = timeout;
    o.Now = [this] { return now; };
    return o;
  }
  void operator()() {
    if (calls == limit) return;
    ++calls;
    now += interval;
    Panic("boom " + std::to_string(calls));
  }
};

TEST(Run, WarmUpHidesTenQuickFaults) {
  FaultingTask task{.interval = 1ms, .limit = 10};
  std::vector<std::string> reports;
  RunOptions o = task.Options(1, 5s);
  o.PrintStack = true;
  o.Logger = [&](const std::string& text) { reports.push_back(text); };
  EXPECT_EQ(process::Run(std::ref(task), o), 10);
  ASSERT_EQ(reports.size(), 10u);
  EXPECT_EQ(reports[0].rfind("[steadfix] boom 1\n", 0), 0u) << reports[0];
  EXPECT_EQ(reports[9].rfind("[steadfix] boom 10\n", 0), 0u) << reports[9];
}

TEST(Run, GivesUpAfterTheRateStaysHighForTheTimeout) {
  struct Case {
    double rate;
    std::chrono::nanoseconds timeout;
    int want_faults;
  };
  // Faults every 100 ms (10/s). The average passes the limit at the 11th
  // fault (1.1 s) for a variable average, at the first for the simple one
  // used with an age of 30 s; the runner gives up `timeout` later.
  const Case cases[] = {
      {1, 5s, 61}, {0, 0s, 21},                 // zero values mean 1/s and one second
      {1, 1s, 21}, {1, 30s, 301}, {20, 1s, 0},  // never above the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_faults);
    FaultingTask task{.interval = 100ms, .limit = 400};
    try {
      const int faults = process::Run(std::ref(task), task.Options(c.rate, c.timeout));
      EXPECT_EQ(c.want_faults, 0);
      EXPECT_EQ(faults, 400);
    } catch (const Fault& f) {
      const std::string want =
          "giving up after " + std::to_string(c.want_faults) + " errors at 10.00/sec since ";
      EXPECT_EQ(std::string(f.what()).rfind(want, 0), 0u) << f.what();
      EXPECT_EQ(task.calls, c.want_faults);
    }
  }
}

TEST(Run, SlowFaultsNeverGiveUpAndRecoveryResetsTheTimer) {
  FaultingTask slow{.interval = 2s, .limit = 100};
  EXPECT_EQ(process::Run(std::ref(slow), slow.Options(1, 5s)), 100);

  // Two faults a second pass the limit at the 11th fault (5.5 s); three
  // slow faults bring the average back under it before the five seconds are
  // up; the next burst starts a five-second allowance of its own (12 s to
  // 17 s), so the runner gives up at the 25th fault, not at the 15th.
  std::chrono::steady_clock::time_point now{};
  int calls = 0;
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 5s;
  o.Now = [&] { return now; };
  auto task = [&] {
    ++calls;
    now += (calls >= 12 && calls <= 14) ? 2000ms : 500ms;
    Panic("boom");
  };
  try {
    process::Run(task, o);
    ADD_FAILURE() << "no give-up";
  } catch (const Fault& f) {
    EXPECT_EQ(std::string(f.what()).rfind("giving up after 25 errors at ", 0), 0u) << f.what();
  }
}

TEST(GoRobust, GivingUpEndsTheProcess) {
  ChildResult r = RunInChild([](const testing::Child&) {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    RunOptions o;
    o.RateLimit = 1;
    o.Timeout = 1s;
    o.Now = [now] { return *now; };
    SetAgentRunOptions(o);
    Task t = GoRobust("faulty", [now] {
      *now += 100ms;
      Panic("boom");
    });
    t.Join();
  });
  EXPECT_EQ(r.exit_code(), 2) << r.err;
  EXPECT_NE(
      r.err.find("[FATAL] pid[" + std::to_string(r.pid) + "] panic: giving up after 21 errors at 10.00/sec"),
      std::string::npos)
      << r.err;
}

TEST(GoRobust, RestartsUntilTheFunctionReturns) {
  int calls = 0;
  RunOptions o;
  o.PrintStack = false;
  SetAgentRunOptions(o);
  Task t = GoRobust("flaky", [&] {
    if (++calls < 3) Panic("boom");
  });
  t.Join();
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace bm::process
