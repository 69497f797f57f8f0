// Fixed-size hashed sketches with seven rows each. Memory is fixed at
// creation; every operation touches exactly seven slots and allocates
// nothing. None of them locks: each instance belongs to one task.
//
// Collisions only ever make a sketch answer "seen" or "recently seen" more
// often than the truth, never less.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bm::stats {

inline constexpr int kSketchRows = 7;

// The seven row lengths for a nominal size n: the seven smallest primes not
// below ceil(n * 10 / 7). A size too large for seven primes is a fault
// ("NewSketch unsupported size"); the largest accepted n is 1,048,588.
std::array<uint32_t, kSketchRows> SketchRowLengths(uint32_t n);

// CRC-64/XZ (ECMA-182 polynomial, reflected, init and final XOR all ones).
uint64_t Crc64(std::string_view bytes);

namespace detail {

template <class Slot>
class Rows {
 public:
  explicit Rows(uint32_t n) : len_(SketchRowLengths(n)) {
    size_t total = 0;
    for (int i = 0; i < kSketchRows; ++i) {
      off_[i] = total;
      total += len_[i];
    }
    slots_.assign(total, Slot{});
  }
  Slot& At(int row, uint64_t key) { return slots_[off_[row] + key % len_[row]]; }
  uint32_t RowLength(int row) const { return len_[row]; }
  std::span<const Slot> Row(int row) const { return {slots_.data() + off_[row], len_[row]}; }
  void Clear() { std::fill(slots_.begin(), slots_.end(), Slot{}); }

 private:
  std::array<uint32_t, kSketchRows> len_;
  std::array<size_t, kSketchRows> off_{};
  std::vector<Slot> slots_;
};

}  // namespace detail

// Membership with 32-bit fingerprints.
class SetSketch {
 public:
  explicit SetSketch(uint32_t n);

  // 0: certainly new (an empty slot was found); 1: new but colliding (all
  // seven slots held other fingerprints); 2: seen before (or a full
  // collision).
  int Update(uint64_t key);

  uint32_t capacity() const { return capacity_; }
  uint32_t usedLower() const { return used_lower_; }
  uint32_t usedUpper() const { return used_upper_; }

 private:
  detail::Rows<uint32_t> s_;
  uint32_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

// SetSketch over byte strings, keyed by their CRC-64.
class SetByteSketch {
 public:
  explicit SetByteSketch(uint32_t n) : set_(n) {}
  int Update(std::string_view bytes) { return set_.Update(Crc64(bytes)); }
  const SetSketch& set() const { return set_; }

 private:
  SetSketch set_;
};

// Last-seen time per key, in the caller's unit; 0 means never.
class LastSeen32Sketch {
 public:
  explicit LastSeen32Sketch(uint32_t n) : s_(n) {}

  // The minimum of the seven slots (0 at the first empty one): never below
  // the key's true last update.
  uint32_t Lookup(uint64_t key);
  void Update(uint64_t key, uint32_t value);
  void Reset() { s_.Clear(); }
  // One line per row: "Modulus %d: %v\n".
  std::string String() const;

 private:
  detail::Rows<uint32_t> s_;
};

// Last-seen time with 32-bit fingerprints; its clock never goes back.
class LastSeen32pSketch {
 public:
  struct Seen {
    uint32_t last;  // state 2: the key's last time; state 1: the oldest time among the slots
    int state;      // 0 never seen, 1 not found among full slots, 2 seen
  };

  explicit LastSeen32pSketch(uint32_t n);

  Seen LookupAndUpdate(uint64_t key, uint32_t t);

  uint32_t capacity() const { return capacity_; }
  uint32_t usedLower() const { return used_lower_; }
  uint32_t usedUpper() const { return used_upper_; }
  uint32_t firstValue() const { return first_value_; }
  uint32_t lastValue() const { return last_value_; }

 private:
  detail::Rows<uint64_t> s_;
  uint32_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
  uint32_t first_value_ = 0;
  uint32_t last_value_ = 0;
};

}  // namespace bm::stats
