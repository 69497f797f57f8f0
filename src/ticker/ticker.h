// The time-slot ticker: one shared periodic timer, aligned to a phase of the
// wall clock, that hands every tick to named subscribers.
//
//   auto t = ticker::New(1s, 1s);              // every whole second
//   auto sub = t->Subscribe("SampleMetrics");
//   while (auto tick = sub->C().Take()) { ... }  // ends once stopped
//   sub->Unsubscribe();
//
// Each subscriber has a one-slot queue: a subscriber that has not taken its
// previous tick loses it to the newer one, and the loss is counted. After
// Stop every subscriber's queue is closed; FinishCh closes once the ticker is
// stopped and every subscriber has unsubscribed, which makes the ticker the
// shutdown barrier of the periodic tasks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/signal.h"
#include "ticker/clock.h"

namespace bm::ticker {

class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // The tick queue. The first call marks the subscriber started: ticks are
  // delivered only to started subscribers.
  virtual Channel<TimePoint>& C() = 0;
  virtual const std::string& Name() const = 0;
  // Leaves the ticker and closes the queue. Idempotent.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;

  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // A subscriber that never receives ticks (its queue is closed at once) but
  // holds the ticker's finish until it unsubscribes.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Stops ticking and closes every subscriber's queue. Idempotent.
  virtual void Stop() = 0;
  // Closed once stopped and no subscriber is registered.
  virtual CloseSignal& FinishCh() = 0;
  // Lost ticks per registered subscriber, plus "ticker" with the total.
  virtual std::map<std::string, std::uint64_t> DroppedDetails() = 0;
  virtual std::string String() = 0;
};

// Starts a ticker that fires once per period at (multiple of period) +
// phase on the wall clock, with one tick as soon as that alignment is
// reached. A negative phase means no alignment and no immediate first tick.
// The period must be positive. Destroying the ticker stops it and waits for
// its task.
std::shared_ptr<Ticker> New(Duration period, Duration phase);
std::shared_ptr<Ticker> New(Duration period, Duration phase, std::shared_ptr<Clock> clock);

}  // namespace bm::ticker
