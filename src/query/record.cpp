#include "query/record.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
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

// The interned codes. Entries are written once, before the count that
// publishes them; readers load the count, then read entries below it.
class ErrorCodes {
 public:
  ErrorCodes() {
    static constexpr std::string_view kCommon[] = {
        "OTHER",     "ERR",       "WRONGTYPE",   "MOVED",      "ASK",     "NOSCRIPT",   "OOM",
        "NOAUTH",    "WRONGPASS", "NOPERM",      "READONLY",   "BUSY",    "CROSSSLOT",  "LOADING",
        "EXECABORT", "TRYAGAIN",  "CLUSTERDOWN", "MASTERDOWN", "MISCONF", "NOREPLICAS", "BUSYKEY",
        "NOPROTO",   "UNBLOCKED", "BUSYGROUP",   "NOGROUP",    "NOTBUSY", "UNKILLABLE", "INPROG",
    };
    for (std::string_view c : kCommon) add(c);
    count_.store(used_, std::memory_order_release);
  }

  uint16_t Intern(std::string_view code) {
    if (code.empty()) return 0;
    if (code.size() > kMaxErrorCodeLength) code = code.substr(0, kMaxErrorCodeLength);
    const std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 1; i < n; ++i) {
      if (view(i) == code) return static_cast<uint16_t>(i);
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = n; i < used_; ++i) {
      if (view(i) == code) return static_cast<uint16_t>(i);
    }
    if (used_ == kMaxErrorCodes) return kOtherErrorCode;
    const uint16_t id = add(code);
    count_.store(used_, std::memory_order_release);
    return id;
  }

  std::string_view Text(uint16_t id) const {
    if (id == 0 || id >= count_.load(std::memory_order_acquire)) return {};
    return view(id);
  }

 private:
  struct Entry {
    char text[kMaxErrorCodeLength];
    uint8_t len;
  };
  std::string_view view(std::size_t i) const { return std::string_view(codes_[i].text, codes_[i].len); }
  uint16_t add(std::string_view c) {
    Entry& e = codes_[used_];
    std::memcpy(e.text, c.data(), c.size());
    e.len = static_cast<uint8_t>(c.size());
    return static_cast<uint16_t>(used_++);
  }

  std::mutex mu_;
  std::array<Entry, kMaxErrorCodes> codes_{};
  std::size_t used_ = 1;  // 0 is no error
  std::atomic<std::size_t> count_{1};
};

ErrorCodes& Codes() {
  static ErrorCodes* c = new ErrorCodes;
  return *c;
}

}  // namespace

uint16_t InternErrorCode(std::string_view code) { return Codes().Intern(code); }
std::string_view ErrorCodeText(uint16_t id) { return Codes().Text(id); }
bool IsRedirectCode(std::string_view code) {
  auto is = [&](std::string_view w) {
    if (code.size() != w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if ((code[i] & ~0x20) != w[i]) return false;
    }
    return true;
  };
  return is("MOVED") || is("ASK");
}

std::string_view RecordView::Error() const { return ErrorCodeText(r_->error_code); }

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
    r.error_code = InternErrorCode(e->Error());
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
