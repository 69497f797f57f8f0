#include "query/record.h"

#include <algorithm>
#include <mutex>

#include "base/pool.h"

namespace bm::query {

namespace {

// Free batches, kept with their storage. Each thread keeps a few of its
// own; a full cache hands half to a shared depot under one lock and an
// empty one takes a handful back, so the lock is taken once per handful of
// batches, not once per batch (a batch is made on the capture thread and
// let go on a consumer's). Bounded: a batch beyond the depot goes back to
// the heap, and one that grew large gives its storage back before it is
// kept.
class Recycled {
 public:
  static constexpr std::size_t kCache = 64;  // per thread
  static constexpr std::size_t kHandful = kCache / 2;
  static constexpr std::size_t kDepot = 4096;
  static constexpr std::size_t kKeptRecords = 4 * kMaxBatchRecords;
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  static EventBatch* Take() {
    if (!t_dead) {
      std::vector<EventBatch*>& c = Local().batches;
      if (c.empty()) Refill(c);
      if (!c.empty()) {
        EventBatch* b = c.back();
        c.pop_back();
        return b;
      }
    }
    return new EventBatch;
  }

  static void Give(EventBatch* b) {
    b->Clear();
    if (b->mutable_records().capacity() > kKeptRecords) std::vector<EventRecord>().swap(b->mutable_records());
    if (b->mutable_bytes().capacity() > kKeptBytes) std::string().swap(b->mutable_bytes());
    if (t_dead) {
      delete b;
      return;
    }
    std::vector<EventBatch*>& c = Local().batches;
    if (c.size() >= kCache) Spill(c);
    c.push_back(b);
  }

 private:
  struct Depot {
    std::mutex mu;
    std::vector<EventBatch*> batches;
  };
  struct Cache {
    std::vector<EventBatch*> batches;
    Cache() { batches.reserve(kCache); }
    ~Cache() {
      // A thread that ends hands its batches to the depot, or frees them.
      while (!batches.empty()) Spill(batches);
      t_dead = true;
    }
  };
  // Set once this thread's cache is gone.
  static inline thread_local bool t_dead = false;

  // Leaked on purpose: batches let go during static destruction still return.
  static Depot& Shared() {
    static Depot* d = new Depot;
    return *d;
  }
  static Cache& Local() {
    thread_local Cache c;
    return c;
  }
  static void Refill(std::vector<EventBatch*>& c) {
    Depot& d = Shared();
    std::lock_guard<std::mutex> lock(d.mu);
    const std::size_t n = std::min(kHandful, d.batches.size());
    c.insert(c.end(), d.batches.end() - static_cast<std::ptrdiff_t>(n), d.batches.end());
    d.batches.resize(d.batches.size() - n);
  }
  static void Spill(std::vector<EventBatch*>& c) {
    const std::size_t n = std::min(kHandful, c.size());
    const auto first = c.end() - static_cast<std::ptrdiff_t>(n);
    {
      Depot& d = Shared();
      std::lock_guard<std::mutex> lock(d.mu);
      const std::size_t room = kDepot - std::min(kDepot, d.batches.size());
      const std::size_t keep = std::min(room, n);
      d.batches.insert(d.batches.end(), first, first + static_cast<std::ptrdiff_t>(keep));
      for (auto it = first + static_cast<std::ptrdiff_t>(keep); it != c.end(); ++it) delete *it;
    }
    c.erase(first, c.end());
  }
};

struct GiveBack {
  void operator()(EventBatch* b) const { Recycled::Give(b); }
};

}  // namespace

std::shared_ptr<EventBatch> AcquireBatch() {
  // The control block comes from the block pool: no heap call per batch.
  return std::shared_ptr<EventBatch>(Recycled::Take(), GiveBack{}, PoolAllocator<EventBatch>());
}

EventBatchPtr BatchOf(std::span<const QueryEvent* const> events) {
  std::shared_ptr<EventBatch> b = AcquireBatch();
  if (!events.empty()) {
    b->set_origin(events.front()->Origin());
    b->set_text_empty_reason(events.front()->TextEmptyReason());
  }
  // The verbs are copied too (the events' texts may go before the batch),
  // and the records point at them once every byte is in place.
  std::vector<ByteRange> verbs;
  verbs.reserve(events.size());
  for (const QueryEvent* e : events) {
    EventRecord r;
    r.query_id = e->QueryID();
    r.timestamp = e->Timestamp();
    r.duration = e->GetDuration();
    verbs.push_back(b->Append(e->Verb()));
    r.digest = b->Append(e->Digest());
    r.text = b->Append(e->Text());
    r.has_text = !e->Text().empty();
    r.outside_window = e->DurationOutsideWindow();
    r.truncated = e->DigestIsTruncated();
    r.blacklisted = e->IsBlacklisted();
    b->mutable_records().push_back(r);
  }
  for (std::size_t i = 0; i < verbs.size(); ++i) b->mutable_records()[i].verb = b->bytes(verbs[i]);
  return b;
}

EventBatchPtr BatchOf(const QueryEvent& event) {
  const QueryEvent* one[] = {&event};
  return BatchOf(one);
}

std::vector<QueryEventPtr> EventsOf(const EventBatchPtr& batch) {
  std::vector<QueryEventPtr> out;
  if (!batch) return out;
  // One block of views per batch, owning the batch.
  struct Views {
    EventBatchPtr batch;
    std::vector<RecordView> views;
  };
  auto v = std::make_shared<Views>();
  v->batch = batch;
  v->views.reserve(batch->size());
  for (const EventRecord& r : batch->records()) v->views.emplace_back(*batch, r);
  for (const RecordView& view : v->views) out.push_back(QueryEventPtr(v, &view));
  return out;
}

std::vector<QueryEventPtr> TakeEvents(QueryEventQueue& q) {
  std::vector<QueryEventPtr> out;
  EventBatchPtr b;
  while (q.TryTake(b) == TakeStatus::kValue) {
    for (QueryEventPtr& e : EventsOf(b)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace bm::query
