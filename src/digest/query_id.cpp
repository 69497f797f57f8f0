#include "digest/query_id.h"

#include <openssl/evp.h>

#include "base/fault.h"

namespace bm::digest {
namespace {

const EVP_MD* Md5() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

// One digest context per thread, reused for every id.
struct Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

uint64_t QueryId(std::string_view digest) {
  thread_local Context c;
  const EVP_MD* md = Md5();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || c.ctx == nullptr || EVP_DigestInit_ex2(c.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, digest.data(), digest.size()) != 1 || EVP_DigestFinal_ex(c.ctx, sum, &len) != 1 ||
      len < 8) {
    Panic("query id: MD5 is not available");
  }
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
