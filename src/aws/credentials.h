// AWS credentials, region and endpoints from the standard sources.
//
// Credentials are looked up in this order: the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), the shared
// credentials file, the shared config file (both for the profile named by
// AWS_PROFILE, else "default"), then the EC2 instance role through the
// instance metadata service (IMDSv2), unless AWS_EC2_METADATA_DISABLED=true.
//
// Nothing here ever puts a secret key or a session token into an error text.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bm::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // Where they came from, for messages: "environment", "credentials file",
  // "config file" or "instance role".
  std::string source;
  // Set for temporary credentials that must be fetched again.
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// Read access to environment variables; tests supply a map.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> Get(std::string_view name) const = 0;

  // The process environment (getenv).
  static const Environment& Process();
};

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}

  std::optional<std::string> Get(std::string_view name) const override;
  void Set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// Where and how long to ask the instance metadata service.
struct ImdsOptions {
  std::string endpoint = "http://169.254.169.254";
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds timeout{3000};
};

// The instance metadata settings of env: AWS_EC2_METADATA_SERVICE_ENDPOINT,
// else AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=IPv6, else the IPv4 address.
// AWS_METADATA_SERVICE_TIMEOUT (seconds) sets both time limits. Empty when
// AWS_EC2_METADATA_DISABLED is true.
std::optional<ImdsOptions> ImdsFromEnvironment(const Environment& env);

// Temporary credentials of the instance's role: a session token (PUT), the
// role name, then the role's credentials.
Result<Credentials> FetchInstanceRoleCredentials(const ImdsOptions& imds);

// The instance's region from the metadata service.
Result<std::string> FetchInstanceRegion(const ImdsOptions& imds);

// Returns credentials to sign with; temporary ones are fetched again shortly
// before they expire. Safe to call from several threads.
using CredentialsProvider = std::function<Result<Credentials>()>;

// Resolves the default chain once and returns a provider for its result.
// A profile named by AWS_PROFILE that exists in neither file, or keys that
// are incomplete, are errors rather than a reason to try the next source.
Result<CredentialsProvider> DefaultCredentials(const Environment& env);

// AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" in the config file,
// then the instance metadata service (unless disabled).
Result<std::string> ResolveRegion(const Environment& env);

// AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, else https://ssm.<region>.amazonaws.com
// (amazonaws.com.cn for the China regions).
Result<std::string> ResolveSsmEndpoint(const Environment& env, std::string_view region);

// Settings of one profile, merged from the shared files (for tests and
// diagnostics). Keys are lower case.
struct Profile {
  std::string name;
  bool found = false;
  std::map<std::string, std::string> credentials_file;  // [name]
  std::map<std::string, std::string> config_file;       // [profile name] / [default]
};
Result<Profile> LoadProfile(const Environment& env);

// Parses INI text of the shared files: section name -> key -> value. In the
// config file, "[profile x]" is section "x".
std::map<std::string, std::map<std::string, std::string>> ParseIni(std::string_view text, bool config_file);

}  // namespace bm::aws
