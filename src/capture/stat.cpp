/*
 * Adds up the decode errors and formats the counters as five lines of text; ConnTracked is not
 * among them.
 */
#include "capture/stat.h"

#include <cstdio>

namespace bm::capture {

std::uint64_t Stat::DecodeErrTotal() const {
  std::uint64_t sum = 0;
  for (const auto& [name, count] : DecodeErr) sum += count;
  return sum;
}

std::string Stat::String() const {
  // With each number at its widest the text takes 115 characters, so it is not truncated.
  char buf[160];
  std::snprintf(buf, sizeof buf, "Captured: %u\nDecodeErr: %llu\nReceived: %u\nDropped: %u\nIfDropped: %u",
                Captured, static_cast<unsigned long long>(DecodeErrTotal()), Received, Dropped, IfDropped);
  return buf;
}

}  // namespace bm::capture
