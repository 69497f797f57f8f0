#include "agent/options.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include "base/exit.h"
#include "base/text.h"
#include "bindings/netns.h"
#include "digest/command_table.h"
#include "digest/digest.h"
#include "log/log.h"
#include "net/transport.h"
#include "process/fatal.h"
#include "process/paths.h"
#include "process/sys.h"
#include "redis/decoder.h"
#include "tcp/connection.h"

#ifndef BM_BUILD_VERSION
#define BM_BUILD_VERSION "unknown build"
#endif

namespace bm::agent {
namespace {

// Options that name a program to run, a place to write, a socket to dial
// (metrics-agent-name is joined into the link's socket path) or where the
// metrics go: only the operator of the host may choose them, never the
// remote configuration.
constexpr std::string_view kLocalOnlyOptions[] = {"pcap-helper", "dump-file",         "query-log",
                                                  "log-dir",     "lock-dir",          "run-dir",
                                                  "aggr-uri",    "metrics-agent-name"};

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  return process::CleanPath(std::string(dir) + "/" + std::string(file));
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// A port of an interface entry: decimal digits only, 1..65534.
bool ParsePort(std::string_view text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65534) return false;
  *port = n;
  return true;
}

[[noreturn]] void PrintAndExit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  ExitProcess(0);
}

// Busy and total time per processor from /proc/stat (busy: everything but
// idle and I/O wait; clock ticks); empty when it cannot be read.
std::map<int, std::pair<uint64_t, uint64_t>> ProcessorTimes() {
  std::map<int, std::pair<uint64_t, uint64_t>> times;
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr) return times;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    int cpu = 0;
    unsigned long long v[8] = {};
    if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5], &v[6], &v[7]) < 5) {
      continue;  // the "cpu " total line, or something else
    }
    const uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];  // user nice system irq softirq steal
    times[cpu] = {busy, busy + v[3] + v[4]};
  }
  std::fclose(f);
  return times;
}

// How long start-up looks at the processors' load.
constexpr auto kProcessorLoadLook = std::chrono::milliseconds(100);

// The load of each processor over a short look, in quarters (0: under a
// quarter busy ... 3: three quarters or more): coarse, so that two busy
// processors compare equal whatever the counting noise.
std::map<int, uint64_t> ProcessorLoads() {
  std::map<int, std::pair<uint64_t, uint64_t>> before = ProcessorTimes();
  std::this_thread::sleep_for(kProcessorLoadLook);
  std::map<int, uint64_t> loads;
  for (const auto& [cpu, now] : ProcessorTimes()) {
    auto it = before.find(cpu);
    if (it == before.end() || now.first < it->second.first || now.second <= it->second.second) continue;
    const uint64_t busy = now.first - it->second.first;
    const uint64_t total = now.second - it->second.second;
    loads[cpu] = std::min<uint64_t>(3, busy * 4 / total);
  }
  return loads;
}

void LimitProcessors(int64_t n) {
  if (n < 1) return;
  cpu_set_t allowed_set;
  CPU_ZERO(&allowed_set);
  if (::sched_getaffinity(0, sizeof allowed_set, &allowed_set) != 0) return;
  if (CPU_COUNT(&allowed_set) <= n) return;
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed_set)) allowed.push_back(cpu);
  }
  const std::vector<int> chosen = ChooseProcessors(allowed, ProcessorLoads(), n);
  cpu_set_t keep;
  CPU_ZERO(&keep);
  for (int cpu : chosen) CPU_SET(cpu, &keep);
  if (::sched_setaffinity(0, sizeof keep, &keep) != 0) {
    log::Warnf("num-procs: cannot limit the processors to %d: %s", n, std::strerror(errno));
    return;
  }
  log::Printf("num-procs: running on processors %v of %d allowed", chosen, allowed.size());
}

// ---- Registration ----------------------------------------------------------

class Registrar {
 public:
  explicit Registrar(config::Config& registry) : registry_(registry) {}

  template <class T>
  void Add(T* variable, const char* name, std::string help) {
    registry_.Add(variable, name, std::move(help));
  }
  template <class T>
  void Hidden(T* variable, const char* name, std::string help) {
    registry_.Add(variable, name, std::move(help));
    registry_.hidden.emplace_back(name);
  }

 private:
  config::Config& registry_;
};

// The options of the program layer.
void RegisterProgramOptions(AgentConfig& cfg) {
  AgentOptions& o = cfg.options;
  Registrar r(cfg.registry);
  r.Add(&o.rtime_warn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
  r.Add(&o.digest_mode, "digest-mode", std::string(digest::kDigestModeHelp));
}

// The options of the capture agent.
void RegisterAgentOptions(AgentConfig& cfg) {
  AgentOptions& o = cfg.options;
  Registrar r(cfg.registry);

  // Capture and connection tracking.
  r.Add(&o.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  r.Hidden(&o.binding_add_interfaces, "binding-add-interfaces",
           "Comma separated additional bind strings formatted as interfaceRegex:port");
  r.Add(&o.capture_device, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  r.Hidden(&o.dump_file, "dump-file", "Read from this tcpdump file");
  r.Add(&o.pcap_helper, "pcap-helper",
        "Fully qualified filename of the pcap helper binary for unprivileged operation");
  r.Hidden(&o.capture_mode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  r.Add(&o.capture_buflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  r.Add(&o.capture_snaplen, "capture-snaplen", "Maximum snapshot length to capture");
  r.Add(&o.capture_timeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  r.Hidden(&o.capture_subsampling, "capture-subsampling",
           "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  r.Hidden(&o.subsample_scaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  r.Add(&o.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  r.Add(&o.vlan_level, "vlan-level", "Support this many VLAN tags in a packet");
  r.Add(&o.vlan_id, "vlan-id", "The first VLAN header should match this id");
  r.Add(&o.max_conn, "max-conn", "Track at most this many connections");
  r.Add(&o.stream_length_limit, "stream-length-limit",
        "Max. number of packets to track per stream per connection. (To cap memory/gc)");

  // API, peers and host.
  r.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  r.Add(&o.api_token, "api-token", "The token to use for API communications");
  r.Add(&o.api_uri, "api-uri", "The URI of the BrindleMoss API");
  r.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  r.Hidden(&o.override_os_certs, "override-os-certs",
           "Use embedded CA certificates instead of the ones supplied by the OS");
  r.Hidden(&o.skip_certs, "skip-certs",
           "Make TLS accept any certificate presented by the server and any host name in that certificate");
  r.Hidden(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  r.Hidden(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  r.Add(&o.aggr_uri, "aggr-uri", "The URI of the BrindleMoss bm-aggregator agent");
  r.Add(&o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to bm-aggregator");
  r.Hidden(&o.metrics_agent_name, "metrics-agent-name",
           "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  r.Add(&o.run_dir, "run-dir", "Base run directory for BrindleMoss's agents");
  r.Hidden(&o.mysql_metrics_uri, "mysql-metrics-uri",
           "The URI of the BrindleMoss bm-mysql-metrics agent (DEPRECATED)");
  cfg.registry.sensitive.insert("api-token");
  cfg.registry.sensitive.insert("proxy-uri");

  // Logging, files and process.
  r.Hidden(&o.license, "license", "Print the usage terms of this program");
  r.Hidden(&o.help_secret, "help-secret", "Print all configuration options");
  r.Add(&o.log_level, "log-level",
        Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(0), log::LevelName(1), log::LevelName(6)));
  r.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  r.Add(&o.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  r.Add(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  r.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  r.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  r.Hidden(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  r.Add(&o.num_procs, "num-procs",
        "Maximum number of processors that may run the agent's threads at the same time (CPU affinity)");
  r.Hidden(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  r.Hidden(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  r.Hidden(&o.profiling, "profiling", "Enable profiling as profile-type/interval, for example cpu/30s");
  r.Hidden(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  r.Hidden(&o.query_comment_pattern, "query-comment-pattern", "DEPRECATED");
  r.Hidden(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  r.Hidden(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");

  // Tags and per-dimension metrics.
  r.Add(&o.enable_query_tags, "enable-query-tags", "Enable collecting and sending query tags to the API");
  r.Add(&o.tag_delimiters, "tag-delimiters",
        "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  r.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  r.Hidden(&o.tag_denylist, "tag-blacklist", "DEPRECATED");
  r.Add(&o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  r.Add(&o.max_tag_slots, "max-tag-slots",
        "Max number of query tags to remember in order to avoid sending duplicates");
  r.Hidden(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  r.Hidden(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  r.Hidden(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  r.Hidden(&o.disable_caller_metrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  r.Hidden(&o.tag_with_conn_id_level, "tag-with-conn-id-level", "Tag each query with its connection id");

  // Digests, sampling and query filters.
  r.Hidden(&o.command_table, "command-table", std::string(digest::kCommandTableHelp));
  r.Add(&o.digest_pfx_collapse, "digest-pfx-collapse",
        "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  r.Add(
      &o.digest_queue_size, "digest-queue-size",
      "The number of query digests to queue for sending to the api at a time. If more queries than this are "
      "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
      "query.");
  r.Add(&o.max_query_slots, "max-query-slots", "Max number of query digests to remember");
  r.Add(&o.query_obfuscation, "query-obfuscation",
        Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  r.Hidden(&o.autolimit_digest_rate, "autolimit-digest-rate",
           "Automatically set digest levels to limit digest rate");
  r.Add(&o.max_avg_digest_rate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  r.Hidden(&o.block_fanout, "block-fanout",
           "If set, don't let the fanout task drop query events when the downstream channel is full.");
  r.Add(&o.disable_sampling, "disable-sampling", "Do not take full-text samples of queries");
  r.Add(&o.dyn_sample_text, "dyn-sample-text",
        "Allow dynamically enabling full query sampling when instructed by supervisor");
  r.Add(&o.sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  r.Add(&o.sample_min_family_time, "sample-min-family-time",
        "Minimum total family time in seconds to consider for sampling");
  r.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  r.Hidden(&o.max_sample_length, "max-sample-length", "Max length [truncation] for queries to be sampled");
  r.Add(&o.max_important_sample_length, "max-important-sample-length",
        "Max length [truncation] for important queries to be sampled");
  r.Add(&o.max_sample_slots, "max-sample-slots",
        "Max number of families to simultaneously keep sample data for");
  r.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
        "Regular expression describing the queries that should be sampled. If not specified defaults to all "
        "queries. Operates independently of query-blacklist-pattern.");
  r.Add(
      &o.query_blacklist_pattern, "query-blacklist-pattern",
      "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
      "queries. Operates independently of query-whitelist-pattern.");
  r.Hidden(
      &o.query_audit_pattern, "query-audit-pattern",
      "Regular expression describing the queries that should be audited. Queries that match this pattern "
      "will be sampled at the first occurrence.");
  r.Hidden(&o.enable_audit_first_filter, "enable-audit-first-filter",
           "Enable the audit-first query sample filter");
  r.Add(&o.debug_queries, "debug-queries", "csv list of query ids to debug");
  r.Hidden(&o.query_log, "query-log",
           "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
  r.Hidden(&o.query_log_buffer_size, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");
  r.Add(&o.digest_metrics, "digest-metrics",
        "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  r.Add(&o.digest_hex_in_object_names, "digest-hex-in-object-names",
        "Digest hex values in object names (disabling only supported in SQL dbs)");
  r.Hidden(&o.digest_stopwords, "digest-stopwords",
           "List of comma separated words that trigger digest truncation");
  r.Add(&o.max_digest_length, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
}

// ---- Checks ------------------------------------------------------------------

// The capture helper is needed, and must be sound, only when the process
// cannot capture by itself and reads no capture file.
void CheckCapturePrivileges(AgentOptions& o, const StartupHooks& hooks) {
  const bool privileged =
      hooks.has_capture_privileges ? hooks.has_capture_privileges() : process::CurrentProcessHasPrivileges(2);
  if (!o.dump_file.empty() || privileged) {
    o.pcap_helper.clear();
    return;
  }
  if (o.pcap_helper.empty()) process::Fatalf(9, "need to run as root / elevated admin");
  if (Status s = process::CheckExePermissions(o.pcap_helper, false); !s.ok()) {
    process::Fatalf(9, "pcap-helper %q invalid: %s", o.pcap_helper, s.error());
  }
}

// Applies the host's configuration from the API below every other source.
void FetchConfig(AgentConfig& cfg) {
  std::map<std::string, std::string> values;
  api::ApiReply reply = cfg.client->Agents.GetConfig(cfg.options.host_id, cfg.registry.Name, &values);
  if (!reply.ok()) process::Fatalln(7, "failed to get config from the API:", *reply.error);
  values.erase("dyn-sample-text");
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
    if (r.value < r.lo || r.value > r.hi) {
      log::Fatalf("%s must be between %d and %d, not %d", r.name, r.lo, r.hi, r.value);
    }
  }
}

void ClampSampleLengths(AgentOptions& o) {
  sampling::SamplingOptions s;
  s.max_sample_length = o.max_sample_length;
  s.max_important_sample_length = o.max_important_sample_length;
  sampling::ClampSampleLengths(s);
  o.max_sample_length = s.max_sample_length;
  o.max_important_sample_length = s.max_important_sample_length;
}

void SetupLogging(AgentConfig& cfg) {
  const AgentOptions& o = cfg.options;
  const std::string tag = Sprintf("%s_%d", cfg.registry.Name, o.host_id);
  Status opened;
  if (o.log_type == "file") {
    cfg.settings.log_file = JoinPath(o.log_dir, tag + ".log");
    log::Options lo;
    lo.MaxSize = log::MegabytesToBytes(o.log_max_size);
    lo.MaxBackups =
        static_cast<int>(std::clamp<int64_t>(o.log_max_backups, 0, std::numeric_limits<int>::max()));
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    opened = log::UseLogfile(cfg.settings.log_file, lo);
  } else if (o.log_type == "syslog") {
    opened = log::UseSyslog(tag);
  } else if (o.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:", o.log_type);
  }
  if (!opened.ok()) log::Fatal(opened.error());
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, 0, 7)));
  cfg.client->SetLog([](const std::string& line) { log::Warn(line); });
}

// binding-add-interfaces, namespace handling and the parsed bindings.
void SetupBindings(AgentConfig& cfg, const StartupHooks& hooks) {
  AgentOptions& o = cfg.options;
  AgentSettings& s = cfg.settings;
  if (o.binding.empty()) log::Fatalln("binding flag required.");

  if (!o.binding_add_interfaces.empty()) {
    if (o.binding.find('@') != std::string::npos) {
      log::Fatalln("binding-add-interfaces cannot be combined with a container binding:", o.binding);
    }
    const bool ipv6 = !o.support_ipv6.Is("false");
    std::vector<std::string> added;
    if (hooks.interfaces) {
      auto ifaces = hooks.interfaces();
      if (ifaces.ok()) {
        added = parseIfaceBinding(o.binding_add_interfaces, ipv6, *ifaces);
      } else {
        log::Warnf("binding-add-interfaces: cannot list the interfaces: %v", ifaces.error());
      }
    } else {
      added = parseIfaceBinding(o.binding_add_interfaces, ipv6);
    }
    if (!added.empty()) o.binding = o.binding + "," + Join(added, ",");
  }

  auto parsed = bindings::ParseBindings(o.binding, true);
  if (!parsed) log::Fatalln("invalid binding", o.binding);
  if (hooks.setup_namespace) {
    bindings::EnableNamespaces();
    if (!bindings::SetupNetNamespace(parsed)) log::Fatalln("invalid binding namespace", o.binding);
    // Device listing and capture run inside the server's namespace (when one
    // was joined) only while they need it.
    devices::SetNetNamespaceHook([] { return bindings::SetDefaultNetNamespace(); });
  }
  s.banner_binding = o.binding;
  s.bindings = *parsed;
  o.binding = Join(parsed->bind, ",");
  s.has_ipv6_binding = std::any_of(parsed->bind.begin(), parsed->bind.end(),
                                   [](const std::string& b) { return b.starts_with("["); });
}

void SetupTags(AgentConfig& cfg) {
  AgentOptions& o = cfg.options;
  AgentSettings& s = cfg.settings;
  s.tag_deny = tags::ParseTagList(o.tag_denylist.String());
  s.tag_allow = tags::ParseTagList(o.tag_allowlist.String());
  const tags::DisabledFamilies off = tags::ApplyDenyList(s.tag_deny);
  if (off.db) o.disable_db_metrics = true;
  if (off.user) o.disable_user_metrics = true;
  if (off.origin) o.disable_caller_metrics = true;
  auto d = tags::ParseTagDelimiters(o.tag_delimiters);
  if (!d.ok()) log::Fatalf("tag-delimiters %q: %s", o.tag_delimiters, d.error().message());
  s.tag_delimiters = *d;
}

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

}  // namespace

std::vector<int> ChooseProcessors(const std::vector<int>& allowed, const std::map<int, uint64_t>& busy,
                                  int64_t n) {
  if (n < 1 || static_cast<uint64_t>(n) >= allowed.size()) return allowed;
  std::vector<int> order = allowed;
  auto busy_of = [&busy](int cpu) {
    auto it = busy.find(cpu);
    return it == busy.end() ? uint64_t{0} : it->second;
  };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (busy_of(a) != busy_of(b)) return busy_of(a) < busy_of(b);
    return a > b;
  });
  order.resize(static_cast<size_t>(n));
  std::sort(order.begin(), order.end());
  return order;
}

AgentConfig& Agent() {
  static AgentConfig* instance = new AgentConfig;
  return *instance;
}

std::vector<std::string> parseIfaceBinding(std::string_view entries, bool ipv6,
                                           const std::vector<devices::HostInterface>& interfaces) {
  std::vector<std::string> result;
  bool invalid = false;
  for (std::string_view entry : SplitAll(entries, ',')) {
    const std::size_t colon = entry.rfind(':');
    int port = 0;
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size()) {
      invalid = true;
      continue;
    }
    const std::string_view pattern = TrimSpace(entry.substr(0, colon));
    if (pattern.size() > kMaxInterfacePatternLength) {
      log::Warnf("parseIfaceBinding: interface pattern too long (%d bytes, at most %d)", pattern.size(),
                 kMaxInterfacePatternLength);
      invalid = true;
      continue;
    }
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

std::vector<std::string> parseIfaceBinding(std::string_view entries, bool ipv6) {
  auto ifaces = devices::HostInterfaces();
  if (!ifaces.ok()) {
    log::Warnf("parseIfaceBinding: cannot list the interfaces: %v", ifaces.error());
    return {};
  }
  return parseIfaceBinding(entries, ipv6, *ifaces);
}

void ConfigInit(AgentConfig& cfg, const std::vector<std::string>* args, const StartupHooks& hooks) {
  AgentOptions& o = cfg.options;
  AgentSettings& s = cfg.settings;

  // The process's pseudo-random generator.
  std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));

  // Every option, from every source.
  RegisterAgentOptions(cfg);
  if (hooks.environment) cfg.registry.environment = hooks.environment;
  if (hooks.parameter_store_factory) cfg.registry.parameter_store_factory = hooks.parameter_store_factory;
  Status parsed = args != nullptr ? cfg.registry.Parse(*args) : cfg.registry.Parse();

  // Listings first, then the identity of the host.
  if (!parsed.ok()) log::Fatal(parsed.error());
  if (o.help_secret) PrintAndExit(cfg.registry.UsageText(true));
  if (o.license) PrintAndExit(LicenseText() + "\n");
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, 0, 7)));
  if (o.host_id == 0) log::Fatal("host-id flag required.");

  // How to capture, and the API token.
  CheckCapturePrivileges(o, hooks);
  if (o.api_token.empty()) process::Fatalf(3, "api-token flag required.");

  // The API client and the network under it.
  if (Status st = api::SetBaseUrl(o.api_uri); !st.ok()) log::Fatalln("invalid api-uri:", st.error());
  cfg.client = api::Client::NewClient(o.api_token);
  if (Status st = net::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs); !st.ok()) {
    process::Fatalln(4, "bad proxy:", st.error());
  }

  // The host's configuration from the API, below every other source.
  // A dry run touches no network at all, so it runs on the local sources.
  if (o.fetch_config && o.dry_run) {
    log::Printf("dry run: the configuration is not fetched from the API");
  } else if (o.fetch_config) {
    FetchConfig(cfg);
  }

  // Paths, limits and clamps (also of the values the API gave).
  o.aggr_uri =
      config::StringSlice(process::ReplacePathPartSlice(o.aggr_uri.items(), kRunDirMarker, o.run_dir));
  CheckRanges(o);
  ClampSampleLengths(o);
  if (o.capture_subsampling > kMaxSubsamplingExponent) {
    log::Warnf("capture-subsampling %d is more than %d; using %d", o.capture_subsampling,
               kMaxSubsamplingExponent, kMaxSubsamplingExponent);
    o.capture_subsampling = kMaxSubsamplingExponent;
  }
  if (o.dyn_sample_text) o.disable_sampling = false;

  // Dry run and the robust runner.
  cfg.client->SetReadOnly(o.dry_run);
  s.robust.RateLimit = o.robust_rate;
  s.robust.Timeout = o.robust_timeout;
  s.robust.RetryDelay = std::chrono::nanoseconds(0);
  s.robust.PrintStack = true;
  s.robust.Logger = [](const std::string& line) { log::Warnln(line); };
  process::SetAgentRunOptions(s.robust);

  // Logging output: messages so far went to standard error, from here on
  // they go to the chosen output.
  SetupLogging(cfg);

  // Bindings and IPv6 capture.
  SetupBindings(cfg, hooks);
  s.ipv6_auto = o.support_ipv6.Is("auto");
  s.ipv6 = o.support_ipv6.Is("true") || (s.ipv6_auto && s.has_ipv6_binding);

  // Capture mode.
  s.capture_mode = ToLower(o.capture_mode);
  auto mode = tcp::ParseCapSyncMode(s.capture_mode);
  if (!mode.ok()) log::Fatalln("Unknown capture mode");
  s.cap_sync_mode = *mode;

  // Scale factor and the per-stream limit.
  s.scale_factor = o.subsample_scaling ? uint64_t{1} << o.capture_subsampling : 1;
  s.stream_length_limit = static_cast<int>(std::clamp<int64_t>(
      o.stream_length_limit, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

  // Digest length (registered and reported only) and lists.
  if (o.max_digest_length < 1 || o.max_digest_length > kMaxDigestLength) {
    o.max_digest_length = kMaxDigestLength;
  }
  s.digest_prefixes = o.digest_pfx_collapse.items();
  s.digest_stopwords = o.digest_stopwords.items();

  // Tags, sample filters, debug ids.
  SetupTags(cfg);
  SetupSampling(cfg);

  // Processors.
  if (hooks.limit_processors) {
    hooks.limit_processors(o.num_procs);
  } else {
    LimitProcessors(o.num_procs);
  }
}

namespace {

// The program layer around ConfigInit; args null: the process's command line.
void ProgramInit(AgentConfig& cfg, const std::vector<std::string>* args, const StartupHooks& hooks) {
  config::Config& c = cfg.registry;
  AgentOptions& o = cfg.options;
  AgentSettings& s = cfg.settings;

  // Identity and the program-layer options.
  c.Name = kName;
  c.Version = kVersion;
  c.Synopsis = kSynopsis;
  c.ConfigFile = kDefaultConfigFile;
  c.EnvPrefix = kEnvPrefix;
  c.ParameterStorePrefix.clear();
  c.BuildVersion = BM_BUILD_VERSION;
  o.metrics_agent_name = kDefaultMetricsAgentName;
  o.digest_pfx_collapse.items().clear();
  o.stream_length_limit = 100;
  o.capture_mode = "auto";
  RegisterProgramOptions(cfg);

  ConfigInit(cfg, args, hooks);

  // Digest flags, prefixes and command table, before any decoder runs.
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

void configInit(AgentConfig& cfg, const std::vector<std::string>& args, const StartupHooks& hooks) {
  ProgramInit(cfg, &args, hooks);
}

const AgentConfig& configInit(int /*argc*/, char** /*argv*/) {
  // The registry reads the command line itself (source "cmdline").
  ProgramInit(Agent(), nullptr, {});
  return Agent();
}

std::string LicenseText() {
  return R"(bm-redis-query, BrindleMoss's Redis query capture agent
Copyright (c) BrindleMoss. All rights reserved.

This program is licensed, not sold, for use with the BrindleMoss service under
the terms of the agreement between you and BrindleMoss. You may install and run
it on the hosts you monitor with the service. You may not sell, sublicense or
distribute it, nor modify, decompile or disassemble it except where the law
allows this despite this limitation. It is provided "as is", without warranty
of any kind, express or implied, including the warranties of merchantability,
fitness for a particular purpose and non-infringement. In no event shall the
authors or copyright holders be liable for any claim, damages or other
liability arising from, out of or in connection with the program or its use.

This program includes or links the following software, each under its own
terms:

- libpcap: BSD 3-clause licence.
  Copyright (c) 1993-2008 The Regents of the University of California and
  the tcpdump group. Redistribution and use in source and binary forms, with
  or without modification, are permitted provided that the copyright notice,
  the list of conditions and the disclaimer are retained.
- libcurl: curl licence (MIT/X derivative).
  Copyright (c) Daniel Stenberg and many contributors. Permission to use,
  copy, modify and distribute this software for any purpose with or without
  fee is granted, provided that the copyright notice and this permission
  notice appear in all copies.
- OpenSSL: Apache License, Version 2.0.
  Copyright (c) The OpenSSL Project Authors. Licensed under the Apache
  License 2.0; you may obtain a copy at
  https://www.apache.org/licenses/LICENSE-2.0.
- zlib: zlib licence.
  Copyright (c) Jean-loup Gailly and Mark Adler. The software is provided
  'as-is'; permission is granted to anyone to use it for any purpose and to
  alter and redistribute it freely, subject to the zlib licence's conditions.
- RE2: BSD 3-clause licence.
  Copyright (c) The RE2 Authors.
- nlohmann/json (JSON for Modern C++): MIT licence.
  Copyright (c) Niels Lohmann.
- cpp-httplib: MIT licence.
  Copyright (c) Yuji Hirose.
- The libraries of the C++ compiler and the C library: GNU licences with the
  runtime library exception.

The full texts of these licences are installed with the operating system's
packages under /usr/share/doc/<package>/copyright.)";
}

}  // namespace bm::agent
