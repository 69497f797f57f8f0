// Signature Version 4 against the values AWS publishes: the signature test
// suite (AKIDEXAMPLE, us-east-1, service "service", 20150830T123600Z), the
// IAM ListUsers walk-through and the signing-key derivation example.
#include "aws/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace bm::aws {
namespace {

// The inputs shared by the vectors. The expected signatures depend on each byte of the secret and
// the date, so changing either breaks every vector at once.
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kDate[] = "20150830T123600Z";
// SHA-256 of empty input. It is the last line of the canonical request for each vector without a
// payload.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kStsToken[] =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRq"
    "TflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75Y"
    "U9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9K"
    "SYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// One published example. Keeping the intermediate values beside the signature helps to find a
// fault: a wrong canonical request points to ordering or encoding, while a wrong signature alone
// points to the key or the final HMAC.
struct Vector {
  const char* name;
  SigningRequest request;
  const char* service;
  // Published values; an empty text is not checked.
  std::string canonical_request;
  // Holds only the hash of the canonical request. The three lines before it are rebuilt in the
  // test from the date and the service.
  std::string string_to_sign_hash;  // last line of the string to sign
  std::string signature;
};

// Host and X-Amz-Date come first and the extras after them, whatever their names. Vectors such as
// the one with Content-Type thus depend on ComputeSignature to sort the headers.
std::vector<Header> SuiteHeaders(std::vector<Header> extra = {}) {
  std::vector<Header> h = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kDate}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// Each vector covers a rule of the canonical form. Param2 is given before Param1, so its signature
// matches only if the query is sorted. The value with "a   b   c" in quotes must come out with
// single spaces, so quotes do not protect the blanks inside them. The form post is the one with a
// payload, and its canonical request ends in that payload's hash.
TEST(SigV4, PublishedVectors) {
  const Vector vectors[] = {
      {"get-vanilla",
       {"GET", "/", {}, SuiteHeaders(), ""},
       "service",
       std::string("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n") +
           kEmptyHash,
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, SuiteHeaders(), ""},
       "service",
       "",
       "",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-header-value-trim",
       {"GET", "/", {}, SuiteHeaders({{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}), ""},
       "service",
       std::string("GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\n"
                   "x-amz-date:20150830T123600Z\n\nhost;my-header1;my-header2;x-amz-date\n") +
           kEmptyHash,
       "",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      // Values of a repeated name are joined by "," in the order given.
      {"get-header-key-duplicate",
       {"GET",
        "/",
        {},
        SuiteHeaders({{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}),
        ""},
       "service",
       std::string("GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value2,value2,value1\n"
                   "x-amz-date:20150830T123600Z\n\nhost;my-header1;x-amz-date\n") +
           kEmptyHash,
       "dc7f04a3abfde8d472b0ab1a418b741b7c67174dad1551b4117b15527fbe966c",
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"post-vanilla",
       {"POST", "/", {}, SuiteHeaders(), ""},
       "service",
       "",
       "",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded",
       {"POST",
        "/",
        {},
        SuiteHeaders({{"Content-Type", "application/x-www-form-urlencoded"}}),
        "Param1=value1"},
       "service",
       "POST\n/\n\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
       "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e",
       "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-sts-header-before",
       {"POST", "/", {}, SuiteHeaders({{"X-Amz-Security-Token", kStsToken}}), ""},
       "service",
       std::string(
           "POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\nx-amz-security-token:") +
           kStsToken + "\n\nhost;x-amz-date;x-amz-security-token\n" + kEmptyHash,
       "c237e1b440d4c63c32ca95b5b99481081cb7b13c7e40434868e71567c1a882f6",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
      // The IAM ListUsers example of the signing walk-through.
      {"iam-list-users",
       {"GET",
        "/",
        {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"Host", "iam.amazonaws.com"},
         {"X-Amz-Date", kDate}},
        ""},
       "iam",
       std::string("GET\n/\nAction=ListUsers&Version=2010-05-08\n"
                   "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
                   "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n") +
           kEmptyHash,
       "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };

  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    // The scope holds string views. They point at literals, constants and the vectors array, which
    // outlive the call.
    SigningScope scope{"AKIDEXAMPLE", kSecret, "us-east-1", v.service, kDate};
    Signature sig = ComputeSignature(v.request, scope);
    // Some vectors carry only a signature. For those the text is left empty and the comparison is
    // skipped, and the signature below still covers the whole computation.
    if (!v.canonical_request.empty()) {
      EXPECT_EQ(sig.canonical_request, v.canonical_request);
    }
    // The date here is the first eight characters of kDate. The text is written out by hand, so a
    // wrong cut in ComputeSignature would show.
    std::string scope_text = std::string("20150830/us-east-1/") + v.service + "/aws4_request";
    if (!v.string_to_sign_hash.empty()) {
      EXPECT_EQ(sig.string_to_sign,
                std::string("AWS4-HMAC-SHA256\n") + kDate + "\n" + scope_text + "\n" + v.string_to_sign_hash);
    }
    EXPECT_EQ(sig.signature, v.signature);
    // The signed header names are taken from the result, so this line checks the layout of the
    // header value and not the names. The names are covered by the canonical request, where it is
    // given, and by the signature.
    EXPECT_EQ(sig.authorization, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + scope_text +
                                     ", SignedHeaders=" + sig.signed_headers + ", Signature=" + v.signature);
  }
}

// Checks the key chain by itself, with another date than the vectors use. If this fails too, the
// fault is in the derivation and not in the canonical form. The key is raw bytes, so it is encoded
// to compare it as text.
TEST(SigV4, SigningKeyDerivationExample) {
  EXPECT_EQ(HexEncode(DeriveSigningKey(kSecret, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, AmzDateIsUtc) {
  // 2015-08-30 12:36:00 UTC.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
  // The fixed time gives the same text as kDate on a machine in any time zone. A version using
  // local time would pass only where the zone's offset is zero.
  EXPECT_EQ(AmzDate(t), kDate);
}

TEST(SigV4, UriEncodeKeepsOnlyUnreserved) {
  EXPECT_EQ(UriEncode("a-Z_0.~", false), "a-Z_0.~");
  // Encoding works on bytes, not on characters, so the three UTF-8 bytes of one character become
  // three escapes. A space becomes %20 and never "+", while a literal "+" becomes %2B.
  EXPECT_EQ(UriEncode("/a b/=+&\xe1\x88\xb4", false), "%2Fa%20b%2F%3D%2B%26%E1%88%B4");
  // Only the slash changes its treatment with keep_slash, so the space in a path is still escaped.
  // ComputeSignature uses this form for paths and the other for query names and values.
  EXPECT_EQ(UriEncode("/a b/", true), "/a%20b/");
}

}  // namespace
}  // namespace bm::aws
