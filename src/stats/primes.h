// The primes below 1,498,112, which size the rows of the hashed sketches.
#pragma once

#include <cstdint>
#include <vector>

namespace bm::stats {

inline constexpr uint32_t kPrimeLimit = 1'498'112;

// The `count` smallest primes not below `start` (fewer, or none, near the
// limit).
std::vector<uint32_t> GetPrimesFrom(uint32_t start, int count);

}  // namespace bm::stats
