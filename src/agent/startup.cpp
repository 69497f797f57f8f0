/*
 * Turns raw option values into a checked configuration by running a fixed sequence of steps over
 * one AgentConfig. The steps share cfg.options, which earlier ones may correct in place for later
 * ones, and they put derived values into cfg.settings or into state the libraries hold for the
 * whole process. ConfigInit drives them, and the order matters: the API client must exist before
 * remote values are fetched, limits apply after the fetch, and the IPv6 and digest settings build
 * on earlier results. A step that refuses a value ends the process instead of returning an error,
 * so later steps do not check for earlier failures.
 */
#include "agent/startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "agent/license.h"
#include "base/exit.h"
#include "base/strings.h"
#include "bindings/netns.h"
#include "digest/command_table.h"
#include "digest/digest.h"
#include "log/log.h"
#include "net/transport.h"
#include "process/affinity.h"
#include "process/fatal.h"
#include "process/paths.h"
#include "process/sys.h"
#include "redis/decoder.h"
#include "tcp/connection.h"
#include "text/text.h"

namespace bm::agent {
namespace {

// Options that name a program to run, a place to write, a socket to dial
// (metrics-agent-name is joined into the link's socket path) or where the
// metrics go: only the operator of the host may choose them, never the
// remote configuration.
constexpr std::string_view kLocalOnlyOptions[] = {"pcap-helper", "dump-file",         "query-log",
                                                  "log-dir",     "lock-dir",          "run-dir",
                                                  "aggr-uri",    "metrics-agent-name"};

// An empty directory yields the bare file name, which stays relative to the working directory;
// adding the slash anyway would move the file to the root of the file system.
std::string JoinPath(std::string_view dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  return process::CleanPath(std::string(dir) + "/" + std::string(file));
}

// A port of an interface entry: decimal digits only, 1..65534.
bool ParsePort(std::string_view text, int* port) {
  // The length limit keeps n at 99999 or less, so the sum below cannot overflow. It also counts
  // leading zeros: "06379" passes as 6379, while "006379" is refused.
  if (text.empty() || text.size() > 5) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // Ports 0 and 65535 are both refused. The output is written only after this test, so a caller's
  // value is untouched when the result is false.
  if (n < 1 || n > 65534) return false;
  *port = n;
  return true;
}

// Flushes explicitly so that the text does not depend on what ExitProcess does with buffered
// output. Being noreturn, it lets ConfigInit treat a listing option as the end of start-up.
[[noreturn]] void PrintAndExit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  ExitProcess(0);
}

// ---- Checks ------------------------------------------------------------------

// The capture helper is needed, and must be sound, only when the process
// cannot capture by itself and reads no capture file.
void CheckCapturePrivileges(AgentOptions& o, const StartupHooks& hooks) {
  // A hook, when set, replaces the real privilege test entirely, so tests can take either branch
  // whatever user runs them.
  const bool privileged =
      hooks.has_capture_privileges ? hooks.has_capture_privileges() : process::CurrentProcessHasPrivileges(2);
  if (!o.dump_file.empty() || privileged) {
    // Clearing the helper makes an empty pcap_helper mean that none is needed, even if the
    // operator named one. After this function, a non-empty value has therefore passed the
    // permission check below.
    o.pcap_helper.clear();
    return;
  }
  if (o.pcap_helper.empty()) {
    process::Fatalf(9,
                    "need to run as root / elevated admin: capturing needs CAP_NET_RAW (for a service, "
                    "AmbientCapabilities=CAP_NET_RAW), or the capture helper bm-dump with its own "
                    "cap_net_raw file capability, named by --pcap-helper");
  }
  if (Status s = process::CheckExePermissions(o.pcap_helper, false); !s.ok()) {
    process::Fatalf(9, "pcap-helper %q invalid: %s", o.pcap_helper, s.error());
  }
}

// Applies the host's configuration from the API below every other source.
void FetchConfig(AgentConfig& cfg) {
  // The reply is collected in a local map first, so that entries can be removed before the
  // registry sees any of them.
  std::map<std::string, std::string> values;
  api::ApiReply reply = cfg.client->Agents.GetConfig(cfg.options.host_id, cfg.registry.Name, &values);
  if (!reply.ok()) process::Fatalln(7, "failed to get config from the API:", *reply.error);
  // ApplyLimits lets dyn-sample-text override disable-sampling, so the option is dropped here,
  // without a warning, and only the local sources can trigger that override.
  values.erase("dyn-sample-text");
  // Refused names are removed one by one with a warning, and the remaining values still apply.
  // CheckCapturePrivileges has already run by now and relies on pcap-helper and dump-file, so
  // letting the API change either would invalidate its result.
  for (std::string_view name : kLocalOnlyOptions) {
    auto it = values.find(std::string(name));
    if (it == values.end()) continue;
    log::Warnf("the API configuration cannot set %s; ignored", name);
    values.erase(it);
  }
  cfg.registry.SetMultipleWithSource(config::kSourceApi, values);
}

// Values the capture and tracking code cannot work with.
void CheckRanges(const AgentOptions& o) {
  // Everything is widened to int64_t so that one loop can test options of different integer types.
  // Both bounds are inclusive: a vlan-id of 0 or 4095 passes and 4096 does not.
  struct Range {
    const char* name;
    int64_t value, lo, hi;
  };
  const Range ranges[] = {
      {"max-conn", o.max_conn, 1, kMaxConnLimit},
      {"capture-buflen", o.capture_buflen, kMinCaptureBuflen, kMaxCaptureBuflen},
      {"capture-snaplen", o.capture_snaplen, 1, kMaxCaptureSnaplen},
      {"vlan-id", o.vlan_id, 0, 4095},
      {"digest-queue-size", o.digest_queue_size, 1, std::numeric_limits<int32_t>::max()},
      {"max-query-slots", o.max_query_slots, 1, kMaxQuerySlotsLimit},
  };
  for (const Range& r : ranges) {
    // The first value out of range ends the process, so an operator with several bad values sees
    // them one run at a time.
    if (r.value < r.lo || r.value > r.hi) {
      log::Fatalf("%s must be between %d and %d, not %d", r.name, r.lo, r.hi, r.value);
    }
  }
}

// Borrows the sampling library's own clamp by passing the two lengths through a temporary
// SamplingOptions. Writing them back to the options keeps what is reported equal to what
// SetupSampling later hands over.
void ClampSampleLengths(AgentOptions& o) {
  sampling::SamplingOptions s;
  s.max_sample_length = o.max_sample_length;
  s.max_important_sample_length = o.max_important_sample_length;
  sampling::ClampSampleLengths(s);
  o.max_sample_length = s.max_sample_length;
  o.max_important_sample_length = s.max_important_sample_length;
}

// The log directory and its missing parents, made as the service manager
// would (mode 0750), so that a run by hand needs no preparation; a failure
// shows when the file cannot be opened.
void MakeLogDirectory(const std::string& dir) {
  std::string path;
  // Creates each prefix that ends at a slash, then the whole path. For "/var/log/bm" the first
  // prefix is empty and skipped, then come "/var", "/var/log" and "/var/log/bm". The loop
  // condition includes dir.size() so that an empty string or a trailing slash also terminates
  // normally.
  for (size_t at = 0; at <= dir.size();) {
    size_t next = dir.find('/', at);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    // The result is ignored because existing parents make mkdir fail with EEXIST, which is the
    // usual case.
    if (!path.empty()) (void)::mkdir(path.c_str(), 0750);
    at = next + 1;
  }
}

// Runs after the API values are in, since they may change the log type or level. The tag joins the
// registry name and the host id, which keeps the logs of agents with different host ids apart.
void SetupLogging(AgentConfig& cfg) {
  const AgentOptions& o = cfg.options;
  const std::string tag = Sprintf("%s_%d", cfg.registry.Name, o.host_id);
  Status opened;
  if (o.log_type == "file") {
    cfg.settings.log_file = JoinPath(o.log_dir, tag + ".log");
    log::Options lo;
    // The backup count is clamped before it is narrowed to int: a negative option becomes 0 and a
    // huge one the largest int, instead of wrapping.
    lo.MaxSize = log::MegabytesToBytes(o.log_max_size);
    lo.MaxBackups =
        static_cast<int>(std::clamp<int64_t>(o.log_max_backups, 0, std::numeric_limits<int>::max()));
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    MakeLogDirectory(o.log_dir);
    opened = log::UseLogfile(cfg.settings.log_file, lo);
    // The library's message is wrapped with advice on the options to change, because an unwritable
    // directory is a likely failure on a run by hand.
    if (!opened.ok()) {
      opened =
          Err(Sprintf("%s (the log directory %s must exist and be writable by this user; "
                      "--log-dir names another, --log-type=stderr logs to standard error)",
                      opened.error().message(), o.log_dir));
    }
  } else if (o.log_type == "syslog") {
    opened = log::UseSyslog(tag);
  } else if (o.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:", o.log_type);
  }
  // For "stderr" no branch assigns a status, so the default one reaches this test and logging
  // stays where it was.
  if (!opened.ok()) log::Fatal(opened.error());
  // Set a second time, as the API may have supplied another level since ConfigInit first applied
  // it; values outside 0 to 7 are pulled to the nearer end.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, 0, 7)));
  cfg.client->SetLog([](const std::string& line) { log::Warn(line); });
}

// binding-add-interfaces, namespace handling and the parsed bindings.
void SetupBindings(AgentConfig& cfg, const StartupHooks& hooks) {
  AgentOptions& o = cfg.options;
  AgentSettings& s = cfg.settings;
  if (o.binding.empty()) log::Fatalln("binding flag required.");

  if (!o.binding_add_interfaces.empty()) {
    // Interface addresses are listed before any namespace is joined, so they belong to the
    // namespace the agent started in. A container binding, marked by '@', refers to another one,
    // and mixing the two is refused.
    if (o.binding.find('@') != std::string::npos) {
      log::Fatalln("binding-add-interfaces cannot be combined with a container binding:", o.binding);
    }
    // "auto" counts as yes here. Whether IPv6 is captured is decided later from the resulting
    // bindings, so an IPv6 address added at this point can itself turn "auto" on.
    const bool ipv6 = !o.support_ipv6.Is("false");
    std::vector<std::string> added;
    if (hooks.interfaces) {
      auto ifaces = hooks.interfaces();
      if (ifaces.ok()) {
        added = ParseIfaceBinding(o.binding_add_interfaces, ipv6, *ifaces);
      } else {
        log::Warnf("binding-add-interfaces: cannot list the interfaces: %v", ifaces.error());
      }
    } else {
      added = ParseIfaceBinding(o.binding_add_interfaces, ipv6);
    }
    if (!added.empty()) o.binding = o.binding + "," + Join(added, ",");
  }

  auto parsed = bindings::ParseBindings(o.binding, true);
  if (!parsed) log::Fatalln("invalid binding", o.binding);
  if (hooks.setup_namespace) {
    // Namespace support is enabled first and the bindings' namespace is set up next; the hook is
    // installed only once that has succeeded, since a failure ends the process.
    bindings::EnableNamespaces();
    if (!bindings::SetupNetNamespace(parsed)) log::Fatalln("invalid binding namespace", o.binding);
    // Device listing and capture run inside the server's namespace (when one
    // was joined) only while they need it.
    devices::SetNetNamespaceHook([] { return bindings::SetDefaultNetNamespace(); });
  }
  // The text is saved for the banner before o.binding is rewritten below. It already includes the
  // added interfaces, but still has the form in which it was entered.
  s.banner_binding = o.binding;
  s.bindings = *parsed;
  // From here on o.binding holds the parsed addresses, joined again with commas, so later readers
  // see the same list as s.bindings.
  o.binding = Join(parsed->bind, ",");
  // IPv6 addresses are written in brackets, as in "[::1]:6379", so the first character tells the
  // families apart. ConfigInit needs this flag to resolve "auto".
  s.has_ipv6_binding = std::any_of(parsed->bind.begin(), parsed->bind.end(),
                                   [](const std::string& b) { return b.starts_with("["); });
}

void SetupTags(AgentConfig& cfg) {
  AgentOptions& o = cfg.options;
  AgentSettings& s = cfg.settings;
  s.tag_deny = tags::ParseTagList(o.tag_denylist.String());
  s.tag_allow = tags::ParseTagList(o.tag_allowlist.String());
  // Denying a tag family also switches off the metrics broken down by it. The flags are only ever
  // raised here: a family missing from the deny list does not undo a disable option the user set.
  const tags::DisabledFamilies off = tags::ApplyDenyList(s.tag_deny);
  if (off.db) o.disable_db_metrics = true;
  if (off.user) o.disable_user_metrics = true;
  if (off.origin) o.disable_caller_metrics = true;
  auto d = tags::ParseTagDelimiters(o.tag_delimiters);
  if (!d.ok()) log::Fatalf("tag-delimiters %q: %s", o.tag_delimiters, d.error().message());
  s.tag_delimiters = *d;
}

void SetupKeyStats(AgentConfig& cfg) {
  const AgentOptions& o = cfg.options;
  if (o.hot_keys < 1 || o.hot_keys > 10000) log::Fatalf("hot-keys %d: out of range (1 to 10000)", o.hot_keys);
  auto r = keystats::Redactor::New(o.key_stats_redact);
  if (!r.ok()) log::Fatalln(r.error());
  cfg.settings.key_stats_redactor = std::move(*r);
}

// The sample lengths copied here must already have gone through ApplyLimits. PrepareSampling can
// fail, for instance on a bad filter pattern, and that ends the process before any capture begins.
void SetupSampling(AgentConfig& cfg) {
  const AgentOptions& o = cfg.options;
  sampling::SamplingOptions so;
  so.sample_min_family_time = o.sample_min_family_time;
  so.sample_interval = o.sample_interval;
  so.max_sample_slots = o.max_sample_slots;
  so.sample_rate_limit = o.sample_rate_limit;
  so.query_audit_pattern = o.query_audit_pattern;
  so.enable_audit_first_filter = o.enable_audit_first_filter;
  so.debug_queries = o.debug_queries;
  so.query_whitelist_pattern = o.query_whitelist_pattern;
  so.query_blacklist_pattern = o.query_blacklist_pattern;
  so.max_sample_length = o.max_sample_length;
  so.max_important_sample_length = o.max_important_sample_length;
  so.digest_queue_size = o.digest_queue_size;
  so.max_query_slots = o.max_query_slots;
  auto setup = sampling::PrepareSampling(std::move(so));
  if (!setup.ok()) log::Fatalln(setup.error());
  cfg.settings.sampling = std::move(*setup);
}

// The API client and the network under it.
void SetupApi(AgentConfig& cfg) {
  AgentOptions& o = cfg.options;
  // The base address is set before the client is created. All of this runs ahead of FetchConfig,
  // so values the API returns for the address, token or proxy come too late to affect this
  // function.
  if (Status st = api::SetBaseUrl(o.api_uri); !st.ok()) log::Fatalln("invalid api-uri:", st.error());
  cfg.client = api::Client::NewClient(o.api_token);
  if (Status st = net::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs); !st.ok()) {
    process::Fatalln(4, "bad proxy:", st.error());
  }
}

// Paths, limits and clamps (also of the values the API gave).
void ApplyLimits(AgentConfig& cfg) {
  AgentOptions& o = cfg.options;
  // Replaces the run directory marker inside each aggregator address with the configured
  // directory. Both options are closed to the API, so the resulting addresses depend on local
  // sources alone.
  o.aggr_uri =
      config::StringSlice(process::ReplacePathPartSlice(o.aggr_uri.items(), kRunDirMarker, o.run_dir));
  CheckRanges(o);
  ClampSampleLengths(o);
  // The exponent is lowered with a warning instead of being refused, unlike the values in
  // CheckRanges. DeriveCaptureSettings shifts by it, so this cap has to come first.
  if (o.capture_subsampling > kMaxSubsamplingExponent) {
    log::Warnf("capture-subsampling %d is more than %d; using %d", o.capture_subsampling,
               kMaxSubsamplingExponent, kMaxSubsamplingExponent);
    o.capture_subsampling = kMaxSubsamplingExponent;
  }
  if (o.dyn_sample_text) o.disable_sampling = false;
}

// Dry run and the robust runner.
void SetupRobust(AgentConfig& cfg) {
  AgentOptions& o = cfg.options;
  AgentSettings& s = cfg.settings;
  cfg.client->SetReadOnly(o.dry_run);
  s.robust.RateLimit = o.robust_rate;
  s.robust.Timeout = o.robust_timeout;
  s.robust.RetryDelay = std::chrono::nanoseconds(0);
  s.robust.PrintStack = true;
  // The logger looks up the log output on each call, so lines written after SetupLogging go to the
  // chosen output although this is installed before it.
  s.robust.Logger = [](const std::string& line) { log::Warnln(line); };
  process::SetAgentRunOptions(s.robust);
}

// Capture mode, scale factor, the per-stream limit and the digest options.
void DeriveCaptureSettings(AgentConfig& cfg) {
  AgentOptions& o = cfg.options;
  AgentSettings& s = cfg.settings;
  // The mode is lowercased before parsing, so its spelling is case-insensitive and s.capture_mode
  // holds the normalised form.
  s.capture_mode = ToLower(o.capture_mode);
  auto mode = tcp::ParseCapSyncMode(s.capture_mode);
  if (!mode.ok()) log::Fatalln("Unknown capture mode");
  s.cap_sync_mode = *mode;

  // Scale factor and the per-stream limit.
  s.scale_factor = o.subsample_scaling ? uint64_t{1} << o.capture_subsampling : 1;
  // Clamped, not cast, so that an option beyond the range of int becomes the nearest limit instead
  // of wrapping to an unrelated number.
  s.stream_length_limit = static_cast<int>(std::clamp<int64_t>(
      o.stream_length_limit, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

  // Digest length (registered and reported only) and lists.
  if (o.max_digest_length < 1 || o.max_digest_length > kMaxDigestLength) {
    o.max_digest_length = kMaxDigestLength;
  }
  // The prefixes are only copied here; SetupDigestAndText passes them to the digest library and
  // must therefore run later.
  s.digest_prefixes = o.digest_pfx_collapse.items();
  s.digest_stopwords = o.digest_stopwords.items();
}

// Digest flags, prefixes and command table, before any decoder runs; text
// capture, the counting threshold and the per-dimension switches.
void SetupDigestAndText(AgentConfig& cfg) {
  AgentOptions& o = cfg.options;
  AgentSettings& s = cfg.settings;
  s.digest_flags = static_cast<uint32_t>(o.digest_mode.Int());
  digest::SetFlags(s.digest_flags);
  digest::ProcessCollapsibleSubpartPrefixes(s.digest_prefixes);
  digest::SetCommandTable(o.command_table.Is("classic") ? digest::CommandTable::kClassic
                                                        : digest::CommandTable::kCurrent);

  // Text capture, the counting threshold and the per-dimension switches.
  s.text_capture = redis::TextCaptureFromOptions(o.disable_sampling, o.query_log);
  s.counting_threshold = std::chrono::nanoseconds(-1);
  o.disable_tagging = true;
  o.disable_db_metrics = true;
  o.disable_user_metrics = true;
}

}  // namespace

std::vector<std::string> ParseIfaceBinding(std::string_view entries, bool ipv6,
                                           const std::vector<devices::HostInterface>& interfaces) {
  std::vector<std::string> result;
  bool invalid = false;
  for (std::string_view entry : Split(entries, ',')) {
    // The last colon separates the port, so a pattern may contain colons itself:
    // "eth[[:digit:]]:6379" splits into "eth[[:digit:]]" and "6379". A comma cannot appear in a
    // pattern, because the list has already been split on commas.
    const std::size_t colon = entry.rfind(':');
    int port = 0;
    // Covers an entry with no colon, which includes an empty one, and an entry with nothing before
    // or after it. A bad entry only sets the flag, so the good ones around it still count.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size()) {
      invalid = true;
      continue;
    }
    const std::string_view pattern = TrimSpace(entry.substr(0, colon));
    // Checked before the pattern is used for matching, which bounds the size of the expression
    // built from it.
    if (pattern.size() > kMaxInterfacePatternLength) {
      log::Warnf("parseIfaceBinding: interface pattern too long (%d bytes, at most %d)", pattern.size(),
                 kMaxInterfacePatternLength);
      invalid = true;
      continue;
    }
    // Blanks around either half are allowed, so "eth0 : 6379" works. An entry such as " :6379"
    // passes the colon test above and is caught here, once trimming has left the pattern empty.
    if (pattern.empty() || !ParsePort(TrimSpace(entry.substr(colon + 1)), &port)) {
      invalid = true;
      continue;
    }
    auto ips = devices::SniffableDeviceIPsOf(pattern, ipv6, interfaces);
    if (!ips.ok()) {
      invalid = true;
      continue;
    }
    for (const capture::IpAddr& ip : *ips) {
      const std::string addr = ip.String();
      std::string bind =
          addr.find(':') == std::string::npos ? Sprintf("%s:%d", addr, port) : Sprintf("[%s]:%d", addr, port);
      // Two patterns can match the same interface, so duplicates are dropped by comparing the full
      // string. The same address with another port is kept as a separate binding.
      if (std::find(result.begin(), result.end(), bind) == result.end()) result.push_back(std::move(bind));
    }
  }
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", entries, result);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", entries, result);
  }
  return result;
}

std::vector<std::string> ParseIfaceBinding(std::string_view entries, bool ipv6) {
  auto ifaces = devices::HostInterfaces();
  // An interface listing that fails is logged and gives an empty list, which SetupBindings treats
  // as nothing to add.
  if (!ifaces.ok()) {
    log::Warnf("parseIfaceBinding: cannot list the interfaces: %v", ifaces.error());
    return {};
  }
  return ParseIfaceBinding(entries, ipv6, *ifaces);
}

void ConfigInit(AgentConfig& cfg, const std::optional<std::vector<std::string>>& args,
                const StartupHooks& hooks) {
  AgentOptions& o = cfg.options;
  AgentSettings& s = cfg.settings;

  // The process's pseudo-random generator.
  std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));

  // Every option, from every source.
  RegisterOptions(cfg);
  // The registry's sources have to be replaced before Parse, which reads them.
  if (hooks.environment) cfg.registry.environment = hooks.environment;
  if (hooks.parameter_store_factory) cfg.registry.parameter_store_factory = hooks.parameter_store_factory;
  Status parsed = args ? cfg.registry.Parse(*args) : cfg.registry.Parse();

  // Listings first, then the identity of the host.
  if (!parsed.ok()) log::Fatal(parsed.error());
  // Listings come before the host-id, privilege and token checks, so they work for an ordinary
  // user with nothing configured. They still need the options to parse.
  if (o.help_secret) PrintAndExit(cfg.registry.UsageText(true));
  if (o.license) PrintAndExit(LicenseText() + "\n");
  // Applied early so that messages from the following steps already respect the level chosen
  // locally.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, 0, 7)));
  // Zero stands for a host-id that was not given. The id is needed early because it selects the
  // configuration fetched from the API and becomes part of the log tag.
  if (o.host_id == 0) log::Fatal("host-id flag required.");

  // How to capture, and the API token.
  CheckCapturePrivileges(o, hooks);
  if (o.api_token.empty()) process::Fatalf(3, "api-token flag required.");

  SetupApi(cfg);

  // The host's configuration from the API, below every other source.
  // A dry run touches no network at all, so it runs on the local sources.
  if (o.fetch_config && o.dry_run) {
    log::Printf("dry run: the configuration is not fetched from the API");
  } else if (o.fetch_config) {
    FetchConfig(cfg);
  }

  // Placed after the fetch so that remote values pass the same range checks and clamps as local
  // ones.
  ApplyLimits(cfg);
  SetupRobust(cfg);

  // Logging output: messages so far went to standard error, from here on
  // they go to the chosen output.
  SetupLogging(cfg);

  // Bindings and IPv6 capture.
  SetupBindings(cfg, hooks);
  s.ipv6_auto = o.support_ipv6.Is("auto");
  // "true" always captures IPv6, and "auto" does so only if at least one binding is an IPv6
  // address. This depends on has_ipv6_binding, so it must follow SetupBindings.
  s.ipv6 = o.support_ipv6.Is("true") || (s.ipv6_auto && s.has_ipv6_binding);

  DeriveCaptureSettings(cfg);

  // Tags, sample filters, debug ids.
  SetupTags(cfg);
  SetupSampling(cfg);
  SetupKeyStats(cfg);

  // Processors.
  if (hooks.limit_processors) {
    hooks.limit_processors(o.num_procs);
  } else {
    process::LimitProcessors(o.num_procs);
  }

  SetupDigestAndText(cfg);
}

}  // namespace bm::agent
