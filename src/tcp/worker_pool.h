// A small pool of threads that runs many logical tasks (jobs).
//
// A job is woken by whoever gives it work (Wake) or by a timer it armed
// (WakeAt). A job runs on one pool thread at a time; a Wake while it runs
// makes it run once more afterwards, so no wake-up is lost. A job's Run does
// what is ready and returns instead of blocking; it arms a timer when it
// wants to run again at a given time without news.
//
// Thousands of jobs (one per asynchronous connection) share a few threads.
// The ready queue is a bm::Channel; timers are a heap served by one thread.
// With manual time (tests) no timer thread runs: AdvanceTime moves the
// clock and wakes the jobs whose timers are due.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "base/task.h"

namespace bm::tcp {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  class Job : public std::enable_shared_from_this<Job> {
   public:
    virtual ~Job() = default;
    // Runs on a pool thread, never concurrently with itself. Must not let
    // exceptions escape (they are caught and reported as faults of the pool).
    virtual void Run(WorkerPool& pool) = 0;

   private:
    friend class WorkerPool;
    std::atomic<uint8_t> state_{0};
    TimePoint armedAt_ = TimePoint::max();  // guarded by the pool's timer lock
  };

  // threads: number of pool threads (at least 1).
  explicit WorkerPool(unsigned threads, bool manualTime = false);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool, created on first use and never destroyed.
  static WorkerPool& Shared();

  // Makes the job run soon (again, if it is running).
  void Wake(const std::shared_ptr<Job>& job);
  // Wakes the job at the deadline unless it already has an earlier timer.
  // Timers hold no reference: a job that is gone by then is skipped.
  void WakeAt(const std::shared_ptr<Job>& job, TimePoint deadline);
  TimePoint Now() const;

  // Manual time only: moves the clock forward and wakes the due jobs.
  void AdvanceTime(Clock::duration d);
  // Waits until no job is queued or running. Jobs woken by timers later are
  // not waited for.
  void WaitIdle();

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

 private:
  enum : uint8_t { kIdle = 0, kQueued = 1, kRunning = 2, kRunningWoken = 3 };
  struct Timer {
    TimePoint at;
    std::weak_ptr<Job> job;
    bool operator>(const Timer& o) const { return at > o.at; }
  };

  void workerLoop();
  void timerLoop();
  void enqueue(const std::shared_ptr<Job>& job);
  // Pops the due timers; their jobs are returned to be woken without the lock.
  void popDueLocked(TimePoint now, std::vector<std::shared_ptr<Job>>& due);

  const bool manualTime_;
  Channel<std::shared_ptr<Job>> ready_;

  mutable std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::vector<Timer> heap_;  // min-heap on at
  bool stopping_ = false;
  TimePoint manualNow_{};

  std::mutex idleMu_;
  std::condition_variable idleCv_;
  int64_t pending_ = 0;  // jobs queued or running; guarded by idleMu_

  std::vector<Task> workers_;
  Task timer_;
};

}  // namespace bm::tcp
