/*
 * Sieves the odd numbers once, on first use, then answers each request by walking that table
 * upward from the start; 2 is handled apart because the table holds no even numbers.
 */
#include "stats/primes.h"

#include <cstddef>

namespace bm::stats {
namespace {

// Sieve of the odd numbers below the limit: bit k stands for 2k + 1.
const std::vector<bool>& OddPrimeBits() {
  static const std::vector<bool> bits = [] {
    std::vector<bool> b(kPrimeLimit / 2, true);
    b[0] = false;  // 1
    for (uint32_t p = 3; uint64_t{p} * p < kPrimeLimit; p += 2) {
      if (!b[p / 2]) continue;
      // Smaller multiples of p were cleared by smaller primes; steps of 2p skip the even ones.
      for (uint64_t m = uint64_t{p} * p; m < kPrimeLimit; m += 2 * p) b[m / 2] = false;
    }
    return b;
  }();
  return bits;
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint32_t start, int count) {
  std::vector<uint32_t> out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  const auto& bits = OddPrimeBits();
  // An even start moves up to the next odd number: 10 becomes 11.
  for (uint64_t v = start | 1u; v < kPrimeLimit && static_cast<int>(out.size()) < count; v += 2) {
    if (bits[v / 2]) out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

}  // namespace bm::stats
