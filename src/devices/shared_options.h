// The options of the capture path that the agent and the report both take:
// one name and one help text each, registered by both programs from here.
#pragma once

#include <cstdint>
#include <string>

#include "digest/command_table.h"
#include "digest/digest.h"

namespace bm::devices {

// Where each program keeps the values. Choice and List are the registry's
// value kinds (config::StringChoose, config::StringSlice).
template <class Choice, class List>
struct SharedOptionVars {
  std::string* binding = nullptr;
  std::string* capture_mode = nullptr;
  int64_t* max_conn = nullptr;
  int64_t* stream_length_limit = nullptr;
  int64_t* vlan_level = nullptr;
  int64_t* vlan_id = nullptr;
  Choice* digest_mode = nullptr;
  Choice* command_table = nullptr;
  List* digest_pfx_collapse = nullptr;
  Choice* reply_timing = nullptr;  // "reply" or "turn"
};

// Registers them through add(variable, name, help, hidden); `hidden` marks
// the options the agent leaves out of its listing.
template <class Choice, class List, class Add>
void RegisterSharedOptions(const SharedOptionVars<Choice, List>& v, Add&& add) {
  add(v.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp", false);
  add(v.capture_mode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC", true);
  add(v.max_conn, "max-conn", "Track at most this many connections", false);
  add(v.stream_length_limit, "stream-length-limit",
      "Max. number of packets to track per stream per connection. (To cap memory/gc)", false);
  add(v.vlan_level, "vlan-level", "Support this many VLAN tags in a packet", false);
  add(v.vlan_id, "vlan-id", "The first VLAN header should match this id", false);
  add(v.digest_mode, "digest-mode", std::string(digest::kDigestModeHelp), false);
  add(v.command_table, "command-table", std::string(digest::kCommandTableHelp), true);
  add(v.digest_pfx_collapse, "digest-pfx-collapse",
      "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier",
      false);
  if (v.reply_timing != nullptr) {
    add(v.reply_timing, "reply-timing",
        "How commands are timed: reply (each to its own reply) or turn (every command of a request turn to "
        "the "
        "turn's first reply)",
        false);
  }
}

}  // namespace bm::devices
