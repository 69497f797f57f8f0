#include "tcp/list.h"

#include "base/fault.h"

namespace bm::tcp {

List::List(IdxType capacity) : capacity_(capacity) {
  if (capacity == 0 || capacity == kNone) Panic("invalid list capacity");
  node_ = std::make_unique<Node[]>(capacity);
  freelist_ = std::make_unique<IdxType[]>(capacity);
  for (IdxType i = 0; i < capacity; ++i) {
    freelist_[i] = i;
    node_[i] = Node{0, kNone, kNone};
  }
}

List::IdxType List::PushBack(ElemType v) {
  if (length_ == capacity_) Panic("PushBack on a full list");
  const IdxType i = freelist_[length_];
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
  // Removing first makes room and leaves f on top of the free stack, so the new value takes over
  // the evicted node's index.
  const ElemType w = Remove(f);
  return Forced{PushBack(v), static_cast<int32_t>(f), w};
}

void List::MoveToBack(IdxType i) {
  if (!Contains(i)) Panic("MoveToBack and item not present");
  const IdxType b = node_[firstIdx_].prev;
  if (i == b) return;
  // In a ring a, b, c, making b the front already puts a last, so no link changes.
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
  if (length_ == 0 || i >= capacity_ || node_[i].next == kNone) Panic("Remove and item not present");
  --length_;
  freelist_[length_] = i;
  if (length_ > 0) {
    if (i == firstIdx_) firstIdx_ = node_[i].next;
    node_[node_[i].next].prev = node_[i].prev;
    node_[node_[i].prev].next = node_[i].next;
  } else {
    firstIdx_ = kNone;
  }
  node_[i].next = kNone;
  return node_[i].val;
}

Lru::Lru(uint32_t capacity) : list_(capacity) { known_.reserve(capacity); }

Lru::Pushed Lru::Push(uint64_t v) {
  if (auto it = known_.find(v); it != known_.end()) {
    list_.MoveToBack(it->second);
    return Pushed{0, kPresent};
  }
  const List::Forced f = list_.ForceBack(v);
  Pushed r{0, kAdded};
  if (f.evictedIdx >= 0) {
    // Without this the dropped value would still map to the node that now holds v.
    known_.erase(f.evictedVal);
    r = Pushed{f.evictedVal, kEvicted};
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

}  // namespace bm::tcp
