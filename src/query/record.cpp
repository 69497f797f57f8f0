#include "query/record.h"

#include <mutex>

#include "base/pool.h"

namespace bm::query {

namespace {

// Free batches, kept with their storage. Bounded: a batch beyond the bound
// goes back to the heap, and one that grew large gives its storage back
// before it is kept.
class Recycled {
 public:
  static constexpr std::size_t kKept = 4096;
  static constexpr std::size_t kKeptRecords = 4 * kMaxBatchRecords;
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  EventBatch* Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        EventBatch* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return new EventBatch;
  }

  void Give(EventBatch* b) {
    b->Clear();
    if (b->mutable_records().capacity() > kKeptRecords) std::vector<EventRecord>().swap(b->mutable_records());
    if (b->mutable_bytes().capacity() > kKeptBytes) std::string().swap(b->mutable_bytes());
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kKept) {
        if (free_.capacity() == 0) free_.reserve(kKept);
        free_.push_back(b);
        return;
      }
    }
    delete b;
  }

 private:
  std::mutex mu_;
  std::vector<EventBatch*> free_;
};

// Leaked on purpose: batches freed during static destruction still return.
Recycled& Pool() {
  static Recycled* r = new Recycled;
  return *r;
}

struct GiveBack {
  void operator()(EventBatch* b) const { Pool().Give(b); }
};

}  // namespace

std::shared_ptr<EventBatch> AcquireBatch() {
  // The control block comes from the block pool: no heap call per batch.
  return std::shared_ptr<EventBatch>(Pool().Take(), GiveBack{}, PoolAllocator<EventBatch>());
}

EventBatchPtr BatchOf(std::span<const QueryEvent* const> events) {
  std::shared_ptr<EventBatch> b = AcquireBatch();
  if (!events.empty()) {
    b->set_origin(events.front()->Origin());
    b->set_text_empty_reason(events.front()->TextEmptyReason());
  }
  for (const QueryEvent* e : events) {
    EventRecord r;
    r.query_id = e->QueryID();
    r.timestamp = e->Timestamp();
    r.duration = e->GetDuration();
    r.verb = e->Verb();
    r.digest = b->Append(e->Digest());
    r.text = b->Append(e->Text());
    r.has_text = !e->Text().empty();
    r.outside_window = e->DurationOutsideWindow();
    r.truncated = e->DigestIsTruncated();
    r.blacklisted = e->IsBlacklisted();
    b->mutable_records().push_back(r);
  }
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
