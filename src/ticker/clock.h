// Wall clocks for the time-slot ticker: the system clock, and a manual
// clock that tests move forward by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/signal.h"

namespace bm::ticker {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual TimePoint Now() = 0;

  // Waits until Now() has reached the deadline (true) or the stop signal is
  // closed (false). Never returns true before the deadline.
  virtual bool SleepUntil(TimePoint deadline, CloseSignal& stop) = 0;
};

// The system's wall clock. Sleeps are re-checked against the wall clock, so
// a clock step or an early wake-up never ends a sleep before its deadline.
class SystemClock : public Clock {
 public:
  TimePoint Now() override;
  bool SleepUntil(TimePoint deadline, CloseSignal& stop) override;
};

std::shared_ptr<Clock> NewSystemClock();

// A clock that only moves when told to. Sleepers wake when Advance or Set
// reaches their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start), advanced_(1) {}

  TimePoint Now() override;
  bool SleepUntil(TimePoint deadline, CloseSignal& stop) override;

  void Advance(Duration d);
  void Set(TimePoint t);

  // Waits until some thread sleeps in SleepUntil with a deadline still
  // ahead of the clock, and returns that deadline. Lets a test move the
  // clock only once the sleeper has finished everything due so far.
  TimePoint AwaitSleeper();

 private:
  std::mutex mu_;
  std::condition_variable sleeper_cv_;
  TimePoint now_;                   // guarded by mu_
  TimePoint sleeping_until_{};      // guarded by mu_; valid while sleeping_
  bool sleeping_ = false;           // guarded by mu_
  Channel<std::uint8_t> advanced_;  // wakes the sleeper after a move
};

}  // namespace bm::ticker
