// The low-level MD5 calls are deprecated in OpenSSL 3 in favour of EVP, but
// they hash on the stack with no context allocation and no provider lookup,
// which makes a query id about a third cheaper than through EVP.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "digest/query_id.h"

#include <openssl/md5.h>

namespace bm::digest {

uint64_t QueryId(std::string_view digest) {
  MD5_CTX ctx;
  unsigned char sum[MD5_DIGEST_LENGTH];
  MD5_Init(&ctx);
  MD5_Update(&ctx, digest.data(), digest.size());
  MD5_Final(sum, &ctx);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | sum[i];
  return id;
}

char* WriteQueryIdHex(uint64_t id, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out[i] = kDigits[id & 0xF];
    id >>= 4;
  }
  return out + 16;
}

std::string QueryIdHex(uint64_t id) {
  std::string s(16, '0');
  WriteQueryIdHex(id, s.data());
  return s;
}

}  // namespace bm::digest
