// URLs as proxy settings and request addresses are written.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace bm::net {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "host:3128" of "localhost:3128" read as scheme "localhost"
  std::string user;    // percent-decoded
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;  // as written: name or [v6], with ":port" when given
  std::string path;
  std::string raw_query;

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // empty when not given
  // The URL as text with the password replaced by "xxxxx".
  std::string Redacted() const;
};

// Parses an absolute or relative URL. Errors read
//   parse "::x": missing protocol scheme
// and never show a password (the text is shown redacted).
Result<Url> ParseUrl(std::string_view raw);

// raw with any user information removed, for logs and error texts.
std::string StripUserInfo(std::string_view raw);

}  // namespace bm::net
