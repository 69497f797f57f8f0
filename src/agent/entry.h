// The agent program's entry: process preparation, options, run sequence,
// exit. tools/agent's main calls it with the default hooks.
#pragma once

#include "agent/run.h"

namespace bm::agent {

// Prepares the process while it has one thread, parses the options (every
// refusal ends the process with its status), runs the agent and exits with
// status 0. Never returns.
[[noreturn]] void Main(int argc, char** argv, const RunHooks& hooks = {});

}  // namespace bm::agent
