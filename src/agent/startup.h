// Start-up of the agent: the options become its settings.
//
//   agent::ConfigInit(agent::Agent(), std::nullopt);  // the process's command line
//   ... RunSnifferAgent reads Agent().options, .settings, .registry ...
//
// ConfigInit registers every option in the process-wide configuration
// registry, parses the command line, environment, configuration files and
// parameter store, checks the values, fetches the host's configuration from
// the API when asked, switches logging to its configured output and derives
// the settings below. It returns only when the agent is to run: every refusal
// ends the process with its status (see "Exit statuses" below).
//
// Besides filling the instance, start-up hands the values that the libraries
// keep process-wide to them: the log level and output, the digest flags, the
// collapsible prefixes and the command table, the text-capture switch, the
// per-stream segment limit, the robust runner's options, the API base address
// and the network transport (proxy and certificates).
//
// Exit statuses: 1 for option parse errors, a missing host-id, logging
// set-up errors, binding errors, an unknown capture mode, values out of range
// and bad filter patterns; 9 for missing capture privileges or a bad capture
// helper; 3 for a missing api-token; 4 for a bad proxy; 7 when the
// configuration cannot be fetched from the API; 0 after "help-secret" and
// "license" (and the registry's own "version", "help", ...).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.h"
#include "base/result.h"
#include "config/config.h"
#include "devices/netdevice.h"

namespace bm::agent {

// Replaceable parts of start-up, for tests; every empty member means the
// real thing.
struct StartupHooks {
  // Whether the process may capture packets itself (root or the raw-network
  // capability).
  std::function<bool()> has_capture_privileges;
  // The host's interfaces, for binding-add-interfaces.
  std::function<Result<std::vector<devices::HostInterface>>()> interfaces;
  // The environment as NAME=VALUE entries; the process's own when absent.
  std::optional<std::vector<std::string>> environment;
  // The parameter-store client.
  config::ParameterStoreFactory parameter_store_factory;
  // Whether to join the bindings' network namespace (off in tests that
  // need no /proc scan).
  bool setup_namespace = true;
  // Limits the processors the agent's threads may run on ("num-procs").
  std::function<void(int64_t)> limit_processors;
};

// Registers the options, parses them (args: the arguments, source "args";
// absent: the process's command line, source "cmdline"), validates them and
// derives the settings into cfg, with the hooks replacing parts of the real
// start-up for tests. Returns only when the agent is to run; ends the process
// on any refusal. A fresh AgentConfig per call.
void ConfigInit(AgentConfig& cfg, const std::optional<std::vector<std::string>>& args,
                const StartupHooks& hooks = {});

// Bind strings for the addresses of the interfaces named by
// "interfaceRegex:port" entries, separated by commas: "a.b.c.d:port" or
// "[v6]:port", in order of first appearance, without duplicates. Invalid
// entries (no port, a port outside 1..65534, an empty or bad pattern) are
// skipped and logged.
std::vector<std::string> ParseIfaceBinding(std::string_view entries, bool ipv6);
std::vector<std::string> ParseIfaceBinding(std::string_view entries, bool ipv6,
                                           const std::vector<devices::HostInterface>& interfaces);

}  // namespace bm::agent
