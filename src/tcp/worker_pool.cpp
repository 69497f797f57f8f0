#include "tcp/worker_pool.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace bm::tcp {

WorkerPool::WorkerPool(unsigned threads, bool manualTime)
    : manualTime_(manualTime), ready_(std::numeric_limits<std::size_t>::max()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    workers_.push_back(Task::Go("tcp-worker-" + std::to_string(i), [this] { workerLoop(); }));
  }
  if (!manualTime_) timer_ = Task::Go("tcp-timers", [this] { timerLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    // Set under the lock so that timerLoop cannot test the flag, miss the notify below and then
    // sleep on.
    std::lock_guard<std::mutex> lock(timerMu_);
    stopping_ = true;
  }
  timerCv_.notify_all();
  ready_.Close();
  for (Task& t : workers_) t.Join();
  timer_.Join();
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = [] {
    const unsigned hc = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0, which becomes 2; 64 becomes 8.
    return new WorkerPool(std::clamp(hc, 2u, 8u));
  }();
  return *pool;
}

WorkerPool::TimePoint WorkerPool::Now() const {
  if (!manualTime_) return Clock::now();
  std::lock_guard<std::mutex> lock(timerMu_);
  return manualNow_;
}

void WorkerPool::enqueue(const std::shared_ptr<Job>& job) {
  {
    // Counted before Put, because a worker may take and finish the job before Put returns.
    std::lock_guard<std::mutex> lock(idleMu_);
    ++pending_;
  }
  if (!ready_.Put(job)) {
    // Only while the pool is being destroyed.
    std::lock_guard<std::mutex> lock(idleMu_);
    --pending_;
    job->state_.store(kIdle);
  }
}

// Callers hand over the work before waking: a queued job sees it in its coming run, and a running
// one is marked for another run.
void WorkerPool::Wake(const std::shared_ptr<Job>& job) {
  uint8_t s = job->state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kIdle) {
      if (job->state_.compare_exchange_weak(s, kQueued, std::memory_order_acq_rel)) {
        enqueue(job);
        return;
      }
    } else if (s == kRunning) {
      if (job->state_.compare_exchange_weak(s, kRunningWoken, std::memory_order_acq_rel)) return;
    } else {
      return;  // queued, or already told to run again
    }
  }
}

void WorkerPool::workerLoop() {
  for (;;) {
    std::optional<std::shared_ptr<Job>> next = ready_.Take();
    if (!next) return;
    std::shared_ptr<Job> job = std::move(*next);
    bool requeued = false;
    for (;;) {
      job->state_.store(kRunning, std::memory_order_release);
      RunCatchingFaults("tcp-worker", [&] { job->Run(*this); });
      uint8_t expected = kRunning;
      // Fails only if Wake set kRunningWoken during Run. The job then stays counted in pending_
      // across the requeue, so WaitIdle does not return between the two runs.
      if (job->state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) break;
      // Woken while running: queue it again behind the others (or, while the
      // pool closes, run it here once more).
      job->state_.store(kQueued, std::memory_order_release);
      if (ready_.Put(job)) {
        requeued = true;
        break;
      }
    }
    if (!requeued) {
      std::lock_guard<std::mutex> lock(idleMu_);
      if (--pending_ == 0) idleCv_.notify_all();
    }
  }
}

void WorkerPool::WakeAt(const std::shared_ptr<Job>& job, TimePoint deadline) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    if (job->armedAt_ <= deadline) return;
    job->armedAt_ = deadline;
    heap_.push_back(Timer{deadline, job});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    // Only a new earliest deadline shortens the sleep of timerLoop.
    first = heap_.front().at == deadline;
  }
  if (first && !manualTime_) timerCv_.notify_one();
}

void WorkerPool::popDueLocked(TimePoint now, std::vector<std::shared_ptr<Job>>& due) {
  while (!heap_.empty() && heap_.front().at <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    Timer t = std::move(heap_.back());
    heap_.pop_back();
    if (std::shared_ptr<Job> j = t.job.lock()) {
      // A timer superseded by an earlier one stays in the heap. Armed for 300 and then 100, the
      // job is woken at both, but the timer at 300 must not clear an armedAt_ set since.
      if (j->armedAt_ == t.at) j->armedAt_ = TimePoint::max();
      due.push_back(std::move(j));
    }
  }
}

void WorkerPool::timerLoop() {
  std::vector<std::shared_ptr<Job>> due;
  std::unique_lock<std::mutex> lock(timerMu_);
  while (!stopping_) {
    if (heap_.empty()) {
      timerCv_.wait(lock);
      continue;
    }
    const TimePoint at = heap_.front().at;
    if (Clock::now() < at) {
      timerCv_.wait_until(lock, at);
      continue;
    }
    popDueLocked(Clock::now(), due);
    lock.unlock();
    for (const std::shared_ptr<Job>& j : due) Wake(j);
    due.clear();
    lock.lock();
  }
}

void WorkerPool::AdvanceTime(Clock::duration d) {
  std::vector<std::shared_ptr<Job>> due;
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    manualNow_ += d;
    popDueLocked(manualNow_, due);
  }
  for (const std::shared_ptr<Job>& j : due) Wake(j);
}

void WorkerPool::WaitIdle() {
  std::unique_lock<std::mutex> lock(idleMu_);
  idleCv_.wait(lock, [&] { return pending_ == 0; });
}

}  // namespace bm::tcp
