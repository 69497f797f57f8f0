// The command line of bm-redis-report.
//
//   bm-redis-report [options] FILE...
//   bm-redis-report [options] --device NAME
//
// Options take one or two dashes ("-json", "--top 5", "--top=5"); parsing
// stops at the first argument that is not an option, and after "--".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "capture/pcap.h"
#include "digest/command_table.h"
#include "redis/decoder.h"
#include "tcp/sniffer.h"

namespace bm::report {

// The monitored server endpoints. An endpoint written without an address
// (":6379"), or with an unspecified one ("0.0.0.0:6379", "[::]:6379"), stands
// for every address of the host: anyPorts lists its port.
struct ServerBindings {
  std::vector<tcp::TcpAddr> addrs;
  std::vector<uint16_t> anyPorts;

  // The capture filter that admits the traffic of these endpoints.
  std::string Filter() const;
  // Frames that Filter() (and any filter that offers it as an alternative)
  // admits for certain: IPv4 segments of the endpoints with an IPv4 address
  // and of the ports bound on any address.
  capture::FilterShortcut Shortcut() const;
};

// On Ethernet captures without --vlan-level: frames with up to this many
// VLAN tags (802.1Q, and 802.1ad stacked on it) are read.
inline constexpr int kDefaultEthernetVlanLevels = 2;
inline constexpr int kMaxVlanLevels = 8;

// Parses a comma-separated list of host:port endpoints: "127.0.0.1:6379",
// "[::1]:6379", "::1:6379", ":6379". Hosts are numeric addresses; ports are
// decimal, 1 to 65535. Error: "invalid binding %q".
Result<ServerBindings> ParseBindings(std::string_view text);

struct Options {
  std::string binding;
  ServerBindings bindings;
  std::string digestMode = "default";
  uint32_t digestFlags = 1;
  std::vector<std::string> digestPfxCollapse;
  digest::CommandTable commandTable = digest::CommandTable::kCurrent;
  redis::ReplyTiming replyTiming = redis::ReplyTiming::kPerReply;
  std::string captureMode = "auto";
  tcp::CapSyncMode syncMode = tcp::CapSyncMode::kAuto;
  int64_t maxConn = 8000;
  int64_t streamLengthLimit = 100;
  // VLAN tags the capture filter looks through (-1: not given, see
  // CaptureFilter) and the id the first tag must carry (0: any).
  int64_t vlanLevel = -1;
  int64_t vlanId = 0;
  // Rows of the query table; 0 for all. Unset (-1): 20 in the text report,
  // all in JSON.
  int64_t top = -1;
  bool json = false;
  // Hot keys and big values: off unless asked for (--key-stats, or
  // --hot-keys N), so the default report stays as it was.
  bool keyStats = false;
  int64_t hotKeys = 100;
  std::string keyStatsRedact;
  std::string device;
  std::vector<std::string> files;
  bool help = false;
  bool version = false;
};

// The capture filter of a capture of the given link type: the bindings'
// filter, with VLAN alternatives on Ethernet (vlanLevel of them, or
// kDefaultEthernetVlanLevels when not given). A VLAN level given for
// another link type cannot be applied: `note` then says so.
std::string CaptureFilter(const Options& o, int32_t dlt, std::string* note = nullptr);

// Parses the arguments after the program name. Errors are one-line texts.
Result<Options> ParseArgs(const std::vector<std::string>& args);

// The usage text printed by -h and -help.
std::string Usage();

}  // namespace bm::report
