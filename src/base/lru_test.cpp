#include "base/lru.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <random>
#include <vector>

#include "base/fault.h"

namespace bm {
namespace {

// Values from front (least recently used) to back, walking the ring both ways.
std::vector<uint64_t> Order(const List& l) {
  std::vector<uint64_t> fwd, back;
  if (l.Front() == List::kNone) return fwd;
  List::IdxType i = l.Front();
  do {
    fwd.push_back(l.Value(i));
    i = l.Next(i);
  } while (i != l.Front() && fwd.size() <= l.Cap());
  i = l.Prev(l.Front());
  for (size_t n = 0; n < fwd.size(); ++n, i = l.Prev(i)) back.insert(back.begin(), l.Value(i));
  EXPECT_EQ(fwd, back) << "prev and next links disagree";
  EXPECT_EQ(fwd.size(), l.Len());
  return fwd;
}

TEST(ListTest, CapacityOneEvictsAndReusesIndex) {
  List l(1);
  EXPECT_EQ(l.PushBack(7), 0u);
  EXPECT_TRUE(l.IsFull());
  List::Forced f = l.ForceBack(8);
  EXPECT_EQ(f.idx, 0u);
  EXPECT_EQ(f.evicted_idx, 0);
  EXPECT_EQ(f.evicted_val, 7u);
  EXPECT_THAT(Order(l), testing::ElementsAre(8));
}

TEST(ListTest, ForceBackWithRoomEvictsNothing) {
  List l(2);
  List::Forced f = l.ForceBack(5);
  EXPECT_EQ(f.idx, 0u);
  EXPECT_EQ(f.evicted_idx, -1);
  EXPECT_EQ(f.evicted_val, 0u);
}

TEST(ListTest, MoveToBack) {
  List l(3);
  List::IdxType a = l.PushBack(1), b = l.PushBack(2), c = l.PushBack(3);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 2u);
  l.MoveToBack(c);  // the back: nothing changes
  EXPECT_THAT(Order(l), testing::ElementsAre(1, 2, 3));
  l.MoveToBack(a);  // the front: the ring rotates
  EXPECT_THAT(Order(l), testing::ElementsAre(2, 3, 1));
  EXPECT_EQ(l.Front(), b);
  l.MoveToBack(c);  // a middle node
  EXPECT_THAT(Order(l), testing::ElementsAre(2, 1, 3));
}

TEST(ListTest, RemoveAndReuse) {
  List l(4);
  List::IdxType a = l.PushBack(1);
  EXPECT_EQ(l.Remove(a), 1u);
  EXPECT_EQ(l.Front(), List::kNone);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.PushBack(2), a);

  List::IdxType b = l.PushBack(3), c = l.PushBack(4);
  EXPECT_EQ(l.Remove(b), 3u);  // middle
  EXPECT_THAT(Order(l), testing::ElementsAre(2, 4));
  EXPECT_EQ(l.Remove(a), 2u);  // front
  EXPECT_EQ(l.Front(), c);
  EXPECT_THAT(Order(l), testing::ElementsAre(4));
  EXPECT_EQ(l.PushBack(5), a);  // most recently freed index first
}

TEST(ListTest, Faults) {
  EXPECT_THROW(List(0), Fault);
  EXPECT_THROW(List(0xFFFFFFFFu), Fault);
  List l(2);
  EXPECT_THROW(l.Remove(0), Fault);  // empty list
  List::IdxType a = l.PushBack(1);
  l.PushBack(2);
  l.Remove(a);
  try {
    l.Remove(a);
    FAIL() << "second Remove succeeded";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "Remove and item not present");
  }
  EXPECT_THROW(l.Remove(99), Fault);  // out of range, not undefined behaviour
}

// Random pushes (forced at the limit), moves and removals against a plain
// list, at limits below, at and well past the first array size, so that
// the node array grows while evictions and reuse go on.
TEST(ListTest, MatchesAReferenceModelWhileGrowing) {
  for (const uint32_t cap : {1u, 3u, 16u, 17u, 100u, 3000u}) {
    SCOPED_TRACE(cap);
    List l(cap);
    std::list<std::pair<uint64_t, List::IdxType>> ref;  // front = least recently used
    std::mt19937_64 rng(cap);
    uint64_t next = 1;
    std::size_t peak = 0;
    for (int step = 0; step < 20000; ++step) {
      const unsigned op = rng() % 8;
      if (op < 4 || ref.empty()) {
        const List::Forced f = l.ForceBack(next);
        if (ref.size() == cap) {
          ASSERT_EQ(f.evicted_val, ref.front().first);
          ASSERT_EQ(static_cast<List::IdxType>(f.evicted_idx), ref.front().second);
          ref.pop_front();
        } else {
          ASSERT_EQ(f.evicted_idx, -1);
        }
        ASSERT_LT(f.idx, cap);
        ref.emplace_back(next++, f.idx);
      } else {
        auto it = ref.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % ref.size()));
        if (op < 6) {
          l.MoveToBack(it->second);
          ref.splice(ref.end(), ref, it);
        } else {
          ASSERT_EQ(l.Remove(it->second), it->first);
          ref.erase(it);
        }
      }
      peak = std::max(peak, ref.size());
      if (step % 97 == 0) {
        std::vector<uint64_t> want;
        for (const auto& [v, i] : ref) want.push_back(v);
        ASSERT_EQ(Order(l), want) << "step " << step;
      }
    }
    // The array holds what was used, not the limit.
    EXPECT_LE(l.Allocated(), std::max<std::size_t>(16, 2 * peak));
    EXPECT_LE(l.Allocated(), cap);
  }
}

// The largest limit costs nothing up front and grows with use; evictions
// start only at the limit.
TEST(ListTest, LargestCapacityGrowsWithUse) {
  List l(0xFFFFFFFEu);
  EXPECT_EQ(l.Allocated(), 0u);
  EXPECT_EQ(l.Cap(), 0xFFFFFFFEu);
  for (uint64_t v = 0; v < 1000; ++v) EXPECT_EQ(l.ForceBack(v).evicted_idx, -1);
  EXPECT_EQ(l.Len(), 1000u);
  EXPECT_LT(l.Allocated(), 2048u);
  EXPECT_FALSE(l.IsFull());
}

TEST(LruTest, PushOutcomes) {
  Lru lru(3);
  for (uint64_t v : {1, 2, 3}) EXPECT_EQ(lru.Push(v).outcome, Lru::Outcome::kAdded);
  Lru::Pushed p = lru.Push(2);  // known, list full: nothing evicted
  EXPECT_EQ(p.outcome, Lru::Outcome::kPresent);
  EXPECT_EQ(p.evicted, 0u);
  EXPECT_EQ(lru.Len(), 3u);

  p = lru.Push(4);
  EXPECT_EQ(p.outcome, Lru::Outcome::kEvicted);
  EXPECT_EQ(p.evicted, 1u);
  EXPECT_FALSE(lru.Contains(1));

  Lru other(3);
  for (uint64_t v : {1, 2, 3}) other.Push(v);
  other.Push(1);
  p = other.Push(4);
  EXPECT_EQ(p.evicted, 2u);
  EXPECT_TRUE(other.Contains(1));
}

TEST(LruTest, RefreshAndEvict) {
  Lru lru(2);
  EXPECT_FALSE(lru.Refresh(1));
  EXPECT_FALSE(lru.Evict(1));
  EXPECT_EQ(lru.Len(), 0u);
  lru.Push(1);
  lru.Push(2);
  EXPECT_TRUE(lru.Refresh(1));
  EXPECT_EQ(lru.Push(3).evicted, 2u);
  EXPECT_TRUE(lru.Evict(1));
  EXPECT_FALSE(lru.Contains(1));
  EXPECT_EQ(lru.Len(), 1u);
  EXPECT_EQ(lru.Push(4).outcome, Lru::Outcome::kAdded);
}

}  // namespace
}  // namespace bm
