// Bounded channels, Go style, and a select over several of them.
//
//   Channel<T> ch(1024);
//   ch.Put(v);                 // waits while full; false once closed
//   ch.Offer(v);               // never waits: kOk, kFull or kClosed
//   auto v = ch.Take();        // waits; nullopt once closed and drained
//   ch.TakeFor(out, 1s);       // kValue, kTimeout or kClosed
//   ch.Close();                // idempotent; wakes every waiter
//
//   Select sel;
//   sel.Recv(events, [&](std::optional<Event> e) { ... })
//      .Recv(ticks, [&](std::optional<Tick> t) { ... });
//   sel.Wait();                // runs exactly one ready case
//
// A closed and drained channel is always ready in a select: its case runs
// with nullopt. Producers close; consumers end when their input reports
// closed. A put on a closed channel fails and wakes every blocked putter.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fault.h"

namespace bm {

enum class OfferResult { kOk, kFull, kClosed };
enum class TakeStatus { kValue, kTimeout, kClosed };

namespace detail {

// One select call waiting on several channels.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu);
      fired = true;
    }
    cv.notify_one();
  }
};

class ChannelBase {
 public:
  ChannelBase() = default;
  ChannelBase(const ChannelBase&) = delete;
  ChannelBase& operator=(const ChannelBase&) = delete;
  virtual ~ChannelBase() = default;

  void AddWaiter(SelectWaiter* w) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(SelectWaiter* w) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 protected:
  // Called with mu_ held after the channel became readable (or closed).
  void NotifyReadableLocked() {
    not_empty_.notify_one();
    for (SelectWaiter* w : waiters_) w->Notify();
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<SelectWaiter*> waiters_;
};

}  // namespace detail

template <class T>
class Channel : public detail::ChannelBase {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {
    BM_CHECK(capacity > 0, "channel capacity must be positive");
  }

  // Waits while the channel is full. Returns false (dropping v) when the
  // channel is or becomes closed.
  bool Put(T v) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    NotifyReadableLocked();
    return true;
  }

  // Put for each of `values` in order, under one lock per run that fits
  // (waiting while the channel is full). Returns false when the channel is
  // or becomes closed: the values not yet queued are dropped. `values` is
  // left empty.
  bool PutBatch(std::vector<T>& values) {
    std::size_t i = 0;
    bool ok = true;
    while (i < values.size()) {
      std::unique_lock<std::mutex> lock(mu_);
      not_full_.wait(lock, [&] { return closed_ || q_.size() < capacity_; });
      if (closed_) {
        ok = false;
        break;
      }
      const std::size_t first = i;
      while (i < values.size() && q_.size() < capacity_) q_.push_back(std::move(values[i++]));
      if (i - first > 1) not_empty_.notify_all();
      NotifyReadableLocked();
    }
    values.clear();
    return ok;
  }

  // Offer for each of `values` in order under one lock: queues copies of as
  // many as fit and returns how many (0 once closed). Never waits.
  std::size_t OfferBatch(const std::vector<T>& values) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return 0;
    std::size_t n = 0;
    while (n < values.size() && q_.size() < capacity_) q_.push_back(values[n++]);
    if (n > 1) not_empty_.notify_all();
    if (n > 0) NotifyReadableLocked();
    return n;
  }

  // Never waits.
  OfferResult Offer(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return OfferResult::kClosed;
    if (q_.size() >= capacity_) return OfferResult::kFull;
    q_.push_back(std::move(v));
    NotifyReadableLocked();
    return OfferResult::kOk;
  }

  // Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !q_.empty(); });
    return PopLocked();
  }

  template <class Rep, class Period>
  TakeStatus TakeFor(T& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return closed_ || !q_.empty(); })) {
      return TakeStatus::kTimeout;
    }
    auto v = PopLocked();
    if (!v) return TakeStatus::kClosed;
    out = std::move(*v);
    return TakeStatus::kValue;
  }

  // Never waits: kValue with out set, kTimeout when empty, kClosed when
  // closed and drained.
  TakeStatus TryTake(T& out) {
    std::unique_lock<std::mutex> lock(mu_);
    if (q_.empty()) return closed_ ? TakeStatus::kClosed : TakeStatus::kTimeout;
    out = std::move(*PopLocked());
    return TakeStatus::kValue;
  }

  // Never waits: moves up to `max` queued values to the end of `out` under
  // one lock and wakes blocked putters once. Returns how many were moved.
  std::size_t TakeBatch(std::vector<T>& out, std::size_t max) {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    while (n < max && !q_.empty()) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
      ++n;
    }
    if (n > 0) not_full_.notify_all();
    return n;
  }

  // Idempotent. Values already queued stay readable.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    for (detail::SelectWaiter* w : waiters_) w->Notify();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  std::deque<T> q_;
  bool closed_ = false;
};

// Receives from whichever of several channels is ready first. Ready cases
// are tried from a rotating start so that a busy channel cannot starve the
// others.
class Select {
 public:
  template <class T, class F>
  Select& Recv(Channel<T>& ch, F&& on_value) {
    cases_.push_back(Case{&ch, [&ch, fn = std::forward<F>(on_value)]() mutable {
                            T v;
                            switch (ch.TryTake(v)) {
                              case TakeStatus::kValue:
                                fn(std::optional<T>(std::move(v)));
                                return true;
                              case TakeStatus::kClosed:
                                fn(std::optional<T>());
                                return true;
                              case TakeStatus::kTimeout:
                                break;
                            }
                            return false;
                          }});
    return *this;
  }

  // Waits until one case is ready and runs it.
  void Wait() { WaitUntil(std::nullopt); }

  // Returns false if no case became ready within the timeout.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // Runs one ready case if there is one, without waiting.
  bool Poll() { return TryOnce(); }

 private:
  struct Case {
    detail::ChannelBase* ch;
    std::function<bool()> try_fire;
  };

  bool TryOnce() {
    const std::size_t n = cases_.size();
    for (std::size_t i = 0; i < n; ++i) {
      Case& c = cases_[(next_ + i) % n];
      if (c.try_fire()) {
        next_ = (next_ + i + 1) % n;
        return true;
      }
    }
    return false;
  }

  bool WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
    BM_CHECK(!cases_.empty(), "select with no cases");
    if (TryOnce()) return true;
    detail::SelectWaiter waiter;
    for (Case& c : cases_) c.ch->AddWaiter(&waiter);
    bool fired = false;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(waiter.mu);
        waiter.fired = false;
      }
      if (TryOnce()) {
        fired = true;
        break;
      }
      std::unique_lock<std::mutex> lock(waiter.mu);
      if (deadline) {
        if (!waiter.cv.wait_until(lock, *deadline, [&] { return waiter.fired; })) break;
      } else {
        waiter.cv.wait(lock, [&] { return waiter.fired; });
      }
    }
    for (Case& c : cases_) c.ch->RemoveWaiter(&waiter);
    return fired;
  }

  std::vector<Case> cases_;
  std::size_t next_ = 0;
};

}  // namespace bm
