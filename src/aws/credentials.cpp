#include "aws/credentials.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "aws/http.h"
#include "base/strings.h"
#include "text/text.h"

namespace bm::aws {
namespace {

// The error text in ReadSmallFile spells this limit out as 1 MiB, so the two must change together.
constexpr std::size_t kMaxSharedFileBytes = 1 << 20;
constexpr std::size_t kMaxImdsResponseBytes = 64 << 10;
// Temporary credentials are fetched again this long before they expire.
constexpr std::chrono::minutes kRefreshMargin{5};

// A variable counts only when it is set to a non-empty text.
std::optional<std::string> NonEmpty(const Environment& env, std::string_view name) {
  auto v = env.Get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool IsTrue(const std::optional<std::string>& v) { return v && ToLower(TrimSpace(*v)) == "true"; }

// HOME wins over the password database, which is asked for the effective user. If both fail the
// result is empty, and the default paths then start at the root, as in "/.aws/config".
std::string HomeDirectory(const Environment& env) {
  if (auto home = NonEmpty(env, "HOME")) return *home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir) {
    // pw_dir points into buf, so it has to be copied into the returned string before buf goes
    // away.
    return pw.pw_dir;
  }
  return "";
}

std::string ExpandHome(const Environment& env, std::string path) {
  // substr(1) keeps the slash: with home "/home/a", "~/x" becomes "/home/a/x". A form such as
  // "~bob/x" is left unchanged.
  if (path == "~" || path.starts_with("~/")) return HomeDirectory(env) + path.substr(1);
  return path;
}

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a directory, which also counts as a missing
    // file. Other failures, such as denied permission, are reported so that an existing file is
    // not silently skipped.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Err("reading " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is saved first.
      int e = errno;
      close(fd);
      return Err("reading " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    // Checked before appending, so text never grows beyond the limit whatever size the file claims
    // to have.
    if (text.size() + static_cast<std::size_t>(n) > kMaxSharedFileBytes) {
      close(fd);
      return Err("reading " + path + ": larger than 1 MiB");
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(text));
}

// Credentials go into HTTP headers: printable ASCII only, no spaces in keys.
Status CheckCredentialText(std::string_view text, std::string_view what) {
  // The range leaves out CR and LF, which would otherwise end a header line early, and bytes above
  // 0x7e. Empty text passes, which lets long-term keys go without a session token. The error
  // carries only the label, not the value.
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e) return Err(std::string(what) + " holds characters that are not allowed");
  }
  return Ok();
}

Result<Credentials> ValidCredentials(Credentials c, std::string_view where) {
  if (auto s = CheckCredentialText(c.access_key_id, std::string(where) + ": access key id"); !s.ok()) {
    return s.error();
  }
  if (auto s = CheckCredentialText(c.secret_access_key, std::string(where) + ": secret access key");
      !s.ok()) {
    return s.error();
  }
  if (auto s = CheckCredentialText(c.session_token, std::string(where) + ": session token"); !s.ok()) {
    return s.error();
  }
  return c;
}

std::string SharedCredentialsPath(const Environment& env) {
  if (auto p = NonEmpty(env, "AWS_SHARED_CREDENTIALS_FILE")) return ExpandHome(env, *p);
  return HomeDirectory(env) + "/.aws/credentials";
}

std::string SharedConfigPath(const Environment& env) {
  if (auto p = NonEmpty(env, "AWS_CONFIG_FILE")) return ExpandHome(env, *p);
  return HomeDirectory(env) + "/.aws/config";
}

// "2024-05-01T12:00:00Z" (fractions of seconds and offsets other than Z are
// not produced by the metadata service).
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view s) {
  // Fields that strptime does not set must start at zero. A fraction is skipped rather than
  // rounded, so "12:00:00.900Z" gives 12:00:00.
  std::tm tm{};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  if (*end == '.') {
    ++end;
    while (std::isdigit(static_cast<unsigned char>(*end))) ++end;
  }
  if (*end != 'Z' || end[1] != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the expiry by the local time zone.
  time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

struct Imds {
  const ImdsOptions& options;

  HttpOptions Http() const {
    HttpOptions h;
    h.connect_timeout = options.connect_timeout;
    h.timeout = options.timeout;
    h.max_response_bytes = kMaxImdsResponseBytes;
    return h;
  }

  std::string Url(std::string_view path) const {
    std::string base = options.endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
  }

  Result<std::string> Token() const {
    HttpRequest r{"PUT", Url("/latest/api/token"), {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, ""};
    auto resp = HttpPerform(r, Http());
    if (!resp.ok()) return resp.error();
    if (resp->status != 200) {
      return Err("PUT " + UrlForDisplay(r.url) + ": HTTP " + std::to_string(resp->status));
    }
    std::string token(TrimSpace(resp->body));
    if (token.empty() || !CheckCredentialText(token, "").ok()) {
      return Err("PUT " + UrlForDisplay(r.url) + ": unusable session token");
    }
    return token;
  }

  Result<std::string> Get(std::string_view path, const std::string& token) const {
    HttpRequest r{"GET", Url(path), {{"X-aws-ec2-metadata-token", token}}, ""};
    auto resp = HttpPerform(r, Http());
    if (!resp.ok()) return resp.error();
    // FetchInstanceRoleCredentials recognizes this case by the ending ": not found", so a change
    // of wording here must be made there too.
    if (resp->status == 404) return Err("GET " + UrlForDisplay(r.url) + ": not found");
    if (resp->status != 200) {
      return Err("GET " + UrlForDisplay(r.url) + ": HTTP " + std::to_string(resp->status));
    }
    return std::move(resp->body);
  }
};

// Keeps credentials and fetches temporary ones again before they expire.
class CachingProvider {
 public:
  CachingProvider(Credentials initial, std::optional<ImdsOptions> refresh)
      : current_(std::move(initial)), refresh_(std::move(refresh)) {}

  Result<Credentials> Get() {
    // The lock is held during the network fetch as well. Other callers wait for it and then find
    // the renewed credentials instead of starting a fetch of their own.
    std::lock_guard lock(mu_);
    if (!refresh_ || !current_.expiration) return current_;
    auto now = std::chrono::system_clock::now();
    // With an expiration at 12:00, a call at 11:54 returns the stored credentials and one at 11:55
    // fetches. If that fetch fails, the old ones are returned until 12:00 and later calls try
    // again; from 12:00 on the error is returned.
    if (now + kRefreshMargin < *current_.expiration) return current_;
    auto fresh = FetchInstanceRoleCredentials(*refresh_);
    if (fresh.ok()) {
      current_ = std::move(*fresh);
      return current_;
    }
    // Still usable for a little while: keep going with them.
    if (now < *current_.expiration) return current_;
    return fresh.error();
  }

 private:
  std::mutex mu_;
  Credentials current_;
  std::optional<ImdsOptions> refresh_;
};

CredentialsProvider MakeProvider(Credentials c, std::optional<ImdsOptions> refresh) {
  // std::function needs a copyable target and the mutex makes CachingProvider uncopyable, hence
  // the shared pointer. Copies of the returned function share one cache.
  auto p = std::make_shared<CachingProvider>(std::move(c), std::move(refresh));
  return [p]() { return p->Get(); };
}

}  // namespace

std::optional<std::string> MapEnvironment::Get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

namespace {
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> Get(std::string_view name) const override {
    // getenv needs a terminated string, which a string_view does not guarantee, so the name is
    // copied first.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};
}  // namespace

const Environment& Environment::Process() {
  static const ProcessEnvironment env;
  return env;
}

std::map<std::string, std::map<std::string, std::string>> ParseIni(std::string_view text, bool config_file) {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) continue;  // nested or continued
    std::string line(TrimSpace(raw));
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      current = nullptr;
      std::size_t close = line.find(']');
      if (close == std::string::npos) continue;
      std::string name(TrimSpace(std::string_view(line).substr(1, close - 1)));
      if (config_file && name != "default") {
        // Only "[profile x]" sections are profiles; "[sso-session x]" and the like are not.
        if (!name.starts_with("profile") || name.size() < 8 ||
            !std::isspace(static_cast<unsigned char>(name[7]))) {
          continue;
        }
        name = TrimSpace(std::string_view(name).substr(8));
      }
      if (name.empty()) continue;
      current = &sections[name];
      continue;
    }
    if (current == nullptr) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = ToLower(TrimSpace(std::string_view(line).substr(0, eq)));
    if (key.empty()) continue;
    (*current)[key] = TrimSpace(std::string_view(line).substr(eq + 1));
  }
  return sections;
}

Result<Profile> LoadProfile(const Environment& env) {
  Profile p;
  auto named = NonEmpty(env, "AWS_PROFILE");
  p.name = named ? *named : "default";
  const std::string cred_path = SharedCredentialsPath(env);
  const std::string config_path = SharedConfigPath(env);

  // Both files are read even if the first one has the profile, since the keys may be in one and
  // the region in the other. An absent file is simply skipped, but an unreadable one stops the
  // lookup.
  auto cred_text = ReadSmallFile(cred_path);
  if (!cred_text.ok()) return cred_text.error();
  if (cred_text->has_value()) {
    auto sections = ParseIni(**cred_text, false);
    if (auto it = sections.find(p.name); it != sections.end()) {
      p.found = true;
      p.credentials_file = std::move(it->second);
    }
  }
  auto config_text = ReadSmallFile(config_path);
  if (!config_text.ok()) return config_text.error();
  if (config_text->has_value()) {
    auto sections = ParseIni(**config_text, true);
    if (auto it = sections.find(p.name); it != sections.end()) {
      p.found = true;
      p.config_file = std::move(it->second);
    }
  }
  // The check depends on AWS_PROFILE being set, not on the name: "default" must exist when it was
  // asked for, but may be missing when it was merely assumed.
  if (named && !p.found) {
    return Err("AWS profile " + Quote(p.name) + " not found in " + cred_path + " or " + config_path);
  }
  return p;
}

std::optional<ImdsOptions> ImdsFromEnvironment(const Environment& env) {
  if (IsTrue(env.Get("AWS_EC2_METADATA_DISABLED"))) return std::nullopt;
  ImdsOptions o;
  if (auto ep = NonEmpty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    o.endpoint = *ep;
  } else if (auto mode = NonEmpty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
             mode && ToLower(*mode) == "ipv6") {
    o.endpoint = "http://[fd00:ec2::254]";
  }
  // Whole seconds per request, as the AWS tools read it.
  if (auto t = NonEmpty(env, "AWS_METADATA_SERVICE_TIMEOUT")) {
    char* end = nullptr;
    long secs = std::strtol(t->c_str(), &end, 10);
    if (end != t->c_str() && *end == '\0' && secs > 0 && secs <= 3600) {
      o.connect_timeout = std::chrono::seconds(secs);
      o.timeout = std::chrono::seconds(secs);
    }
  }
  return o;
}

Result<Credentials> FetchInstanceRoleCredentials(const ImdsOptions& options) {
  Imds imds{options};
  auto fail = [](const Error& e) { return Error("instance metadata: " + e.message(), e.kind()); };
  auto token = imds.Token();
  if (!token.ok()) return fail(token.error());
  constexpr std::string_view kRoles = "/latest/meta-data/iam/security-credentials/";
  auto roles = imds.Get(kRoles, *token);
  if (!roles.ok()) {
    Error e = roles.error();
    if (e.message().ends_with(": not found")) e = Error(e.message() + " (no instance role)");
    return fail(e);
  }
  std::string role(TrimSpace(std::string_view(*roles).substr(0, roles->find('\n'))));
  if (role.empty()) return Err("instance metadata: no instance role");

  auto doc = imds.Get(std::string(kRoles) + UriEncode(role, false), *token);
  if (!doc.ok()) return fail(doc.error());
  auto j = nlohmann::json::parse(*doc, nullptr, false);
  const std::string bad = "instance metadata: credentials of role " + Quote(role) + " ";
  if (j.is_discarded() || !j.is_object()) return Err(bad + "are not a JSON object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto code = text("Code"); code && *code != "Success") {
    return Err(bad + "are not available (Code " + Quote(*code) + ")");
  }
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  auto session = text("Token");
  if (!id || id->empty() || !secret || secret->empty())
    return Err(bad + "lack AccessKeyId or SecretAccessKey");
  Credentials c{*id, *secret, session.value_or(""), "instance role", std::nullopt};
  if (auto exp = text("Expiration")) {
    c.expiration = ParseIsoTime(*exp);
    if (!c.expiration) return Err(bad + "have an unreadable Expiration");
  }
  return ValidCredentials(std::move(c), "instance metadata");
}

Result<std::string> FetchInstanceRegion(const ImdsOptions& options) {
  Imds imds{options};
  auto token = imds.Token();
  if (!token.ok()) return Error("instance metadata: " + token.error().message(), token.error().kind());
  auto region = imds.Get("/latest/meta-data/placement/region", *token);
  if (!region.ok()) return Error("instance metadata: " + region.error().message(), region.error().kind());
  return std::string(TrimSpace(*region));
}

Result<CredentialsProvider> DefaultCredentials(const Environment& env) {
  // 1. The environment.
  auto id = NonEmpty(env, "AWS_ACCESS_KEY_ID");
  auto secret = NonEmpty(env, "AWS_SECRET_ACCESS_KEY");
  // One of the two variables is enough to settle on this source, so a half-set pair is reported
  // instead of being hidden by keys from a file.
  if (id || secret) {
    if (!id) return Err("AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
    if (!secret) return Err("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
    Credentials c{*id, *secret, NonEmpty(env, "AWS_SESSION_TOKEN").value_or(""), "environment", std::nullopt};
    auto valid = ValidCredentials(std::move(c), "environment");
    if (!valid.ok()) return valid.error();
    return MakeProvider(std::move(*valid), std::nullopt);
  }

  // 2. The shared credentials file, then the shared config file.
  auto profile = LoadProfile(env);
  if (!profile.ok()) return profile.error();
  const std::pair<const std::map<std::string, std::string>*, std::string> files[] = {
      {&profile->credentials_file, SharedCredentialsPath(env)},
      {&profile->config_file, SharedConfigPath(env)},
  };
  // The credentials file comes first and wins if both hold keys. A pair is not put together across
  // files: an id in one and a secret in the other is an error.
  for (const auto& [keys, path] : files) {
    auto key_id = keys->find("aws_access_key_id");
    auto key_secret = keys->find("aws_secret_access_key");
    bool has_id = key_id != keys->end() && !key_id->second.empty();
    bool has_secret = key_secret != keys->end() && !key_secret->second.empty();
    if (!has_id && !has_secret) continue;
    const std::string where = "profile " + Quote(profile->name) + " in " + path;
    if (!has_id || !has_secret) return Err(where + " lacks aws_access_key_id or aws_secret_access_key");
    auto token = keys->find("aws_session_token");
    Credentials c{key_id->second, key_secret->second, token != keys->end() ? token->second : "",
                  keys == &profile->credentials_file ? "credentials file" : "config file", std::nullopt};
    auto valid = ValidCredentials(std::move(c), where);
    if (!valid.ok()) return valid.error();
    return MakeProvider(std::move(*valid), std::nullopt);
  }
  // A profile that asks for another way of getting credentials must not
  // silently fall through to the instance role.
  for (const char* key :
       {"role_arn", "credential_process", "sso_session", "sso_start_url", "web_identity_token_file"}) {
    // Reached only when neither file has static keys for the profile, so a profile with both
    // static keys and role_arn uses the keys.
    if (profile->config_file.count(key) || profile->credentials_file.count(key)) {
      return Err("profile " + Quote(profile->name) + " gets its credentials through " + key +
                 ", which is not supported here; give static keys or use the instance role");
    }
  }

  // 3. The instance role.
  auto imds = ImdsFromEnvironment(env);
  const std::string none =
      "no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, add them to the shared "
      "credentials file, or attach an instance role";
  if (!imds) return Err(none + " (instance metadata disabled)");
  auto role = FetchInstanceRoleCredentials(*imds);
  if (!role.ok()) return Err(none + " (" + role.error().message() + ")");
  // Passing the metadata settings along is what allows the provider to renew these credentials
  // from the same endpoint with the same time limits.
  return MakeProvider(std::move(*role), imds);
}

namespace {
// The region becomes part of a host name in ResolveSsmEndpoint, so just lower-case letters, digits
// and hyphens are accepted, up to 64 characters. "eu-west-1" passes, while "EU-west-1" and "a.b"
// do not.
Result<std::string> CheckRegion(std::string region, std::string_view where) {
  bool ok = !region.empty() && region.size() <= 64;
  for (char c : region) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '-')) {
      ok = false;
    }
  }
  if (!ok) return Err(std::string(where) + ": invalid AWS region " + Quote(region));
  return region;
}
}  // namespace

Result<std::string> ResolveRegion(const Environment& env) {
  if (auto r = NonEmpty(env, "AWS_REGION")) return CheckRegion(std::string(TrimSpace(*r)), "AWS_REGION");
  if (auto r = NonEmpty(env, "AWS_DEFAULT_REGION"))
    return CheckRegion(std::string(TrimSpace(*r)), "AWS_DEFAULT_REGION");
  auto profile = LoadProfile(env);
  if (!profile.ok()) return profile.error();
  if (auto it = profile->config_file.find("region");
      it != profile->config_file.end() && !it->second.empty()) {
    return CheckRegion(it->second, SharedConfigPath(env));
  }
  const std::string none = "no AWS region: set AWS_REGION or a region in the shared config file";
  auto imds = ImdsFromEnvironment(env);
  if (!imds) return Err(none);
  auto region = FetchInstanceRegion(*imds);
  if (!region.ok()) return Err(none + " (" + region.error().message() + ")");
  return CheckRegion(std::move(*region), "instance metadata");
}

Result<std::string> ResolveSsmEndpoint(const Environment& env, std::string_view region) {
  for (const char* name : {"AWS_ENDPOINT_URL_SSM", "AWS_ENDPOINT_URL"}) {
    auto url = NonEmpty(env, name);
    if (!url) continue;
    std::string u(TrimSpace(*url));
    auto parts = ParseHttpUrl(u);
    if (!parts.ok()) return Err(std::string(name) + ": " + parts.error().message());
    while (u.size() > parts->scheme.size() + 3 && u.back() == '/') u.pop_back();
    return u;
  }
  std::string suffix = region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://ssm." + std::string(region) + suffix;
}

}  // namespace bm::aws
