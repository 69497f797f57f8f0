#include "tcp/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/fault.h"

namespace bm::tcp {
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
  EXPECT_EQ(f.evictedIdx, 0);
  EXPECT_EQ(f.evictedVal, 7u);
  EXPECT_THAT(Order(l), testing::ElementsAre(8));
}

TEST(ListTest, ForceBackWithRoomEvictsNothing) {
  List l(2);
  List::Forced f = l.ForceBack(5);
  EXPECT_EQ(f.idx, 0u);
  EXPECT_EQ(f.evictedIdx, -1);
  EXPECT_EQ(f.evictedVal, 0u);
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

TEST(LruTest, PushOutcomes) {
  Lru lru(3);
  for (uint64_t v : {1, 2, 3}) EXPECT_EQ(lru.Push(v).outcome, Lru::kAdded);
  Lru::Pushed p = lru.Push(2);  // known, list full: nothing evicted
  EXPECT_EQ(p.outcome, Lru::kPresent);
  EXPECT_EQ(p.evicted, 0u);
  EXPECT_EQ(lru.Len(), 3u);

  p = lru.Push(4);
  EXPECT_EQ(p.outcome, Lru::kEvicted);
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
  EXPECT_EQ(lru.Push(4).outcome, Lru::kAdded);
}

}  // namespace
}  // namespace bm::tcp
