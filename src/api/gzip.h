// gzip compression of request bodies (zlib).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace bm::api {

// level -1 is zlib's default level.
Result<std::string> Gzip(std::string_view data, int level = -1);
// Whole-member decompression, bounded: more than max_out bytes is an error.
Result<std::string> Gunzip(std::string_view data, std::size_t max_out = 64 << 20);

}  // namespace bm::api
