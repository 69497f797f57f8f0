/*
 * Runs one background loop that sleeps on a Clock until the next grid point and puts the time read
 * on waking into a one-slot queue per started subscriber. Ticker and subscribers share one mutex,
 * which guards the registrations, flags and loss counts on both sides. Stop raises a signal and
 * leaves the queues to the loop, which wakes, closes them and returns. Finish closes in whichever
 * comes last, Stop or the Unsubscribe that empties the map.
 */
#include "ticker/ticker.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fault.h"
#include "base/task.h"

namespace bm::ticker {
namespace {

std::int64_t Nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TimePoint FromNanos(std::int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// Remainder in [0, m) for any sign of a.
std::int64_t FloorMod(std::int64_t a, std::int64_t m) {
  // Division truncates toward zero, so a negative a leaves a negative remainder: -300 % 1000 is
  // -300, which becomes 700.
  std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}

class TickerImpl;

// Holds the ticker weakly and the mutex strongly, so a subscriber neither keeps the ticker alive
// nor loses its lock when the ticker goes first.
class SubscriberImpl : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<std::mutex> mu, std::weak_ptr<TickerImpl> owner, std::string name)
      : mu_(std::move(mu)), owner_(std::move(owner)), name_(std::move(name)) {}

  Channel<TimePoint>& C() override {
    std::lock_guard<std::mutex> lock(*mu_);
    started_ = true;
    return ch_;
  }
  const std::string& Name() const override { return name_; }
  void Unsubscribe() override;

 private:
  friend class TickerImpl;

  void CloseLocked() {
    if (ch_closed_) return;
    ch_closed_ = true;
    ch_.Close();
  }

  // The owner's lock: it guards every field below.
  const std::shared_ptr<std::mutex> mu_;
  const std::weak_ptr<TickerImpl> owner_;
  const std::string name_;
  Channel<TimePoint> ch_{1};
  bool started_ = false;
  bool ch_closed_ = false;
  bool unsubscribed_ = false;
  std::uint64_t dropped_ = 0;
};

class TickerImpl : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(Duration period, Duration phase, std::shared_ptr<Clock> clock)
      : period_(period.count()), phase_(phase.count()), clock_(std::move(clock)) {}

  // The loop uses a raw this, so it must have returned before the members go. Stop comes first
  // because Join would otherwise wait on a loop that keeps ticking.
  ~TickerImpl() override {
    Stop();
    task_.Join();
  }

  void Start() {
    task_ = Task::Go("ticker", [this] { Loop(); });
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override { return Add(name, false); }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return Add(name, true); }

  void Stop() override {
    std::lock_guard<std::mutex> lock(*mu_);
    if (stop_closed_) return;
    stop_closed_ = true;
    stop_.Close();
    MaybeFinishLocked();
  }

  CloseSignal& FinishCh() override { return finish_; }

  std::map<std::string, std::uint64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> lock(*mu_);
    std::map<std::string, std::uint64_t> out;
    for (const auto& [name, sub] : subscribers_) out[name] = sub->dropped_;
    out["ticker"] = dropped_;
    return out;
  }

  std::string String() override {
    std::lock_guard<std::mutex> lock(*mu_);
    std::vector<std::string> parts;
    for (const auto& [name, sub] : subscribers_) {
      parts.push_back(name + "(chClosed:" + (sub->ch_closed_ ? "true" : "false") + ")");
    }
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (const std::string& p : parts) {
      if (!joined.empty()) joined += ",";
      joined += p;
    }
    return "slotick.ticker{subscribers:{" + joined + "}, stopChClosed:" + (stop_closed_ ? "true" : "false") +
           ", finishChClosed:" + (finish_closed_ ? "true" : "false") +
           ", dropped:" + std::to_string(dropped_) + "}";
  }

  // Called by a subscriber with the lock held.
  void EraseLocked(SubscriberImpl* sub) {
    auto it = subscribers_.find(sub->name_);
    if (it != subscribers_.end() && it->second.get() == sub) subscribers_.erase(it);
  }

  void MaybeFinishLocked() {
    if (stop_closed_ && !finish_closed_ && subscribers_.empty()) {
      finish_closed_ = true;
      finish_.Close();
    }
  }

 private:
  std::shared_ptr<Subscriber> Add(const std::string& name, bool dry) {
    auto sub = std::make_shared<SubscriberImpl>(mu_, weak_from_this(), name);
    std::lock_guard<std::mutex> lock(*mu_);
    auto it = subscribers_.find(name);
    if (it != subscribers_.end()) {
      // The newcomer takes over the name and its loss count. Marking the old one unsubscribed
      // keeps its later Unsubscribe from touching the registration.
      SubscriberImpl& old = *it->second;
      sub->dropped_ = old.dropped_;
      old.CloseLocked();
      old.unsubscribed_ = true;
    }
    // A closed subscriber is still registered, so a dry or late one holds back finish until it
    // unsubscribes, unless finish has closed already.
    if (stop_closed_ || dry) sub->CloseLocked();
    subscribers_[name] = sub;
    return sub;
  }

  void CloseAllLocked() {
    for (auto& [name, sub] : subscribers_) sub->CloseLocked();
  }

  void Deliver(TimePoint t) {
    std::lock_guard<std::mutex> lock(*mu_);
    if (stop_closed_) return;
    for (auto& [name, sub] : subscribers_) {
      if (!sub->started_ || sub->ch_closed_) continue;
      TimePoint stale;
      // A tick still in the slot is removed and counted as lost, which makes room for the new one.
      // If the consumer took it first, nothing is counted.
      if (sub->ch_.TryTake(stale) == TakeStatus::kValue) {
        ++sub->dropped_;
        ++dropped_;
      }
      (void)sub->ch_.Offer(t);
    }
  }

  // The first deadline strictly after now that lies on the ticker's grid.
  // Computed afresh from the clock every time, so that a late wake-up never
  // shifts the later ticks.
  TimePoint NextDeadline(std::int64_t anchor) {
    // With period 1000, anchor 300 and now 2500, the remainder is 200 and the result is 2500 - 200
    // + 1000 = 3300. At exactly 2300 the result is also 3300, not now itself.
    const std::int64_t now = Nanos(clock_->Now());
    return FromNanos(now - FloorMod(now - anchor, period_) + period_);
  }

  void Loop() {
    std::int64_t anchor = 0;
    bool immediate = false;
    if (phase_ >= 0) {
      const std::int64_t now = Nanos(clock_->Now());
      const std::int64_t r = FloorMod(now, period_);
      if (r != phase_) {
        // With period 1000 and phase 250, r = 100 sleeps 150; at r = 300 this period's point has
        // passed, so it sleeps 1000 + 250 - 300 = 950.
        const std::int64_t sleep = r < phase_ ? phase_ - r : period_ + phase_ - r;
        clock_->SleepUntil(FromNanos(now + sleep), stop_);
      }
      // Folds the phase into one period: a phase of 1 s with a period of 1 s becomes anchor 0.
      anchor = FloorMod(phase_, period_);
      immediate = true;
    } else {
      anchor = FloorMod(Nanos(clock_->Now()), period_);
    }
    {
      std::lock_guard<std::mutex> lock(*mu_);
      // The result of the alignment sleep is ignored, so a stop during it is caught here, before
      // the immediate tick.
      if (stop_closed_) {
        CloseAllLocked();
        return;
      }
    }
    if (immediate) Deliver(clock_->Now());
    while (clock_->SleepUntil(NextDeadline(anchor), stop_)) Deliver(clock_->Now());
    std::lock_guard<std::mutex> lock(*mu_);
    CloseAllLocked();
  }

  const std::int64_t period_;
  const std::int64_t phase_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::map<std::string, std::shared_ptr<SubscriberImpl>> subscribers_;  // guarded by *mu_
  CloseSignal stop_;
  CloseSignal finish_;
  bool stop_closed_ = false;    // guarded by *mu_
  bool finish_closed_ = false;  // guarded by *mu_
  std::uint64_t dropped_ = 0;   // guarded by *mu_
  Task task_;
};

void SubscriberImpl::Unsubscribe() {
  // Taken before the lock: if this is the last reference, the ticker is
  // destroyed after the lock has been released.
  std::shared_ptr<TickerImpl> owner = owner_.lock();
  std::lock_guard<std::mutex> lock(*mu_);
  // A replaced subscriber has the flag set already and skips the erase. The erase drops the map's
  // reference, so the caller's own must keep this object alive.
  if (!unsubscribed_) {
    unsubscribed_ = true;
    if (owner) owner->EraseLocked(this);
  }
  CloseLocked();
  if (owner) owner->MaybeFinishLocked();
}

}  // namespace

std::shared_ptr<Ticker> New(Duration period, Duration phase) { return New(period, phase, NewSystemClock()); }

// The period is checked before the loop starts because FloorMod divides by it. Add needs the
// ticker to be owned by a shared_ptr, or weak_from_this would yield no owner.
std::shared_ptr<Ticker> New(Duration period, Duration phase, std::shared_ptr<Clock> clock) {
  BM_CHECK(period.count() > 0, "ticker period must be positive");
  BM_CHECK(clock != nullptr, "ticker needs a clock");
  auto t = std::make_shared<TickerImpl>(period, phase, std::move(clock));
  t->Start();
  return t;
}

}  // namespace bm::ticker
