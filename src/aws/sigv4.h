// AWS Signature Version 4 for requests signed in the Authorization header.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bm::aws {

using Header = std::pair<std::string, std::string>;

// The parts of a request that the signature covers.
struct SigningRequest {
  std::string method;
  std::string path = "/";       // raw path, not yet URI-encoded
  std::vector<Header> query;    // raw names and values, not yet encoded
  std::vector<Header> headers;  // every header listed here is signed
  std::string_view payload;
};

// The intermediate results, kept for tests and debugging.
struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "content-type;host;x-amz-date"
  std::string signature;       // 64 hex digits
  std::string authorization;   // the Authorization header value
};

struct SigningScope {
  std::string_view access_key_id;
  std::string_view secret_access_key;
  std::string_view region;
  std::string_view service;
  std::string_view amz_date;  // "20150830T123600Z"; its first 8 characters are the date
};

// Signs request as it is; its headers must already hold Host and X-Amz-Date
// (and X-Amz-Security-Token when there is a session token).
Signature ComputeSignature(const SigningRequest& request, const SigningScope& scope);

// The X-Amz-Date text of a time: "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// HMAC-SHA256 of data under key, as 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service), "aws4_request").
std::string DeriveSigningKey(std::string_view secret_access_key, std::string_view date,
                             std::string_view region, std::string_view service);

std::string HexEncode(std::string_view bytes);

// Percent-encodes everything but A-Z a-z 0-9 - _ . ~ (and '/' when keep_slash).
std::string UriEncode(std::string_view s, bool keep_slash);

}  // namespace bm::aws
