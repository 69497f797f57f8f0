/*
 * Counts keys in a fixed set of slots tied together by slot number: a hash index finds a key's
 * slot, and a min-heap has the slot with the smallest count on top. Add tries the last slot used,
 * then the index, and otherwise takes a free slot or the one on top of the heap. Each slot stores
 * its place in the heap, so a changed count can be moved from there. The three structures must
 * change together, or lookups and evictions hit the wrong key.
 */
#include "keystats/summary.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "base/fault.h"

namespace bm::keystats {

namespace {

// Equal bytes: short keys in two overlapping word compares, no call.
inline bool SameBytes(const char* a, std::string_view b) {
  // `a` must hold at least n bytes; the caller compares the lengths first. For n = 10 the words
  // cover bytes 0 to 7 and 2 to 9.
  const std::size_t n = b.size();
  if (n >= 8 && n <= 16) {
    uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 8);
    std::memcpy(&y0, b.data(), 8);
    std::memcpy(&x1, a + n - 8, 8);
    std::memcpy(&y1, b.data() + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  return std::memcmp(a, b.data(), n) == 0;
}

}  // namespace

uint64_t Summary::Hash(std::string_view key) {
  // Eight bytes at a time, each word multiplied in and folded (keys are
  // short; every byte counts).
  uint64_t h = 0x9e3779b97f4a7c15ull ^ (key.size() * 0xff51afd7ed558ccdull);
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, key.data() + i, 8);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
  }
  if (i < key.size()) {
    uint64_t w = 0;
    // The rest of the word stays zero. The length mixed in at the start tells a short tail from
    // one that really ends in zero bytes.
    std::memcpy(&w, key.data() + i, key.size() - i);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

Summary::Summary(std::size_t slots) {
  if (slots == 0 || slots > 0x7fffffffu) Panic("keystats::Summary: slots out of range");
  slots_.resize(slots);
  heap_.reserve(slots);
  // At least twice the slots, so the index is never more than half full and a probe always meets
  // kNone and ends. 1000 slots give 2048 cells and the mask 2047.
  const std::size_t indexSize = std::bit_ceil(slots * 2);
  index_.assign(indexSize, kNone);
  mask_ = indexSize - 1;
}

// The slots keep their old contents; Add overwrites a slot when it takes it again.
void Summary::Clear() {
  used_ = 0;
  total_ = 0;
  last_ = kNone;
  heap_.clear();
  std::fill(index_.begin(), index_.end(), kNone);
}

// Only hashes are compared, so two keys with the same 64-bit hash would share one slot.
uint32_t Summary::find(uint64_t hash) const {
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const uint32_t s = index_[i];
    if (s == kNone) return kNone;
    if (slots_[s].hash == hash) return s;
  }
}

void Summary::insertIndex(uint64_t hash, uint32_t slot) {
  std::size_t i = hash & mask_;
  while (index_[i] != kNone) i = (i + 1) & mask_;
  index_[i] = slot;
}

// Reads the hashes of the slots, so it must run before the evicted slot gets its new hash.
void Summary::eraseIndex(uint64_t hash) {
  std::size_t i = hash & mask_;
  while (index_[i] != kNone && slots_[index_[i]].hash != hash) i = (i + 1) & mask_;
  if (index_[i] == kNone) return;
  // Backward-shift deletion: later entries of the probe run move up so that
  // no lookup stops early at the hole.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; index_[j] != kNone; j = (j + 1) & mask_) {
    // With the hole at 3 and an entry at 5, home 4 stays, since its probe starts after the hole;
    // home 2 moves to 3, as its probe would stop there.
    const std::size_t home = slots_[index_[j]].hash & mask_;
    // Moves when its home does not lie cyclically in (hole, j].
    const bool inRange = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!inRange) {
      index_[hole] = index_[j];
      hole = j;
    }
  }
  index_[hole] = kNone;
}

void Summary::swapHeap(uint32_t a, uint32_t b) {
  std::swap(heap_[a], heap_[b]);
  slots_[heap_[a]].heapAt = a;
  slots_[heap_[b]].heapAt = b;
}

// Restores the heap after a count has grown, which can only push a slot away from the top.
void Summary::siftDown(uint32_t at) {
  const auto n = static_cast<uint32_t>(heap_.size());
  for (;;) {
    const uint32_t l = 2 * at + 1, r = l + 1;
    uint32_t least = at;
    if (l < n && slots_[heap_[l]].count < slots_[heap_[least]].count) least = l;
    if (r < n && slots_[heap_[r]].count < slots_[heap_[least]].count) least = r;
    if (least == at) return;
    swapHeap(at, least);
    at = least;
  }
}

void Summary::siftUp(uint32_t at) {
  while (at > 0) {
    const uint32_t parent = (at - 1) / 2;
    if (slots_[heap_[parent]].count <= slots_[heap_[at]].count) return;
    swapHeap(at, parent);
    at = parent;
  }
}

// Verbs are matched by the address of their text, not by its letters, so callers must pass the
// same static text each time. A count of 0 marks a free entry.
void Summary::countVerb(Slot& s, std::string_view verb, uint64_t n) {
  if (s.verbs[0].verb.data() == verb.data() && s.verbs[0].count != 0) {
    s.verbs[0].count += n;
    return;
  }
  for (VerbCount& v : s.verbs) {
    if (v.count != 0 && v.verb.data() == verb.data() && v.verb.size() == verb.size()) {
      v.count += n;
      return;
    }
  }
  for (VerbCount& v : s.verbs) {
    if (v.count == 0) {
      v = VerbCount{verb, n};
      return;
    }
  }
  // Beyond kVerbs verbs: counted in the total only.
}

void Summary::Add(std::string_view key, std::string_view verb, uint64_t n) {
  if (n == 0) return;
  total_ += n;
  // Commands come in runs on one key: the last key's slot is checked
  // before anything is hashed.
  if (last_ != kNone) {
    Slot& slot = slots_[last_];
    // A cut slot holds only the first kKeyBytes of its key, and a key of exactly that length could
    // match it wrongly; such slots go through the hash.
    if (!slot.cut && slot.keyLen == key.size() && SameBytes(slot.key, key)) {
      slot.count += n;
      countVerb(slot, verb, n);
      siftDown(slot.heapAt);
      return;
    }
  }
  const uint64_t h = Hash(key);
  uint32_t s = find(h);
  if (s != kNone) {
    Slot& slot = slots_[s];
    slot.count += n;
    countVerb(slot, verb, n);
    siftDown(slot.heapAt);
    last_ = s;
    return;
  }
  uint64_t inherited = 0;
  if (used_ < slots_.size()) {
    s = static_cast<uint32_t>(used_++);
    heap_.push_back(s);
    slots_[s].heapAt = static_cast<uint32_t>(heap_.size() - 1);
  } else {
    s = heap_[0];
    // Must come before the slot is overwritten: the index finds the entry by the old hash.
    eraseIndex(slots_[s].hash);
    inherited = slots_[s].count;
  }
  Slot& slot = slots_[s];
  slot.hash = h;
  slot.count = inherited + n;
  slot.error = inherited;
  slot.cut = key.size() > kKeyBytes;
  slot.keyLen = static_cast<uint16_t>(std::min(key.size(), kKeyBytes));
  if (slot.keyLen != 0) std::memcpy(slot.key, key.data(), slot.keyLen);
  for (VerbCount& v : slot.verbs) v = VerbCount{};
  countVerb(slot, verb, n);
  insertIndex(h, s);
  last_ = s;
  // Counts in use are at least 1, so 0 means a fresh slot at the end of the heap, which can only
  // rise. A reused slot sits on top and can only sink.
  if (inherited == 0) {
    siftUp(slot.heapAt);
  } else {
    siftDown(slot.heapAt);
  }
}

std::vector<Summary::Entry> Summary::Top(std::size_t top) const {
  // Sorts a copy, as the heap's own order must stay intact for the next Add.
  std::vector<uint32_t> order(heap_.begin(), heap_.end());
  const auto before = [this](uint32_t a, uint32_t b) {
    const Slot& x = slots_[a];
    const Slot& y = slots_[b];
    if (x.count != y.count) return x.count > y.count;
    return std::string_view(x.key, x.keyLen) < std::string_view(y.key, y.keyLen);
  };
  const std::size_t k = std::min(top, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), before);
  std::vector<Entry> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    const Slot& s = slots_[order[i]];
    Entry e;
    e.key.assign(s.key, s.keyLen);
    e.cut = s.cut;
    e.count = s.count;
    e.error = s.error;
    for (const VerbCount& v : s.verbs)
      if (v.count != 0) e.verbs.push_back(v);
    std::sort(e.verbs.begin(), e.verbs.end(), [](const VerbCount& a, const VerbCount& b) {
      return a.count != b.count ? a.count > b.count : a.verb < b.verb;
    });
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace bm::keystats
