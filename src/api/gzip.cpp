/*
 * Compresses and decompresses whole gzip members in memory with zlib. Each call sets up and ends
 * its own stream, and returns either the complete output or an error, never a partial result.
 */
#include "api/gzip.h"

#include <zlib.h>

namespace bm::api {

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Err("gzip: invalid compression level " + std::to_string(level));
  }
  std::string out;
  // deflateBound covers the worst case for a single call, so one deflate with Z_FINISH must reach
  // the end of the stream.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  std::size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Err("gzip: compression failed");
  out.resize(n);
  return out;
}

Result<std::string> Gunzip(std::string_view data, std::size_t max_out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Err("gunzip: cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Truncated or empty input leaves inflate unable to progress; it then returns Z_BUF_ERROR,
    // which also keeps the loop from spinning.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return Err(rc == Z_BUF_ERROR ? "gunzip: unexpected EOF" : "gunzip: invalid data");
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Tested after each 16384-byte chunk, so out passes the limit by at most one chunk.
    if (out.size() > max_out) {
      inflateEnd(&z);
      return Err("gunzip: more than " + std::to_string(max_out) + " bytes");
    }
  }
  // The loop stops after the first member, so a second one appended to it is refused as well.
  bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (trailing) return Err("gunzip: data after the end of the stream");
  return out;
}

}  // namespace bm::api
