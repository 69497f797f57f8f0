// Client of the AWS Systems Manager Parameter Store.
//
// Only what the configuration registry needs: GetParametersByPath with its
// paging, signed with Signature Version 4. Region, endpoint and credentials
// come from the usual AWS environment variables, the shared config and
// credentials files, and the EC2 instance role (see credentials.h).
//
// Call GlobalInit() once from the entry point before any thread starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/credentials.h"
#include "base/result.h"

namespace bm::aws {

// Prepares libcurl for the whole process. Must run before threads start;
// later calls do nothing.
Status GlobalInit();

struct Parameter {
  std::string name;
  std::string value;
  std::string type;  // "String", "StringList" or "SecureString"
};

struct SsmOptions {
  std::string region;    // e.g. "us-east-1"; signs every request
  std::string endpoint;  // "https://ssm.us-east-1.amazonaws.com" or an override
  // Called before every request; returns the credentials to sign with.
  std::function<Result<Credentials>()> credentials;
  // Proxy URL for the requests; empty means a direct connection (proxy
  // variables of the environment are not read).
  std::string proxy;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};
  std::size_t max_response_bytes = 16 << 20;
  // Clock for request dates; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class SsmClient {
 public:
  // Region, endpoint and credentials from the process environment and the
  // shared AWS files; credentials may come from the instance role.
  static Result<std::unique_ptr<SsmClient>> FromEnvironment();
  static Result<std::unique_ptr<SsmClient>> FromEnvironment(const Environment& env);
  static Result<std::unique_ptr<SsmClient>> Create(SsmOptions options);

  // All parameters under path, following NextToken page by page.
  Result<std::vector<Parameter>> GetParametersByPath(std::string_view path, bool recursive,
                                                     bool with_decryption);

  const SsmOptions& options() const { return options_; }

 private:
  explicit SsmClient(SsmOptions options) : options_(std::move(options)) {}

  SsmOptions options_;
};

}  // namespace bm::aws
