// Query ids: the 64-bit name of a query, derived from its digest text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bm::digest {

// The first 8 bytes of the MD5 digest of `digest`, read big-endian.
uint64_t QueryId(std::string_view digest);

// The id as 16 lower-case hexadecimal digits (%016x), as written in metric
// names.
std::string QueryIdHex(uint64_t id);

// Writes the 16 digits of QueryIdHex to out[0..15] (no terminator); returns
// out + 16.
char* WriteQueryIdHex(uint64_t id, char* out);

}  // namespace bm::digest
