/*
 * Maps each key to one slot in each of seven rows of different prime lengths, so keys that meet in
 * one row seldom meet in all. The update-and-report methods first judge the key by what its slots
 * held, then leave its mark in all seven, evicting whatever was there. Zero means an empty slot
 * throughout, so a mark must never be zero, and one empty slot proves that the key has not been
 * written.
 */
#include "stats/sketch.h"

#include <algorithm>
#include <cmath>

#include "base/fault.h"
#include "stats/primes.h"

namespace bm::stats {

std::array<uint32_t, kSketchRows> SketchRowLengths(uint32_t n) {
  const uint64_t tenfold = uint64_t{n} * 10;
  const auto start = static_cast<uint64_t>(std::ceil(static_cast<double>(tenfold) / 7.0));
  std::vector<uint32_t> primes;
  // The bound also protects the narrowing cast, since ten sevenths of a large n can exceed 32
  // bits. Near the limit fewer than seven primes may come back, which the next check catches.
  if (start < kPrimeLimit) primes = GetPrimesFrom(static_cast<uint32_t>(start), kSketchRows);
  if (primes.size() < kSketchRows) Panic("NewSketch unsupported size");
  std::array<uint32_t, kSketchRows> out{};
  std::copy(primes.begin(), primes.end(), out.begin());
  return out;
}

uint64_t Crc64(std::string_view bytes) {
  static const std::array<uint64_t, 256> table = [] {
    std::array<uint64_t, 256> t{};
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ULL : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint64_t crc = ~uint64_t{0};
  for (const char ch : bytes) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

namespace {

// Never returns 0, which would look like an empty slot. Key 0x100000000 has a zero low half and so
// gives 1 from its high half; key 0 gets a fixed nonzero value.
uint32_t Fingerprint(uint64_t key) {
  const auto low = static_cast<uint32_t>(key);
  if (low != 0) return low;
  if (key > 0xFFFFFFFFULL) return static_cast<uint32_t>(key >> 32);
  return 0x89A50209u;
}

// Undoes the 10/7 sizing, rounding up: a first row of 191 gives 134, a little above the nominal
// 128 because the row length was raised to a prime.
uint32_t CapacityOf(uint32_t row0) { return static_cast<uint32_t>((uint64_t{row0} * 7 + 9) / 10); }

}  // namespace

SetSketch::SetSketch(uint32_t n) : s_(n), capacity_(CapacityOf(s_.RowLength(0))) {}

int SetSketch::Update(uint64_t key) {
  const uint32_t fp = Fingerprint(key);
  int result = 1;
  for (int i = 0; i < kSketchRows; ++i) {
    uint32_t& slot = s_.At(i, key);
    // An empty slot settles the result at 0, even after a match in an earlier row. The loop still
    // runs on, because every row must receive the fingerprint.
    if (result != 0) {
      if (slot == 0) {
        result = 0;
      } else if (slot == fp) {
        result = 2;
      }
    }
    slot = fp;
  }
  // A sure newcomer raises both bounds on the number of distinct keys, a colliding one only the
  // upper; a match raises neither.
  if (result == 0) {
    ++used_lower_;
    ++used_upper_;
  } else if (result == 1) {
    ++used_upper_;
  }
  return result;
}

uint32_t LastSeen32Sketch::Lookup(uint64_t key) {
  uint32_t m = 0xFFFFFFFFu;
  for (int i = 0; i < kSketchRows; ++i) {
    const uint32_t v = s_.At(i, key);
    if (v == 0) return 0;
    m = std::min(m, v);
  }
  return m;
}

void LastSeen32Sketch::Update(uint64_t key, uint32_t value) {
  // A value of 0 would make the key read as never seen.
  for (int i = 0; i < kSketchRows; ++i) s_.At(i, key) = value;
}

std::string LastSeen32Sketch::String() const {
  std::string out;
  for (int i = 0; i < kSketchRows; ++i) {
    out += "Modulus " + std::to_string(s_.RowLength(i)) + ": [";
    bool first = true;
    for (const uint32_t v : s_.Row(i)) {
      if (!first) out += ' ';
      out += std::to_string(v);
      first = false;
    }
    out += "]\n";
  }
  return out;
}

LastSeen32pSketch::LastSeen32pSketch(uint32_t n) : s_(n), capacity_(CapacityOf(s_.RowLength(0))) {}

LastSeen32pSketch::Seen LastSeen32pSketch::LookupAndUpdate(uint64_t key, uint32_t t) {
  if (first_value_ == 0) {
    // Time 0 becomes 1 because a zero first_value_ means "not started". It also keeps the stored
    // word nonzero when the key's low half is 0, so this sketch needs no substitute fingerprint.
    first_value_ = last_value_ = (t == 0 ? 1 : t);
  } else if (t >= last_value_) {
    last_value_ = t;
  }
  const auto low = static_cast<uint32_t>(key);
  int state = 1;
  uint32_t result = 0xFFFFFFFFu;
  // Stops at the first empty slot. After a match it keeps looking for an empty one, but the time
  // stays that of the first matching row.
  for (int i = 0; i < kSketchRows && state != 0; ++i) {
    const uint64_t slot = s_.At(i, key);
    if (slot == 0) {
      state = 0;
      result = 0;
    } else if (state == 1) {
      const auto when = static_cast<uint32_t>(slot >> 32);
      if (static_cast<uint32_t>(slot) == low) {
        state = 2;
        result = when;
      } else {
        result = std::min(result, when);
      }
    }
  }
  // Packs the time above the key's low 32 bits. It stores the clock, not t: after 160, a call with
  // 50 writes 160 again. Writing waits for a second pass because the lookup may stop early.
  const uint64_t written = (uint64_t{last_value_} << 32) | low;
  for (int i = 0; i < kSketchRows; ++i) s_.At(i, key) = written;
  if (state == 0) {
    ++used_lower_;
    ++used_upper_;
  } else if (state == 1) {
    ++used_upper_;
  }
  return {result, state};
}

}  // namespace bm::stats
