// Bounded usage lists of 64-bit values.
//
// List keeps values in order of last use (front = least recently used) in one
// array of nodes that grows with the number of values held, by doubling, up
// to the capacity: a list of capacity 2^32 - 2 costs a few hundred bytes until
// it is used. Every operation is constant-time; only a PushBack that needs a
// node never used before may allocate (amortised: when the array doubles).
// Freed nodes are reused, the most recently freed first. A value's node index
// stays valid while it is in the list, so owners store it beside the value
// (the connection table keeps one per connection).
//
// Lru adds a map from value to node index: set semantics with eviction of the
// least recently used value.
//
// Neither container locks: each has one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace bm {

class List {
 public:
  using ElemType = uint64_t;
  using IdxType = uint32_t;
  static constexpr IdxType kNone = 0xFFFFFFFFu;

  // A zero capacity is a fault ("invalid list capacity"); so is the free
  // marker 0xFFFFFFFF, which could not address its last node. Nothing is
  // allocated for the capacity itself.
  explicit List(IdxType capacity);

  List(const List&) = delete;
  List& operator=(const List&) = delete;
  List(List&&) noexcept = default;
  List& operator=(List&&) noexcept = default;

  // Appends v as the most recently used value. The list must not be full.
  IdxType PushBack(ElemType v);

  struct Forced {
    IdxType idx;           // node index of the new value
    int32_t evicted_idx;   // -1 when nothing was evicted
    ElemType evicted_val;  // 0 when nothing was evicted
  };
  // PushBack, first evicting the front value when the list is full.
  Forced ForceBack(ElemType v);

  // Marks node i as the most recently used. i must be in the list.
  void MoveToBack(IdxType i);

  // Takes node i out of the list and returns its value. Removing a free node
  // is the fault "Remove and item not present".
  ElemType Remove(IdxType i);

  bool IsFull() const { return length_ == capacity_; }
  IdxType Front() const { return firstIdx_; }
  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  // Nodes that the array has room for now (at most Cap()).
  std::size_t Allocated() const { return node_.capacity(); }
  // True when node i holds a value.
  bool Contains(IdxType i) const { return i < node_.size() && node_[i].next != kNone; }
  ElemType Value(IdxType i) const { return node_[i].val; }
  IdxType Next(IdxType i) const { return node_[i].next; }
  IdxType Prev(IdxType i) const { return node_[i].prev; }

 private:
  // A free node has next == kNone; its prev links the free nodes, the most
  // recently freed first.
  struct Node {
    ElemType val;
    IdxType prev;
    IdxType next;
  };

  // Every node ever handed out: indices below node_.size().
  std::vector<Node> node_;
  IdxType freeIdx_ = kNone;  // the most recently freed node
  IdxType firstIdx_ = kNone;
  IdxType length_ = 0;
  IdxType capacity_ = 0;
};

class Lru {
 public:
  enum class Outcome : uint8_t { kAdded = 0, kPresent = 1, kEvicted = 2 };
  struct Pushed {
    uint64_t evicted;  // the dropped value for kEvicted, else 0
    Outcome outcome;
  };

  explicit Lru(uint32_t capacity);

  // Adds v as the most recently used value (or refreshes it when present).
  Pushed Push(uint64_t v);
  // Moves v to the back if present.
  bool Refresh(uint64_t v);
  // Removes v if present.
  bool Evict(uint64_t v);

  bool Contains(uint64_t v) const { return known_.count(v) != 0; }
  uint32_t Len() const { return list_.Len(); }
  const List& list() const { return list_; }

 private:
  List list_;
  std::unordered_map<uint64_t, uint32_t> known_;
};

}  // namespace bm
