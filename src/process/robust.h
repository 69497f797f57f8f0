// The robust runner: re-runs a task's function after an unhandled fault, as
// long as faults do not come too often for too long.
//
//   Task t = GoRobust("SampleMetrics", [&] { SampleMetrics(...); });
//
// The fault rate is a moving average of 1/(seconds since the previous
// fault). The runner gives up (a fault of its own, which ends the process
// under GoRobust) once that average has stayed above RateLimit for Timeout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/task.h"

namespace bm::process {

// Exponentially weighted moving averages.
class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual double Value() const = 0;
};

// Fixed decay 2/31 (an average age of 30 samples); the first sample becomes
// the value.
class SimpleEWMA : public MovingAverage {
 public:
  void Add(double x) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Decay d; reads 0 until more than ten samples have been added, then starts
// from the mean of the first ten.
class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double x) override;
  double Value() const override { return count_ <= kWarmupSamples ? 0.0 : value_; }

 private:
  static constexpr int kWarmupSamples = 10;
  double decay_;
  double value_ = 0;
  int count_ = 0;
};

// The average Run uses for a fault-rate age in seconds: SimpleEWMA for
// exactly 30, else a VariableEWMA with decay 2/(age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(double age_seconds);

struct RunOptions {
  // Faults per second that may be exceeded only briefly; 0 (or less): 1.
  double RateLimit = 0;
  // How long the fault rate may stay above RateLimit; 0 (or less): 1 s.
  std::chrono::nanoseconds Timeout{0};
  // Wait before re-running after a fault; 0 or less: none.
  std::chrono::nanoseconds RetryDelay{0};
  // Report every fault with the trace of the faulting task.
  bool PrintStack = false;
  // Reports a fault; absent: a line on standard error.
  std::function<void(const std::string&)> Logger;
  // The monotonic clock the fault rate is measured with; absent: the
  // system's steady clock.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

// Runs fn until it returns normally and returns the number of faults it
// ended with meanwhile. Throws the fault "giving up after %d errors at
// %.2f/sec since %s" when the fault rate has stayed above the limit for too
// long.
int Run(const std::function<void()>& fn, RunOptions options);

// The options GoRobust uses. Until set: rate 1, timeout 5 s, no retry
// delay, traces on, faults reported through log::Warnln.
void SetAgentRunOptions(RunOptions options);
RunOptions AgentRunOptions();

// Starts a task that runs fn under Run with the agent's options. If the
// runner gives up, the process ends with status 2.
[[nodiscard]] Task GoRobust(std::string name, std::function<void()> fn);

}  // namespace bm::process
