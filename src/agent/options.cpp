#include "agent/options.h"

#include "api/client.h"

namespace bm::agent {

AgentConfig& Agent() {
  static AgentConfig* instance = new AgentConfig;
  return *instance;
}

}  // namespace bm::agent
