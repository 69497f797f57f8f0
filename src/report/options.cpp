/*
 * Turns the argument list of bm-redis-report into a checked Options value, and the endpoints named
 * in it into the capture filter. ParseArgs ties flags to fields of Options or to local choosers,
 * lets the flag set parse, copies the choosers' results and then runs its checks, stopping at the
 * first failure. The binding list goes through ParseBindings, and its result later feeds Filter
 * and Shortcut, which must describe the same endpoints. CaptureFilter stands apart from parsing
 * because it depends on the link type of the capture.
 */
#include "report/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "config/flagset.h"
#include "config/value.h"
#include "devices/bpf.h"
#include "devices/shared_options.h"
#include "digest/digest.h"
#include "keystats/redact.h"
#include "text/text.h"

namespace bm::report {
namespace {

constexpr int64_t kMaxConnLimit = 4294967294;  // 2^32 - 2: the list's free marker is 2^32 - 1

// At most five characters are accepted, so v reaches 99999 at most and cannot wrap before the
// range check. Only digits pass, which rules out signs and spaces; leading zeros count toward the
// length, so "06379" gives 6379 and "006379" fails.
Result<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return Err("bad port");
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Err("bad port");
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  // This has to come before the narrowing cast, which would turn 65536 into port 0.
  if (v == 0 || v > 65535) return Err("bad port");
  return static_cast<uint16_t>(v);
}

// Looks at the first size bytes only. For size 0 all_of is true, so a caller must sort out
// addresses that failed to parse beforehand.
bool IsUnspecified(const capture::IpAddr& a) {
  return std::all_of(a.bytes.begin(), a.bytes.begin() + a.size, [](uint8_t b) { return b == 0; });
}

Status AddEndpoint(std::string_view item, ServerBindings& out) {
  // Built up front so that each failure below gives the same text with the whole item in it;
  // ParsePort's own message is dropped.
  const Unexpected bad = Err(Sprintf("invalid binding %q", item));
  std::string_view host, port;
  if (item.starts_with('[')) {
    // For "[::1]:6379" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6.
    const std::size_t close = item.find("]:");
    if (close == std::string_view::npos) return bad;
    host = item.substr(1, close - 1);
    port = item.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return bad;  // brackets are for IPv6 only
  } else {
    // The last colon divides host from port, so "::1:6379" reads as host "::1" and port 6379 even
    // without brackets.
    const std::size_t colon = item.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = item.substr(0, colon);
    port = item.substr(colon + 1);
  }
  const Result<uint16_t> p = ParsePort(port);
  if (!p.ok()) return bad;
  // These two spellings of "any address" are settled before the address parser is asked.
  if (host.empty() || host == "0") {
    out.anyPorts.push_back(*p);
    return Ok();
  }
  const capture::IpAddr ip = capture::IpAddr::Parse(host);
  // Size 0 marks a failed parse. Without this check first, IsUnspecified would be true for the
  // empty address and a mistyped host would become a binding on any address.
  if (ip.size == 0) return bad;
  if (IsUnspecified(ip)) {
    out.anyPorts.push_back(*p);
  } else {
    out.addrs.push_back(tcp::TcpAddr{ip, *p});
  }
  return Ok();
}

}  // namespace

// The first bad item fails the whole list. An empty text or a trailing comma yields an empty item,
// which has no colon and is therefore an error; a successful result holds at least one endpoint.
Result<ServerBindings> ParseBindings(std::string_view text) {
  ServerBindings out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // With no comma left, npos as the length takes the rest of the text. ":6379,:6380" gives
    // substr(0, 5) and then substr(6).
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (Status st = AddEndpoint(item, out); !st.ok()) return st.error();
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(out.anyPorts.begin(), out.anyPorts.end());
  out.anyPorts.erase(std::unique(out.anyPorts.begin(), out.anyPorts.end()), out.anyPorts.end());
  return out;
}

std::string ServerBindings::Filter() const {
  std::string f;
  const auto add = [&f](const std::string& term) {
    if (!f.empty()) f += " or ";
    f += term;
  };
  for (uint16_t p : anyPorts) add(Sprintf("(tcp port %d)", p));
  // The parentheses matter: in pcap filters "and" and "or" have the same precedence and group from
  // the left, so bare terms would run into each other.
  for (const tcp::TcpAddr& a : addrs) add(Sprintf("(tcp and host %s and port %d)", a.IP.String(), a.Port));
  return f;
}

// Any change to the terms built in Filter() has to be mirrored here.
capture::FilterShortcut ServerBindings::Shortcut() const {
  // The terms of Filter(), read back: "(tcp port P)" admits any address,
  // "(tcp and host A and port P)" an IPv4 text A that address (IPv6 hosts
  // get no shortcut).
  capture::FilterShortcut s;
  s.anyPorts = anyPorts;
  for (const tcp::TcpAddr& a : addrs) {
    const std::string text = a.IP.String();
    capture::FilterShortcut::HostPort hp;
    // inet_pton returns 1 only for a dotted IPv4 text, so an IPv6 endpoint is skipped here and
    // stays covered by the filter alone.
    if (inet_pton(AF_INET, text.c_str(), hp.addr.data()) != 1) continue;
    hp.port = a.Port;
    s.hostPorts.push_back(hp);
  }
  return s;
}

// Writes to note only when a level above 0 meets a link type other than Ethernet, and otherwise
// leaves it untouched, so a caller should pass an empty string.
std::string CaptureFilter(const Options& o, int32_t dlt, std::string* note) {
  std::string filter = o.bindings.Filter();
  // Unset is -1 and becomes 2, while an explicit 0 stays 0.
  const int levels = o.vlanLevel >= 0 ? static_cast<int>(o.vlanLevel) : kDefaultEthernetVlanLevels;
  if (dlt != devices::kDltEthernet) {
    if (o.vlanLevel > 0 && note != nullptr) {
      *note =
          "--vlan-level applies to Ethernet captures only, not to link type " + capture::DatalinkText(dlt);
    }
    return filter;
  }
  return devices::WithVlanAlternatives(filter, levels, static_cast<int>(o.vlanId));
}

// The ranges and defaults in this text are typed out, so they must be changed by hand together
// with Options, the limit constants and the checks in ParseArgs.
std::string Usage() {
  return "usage: bm-redis-report [options] FILE...\n"
         "       bm-redis-report [options] --device NAME\n"
         "\n"
         "Reads capture files (or captures live on a device until interrupted) and prints\n"
         "the Redis workload: per query digest the count, total, mean and p99 latency;\n"
         "per verb totals; connection openings and closings; packet counts.\n"
         "Capture files and devices of link types EN10MB, LINUX_SLL, LINUX_SLL2, NULL,\n"
         "RAW, IPV4 and IPV6 are read. A live capture needs root or CAP_NET_RAW\n"
         "(setcap cap_net_raw+ep on this program).\n"
         "\n"
         "options (one or two dashes; a value follows as the next argument or after =):\n"
         "  --binding LIST              server endpoints, comma separated: 127.0.0.1:6379,\n"
         "                              [::1]:6379, or :6379 for any address (required)\n"
         "  --device NAME               capture live on this device until SIGINT, SIGTERM\n"
         "                              or SIGHUP, then print the report\n"
         "  --digest-mode MODE          default, aggressive, hexterminator or cmdonly\n"
         "  --digest-pfx-collapse LIST  prefixes that collapse the rest of an identifier\n"
         "  --command-table TABLE       current (every command of Redis 7.2) or classic (the\n"
         "                              older 154 commands); commands not in it are counted\n"
         "                              as unknown (current)\n"
         "  --reply-timing MODE         reply: each command ends at its own reply's first\n"
         "                              byte; turn: every command of a request turn ends\n"
         "                              at the turn's first reply byte (reply)\n"
         "  --capture-mode MODE         auto, async or sync\n"
         "  --max-conn N                track at most this many connections, 1 to\n"
         "                              4294967294; memory grows with the connections seen\n"
         "                              (8000)\n"
         "  --stream-length-limit N     segments kept per stream direction; 0 for no limit (100)\n"
         "  --vlan-level N              VLAN tags to look through on Ethernet, 0 to 8 (2: 802.1Q,\n"
         "                              and 802.1ad stacked on it)\n"
         "  --vlan-id ID                the first VLAN tag must carry this id, 1 to 4095; 0 for\n"
         "                              any (0)\n"
         "  --top N                     query rows to print, 0 or more; 0 for all (20; JSON: all)\n"
         "  --json                      print one JSON object\n"
         "  --key-stats                 also list the hot keys and the big values (key names!)\n"
         "  --hot-keys N                hot keys to list, 1 to 10000; implies --key-stats (100)\n"
         "  --key-stats-redact PATTERN  keys that match this RE2 pattern show their shape only\n"
         "                              (user:4711 as user:?)\n"
         "  --help, -h                  print this help\n"
         "  --version                   print the version\n"
         "\n"
         "exit status: 0 the report was printed; 1 the report could not be written to\n"
         "standard output; 2 bad usage, or a capture that could not be opened or read\n"
         "(an unknown device, no permission, an unsupported link type).\n";
}

Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  // "default" and "aggressive" carry the same flag value 1, so the mode's name is kept next to the
  // number.
  config::StringChoose digestMode({{"default", 1}, {"aggressive", 1}, {"hexterminator", 2}, {"cmdonly", 4}},
                                  std::string(digest::kDigestModeDefault));
  config::StringChoose commandTable({{"current", static_cast<int>(digest::CommandTable::kCurrent)},
                                     {"classic", static_cast<int>(digest::CommandTable::kClassic)}},
                                    std::string(digest::kCommandTableDefault));
  config::StringChoose replyTiming({{"reply", static_cast<int>(redis::ReplyTiming::kPerReply)},
                                    {"turn", static_cast<int>(redis::ReplyTiming::kTurn)}},
                                   "reply");
  config::StringSlice prefixes;
  config::FlagSet fs("bm-redis-report");
  // The pointers are matched by position, and four neighbours point to int64_t: swapping maxConn
  // and vlanLevel, say, would still compile.
  devices::RegisterSharedOptions(
      devices::SharedOptionVars<config::StringChoose, config::StringSlice>{
          &o.binding, &o.captureMode, &o.maxConn, &o.streamLengthLimit, &o.vlanLevel, &o.vlanId, &digestMode,
          &commandTable, &prefixes, &replyTiming},
      [&fs](auto* variable, const char* name, std::string help, bool /*hidden*/) {
        fs.Var(variable, name, std::move(help));
      });
  fs.Var(&o.device, "device", "Capture live on this device until interrupted");
  fs.Var(&o.top, "top", "Query rows to print; 0 for all");
  fs.Var(&o.json, "json", "Print one JSON object");
  fs.Var(&o.keyStats, "key-stats", "Also list the hot keys and the big values");
  fs.Var(&o.hotKeys, "hot-keys", "Hot keys to list; implies key-stats");
  fs.Var(&o.keyStatsRedact, "key-stats-redact", "Keys that match this RE2 pattern show their shape only");
  fs.Var(&o.help, "help", "Print this help");
  fs.Var(&o.help, "h", "Print this help");
  fs.Var(&o.version, "version", "Print the version");
  if (Status st = fs.Parse(args); !st.ok()) return st.error();
  // Leaves before the checks so that --help works without --binding. The bindings and the chosen
  // modes are not filled in then, so a caller must look at help and version first.
  if (o.help || o.version) return o;

  o.files = fs.Args();
  // The choosers are locals, so their results have to be copied into o before returning.
  o.digestMode = digestMode.String();
  o.digestFlags = static_cast<uint32_t>(digestMode.Int());
  o.digestPfxCollapse = prefixes.items();
  o.commandTable = static_cast<digest::CommandTable>(commandTable.Int());
  o.replyTiming = static_cast<redis::ReplyTiming>(replyTiming.Int());

  // Checked apart from ParseBindings, whose message would only quote an empty binding.
  if (o.binding.empty()) return Err("--binding is required (e.g. --binding 127.0.0.1:6379)");
  Result<ServerBindings> b = ParseBindings(o.binding);
  if (!b.ok()) return b.error();
  o.bindings = std::move(*b);

  // Lowercased in a copy, so "ASYNC" is accepted while o.captureMode keeps what was typed.
  std::string mode = o.captureMode;
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  Result<tcp::CapSyncMode> sm = tcp::ParseCapSyncMode(mode);
  if (!sm.ok()) return sm.error().Wrap("--capture-mode");
  o.syncMode = *sm;

  if (o.maxConn < 1 || o.maxConn > kMaxConnLimit) {
    return Err(Sprintf("invalid value %q for flag -max-conn: value out of range (1 to %d)",
                       std::to_string(o.maxConn), kMaxConnLimit));
  }
  // The unset value -1 lies outside the range, so only IsSet can tell it from a typed -1, which is
  // refused.
  if (fs.IsSet("vlan-level") && (o.vlanLevel < 0 || o.vlanLevel > kMaxVlanLevels)) {
    return Err(Sprintf("invalid value %q for flag -vlan-level: value out of range (0 to %d)",
                       std::to_string(o.vlanLevel), kMaxVlanLevels));
  }
  if (o.vlanId < 0 || o.vlanId > 4095) {
    return Err(Sprintf("invalid value %q for flag -vlan-id: value out of range (0 to 4095)",
                       std::to_string(o.vlanId)));
  }
  if (fs.IsSet("top") && o.top < 0) {
    return Err(
        Sprintf("invalid value %q for flag -top: value out of range (0 or more)", std::to_string(o.top)));
  }
  // IsSet is needed because "--hot-keys 100" equals the default and must still turn the key
  // statistics on.
  if (fs.IsSet("hot-keys")) {
    if (o.hotKeys < 1 || o.hotKeys > 10000) {
      return Err(Sprintf("invalid value %q for flag -hot-keys: value out of range (1 to 10000)",
                         std::to_string(o.hotKeys)));
    }
    o.keyStats = true;
  }
  // Compiled here just to report a bad pattern early; the redactor is dropped and o carries the
  // text.
  if (!o.keyStatsRedact.empty()) {
    if (Result<std::shared_ptr<const keystats::Redactor>> r = keystats::Redactor::New(o.keyStatsRedact);
        !r.ok())
      return r.error();
  }
  // Together with the next check this leaves exactly one kind of source, files or a device.
  if (!o.device.empty() && !o.files.empty()) return Err("give capture files or --device, not both");
  if (o.device.empty() && o.files.empty()) return Err("no capture file given (or --device NAME)");
  return o;
}

}  // namespace bm::report
