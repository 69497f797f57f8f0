/*
 * Computes AWS Signature Version 4 from plain strings, with OpenSSL for the hashes.
 * ComputeSignature brings the request into a canonical text, hashes that into a string to sign,
 * derives a key bound to the date, region and service, and builds the Authorization value from the
 * result. The encoders and hash functions below it are stateless and feed those steps. The server
 * repeats the same computation, so a difference of a single byte in the canonical text makes the
 * signature fail.
 */
#include "aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/fault.h"
#include "base/strings.h"

namespace bm::aws {
namespace {

// Trims the value and folds runs of spaces into one, as the canonical form wants.
std::string TrimAll(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // A space is written only once a further character follows, so trailing blanks vanish; leading
  // ones are dropped because out is still empty. "  a \t b " gives "a b".
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned so that values from 0x80 up don't give a negative index: 0xC3
  // gives "c3".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const unsigned char* r = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  BM_CHECK(r != nullptr, "HMAC-SHA256 failed");
  // The digest is raw bytes and may contain zeros, so the string is built from the length, not
  // from a terminator.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Each HMAC result is the key of the next step, so the order date, region, service is fixed. The
// steps need the raw digests; hex text would give another key.
std::string DeriveSigningKey(std::string_view secret_access_key, std::string_view date,
                             std::string_view region, std::string_view service) {
  std::string k_secret = "AWS4";
  k_secret += secret_access_key;
  std::string k_date = HmacSha256(k_secret, date);
  std::string k_region = HmacSha256(k_date, region);
  std::string k_service = HmacSha256(k_region, service);
  return HmacSha256(k_service, "aws4_request");
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". A '%' is encoded too, as "%25", so text
  // that is already encoded gets encoded a second time.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signature ComputeSignature(const SigningRequest& request, const SigningScope& scope) {
  Signature sig;

  // Canonical query: encoded names and values, sorted by name then value.
  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(request.query.size());
  for (const auto& [name, value] : request.query) {
    query.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  // Sorting comes after encoding because the order is defined on the encoded bytes, which can
  // differ from the order of the raw text.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += name;
    canonical_query += '=';
    canonical_query += value;
  }

  // Canonical headers: lower-case names, sorted; repeated names joined by ",".
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) headers.emplace_back(ToLower(name), TrimAll(value));
  // The sort must be stable: values of a repeated name are joined in the order the caller gave
  // them.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // After each header canonical_headers ends in a newline, which this branch relies on. Two "a"
    // headers with values 1 and 2 give "a:1\n", then "a:1,", then "a:1,2\n", and "a" is listed
    // once in signed_headers.
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      canonical_headers.back() = ',';  // replaces the previous newline
    } else {
      if (!sig.signed_headers.empty()) sig.signed_headers += ';';
      sig.signed_headers += headers[i].first;
      canonical_headers += headers[i].first;
      canonical_headers += ':';
    }
    canonical_headers += headers[i].second;
    canonical_headers += '\n';
  }

  std::string path = request.path.empty() ? "/" : request.path;
  // canonical_headers already ends in a newline, so the one added here leaves an empty line before
  // the signed header names.
  sig.canonical_request = request.method + '\n' + UriEncode(path, true) + '\n' + canonical_query + '\n' +
                          canonical_headers + '\n' + sig.signed_headers + '\n' + Sha256Hex(request.payload);

  // The date is taken from the same timestamp that is signed, so the scope and the key cannot
  // disagree with it: "20150830T123600Z" gives "20150830".
  std::string_view date = scope.amz_date.substr(0, 8);
  std::string credential_scope = std::string(date) + '/' + std::string(scope.region) + '/' +
                                 std::string(scope.service) + "/aws4_request";
  sig.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(scope.amz_date) + '\n' + credential_scope + '\n' +
                       Sha256Hex(sig.canonical_request);

  std::string key = DeriveSigningKey(scope.secret_access_key, date, scope.region, scope.service);
  sig.signature = HexEncode(HmacSha256(key, sig.string_to_sign));
  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + std::string(scope.access_key_id) + '/' +
                      credential_scope + ", SignedHeaders=" + sig.signed_headers +
                      ", Signature=" + sig.signature;
  return sig;
}

}  // namespace bm::aws
