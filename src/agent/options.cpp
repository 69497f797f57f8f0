/*
 * Binds the command's option names to the members of AgentOptions and fills in the program's
 * identity. RegisterOptions first sets identity and defaults, then runs three helpers, each of
 * which wraps the same registry in a Registrar and hands it pointers to the variables. Nothing is
 * parsed or checked against a range here; that is left to start-up, which works on the registry
 * this code has filled. Agent() supplies the shared instance, whose address must stay fixed
 * because of those pointers.
 */
#include "agent/options.h"

#include <string>

#include "devices/shared_options.h"
#include "digest/command_table.h"
#include "digest/digest.h"
#include "log/log.h"
#include "redis/decoder.h"
#include "text/text.h"

#ifndef BM_BUILD_VERSION
// Used when the build does not define the macro. A build that does must define it as a quoted
// string, since it is assigned to BuildVersion as it stands.
#define BM_BUILD_VERSION "unknown build"
#endif

namespace bm::agent {
namespace {

// A thin front for the registry that makes listed and hidden options look alike at the call site.
// It keeps no state except the reference, so each helper can create its own and drop it on return.
class Registrar {
 public:
  explicit Registrar(config::Config& registry) : registry_(registry) {}

  // T is deduced from the option's variable, so the registry's Add sees the member's own type, and
  // changing a type in AgentOptions needs no change here. The pointer is kept, so the variable
  // must live as long as the registry.
  template <class T>
  void Add(T* variable, const char* name, std::string help) {
    registry_.Add(variable, name, std::move(help));
  }
  template <class T>
  void Hidden(T* variable, const char* name, std::string help) {
    registry_.Add(variable, name, std::move(help));
    // A hidden option is registered like any other; its name is merely put on this list as well.
    // The list works by name, not by variable, so an alias can be hidden while the main name stays
    // listed.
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
}

// The options the report takes too, named and described in one place.
void RegisterOptionsOfTheReport(AgentConfig& cfg) {
  AgentOptions& o = cfg.options;
  Registrar r(cfg.registry);
  // The pointers are matched to the fields by position. Several neighbours share a type, such as
  // max_conn, stream_length_limit, vlan_level and vlan_id, so swapping two of them would still
  // compile and bind the wrong variables.
  devices::RegisterSharedOptions(
      devices::SharedOptionVars<config::StringChoose, config::StringSlice>{
          &o.binding, &o.capture_mode, &o.max_conn, &o.stream_length_limit, &o.vlan_level, &o.vlan_id,
          &o.digest_mode, &o.command_table, &o.digest_pfx_collapse, &o.reply_timing},
      [&r](auto* variable, const char* name, std::string help, bool hidden) {
        // The shared table decides which options are hidden, and this callback only routes them.
        // It takes auto* because the variables differ in type, and it uses r by reference, so it
        // must not be kept after this function returns.
        if (hidden) {
          r.Hidden(variable, name, std::move(help));
        } else {
          r.Add(variable, name, std::move(help));
        }
      });
}

// The options of the capture agent.
void RegisterAgentOptions(AgentConfig& cfg) {
  AgentOptions& o = cfg.options;
  Registrar r(cfg.registry);

  // Capture and connection tracking.
  r.Hidden(&o.binding_add_interfaces, "binding-add-interfaces",
           "Comma separated additional bind strings formatted as interfaceRegex:port");
  r.Add(&o.capture_device, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  // Listed although rarely needed: the operator's documents use it.
  r.Add(&o.dump_file, "dump-file", "Read from this tcpdump file");
  r.Add(&o.pcap_helper, "pcap-helper",
        "Fully qualified filename of the pcap helper binary for unprivileged operation");
  // The default of 8388608 bytes is 8 MiB; options.h gives 1 MiB and 2^31-1 as the bounds.
  r.Add(&o.capture_buflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  r.Add(&o.capture_snaplen, "capture-snaplen", "Maximum snapshot length to capture");
  r.Add(&o.capture_timeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  // The value is an exponent: 3 keeps one connection in 8, and the largest exponent in options.h,
  // 8, keeps one in 256.
  r.Hidden(&o.capture_subsampling, "capture-subsampling",
           "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  // Goes with the option above: at exponent 3 with scaling on, counts and times are multiplied by
  // 8 to make up for the connections left out.
  r.Hidden(&o.subsample_scaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  r.Add(&o.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");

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
  // Listed although rarely needed: the operator's documents use it.
  r.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  r.Add(&o.aggr_uri, "aggr-uri", "The URI of the BrindleMoss bm-aggregator agent");
  r.Add(&o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to bm-aggregator");
  r.Hidden(&o.metrics_agent_name, "metrics-agent-name",
           "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  r.Add(&o.run_dir, "run-dir", "Base run directory for BrindleMoss's agents");
  r.Hidden(&o.mysql_metrics_uri, "mysql-metrics-uri",
           "The URI of the BrindleMoss bm-mysql-metrics agent (DEPRECATED)");
  // These entries must match the names registered above letter for letter; renaming an option
  // without changing its entry here would leave the new name unmarked. The proxy address is
  // included because such a URI can carry a user name and password.
  cfg.registry.sensitive.insert("api-token");
  cfg.registry.sensitive.insert("proxy-uri");

  // Logging, files and process.
  r.Hidden(&o.license, "license", "Print the usage terms of this program");
  // Listed, so that --help tells of the options it leaves out.
  r.Add(&o.help_secret, "help-secret", "Print all configuration options");
  // The level names come from the log module, so the help text follows a renamed level by itself.
  // Only levels 0, 1 and 6 are spelled out, as the two ends of the range.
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
  // The deprecated options here keep variables of their own, so the registry still knows their
  // names.
  r.Hidden(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  r.Hidden(&o.query_comment_pattern, "query-comment-pattern", "DEPRECATED");
  r.Hidden(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  r.Hidden(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");

  // Tags and per-dimension metrics.
  r.Add(&o.enable_query_tags, "enable-query-tags", "Enable collecting and sending query tags to the API");
  // The default, an equals sign followed by a space, splits "a=1 b=2" into the pairs a=1 and b=2.
  r.Add(&o.tag_delimiters, "tag-delimiters",
        "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  r.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  // The old name writes to the same list as tag-denylist, so code that reads the list need not
  // know which name was used.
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
  r.Add(
      &o.digest_queue_size, "digest-queue-size",
      "The number of query digests to queue for sending to the api at a time. If more queries than this are "
      "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
      "query.");
  r.Add(&o.max_query_slots, "max-query-slots", "Max number of query digests to remember");
  // The numbers are filled in by Sprintf, which gives "0=raw, 1=digest, 2=checksum".
  r.Add(&o.query_obfuscation, "query-obfuscation",
        Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  r.Hidden(&o.autolimit_digest_rate, "autolimit-digest-rate",
           "Automatically set digest levels to limit digest rate");
  r.Add(&o.max_avg_digest_rate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  r.Hidden(&o.block_fanout, "block-fanout",
           "If set, don't let the fanout task drop query events when the downstream channel is full.");
  r.Add(&o.disable_sampling, "disable-sampling", "Do not take full-text samples of queries");
  r.Add(&o.key_stats, "key-stats",
        "Count hot keys and big values and send them to the collector once a minute (key names leave the "
        "host)");
  // The range stands only in the help text at this point; Add receives no limits, so registration
  // itself rejects nothing.
  r.Add(&o.hot_keys, "hot-keys", "Hot keys to send per server and minute with key-stats (1 to 10000)");
  r.Add(&o.key_stats_redact, "key-stats-redact",
        "Keys matching this RE2 pattern are sent as their shape only (user:4711 as user:?)");
  r.Add(&o.dyn_sample_text, "dyn-sample-text",
        "Allow dynamically enabling full query sampling when instructed by supervisor");
  r.Add(&o.sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  r.Add(&o.sample_min_family_time, "sample-min-family-time",
        "Minimum total family time in seconds to consider for sampling");
  r.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  // Ordinary and important queries have separate lengths, 4096 and 16384 by default; options.h
  // names one upper limit, 63488, for both.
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

}  // namespace

// Must run before anything is parsed, and once per AgentConfig: a second call would append each
// hidden name to the list again. Afterwards cfg must not be moved or copied over to a new place,
// as the registry would go on pointing at the old variables.
void RegisterOptions(AgentConfig& cfg) {
  config::Config& c = cfg.registry;
  AgentOptions& o = cfg.options;

  // Identity, the defaults of the program layer and its options.
  c.Name = kName;
  c.Version = kVersion;
  c.Synopsis = kSynopsis;
  c.ConfigFile = kDefaultConfigFile;
  c.EnvPrefix = kEnvPrefix;
  c.ParameterStorePrefix.clear();
  c.BuildVersion = BM_BUILD_VERSION;
  // Add takes no default value, so the defaults are whatever the variables hold, and they are set
  // before registration. This name, the stream limit of 100 and the capture mode "auto" repeat the
  // initialisers in options.h. The assignments here win, so a default changed only in the header
  // would have no effect for these three.
  o.metrics_agent_name = kDefaultMetricsAgentName;
  o.digest_pfx_collapse.items().clear();
  o.stream_length_limit = 100;
  o.capture_mode = "auto";
  RegisterProgramOptions(cfg);
  RegisterOptionsOfTheReport(cfg);
  RegisterAgentOptions(cfg);
}

AgentConfig& Agent() {
  // Created on the first call, which the language makes safe even if several threads arrive
  // together. It is never deleted, so no destructor runs at exit while other threads may still
  // read the options, and references to it stay valid until the process ends.
  static AgentConfig* instance = new AgentConfig;
  return *instance;
}

}  // namespace bm::agent
