// Bounded channels, Go style, and a select over several of them.
//
//   Channel<T> ch(1024);
//   ch.Put(v);                 // waits while full; false once closed
//   ch.Offer(v);               // never waits: kOk, kFull or kClosed
//   auto v = ch.Take();        // waits; nullopt once closed and drained
//   ch.TakeFor(out, 1s);       // kValue, kTimeout or kClosed
//   ch.TakeBatchWait(batch, 256, 1024, 2ms);  // a batch; 0 once closed and drained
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
//
// Batch consumers (TakeBatchWait, Select::RecvBatch) of a busy channel are
// woken twice per batch at most: when the first value arrives and when
// `min` are queued; a batch that stays below `min` is taken `linger` after
// its first value was seen. Every other waiter is woken by every put.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fault.h"

namespace bm {

enum class OfferResult { kOk, kFull, kClosed };
enum class TakeStatus { kValue, kTimeout, kClosed };

namespace detail {

// The queue of a channel: a ring over slots that doubles when full, so that
// a channel in steady use allocates nothing (a deque takes and frees a
// block every few hundred bytes that pass).
template <class T>
class Ring {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& front() { return *slots_[head_]; }
  void push_back(T v) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(v));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 8 : 2 * slots_.size());
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;  // a power of two in size, or empty
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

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

  // The values queued now.
  virtual std::size_t Queued() const = 0;

  // `min`: the values w's case wants queued before it is woken (the first
  // value wakes it too); 1 for a plain case, which every put wakes.
  void AddWaiter(SelectWaiter* w, std::size_t min = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(Waiter{w, min});
  }
  void RemoveWaiter(SelectWaiter* w) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(waiters_, [w](const Waiter& x) { return x.w == w; });
  }

 protected:
  // Called with mu_ held after puts took the queue from `before` values to
  // `after`.
  void NotifyReadableLocked(std::size_t before, std::size_t after) {
    not_empty_.notify_one();
    if (batch_waiters_ > 0 && Crosses(before, after, batch_min_)) batch_ready_.notify_all();
    for (const Waiter& x : waiters_) {
      if (x.min <= 1 || Crosses(before, after, x.min)) x.w->Notify();
    }
  }
  // Whether a batch waiter wanting `min` values must be woken: at the first
  // value, or when `min` are reached.
  static bool Crosses(std::size_t before, std::size_t after, std::size_t min) {
    return before == 0 || (before < min && after >= min);
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  struct Waiter {
    SelectWaiter* w;
    std::size_t min;
  };
  std::vector<Waiter> waiters_;
  // The TakeBatchWait callers waiting, and the size the last of them wants.
  std::condition_variable batch_ready_;
  std::size_t batch_waiters_ = 0;
  std::size_t batch_min_ = 1;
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
    NotifyReadableLocked(q_.size() - 1, q_.size());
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
      const std::size_t before = q_.size();
      while (i < values.size() && q_.size() < capacity_) q_.push_back(std::move(values[i++]));
      if (i - first > 1) not_empty_.notify_all();
      NotifyReadableLocked(before, q_.size());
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
    if (n > 0) NotifyReadableLocked(q_.size() - n, q_.size());
    return n;
  }

  // Never waits.
  OfferResult Offer(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return OfferResult::kClosed;
    if (q_.size() >= capacity_) return OfferResult::kFull;
    q_.push_back(std::move(v));
    NotifyReadableLocked(q_.size() - 1, q_.size());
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
  TakeStatus TryTake(T& out) { return TryTakeAtLeast(out, 1); }

  // TryTake, but kTimeout while fewer than `min` values are queued and the
  // channel is open; `queued` (if given) is set to how many were queued.
  TakeStatus TryTakeAtLeast(T& out, std::size_t min, std::size_t* queued = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    if (queued != nullptr) *queued = q_.size();
    if (q_.empty()) return closed_ ? TakeStatus::kClosed : TakeStatus::kTimeout;
    if (q_.size() < min && !closed_) return TakeStatus::kTimeout;
    out = std::move(*PopLocked());
    return TakeStatus::kValue;
  }

  // Never waits: moves up to `max` queued values to the end of `out` under
  // one lock and wakes blocked putters once. Returns how many were moved.
  std::size_t TakeBatch(std::vector<T>& out, std::size_t max) {
    std::lock_guard<std::mutex> lock(mu_);
    return MoveLocked(out, max);
  }

  // Waits for a value, then until `min` values are queued, the channel is
  // closed or `linger` has passed; moves up to `max` of them to the end of
  // `out`. Returns how many were moved: 0 only once the channel is closed
  // and drained. Putters wake the caller at the first value and at the
  // min-th, not at every put. Callers waiting together should want the
  // same `min`.
  template <class Rep, class Period>
  std::size_t TakeBatchWait(std::vector<T>& out, std::size_t min, std::size_t max,
                            std::chrono::duration<Rep, Period> linger) {
    std::unique_lock<std::mutex> lock(mu_);
    ++batch_waiters_;
    batch_min_ = min;
    std::size_t n = 0;
    for (;;) {
      batch_ready_.wait(lock, [&] { return closed_ || !q_.empty(); });
      if (!closed_ && q_.size() < min) {
        batch_ready_.wait_for(lock, linger, [&] { return closed_ || q_.size() >= min; });
      }
      n = MoveLocked(out, max);
      if (n > 0 || closed_) break;
    }
    --batch_waiters_;
    return n;
  }

  // Idempotent. Values already queued stay readable.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    batch_ready_.notify_all();
    for (const Waiter& x : waiters_) x.w->Notify();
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
  std::size_t Queued() const override { return size(); }

 private:
  std::size_t MoveLocked(std::vector<T>& out, std::size_t max) {
    std::size_t n = 0;
    while (n < max && !q_.empty()) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
      ++n;
    }
    if (n > 0) not_full_.notify_all();
    return n;
  }

  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  detail::Ring<T> q_;
  bool closed_ = false;
};

// Receives from whichever of several channels is ready first. Ready cases
// are tried from a rotating start so that a busy channel cannot starve the
// others.
class Select {
 public:
  template <class T, class F>
  Select& Recv(Channel<T>& ch, F&& on_value) {
    return RecvBatch(ch, 1, std::chrono::nanoseconds::zero(), std::forward<F>(on_value));
  }

  // Like Recv, but the case is ready only once `min` values are queued (or
  // the channel is closed), or `linger` after a wait first saw fewer queued:
  // for a consumer that takes the rest of a batch with TakeBatch in its
  // case, so that a busy channel wakes it once per batch, not per value.
  template <class T, class F>
  Select& RecvBatch(Channel<T>& ch, std::size_t min, std::chrono::nanoseconds linger, F&& on_value) {
    cases_.push_back(Case{&ch, std::max<std::size_t>(min, 1), linger,
                          [&ch, fn = std::forward<F>(on_value)](std::size_t need) mutable {
                            T v;
                            std::size_t queued = 0;
                            switch (ch.TryTakeAtLeast(v, need, &queued)) {
                              case TakeStatus::kValue:
                                fn(std::optional<T>(std::move(v)));
                                return Fire::kFired;
                              case TakeStatus::kClosed:
                                fn(std::optional<T>());
                                return Fire::kFired;
                              case TakeStatus::kTimeout:
                                break;
                            }
                            return queued > 0 ? Fire::kBelow : Fire::kEmpty;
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
  bool Poll() { return TryOnce(false) == Fire::kFired; }

 private:
  // What trying a case did: ran it, found values below its batch size, or
  // found none.
  enum class Fire { kFired, kBelow, kEmpty };
  struct Case {
    detail::ChannelBase* ch;
    std::size_t min;
    std::chrono::nanoseconds linger;
    // Runs the case if at least the given number of values are queued.
    std::function<Fire(std::size_t)> try_fire;
  };

  // Runs the first ready case from the rotating start; with `flush`, a case
  // below its batch size is ready too. kBelow: none ran, one is below.
  Fire TryOnce(bool flush) {
    const std::size_t n = cases_.size();
    Fire seen = Fire::kEmpty;
    for (std::size_t i = 0; i < n; ++i) {
      Case& c = cases_[(next_ + i) % n];
      const Fire f = c.try_fire(flush ? 1 : c.min);
      if (f == Fire::kFired) {
        next_ = (next_ + i + 1) % n;
        return f;
      }
      if (f == Fire::kBelow) seen = f;
    }
    return seen;
  }

  // The shortest linger of the cases with values below their batch size.
  std::chrono::nanoseconds Linger() {
    std::chrono::nanoseconds l = std::chrono::nanoseconds::max();
    for (Case& c : cases_) {
      if (c.min > 1 && c.ch->Queued() > 0) l = std::min(l, c.linger);
    }
    return l;
  }

  bool WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    BM_CHECK(!cases_.empty(), "select with no cases");
    if (TryOnce(false) == Fire::kFired) return true;
    detail::SelectWaiter waiter;
    for (Case& c : cases_) c.ch->AddWaiter(&waiter, c.min);
    bool fired = false;
    bool flush = false;
    std::optional<Clock::time_point> linger_until;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(waiter.mu);
        waiter.fired = false;
      }
      const Fire f = TryOnce(flush);
      if (f == Fire::kFired) {
        fired = true;
        break;
      }
      if (f == Fire::kBelow && !linger_until) {
        if (const auto l = Linger(); l != std::chrono::nanoseconds::max()) linger_until = Clock::now() + l;
      }
      std::optional<Clock::time_point> wake = deadline;
      if (linger_until && (!wake || *linger_until < *wake)) wake = linger_until;
      std::unique_lock<std::mutex> lock(waiter.mu);
      if (wake) {
        if (waiter.cv.wait_until(lock, *wake, [&] { return waiter.fired; })) continue;
        if (linger_until && Clock::now() >= *linger_until) {
          flush = true;
          continue;
        }
        if (deadline && Clock::now() >= *deadline) break;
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
