/*
 * Reads parameters from the AWS Systems Manager Parameter Store with signed JSON requests.
 * FromEnvironment gathers region, endpoint and credentials and hands them to Create, which checks
 * them and fills in a default clock. GetParametersByPath then loops over the pages of an answer:
 * it builds the body, signs it, sends it through HttpPerform, parses the page and carries its
 * token into the next request. Errors after sending pass through Scrub before they are returned,
 * because their text can come from the server.
 */
#include "aws/ssm.h"

#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "aws/http.h"
#include "aws/sigv4.h"
#include "log/log.h"
#include "net/transport.h"
#include "text/text.h"

namespace bm::aws {
namespace {

using nlohmann::json;

// Bounds the paging loop when a server keeps handing out new tokens.
constexpr int kMaxPages = 1000;
constexpr std::size_t kMaxErrorText = 256;

// At most kMaxErrorText bytes of s, quoted, with "..." when cut.
std::string QuoteCut(std::string_view s) {
  // The limit applies before quoting, so the result can be longer than 256 bytes. A text of 300
  // bytes shows its first 256, and the "..." stands after the closing quote.
  if (s.size() <= kMaxErrorText) return Quote(s);
  return Quote(s.substr(0, kMaxErrorText)) + "...";
}

// Replaces every copy of a secret in text; answers of a misbehaving server
// may echo what they were sent.
std::string Scrub(std::string text, const Credentials& c) {
  for (const std::string* secret : {&c.secret_access_key, &c.session_token}) {
    // An empty string is found at every position, so without this skip the loop would insert text
    // forever. The session token is empty for credentials that have none.
    if (secret->empty()) continue;
    for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
      text.replace(at, secret->size(), "(redacted)");
    }
  }
  return text;
}

// The text of the first <tag>...</tag> of an XML error document.
std::string XmlElement(std::string_view body, const std::string& tag) {
  std::size_t open = body.find("<" + tag + ">");
  if (open == std::string_view::npos) return "";
  // Skips the tag name and its two angle brackets: 6 characters for "<Code>".
  open += tag.size() + 2;
  std::size_t close = body.find("</" + tag + ">", open);
  if (close == std::string_view::npos) return "";
  return std::string(body.substr(open, close - open));
}

// "HTTP 400: AccessDeniedException: User ... is not authorized" from an AWS
// error answer (JSON, or XML from some front ends); never the raw body,
// which may be anything.
std::string DescribeFailure(const HttpResponse& resp) {
  std::string out = "HTTP " + std::to_string(resp.status);
  std::string type, message;
  // With exceptions turned off, a body that isn't JSON gives a discarded value. That is not an
  // object, so it falls through to the XML branch, as does valid JSON of another kind.
  auto j = json::parse(resp.body, nullptr, false);
  if (j.is_object()) {
    // Returns the first of the keys that holds a string; a key with another type of value is
    // passed over, not reported.
    auto text = [&](std::initializer_list<const char*> keys) -> std::string {
      for (const char* key : keys) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string()) return it->get<std::string>();
      }
      return "";
    };
    type = text({"__type", "code", "Code"});
    message = text({"message", "Message"});
    if (type.empty() && message.empty()) return out + " (an error without type or message)";
  } else {
    type = XmlElement(resp.body, "Code");
    message = XmlElement(resp.body, "Message");
    if (type.empty() && message.empty()) {
      return out + " (" + std::to_string(resp.body.size()) + " bytes that are not an AWS error)";
    }
  }
  // The type may carry a namespace prefix: "com.example#ParameterNotFound" becomes
  // "ParameterNotFound".
  if (auto hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
  if (!type.empty()) out += ": " + QuoteCut(type);
  if (!message.empty()) out += ": " + QuoteCut(message);
  return out;
}

// An empty next_token marks the last page.
struct Page {
  std::vector<Parameter> parameters;
  std::string next_token;
};

Result<Page> ParsePage(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  // Only the size is reported, since the body of a successful answer can hold decrypted parameter
  // values.
  if (j.is_discarded()) return Err("response is not valid JSON (" + std::to_string(body.size()) + " bytes)");
  if (!j.is_object()) return Err("response is not a JSON object");
  auto params = j.find("Parameters");
  if (params == j.end() || !params->is_array()) return Err("response has no Parameters list");
  Page page;
  page.parameters.reserve(params->size());
  // One malformed entry fails the whole page, so a caller never gets a list with entries silently
  // left out. The index in the message counts from 0 within this page.
  for (std::size_t i = 0; i < params->size(); ++i) {
    const json& p = (*params)[i];
    const std::string where = "parameter " + std::to_string(i) + " of the response";
    if (!p.is_object()) return Err(where + " is not an object");
    auto name = p.find("Name");
    if (name == p.end() || !name->is_string()) return Err(where + " has no Name");
    Parameter out;
    out.name = name->get<std::string>();
    // A missing or null Value leaves out.value as constructed and is no error, while a number or
    // object is. Type is treated more loosely: anything but a string is ignored.
    if (auto value = p.find("Value"); value != p.end() && !value->is_null()) {
      if (!value->is_string()) return Err("Value of " + Quote(out.name) + " is not a text");
      out.value = value->get<std::string>();
    }
    if (auto type = p.find("Type"); type != p.end() && type->is_string()) out.type = type->get<std::string>();
    page.parameters.push_back(std::move(out));
  }
  // A missing or null token leaves next_token empty, which ends the paging in GetParametersByPath.
  if (auto next = j.find("NextToken"); next != j.end() && !next->is_null()) {
    if (!next->is_string()) return Err("response has a NextToken that is not a text");
    page.next_token = next->get<std::string>();
  }
  return page;
}

}  // namespace

Status GlobalInit() { return net::GlobalInit(); }

Result<std::unique_ptr<SsmClient>> SsmClient::FromEnvironment() {
  return FromEnvironment(Environment::Process());
}

// The region has to be settled first because the endpoint is resolved from it. The first step that
// fails ends the setup with its own error.
Result<std::unique_ptr<SsmClient>> SsmClient::FromEnvironment(const Environment& env) {
  SsmOptions options;
  auto region = ResolveRegion(env);
  if (!region.ok()) return region.error();
  options.region = std::move(*region);
  auto endpoint = ResolveSsmEndpoint(env, options.region);
  if (!endpoint.ok()) return endpoint.error();
  options.endpoint = std::move(*endpoint);
  auto credentials = DefaultCredentials(env);
  if (!credentials.ok()) return credentials.error();
  options.credentials = std::move(*credentials);
  // The check keeps the credentials function from being called just for a log line that would be
  // dropped. A failure here is only logged as "nowhere"; the client is still created, and the
  // error comes up at the first request.
  if (log::Enabled(log::kDebug)) {
    auto first = options.credentials();
    log::Debugf("ssm client: region %s, endpoint %s, credentials from %s", options.region,
                UrlForDisplay(options.endpoint), first.ok() ? first->source : std::string("nowhere"));
  }
  return Create(std::move(options));
}

Result<std::unique_ptr<SsmClient>> SsmClient::Create(SsmOptions options) {
  if (options.region.empty()) return Err("ssm: no region");
  if (!options.credentials) return Err("ssm: no credentials");
  // Parsed only to reject a bad endpoint early; the result is dropped and GetParametersByPath
  // parses the endpoint again.
  auto url = ParseHttpUrl(options.endpoint);
  if (!url.ok()) return Err("ssm: endpoint: " + url.error().message());
  // A clock set by the caller is kept, which allows signing with a fixed time.
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<SsmClient>(new SsmClient(std::move(options)));
}

// All or nothing: when any page fails, the parameters gathered from earlier pages are discarded
// and only the error is returned. A path without parameters gives an empty list, not an error.
Result<std::vector<Parameter>> SsmClient::GetParametersByPath(std::string_view path, bool recursive,
                                                              bool with_decryption) {
  const std::string what = "ssm GetParametersByPath " + Quote(path);
  auto url = ParseHttpUrl(options_.endpoint);
  if (!url.ok()) return Err(what + ": " + url.error().message());
  HttpOptions http;
  http.proxy = options_.proxy;
  http.connect_timeout = options_.connect_timeout;
  http.timeout = options_.timeout;
  http.max_response_bytes = options_.max_response_bytes;

  std::vector<Parameter> all;
  std::string token;
  for (int page_number = 0;; ++page_number) {
    // Tested before sending: pages 0 to 999 are requested, and a token that asks for a 1001st page
    // ends in this error.
    if (page_number == kMaxPages) return Err(what + ": more than " + std::to_string(kMaxPages) + " pages");
    json body = {{"Path", std::string(path)}, {"Recursive", recursive}, {"WithDecryption", with_decryption}};
    if (!token.empty()) body["NextToken"] = token;

    // Asked anew for every page, so credentials that are renewed during a long listing are picked
    // up by the next request.
    auto credentials = options_.credentials();
    if (!credentials.ok()) return Err(what + ": " + credentials.error().message());
    const Credentials& c = *credentials;

    HttpRequest request;
    request.method = "POST";
    request.url = options_.endpoint;
    // Invalid UTF-8 in the path becomes U+FFFD rather than an exception.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    // One string serves both the header and the signing scope. Reading the clock twice could give
    // two different seconds and a signature that doesn't match the header.
    const std::string amz_date = AmzDate(options_.now());
    request.headers = {
        {"Content-Type", "application/x-amz-json-1.1"},
        {"Host", url->host_header},
        {"X-Amz-Date", amz_date},
        {"X-Amz-Target", "AmazonSSM.GetParametersByPath"},
    };
    // Must be added before signing, because the token header has to be among the signed ones.
    if (!c.session_token.empty()) request.headers.emplace_back("X-Amz-Security-Token", c.session_token);
    // The headers are copied here but the payload is only a view of request.body, so the body must
    // not change from this point on. The method, path and Host value must match what is sent.
    SigningRequest to_sign{"POST", url->path, {}, request.headers, request.body};
    Signature sig =
        ComputeSignature(to_sign, {c.access_key_id, c.secret_access_key, options_.region, "ssm", amz_date});
    // Added after signing, since the signature cannot cover the header that carries it.
    request.headers.emplace_back("Authorization", std::move(sig.authorization));

    auto resp = HttpPerform(request, http);
    // Keeps the kind of the transport's error, so callers can still tell failures apart by kind
    // after the text is rewritten.
    if (!resp.ok()) return Error(Scrub(what + ": " + resp.error().message(), c), resp.error().kind());
    if (resp->status != 200) return Err(Scrub(what + ": " + DescribeFailure(*resp), c));
    auto page = ParsePage(resp->body);
    if (!page.ok()) return Err(Scrub(what + ": " + page.error().message(), c));

    for (auto& p : page->parameters) all.push_back(std::move(p));
    // A server that hands back the token it was sent would loop forever.
    if (page->next_token.empty() || page->next_token == token) break;
    // The token alone decides whether to go on: a page with no parameters but a new token is
    // followed by another request.
    token = std::move(page->next_token);
  }
  return all;
}

}  // namespace bm::aws
