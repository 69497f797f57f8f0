/*
 * Keeps a bounded set of 64-bit values in order of use and drops the oldest when a new one arrives
 * at capacity. The order is a ring of array indices, which stay valid when the array grows, and a
 * map leads from a value to its node. Every insertion or removal must change both, or the map
 * would point at a free or reused node.
 */
#include "base/lru.h"

#include <algorithm>

#include "base/fault.h"

namespace bm {

namespace {
constexpr std::size_t kFirstNodes = 16;
}  // namespace

List::List(IdxType capacity) : capacity_(capacity) {
  if (capacity == 0 || capacity == kNone) Panic("invalid list capacity");
}

List::IdxType List::PushBack(ElemType v) {
  if (length_ == capacity_) Panic("PushBack on a full list");
  IdxType i;
  if (freeIdx_ != kNone) {
    i = freeIdx_;
    // Free nodes form a stack linked through prev.
    freeIdx_ = node_[i].prev;
  } else {
    // Every node handed out holds a value: take a new one, doubling the
    // array (within the capacity) when it has no room left.
    if (node_.size() == node_.capacity()) {
      // With a capacity of 20, room is reserved for 16 nodes, then for 20 rather than 32.
      node_.reserve(std::min<std::size_t>(capacity_, std::max(kFirstNodes, node_.size() * 2)));
    }
    i = static_cast<IdxType>(node_.size());
    node_.push_back(Node{0, kNone, kNone});
  }
  node_[i].val = v;
  ++length_;
  if (firstIdx_ == kNone) {
    node_[i].prev = node_[i].next = i;
    firstIdx_ = i;
  } else {
    const IdxType b = node_[firstIdx_].prev;
    node_[i].prev = b;
    node_[i].next = firstIdx_;
    node_[b].next = i;
    node_[firstIdx_].prev = i;
  }
  return i;
}

List::Forced List::ForceBack(ElemType v) {
  if (length_ != capacity_) return Forced{PushBack(v), -1, 0};
  const IdxType f = firstIdx_;
  // Removing first frees node f, which PushBack then reuses at once, so the array doesn't grow.
  const ElemType w = Remove(f);
  return Forced{PushBack(v), static_cast<int32_t>(f), w};
}

void List::MoveToBack(IdxType i) {
  if (!Contains(i)) Panic("MoveToBack and item not present");
  const IdxType b = node_[firstIdx_].prev;
  if (i == b) return;
  // In a ring the front already follows the back: moving first from A to B in A, B, C gives B, C,
  // A.
  if (i == firstIdx_) {
    firstIdx_ = node_[i].next;
    return;
  }
  node_[node_[i].prev].next = node_[i].next;
  node_[node_[i].next].prev = node_[i].prev;
  node_[i].next = firstIdx_;
  node_[firstIdx_].prev = i;
  node_[i].prev = b;
  node_[b].next = i;
}

List::ElemType List::Remove(IdxType i) {
  if (length_ == 0 || i >= node_.size() || node_[i].next == kNone) Panic("Remove and item not present");
  --length_;
  if (length_ > 0) {
    if (i == firstIdx_) firstIdx_ = node_[i].next;
    node_[node_[i].next].prev = node_[i].prev;
    node_[node_[i].prev].next = node_[i].next;
  } else {
    firstIdx_ = kNone;
  }
  // A next of kNone marks the node as free, which is how a second Remove is caught.
  node_[i].next = kNone;
  node_[i].prev = freeIdx_;
  freeIdx_ = i;
  return node_[i].val;
}

Lru::Lru(uint32_t capacity) : list_(capacity) {}

Lru::Pushed Lru::Push(uint64_t v) {
  if (auto it = known_.find(v); it != known_.end()) {
    list_.MoveToBack(it->second);
    return Pushed{0, Outcome::kPresent};
  }
  const List::Forced f = list_.ForceBack(v);
  Pushed r{0, Outcome::kAdded};
  if (f.evicted_idx >= 0) {
    known_.erase(f.evicted_val);
    r = Pushed{f.evicted_val, Outcome::kEvicted};
  }
  known_[v] = f.idx;
  return r;
}

bool Lru::Refresh(uint64_t v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

bool Lru::Evict(uint64_t v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  list_.Remove(it->second);
  known_.erase(it);
  return true;
}

}  // namespace bm
