/*
 * Checks one API request and builds its answer together with the JSON line that describes it.
 * Handle splits the target, lets Classify find the service and its method, checks the headers,
 * unpacks and parses the body, and passes it to CheckShape. The first check that fails decides the
 * status. The helpers report problems as text, with an empty string meaning that nothing is wrong.
 * Nothing is remembered from one request to the next.
 */
#include "api/sink.h"

#include <strings.h>

#include <regex>

#include "api/gzip.h"

namespace bm::apisink {
namespace {

using nlohmann::json;

// Header names are compared without regard to case and the first match wins. A missing header and
// an empty one both give "".
std::string HeaderValue(const SinkRequest& r, const char* name) {
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), name) == 0) return v;
  }
  return "";
}

// Checks that object o has each key with the given JSON kind.
std::string Require(const json& o, std::initializer_list<std::pair<const char*, json::value_t>> fields,
                    const std::string& where) {
  if (!o.is_object()) return where + " is not an object";
  // Stops at the first missing or mistyped key. Keys not listed are ignored, which lets optional
  // fields through unchecked.
  for (const auto& [key, kind] : fields) {
    auto it = o.find(key);
    if (it == o.end()) return where + " lacks \"" + key + "\"";
    // The parser stores 5 as number_unsigned and -5 as number_integer, so comparing type() alone
    // would refuse ordinary positive integers. A float field also takes whole numbers, since a
    // writer may send 0 for 0.0.
    bool ok = it->type() == kind || (kind == json::value_t::number_integer && it->is_number_integer()) ||
              (kind == json::value_t::number_float && it->is_number());
    if (!ok) return where + " has \"" + key + "\" of type " + it->type_name();
  }
  return "";
}

constexpr auto kText = json::value_t::string;
constexpr auto kInt = json::value_t::number_integer;
constexpr auto kFloat = json::value_t::number_float;

bool Base64Valid(const std::string& s) {
  // With the length a multiple of 4 and at most two '=' at the end, "QQ==" passes and "QQ=" does
  // not. Empty text passes too.
  if (s.size() % 4 != 0) return false;
  static const std::regex re("^[A-Za-z0-9+/]*={0,2}$");
  return std::regex_match(s, re);
}

// The kind selects the body check in CheckShape and the answer in Handle, so a new kind needs a
// branch in CheckShape as well.
struct Route {
  std::string kind;  // checkin, features, config, config-current, profiles, events, queries
  std::string method;
};

// The service a path names, or none.
bool Classify(const std::string& path, Route* route) {
  static const std::regex hosts(
      "^/v2/hosts/[0-9]+/agents/[^/]+/(checkin|features|config|config/current|profiles/[^/]+)$");
  std::smatch m;
  if (std::regex_match(path, m, hosts)) {
    // The one capture group holds the part after the agent. The match must cover the whole path,
    // so "config/current" is captured in full although "config" comes first in the pattern.
    // Whatever equals none of the fixed names is a "profiles/..." path.
    std::string what = m[1];
    if (what == "checkin")
      *route = {"checkin", "POST"};
    else if (what == "features")
      *route = {"features", "POST"};
    else if (what == "config")
      *route = {"config", "GET"};
    else if (what == "config/current")
      *route = {"config-current", "PUT"};
    else
      *route = {"profiles", "POST"};
    return true;
  }
  if (path == "/v2/events") {
    *route = {"events", "POST"};
    return true;
  }
  if (path == "/v2/queries") {
    *route = {"queries", "PUT"};
    return true;
  }
  return false;
}

// Returns "" when the body fits the service, otherwise the reason that Handle puts into its 400
// answer.
std::string CheckShape(const std::string& kind, const json& b) {
  if (kind == "checkin") {
    std::string e = Require(b,
                            {{"pid", kInt},
                             {"version", kText},
                             {"started", kInt},
                             {"sha", kText},
                             {"ts", kInt},
                             {"tasks", json::value_t::array}},
                            "check-in");
    if (!e.empty()) return e;
    for (const auto& t : b["tasks"]) {
      e = Require(t, {{"name", kText}, {"status", kText}, {"event", kText}, {"ts", kInt}}, "task");
      if (!e.empty()) return e;
    }
    return "";
  }
  if (kind == "features") {
    if (!b.is_array()) return "features are not an array";
    for (const auto& f : b) {
      std::string e = Require(f,
                              {{"name", kText},
                               {"description", kText},
                               {"state", kText},
                               {"severity", kText},
                               {"extra", kText},
                               {"ts", kInt}},
                              "feature");
      if (!e.empty()) return e;
      // Attributes may be absent, as ToJson leaves them out when empty.
      if (f.contains("attributes") && !f["attributes"].is_object())
        return "feature attributes are not an object";
    }
    return "";
  }
  // Even this GET carries a body, which must be exactly the empty object.
  if (kind == "config") return b == json::object() ? "" : "config request body is not {}";
  if (kind == "config-current") {
    std::string e = Require(b, {{"Elems", json::value_t::object}}, "config report");
    if (!e.empty()) return e;
    for (const auto& [name, elem] : b["Elems"].items()) {
      // The value key must be present even when the option has no value; null then stands for
      // that. Source and sensitive are not checked.
      if (!elem.is_object() || !elem.contains("value") ||
          !(elem["value"].is_string() || elem["value"].is_null())) {
        return "config element \"" + name + "\" has no text or null value";
      }
    }
    return "";
  }
  if (kind == "profiles")
    return b.is_string() && Base64Valid(b.get<std::string>()) ? "" : "profile is not Base64 text";
  if (kind == "events") {
    std::string e = Require(b,
                            {{"start", kInt},
                             {"uuid", kText},
                             {"host", kInt},
                             {"type", kText},
                             {"group", kText},
                             {"metric", kText},
                             {"duration", kFloat},
                             {"level", kText},
                             {"score", kFloat},
                             {"digest", kText},
                             {"message", kText},
                             {"meta", kText}},
                            "event");
    return e;
  }
  if (kind == "queries") {
    if (!b.is_array()) return "queries are not an array";
    static const std::regex digits("^[0-9]+$");
    for (const auto& q : b) {
      std::string e =
          Require(q, {{"id", kText}, {"created", kInt}, {"type", kText}, {"digest", kText}}, "query");
      if (!e.empty()) return e;
      // Require has already established that id is a string, so get<std::string> cannot throw
      // here.
      if (!std::regex_match(q["id"].get<std::string>(), digits)) return "query id is not decimal text";
      if (!q.contains("tags") || !(q["tags"].is_null() || q["tags"].is_object()))
        return "query tags are not null or an object";
    }
    return "";
  }
  // Not reached with the kinds Classify produces today, as each has a branch above.
  return "unknown service";
}

}  // namespace

bool BearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  // Without this, "Bearer " with nothing after it would match an empty token.
  if (token.empty()) return false;
  const bool scheme = authorization.substr(0, kScheme.size()) == kScheme;
  const std::string_view given = scheme ? authorization.substr(kScheme.size()) : std::string_view();
  // Every byte of the token is compared, whatever the given value.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  // Positions past the end of the given value count as 0. A wrong length is already noted in diff,
  // and OR never clears a bit: for token "abc" and given "abcd" the loop adds nothing, but diff
  // stays 1.
  for (size_t i = 0; i < token.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return scheme && diff == 0;
}

SinkAnswer Handle(const SinkRequest& req, const SinkOptions& options) {
  SinkAnswer a;
  // For "/v2/events?x=1" the '?' is at 10, giving path "/v2/events" and query "x=1". Without a
  // '?', find returns npos, the path is the whole target and the query is empty.
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string query = req.target.size() > path.size() ? req.target.substr(path.size() + 1) : "";
  a.line = {{"method", req.method}, {"path", path}, {"query", query}, {"body", nullptr}};
  // Fills both the answer and its line, then returns a copy of a. The line's body stays null
  // unless parsing had already succeeded.
  auto fail = [&](int status, const std::string& why) {
    a.status = status;
    a.body = json{{"error", why}}.dump();
    a.line["status"] = status;
    a.line["error"] = why;
    return a;
  };

  Route route;
  if (!Classify(path, &route)) return fail(404, "no such path");
  if (req.method != route.method)
    return fail(405, "method " + req.method + " not allowed, expected " + route.method);
  const std::string auth = HeaderValue(req, "Authorization");
  // With no token configured, any non-empty credential after "Bearer " will do; size 7 is the bare
  // scheme with its space.
  if (options.token.empty() ? auth.rfind("Bearer ", 0) != 0 || auth.size() == 7
                            : !BearerMatches(auth, options.token)) {
    return fail(401, "missing or wrong Bearer token");
  }
  // An exact comparison: "application/json; charset=utf-8" is refused.
  if (HeaderValue(req, "Content-Type") != "application/json")
    return fail(415, "content type is not application/json");
  if (HeaderValue(req, "Content-Encoding") != "gzip") return fail(415, "content encoding is not gzip");
  if (route.kind == "config-current" && query != "version=1") return fail(400, "query is not version=1");
  auto text = api::Gunzip(req.body);
  if (!text.ok()) return fail(400, text.error().message());
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  json body = json::parse(*text, nullptr, false);
  if (body.is_discarded()) return fail(400, "body is not JSON");
  // Stored before the shape check, so the line of a request refused for its shape still shows the
  // body.
  a.line["body"] = body;
  if (std::string e = CheckShape(route.kind, body); !e.empty()) return fail(400, e);

  // Applies only after every check has passed, so an invalid request keeps its own error status.
  // Values 0 and 200 both lead to the normal answer.
  if (options.status > 0 && options.status != 200) {
    a.status = options.status;
    a.body = "";
  } else if (route.kind == "config") {
    a.body = options.config.dump();
  } else if (route.kind == "config-current") {
    a.body = "{}";
  }
  a.line["status"] = a.status;
  return a;
}

}  // namespace bm::apisink
