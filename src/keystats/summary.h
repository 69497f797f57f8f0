// A bounded summary of the most frequent keys (the Space-Saving algorithm).
//
// The summary has a fixed number of slots m, made at construction; nothing
// is allocated afterwards, whatever the number of distinct keys. A key that
// has a slot counts up in it; a new key takes the slot of the smallest count
// c, starts at c + 1 and records c as its error. Hence, after N counted
// occurrences:
//   - every kept count over-estimates its key's true count by at most its
//     error, and count - error is a lower bound of the true count;
//   - every error is at most the smallest kept count, which is at most N / m;
//   - every key that occurred more than N / m times has a slot.
// Bound() is that smallest kept count once every slot is taken (0 before:
// the counts are exact then).
//
// Keys are told apart by a 64-bit hash of their whole text; the text kept
// for display is cut at kKeyBytes. Each slot counts its key by verb for up
// to kVerbs verbs (the verb texts must outlive the summary: the command
// table's names); occurrences under other verbs, or before the key took its
// slot, are in the count only.
//
// Not thread-safe: the caller locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bm::keystats {

class Summary {
 public:
  static constexpr std::size_t kKeyBytes = 128;
  static constexpr std::size_t kVerbs = 4;

  struct VerbCount {
    std::string_view verb;
    uint64_t count = 0;
  };
  struct Entry {
    std::string key;   // cut at kKeyBytes
    bool cut = false;  // the key was longer
    uint64_t count = 0;
    uint64_t error = 0;
    std::vector<VerbCount> verbs;  // by count, largest first
  };

  explicit Summary(std::size_t slots);

  // Counts one occurrence of the key under the verb.
  void Add(std::string_view key, std::string_view verb, uint64_t n = 1);

  // The largest counts, at most `top`, largest first (ties by key).
  std::vector<Entry> Top(std::size_t top) const;

  uint64_t Bound() const { return used_ == slots_.size() ? slots_[heap_[0]].count : 0; }
  uint64_t Total() const { return total_; }
  std::size_t Slots() const { return slots_.size(); }
  std::size_t Used() const { return used_; }
  void Clear();

  // The text that identifies a key (exposed for tests).
  static uint64_t Hash(std::string_view key);

 private:
  struct Slot {
    uint64_t hash = 0;
    uint64_t count = 0;
    uint64_t error = 0;
    uint32_t heapAt = 0;
    uint16_t keyLen = 0;
    bool cut = false;
    VerbCount verbs[kVerbs];
    char key[kKeyBytes];
  };

  uint32_t find(uint64_t hash) const;  // slot index, or kNone
  void insertIndex(uint64_t hash, uint32_t slot);
  void eraseIndex(uint64_t hash);
  void siftDown(uint32_t at);
  void siftUp(uint32_t at);
  void swapHeap(uint32_t a, uint32_t b);
  static void countVerb(Slot& s, std::string_view verb, uint64_t n);

  static constexpr uint32_t kNone = 0xffffffffu;
  std::vector<Slot> slots_;
  std::vector<uint32_t> heap_;   // slot indices, a min-heap by count
  std::vector<uint32_t> index_;  // open addressing by hash: slot index or kNone
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
  uint64_t total_ = 0;
  uint32_t last_ = kNone;  // the slot counted last
};

}  // namespace bm::keystats
