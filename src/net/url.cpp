/*
 * Splits URL text into its parts and produces forms of it for messages. ParseUrl runs Parse and
 * wraps its error with the redacted input, so the inner errors need not repeat the URL. Parse cuts
 * the text from the outside in: fragment, scheme, query, then user information and host, and what
 * remains is the path. Url keeps the host as written, and Hostname and Port split it on demand.
 * StripUserInfo and RedactRaw work on the raw text without parsing, so they also serve for input
 * that Parse rejects.
 */
#include "net/url.h"

#include <cctype>

namespace bm::net {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives the value of a hexadecimal digit in either case, or -1 for another character.
int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes: "%41" becomes 4 * 16 + 1 = 65, the letter A. An escape cut off by the
// end of the text, such as "%4", is an error, as is one with a digit that is not hexadecimal. "+"
// stays a plus sign.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Err("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
    int hi = Unhex(s[i + 1]);
    int lo = Unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return Err("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Redacts the password of an authority-bearing raw text for messages.
std::string RedactRaw(std::string_view raw) {
  std::size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  start += 2;
  std::size_t end = raw.find_first_of("/?#", start);
  std::string_view auth =
      raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  std::size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "xxxxx";
  out += raw.substr(start + at);
  return out;
}

// Checks the host with its optional port. A port may be empty, as in "h:", but otherwise holds
// digits only; its range is not checked here.
Status ValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t end = host.find(']');
    if (end == std::string_view::npos) return Err("missing ']' in host");
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Err("invalid port \"" + std::string(rest) + "\" after host");
      for (char c : rest.substr(1)) {
        if (!IsDigit(c)) return Err("invalid port \"" + std::string(rest) + "\" after host");
      }
    }
    return Ok();
  }
  // Splits at the last colon. For an IPv6 address without brackets, such as "::1", a colon is left
  // in the host part and refused below, so such addresses need brackets.
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    for (char c : port.substr(1)) {
      if (!IsDigit(c)) return Err("invalid port \"" + std::string(port) + "\" after host");
    }
    host = host.substr(0, colon);
  }
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so names in UTF-8 are accepted. The cast to unsigned char is needed
    // because std::isalnum is undefined for negative values.
    if (u < 0x80 && !std::isalnum(u) &&
        std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos) {
      return Err("invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  return Ok();
}

Result<Url> Parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Err("net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = raw;
  // The fragment is dropped and not stored. It goes first so that a "?" or ":" inside it is not
  // taken for a delimiter.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Err("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A scheme not followed by a slash: "localhost:3128" gives scheme "localhost" and opaque
      // "3128", with no host.
      u.opaque = std::string(rest);
      return u;
    }
    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Err("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && rest.substr(0, 3) != "///") {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information, so an unescaped "@" in a password does not become
    // part of the host.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      for (char c : info) {
        unsigned char x = static_cast<unsigned char>(c);
        if (x < 0x80 && !std::isalnum(x) &&
            std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
          return Err("net/url: invalid userinfo");
        }
      }
      // The first colon separates user and password, so "u:p:q" gives the password "p:q".
      // Splitting comes before decoding, which lets "%3A" stand for a colon inside the user name.
      std::size_t colon = info.find(':');
      auto user = Unescape(info.substr(0, colon));
      if (!user.ok()) return user.error();
      u.user = *user;
      u.has_user = true;
      if (colon != std::string_view::npos) {
        auto pw = Unescape(info.substr(colon + 1));
        if (!pw.ok()) return pw.error();
        u.password = *pw;
        // Tells an empty password ("u:@h") from none at all ("u@h").
        u.has_password = true;
      }
      authority = authority.substr(at + 1);
    }
    if (auto s = ValidHost(authority); !s.ok()) return s.error();
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    std::size_t end = h.find(']');
    // For "[::1]:80" the bracket closes at 4, so 3 characters from position 1 give "::1".
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  std::size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  std::size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    // Starting the search at the bracket skips the colons inside an IPv6 address.
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  std::size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::Redacted() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) return out + opaque;
  if (!host.empty() || has_user) {
    out += "//";
    if (has_user) {
      out += user;
      if (has_password) out += ":xxxxx";
      out += "@";
    }
    out += host;
  }
  out += path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

Result<Url> ParseUrl(std::string_view raw) {
  auto u = Parse(raw);
  if (!u.ok()) return Err("parse \"" + RedactRaw(raw) + "\": " + u.error().message());
  return u;
}

std::string StripUserInfo(std::string_view raw) {
  std::size_t start = raw.find("://");
  if (start == std::string_view::npos) return std::string(raw);
  start += 3;
  std::size_t end = raw.find_first_of("/?#", start);
  std::string_view auth =
      raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start));
  out += raw.substr(start + at + 1);
  return out;
}

}  // namespace bm::net
