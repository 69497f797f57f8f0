// The agent's options: one variable per option (AgentOptions), what start-up
// derives from them (AgentSettings), and their registration in the
// configuration registry (RegisterOptions). Start-up itself, which parses,
// checks and applies them, is agent/startup.h.
//
// The process-wide instance (Agent()) is written on the start-up thread
// before any other thread starts and only read afterwards. The registry keeps
// pointers into `options`, so the instance never moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/result.h"
#include "bindings/bindings.h"
#include "config/config.h"
#include "config/value.h"
#include "devices/netdevice.h"
#include "keystats/redact.h"
#include "process/robust.h"
#include "sampling/filter.h"
#include "tags/tags.h"
#include "tcp/sniffer.h"

namespace bm::agent {

// Identity of the program.
inline constexpr char kName[] = "bm-redis-query";
inline constexpr char kVersion[] = "1.9.124";
inline constexpr char kSynopsis[] = "BrindleMoss's Redis query capture agent.\n";
inline constexpr char kDefaultConfigFile[] =
    "/etc/brindlemoss/bm-redis-query.conf,/etc/brindlemoss/global.conf";
inline constexpr char kEnvPrefix[] = "BM";
// The agent's component of metric names and the database engine it reports.
inline constexpr char kMetricComponent[] = "bm_redis_query";
inline constexpr char kEngine[] = "redis";
inline constexpr char kDefaultMetricsAgentName[] = "bm-redis-metrics";
// The directory marker of "aggr-uri" entries, replaced by "run-dir".
inline constexpr char kRunDirMarker[] = "{RUNDIR}";
// The aggregator agent's local socket under kRunDirMarker.
inline constexpr char kDefaultAggrSocket[] = "{RUNDIR}/brindlemoss/bm-aggregator/bm-aggregator.sock";
inline constexpr char kDefaultAggrUdp[] = "127.0.0.1:8034";

// Limits start-up enforces.
inline constexpr int64_t kMaxSampleLengthLimit = 63488;  // max-sample-length, max-important-sample-length
inline constexpr int64_t kMaxDigestLength = 65000;       // max-digest-length
inline constexpr uint64_t kMaxSubsamplingExponent = 8;   // capture-subsampling
inline constexpr int64_t kMaxConnLimit = 4294967294;     // max-conn: 1 .. 2^32-2
// max-query-slots: 1 .. 2^32-2 (2^32-1 marks a free slot of the family list).
inline constexpr int64_t kMaxQuerySlotsLimit = 4294967294;
// The longest interface pattern of binding-add-interfaces: patterns match
// interface names, and a longer one is a mistake, not a name.
inline constexpr size_t kMaxInterfacePatternLength = 4096;
inline constexpr int64_t kMinCaptureBuflen = 1 << 20;  // capture-buflen: 1 MiB .. 2^31-1
inline constexpr int64_t kMaxCaptureBuflen = 2147483647;
inline constexpr int64_t kMaxCaptureSnaplen = 262144;  // capture-snaplen: 1 .. 262144

// One variable per option, holding its final value once ConfigInit returns.
// Values that start-up rewrites say so.
struct AgentOptions {
  // Capture and connection tracking.
  std::string binding;                 // "binding": after start-up, the parsed bindings' text
  std::string binding_add_interfaces;  // "binding-add-interfaces"
  std::string capture_device;          // "capture-device"
  std::string dump_file;               // "dump-file"
  std::string pcap_helper;             // "pcap-helper": cleared when the helper is not used
  std::string capture_mode = "auto";   // "capture-mode"
  int64_t capture_buflen = 8388608;    // "capture-buflen"
  int64_t capture_snaplen = 65552;     // "capture-snaplen"
  int64_t capture_timeout = 0;         // "capture-timeout"
  uint64_t capture_subsampling = 0;    // "capture-subsampling": clamped to 0..8
  bool subsample_scaling = true;       // "subsample-scaling"
  config::StringChoose support_ipv6{{{"auto", 2}, {"false", 0}, {"true", 1}}, "auto"};  // "support-ipv6"
  int64_t vlan_level = 0;                                                               // "vlan-level"
  int64_t vlan_id = 0;                                                                  // "vlan-id"
  int64_t max_conn = 8000;                                                              // "max-conn"
  int64_t stream_length_limit = 100;  // "stream-length-limit"

  // Digests, sampling and query filters.
  config::StringChoose digest_mode{{{"default", 1}, {"aggressive", 1}, {"hexterminator", 2}, {"cmdonly", 4}},
                                   "default"};                                      // "digest-mode"
  config::StringChoose command_table{{{"current", 0}, {"classic", 1}}, "current"};  // "command-table"
  config::StringChoose reply_timing{{{"reply", 0}, {"turn", 1}}, "reply"};          // "reply-timing"
  config::StringSlice digest_pfx_collapse;                                          // "digest-pfx-collapse"
  int64_t digest_queue_size = 500;                                                  // "digest-queue-size"
  int64_t max_query_slots = 20000;                                                  // "max-query-slots"
  int64_t query_obfuscation = 0;                                                    // "query-obfuscation"
  bool autolimit_digest_rate = true;                                                // "autolimit-digest-rate"
  double max_avg_digest_rate = 10;                                                  // "max-avg-digest-rate"
  bool block_fanout = false;                                                        // "block-fanout"
  // Hot keys and big values for the local collector; off by default, as key
  // names can be personal data.
  bool key_stats = false;                               // "key-stats"
  int64_t hot_keys = 100;                               // "hot-keys": 1 to 10000
  std::string key_stats_redact;                         // "key-stats-redact": RE2
  bool disable_sampling = false;                        // "disable-sampling": off when dyn-sample-text is on
  bool dyn_sample_text = false;                         // "dyn-sample-text"
  double sample_interval = 360;                         // "sample-interval"
  double sample_min_family_time = 1;                    // "sample-min-family-time"
  int64_t sample_rate_limit = 120;                      // "sample-rate-limit"
  int64_t max_sample_length = 4096;                     // "max-sample-length": clamped
  int64_t max_important_sample_length = 16384;          // "max-important-sample-length": clamped
  int64_t max_sample_slots = 7500;                      // "max-sample-slots"
  std::string query_whitelist_pattern;                  // "query-whitelist-pattern"
  std::string query_blacklist_pattern;                  // "query-blacklist-pattern"
  std::string query_audit_pattern;                      // "query-audit-pattern"
  bool enable_audit_first_filter = false;               // "enable-audit-first-filter"
  std::string debug_queries;                            // "debug-queries"
  std::string query_log;                                // "query-log"
  int64_t query_log_buffer_size = 4096;                 // "query-log-buffer-size"
  bool digest_metrics = true;                           // "digest-metrics"
  bool digest_hex_in_object_names = true;               // "digest-hex-in-object-names"
  config::StringSlice digest_stopwords;                 // "digest-stopwords"
  int64_t max_digest_length = 2048;                     // "max-digest-length": clamped to 1..65000
  config::Duration rtime_warn = std::chrono::hours(1);  // "rtime-warn"

  // Tags and per-dimension metrics.
  bool enable_query_tags = true;             // "enable-query-tags"
  std::string tag_delimiters = "= ";         // "tag-delimiters"
  config::StringSlice tag_denylist{"uuid"};  // "tag-denylist", alias "tag-blacklist"
  config::StringSlice tag_allowlist;         // "tag-allowlist"
  int64_t max_tag_slots = 1000000;           // "max-tag-slots"
  bool disable_tagging = false;              // "disable-tagging": forced on
  bool disable_db_metrics = false;           // "disable-db-metrics": forced on
  bool disable_user_metrics = false;         // "disable-user-metrics": forced on
  bool disable_caller_metrics = false;       // "disable-caller-metrics": on with "origin" denied
  uint64_t tag_with_conn_id_level = 0;       // "tag-with-conn-id-level"

  // API, peers and host.
  uint64_t host_id = 0;                                               // "host-id"
  std::string api_token;                                              // "api-token" (sensitive)
  std::string api_uri = api::kDefaultBaseUrl;                         // "api-uri"
  std::string proxy_uri;                                              // "proxy-uri" (sensitive)
  bool override_os_certs = false;                                     // "override-os-certs"
  bool skip_certs = false;                                            // "skip-certs"
  bool fetch_config = true;                                           // "fetch-config"
  bool dry_run = false;                                               // "dry-run"
  config::StringSlice aggr_uri{kDefaultAggrSocket, kDefaultAggrUdp};  // "aggr-uri": {RUNDIR} replaced
  bool aggr_bin_proto = true;                                         // "aggr-bin-proto"
  std::string metrics_agent_name = kDefaultMetricsAgentName;          // "metrics-agent-name"
  std::string run_dir = "/var/run/brindlemoss";                       // "run-dir"
  std::string mysql_metrics_uri;                                      // "mysql-metrics-uri"

  // Logging, files and process.
  int64_t log_level = 4;                                      // "log-level"
  std::string log_type = "file";                              // "log-type"
  std::string log_dir = "/var/log/brindlemoss/";              // "log-dir"
  int64_t log_max_size = 50;                                  // "log-max-size"
  int64_t log_max_backups = 5;                                // "log-max-backups"
  std::string lock_dir = "/var/lock/brindlemoss";             // "lock-dir"
  std::string pid_dir = "/var/run";                           // "pid-dir"
  int64_t num_procs = 1;                                      // "num-procs"
  double robust_rate = 1;                                     // "robust-rate"
  config::Duration robust_timeout = std::chrono::seconds(5);  // "robust-timeout"
  std::string profiling;                                      // "profiling"
  bool license = false;                                       // "license"
  bool help_secret = false;                                   // "help-secret"
  int64_t sample_batch_size = 0;                              // "sample-batch-size"
  std::string query_comment_pattern;                          // "query-comment-pattern"
  bool enable_cardinality_metrics = false;                    // "enable-cardinality-metrics"
  int64_t max_cardinality_slots = 0;                          // "max-cardinality-slots"
};

// What start-up derives from the options for the running agent.
struct AgentSettings {
  // IPv6 capture, and whether "support-ipv6" was left at "auto" (the banner
  // writes "auto->enabled" / "auto->disabled").
  bool ipv6 = false;
  bool ipv6_auto = true;
  // "capture-mode", lower-cased, and its number (0 sync, 1 async, 2 auto).
  std::string capture_mode = "auto";
  tcp::CapSyncMode cap_sync_mode = tcp::CapSyncMode::kAuto;
  // Counts and times are multiplied by this: 2^capture-subsampling with
  // subsample-scaling, else 1.
  uint64_t scale_factor = 1;
  // The per-stream segment limit (stream-length-limit).
  int stream_length_limit = 100;
  // The digest flags of "digest-mode" and the prefix lists as byte strings.
  uint32_t digest_flags = 1;
  std::vector<std::string> digest_prefixes;
  std::vector<std::string> digest_stopwords;
  // The "binding" text as given plus the binding-add-interfaces entries,
  // before namespace handling: for the start banner and the watchdog.
  std::string banner_binding;
  // The parsed bindings (options.binding holds their text) and whether any
  // of them is an IPv6 address.
  bindings::Bindings bindings;
  bool has_ipv6_binding = false;
  // Text capture in the decoder: on unless sampling is off and no query log
  // is written.
  bool text_capture = true;
  // The metrics task counts events slower than this: every event.
  std::chrono::nanoseconds counting_threshold{-1};
  // The sampling filters' options, compiled patterns and debug-queries ids
  // (every sampling task builds its chain from this).
  sampling::SamplingSetup sampling;
  // The compiled key-stats-redact pattern (matches nothing when empty).
  std::shared_ptr<const keystats::Redactor> key_stats_redactor;
  // Tag lists and the families the deny list switches off.
  std::set<std::string> tag_deny;
  std::set<std::string> tag_allow;
  std::string tag_delimiters = "= ";
  // The robust runner's options (also installed as the process default).
  process::RunOptions robust;
  // The log file, when log-type is "file".
  std::string log_file;
};

// The process-wide instance filled by ConfigInit.
struct AgentConfig {
  config::Config registry;
  AgentOptions options;
  AgentSettings settings;
  std::shared_ptr<api::Client> client;
};
AgentConfig& Agent();

// Registers every option of the program in cfg.registry, bound to
// cfg.options, with the program's identity (name, version, configuration
// files, environment prefix) and the program's own defaults.
void RegisterOptions(AgentConfig& cfg);

}  // namespace bm::agent
