/*
 * Two clocks that sleep until a deadline or a stop signal: one follows the system's wall clock,
 * the other moves when a test tells it to. In the manual clock, a sleeper publishes its deadline
 * under mu_ and then waits on channels, while AwaitSleeper lets the test see that deadline before
 * it advances time.
 */
#include "ticker/clock.h"

#include <algorithm>

namespace bm::ticker {

TimePoint SystemClock::Now() { return std::chrono::system_clock::now(); }

bool SystemClock::SleepUntil(TimePoint deadline, CloseSignal& stop) {
  // Waits in slices of at most one second and re-reads the wall clock after
  // each, so that a step of the wall clock moves the wake-up with it.
  for (;;) {
    const TimePoint now = Now();
    if (now >= deadline) return true;
    const Duration left = std::min<Duration>(deadline - now, std::chrono::seconds(1));
    if (stop.WaitFor(left)) return false;
  }
}

std::shared_ptr<Clock> NewSystemClock() { return std::make_shared<SystemClock>(); }

TimePoint ManualClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool ManualClock::SleepUntil(TimePoint deadline, CloseSignal& stop) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked before the stop channel, so a deadline already reached returns true even if a stop
      // is pending.
      if (now_ >= deadline) {
        sleeping_ = false;
        return true;
      }
      sleeping_ = true;
      sleeping_until_ = deadline;
    }
    sleeper_cv_.notify_all();
    bool stopped = false;
    Select sel;
    sel.Recv(stop.channel(), [&](std::optional<CloseSignal::Unit>) { stopped = true; })
        .Recv(advanced_, [](std::optional<std::uint8_t>) {});
    sel.Wait();
    if (stopped) {
      std::lock_guard<std::mutex> lock(mu_);
      sleeping_ = false;
      return false;
    }
  }
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  (void)advanced_.Offer(0);
}

void ManualClock::Set(TimePoint t) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  (void)advanced_.Offer(0);
}

TimePoint ManualClock::AwaitSleeper() {
  std::unique_lock<std::mutex> lock(mu_);
  // sleeping_ stays true until the woken sleeper runs again. With a sleeper due at 10 and time
  // just moved to 10, the comparison rejects that stale deadline and waits for the next one.
  sleeper_cv_.wait(lock, [&] { return sleeping_ && sleeping_until_ > now_; });
  return sleeping_until_;
}

}  // namespace bm::ticker
