// The parameter store backed by the AWS Systems Manager client.
#include "aws/ssm.h"
#include "config/parameter_store.h"

namespace bm::config {
namespace {

// Adapts an SSM client to the parameter store interface: the factory initialises the library,
// obtains a client and hands it to the adapter, which owns it and turns each listing into name and
// value pairs, decrypted and without descending below the given path.
class AwsParameterStore final : public ParameterStore {
 public:
  explicit AwsParameterStore(std::unique_ptr<aws::SsmClient> client) : client_(std::move(client)) {}

  Result<std::vector<StoredParameter>> GetParametersByPath(std::string_view path) override {
    auto params = client_->GetParametersByPath(path, /*recursive=*/false, /*with_decryption=*/true);
    if (!params.ok()) return params.error();
    std::vector<StoredParameter> out;
    out.reserve(params->size());
    for (auto& p : *params) out.push_back(StoredParameter{std::move(p.name), std::move(p.value)});
    return out;
  }

 private:
  std::unique_ptr<aws::SsmClient> client_;
};

}  // namespace

Result<std::unique_ptr<ParameterStore>> NewAwsParameterStore() {
  if (Status s = aws::GlobalInit(); !s.ok()) return s.error();
  auto client = aws::SsmClient::FromEnvironment();
  if (!client.ok()) return client.error();
  // A null client becomes a successful result holding a null store, so callers must check the
  // pointer too.
  if (*client == nullptr) return std::unique_ptr<ParameterStore>();
  return std::unique_ptr<ParameterStore>(std::make_unique<AwsParameterStore>(std::move(*client)));
}

}  // namespace bm::config
