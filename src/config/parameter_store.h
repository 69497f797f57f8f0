// The parameter store as the configuration registry sees it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bm::config {

struct StoredParameter {
  std::string name;   // full path, e.g. "/bm/redis/log-level"
  std::string value;  // decrypted
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // The parameters directly under path (not below it), decrypted, all pages.
  virtual Result<std::vector<StoredParameter>> GetParametersByPath(std::string_view path) = 0;
};

// Makes a client; may fail (no region, no credentials source).
using ParameterStoreFactory = std::function<Result<std::unique_ptr<ParameterStore>>()>;

// The AWS Systems Manager Parameter Store client, with region and
// credentials from the usual environment variables and shared files.
Result<std::unique_ptr<ParameterStore>> NewAwsParameterStore();

// Reads the options under a comma-separated list of prefixes. Each prefix
// gets a trailing "/" if it lacks one; empty prefixes are skipped. A
// parameter's key is its name without the path; names not longer than the
// path are skipped, and an earlier prefix wins over a later one. The result
// keeps the order in which keys were first seen.
Result<std::vector<std::pair<std::string, std::string>>> ReadParameterStore(ParameterStore& store,
                                                                            std::string_view prefixes);

}  // namespace bm::config
