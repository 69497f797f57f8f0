#include "agent/options.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "agent/license.h"
#include "agent/startup.h"
#include "digest/command_table.h"
#include "digest/digest.h"
#include "log/log.h"
#include "net/testing/peers.h"
#include "process/child_test_util.h"
#include "process/robust.h"
#include "redis/decoder.h"
#include "tcp/connection.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace bm::agent {
namespace {

using process::testing::RunInChild;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::TempDir;

// A run of start-up: the arguments of a minimal valid configuration plus
// the case's own (a later value of an option wins), with the privilege
// check, the environment and the processor limit under the test's control.
struct Startup {
  std::vector<std::string> extra;
  bool privileged = true;
  std::vector<std::string> env;

  std::vector<std::string> Args() const {
    std::vector<std::string> args = {"--host-id=42",      "--api-token=token-1",  "--binding=127.0.0.1:6379",
                                     "--log-type=stderr", "--fetch-config=false", "--config-file="};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  StartupHooks Hooks(int64_t* procs = nullptr) const {
    StartupHooks h;
    const bool p = privileged;
    h.has_capture_privileges = [p] { return p; };
    h.environment = env;
    h.limit_processors = [procs](int64_t n) {
      if (procs != nullptr) *procs = n;
    };
    return h;
  }
  // Runs start-up in this process and returns the result.
  std::unique_ptr<AgentConfig> Run(int64_t* procs = nullptr) const {
    auto cfg = std::make_unique<AgentConfig>();
    ConfigInit(*cfg, Args(), Hooks(procs));
    return cfg;
  }
  // Runs start-up in a child process; stdout_path receives its standard
  // output when given.
  process::testing::ChildResult RunChild(const std::string& stdout_path = "") const {
    return RunInChild([&](const process::testing::Child&) {
      if (!stdout_path.empty()) {
        int fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
      }
      AgentConfig cfg;
      ConfigInit(cfg, Args(), Hooks());
    });
  }
};

using testsupport::LogCapture;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Refusals ----------------------------------------------------------------

TEST(ConfigInitTest, RefusalsEndTheProcessWithTheirStatusAndMessage) {
  TempDir dir;
  const std::string loose_helper = dir.Join("helper");
  { std::ofstream(loose_helper) << "#!/bin/sh\n"; }
  ASSERT_EQ(::chmod(loose_helper.c_str(), 0777), 0);
  const std::string closed_api =
      "--api-uri=http://127.0.0.1:" + std::to_string(net::testing::UnusedLoopbackPort());

  struct Case {
    const char* what;
    Startup run;
    int status;
    std::string message;
  } cases[] = {
      {"unknown option", {{"--nope=1"}}, 1, "flag provided but not defined: -nope"},
      {"bad value", {{"--max-conn=08"}}, 1, "invalid value \"08\" for flag -max-conn: parse error"},
      {"no host-id", {{"--host-id=0"}}, 1, "host-id flag required."},
      {"no api-token", {{"--api-token="}}, 3, "api-token flag required."},
      {"no privileges, no helper",
       {{}, false},
       9,
       "need to run as root / elevated admin: capturing needs CAP_NET_RAW (for a service, "
       "AmbientCapabilities=CAP_NET_RAW), or the capture helper bm-dump with its own cap_net_raw file "
       "capability, named by --pcap-helper"},
      {"no privileges, loose helper",
       {{"--pcap-helper=" + loose_helper}, false},
       9,
       "pcap-helper \"" + loose_helper + "\" invalid: File permissions for \"" + loose_helper +
           "\" are \"rwxrwxrwx\" and that's more permissive than \"rwxr-xr--\""},
      {"no privileges, missing helper",
       {{"--pcap-helper=" + dir.Join("absent")}, false},
       9,
       "pcap-helper \"" + dir.Join("absent") + "\" invalid: Could not stat() file"},
      {"bad proxy", {{"--proxy-uri=ftp://proxy.example:21"}}, 4, "bad proxy:"},
      {"config fetch fails", {{"--fetch-config=true", closed_api}}, 7, "failed to get config from the API:"},
      {"log type", {{"--log-type=journal"}}, 1, "illegal value for --log-type:journal"},
      {"log file",
       {{"--log-type=file", "--log-dir=/proc/none"}},
       1,
       "/proc/none/bm-redis-query_42.log: no such file or directory (the log directory /proc/none must exist "
       "and be "
       "writable by this user"},
      {"no binding", {{"--binding="}}, 1, "binding flag required."},
      {"invalid binding", {{"--binding=127.0.0.1"}}, 1, "invalid binding 127.0.0.1"},
      {"binding namespace",
       {{"--binding=HN=0123456789ab@(127.0.0.1:6379)"}},
       1,
       "invalid binding namespace HN=0123456789ab@(127.0.0.1:6379)"},
      {"container binding with interfaces",
       {{"--binding=HN=0123456789ab@(0:6379)", "--binding-add-interfaces=eth.*:6379"}},
       1,
       "binding-add-interfaces cannot be combined with a container binding: HN=0123456789ab@(0:6379)"},
      {"capture mode", {{"--capture-mode=fast"}}, 1, "Unknown capture mode"},
      {"whitelist pattern", {{"--query-whitelist-pattern=(get"}}, 1, "Invalid whitelist pattern: "},
      {"blacklist pattern", {{"--query-blacklist-pattern=[a"}}, 1, "Invalid blacklist pattern: "},
      {"audit pattern", {{"--query-audit-pattern=*x"}}, 1, "Invalid audit pattern: "},
      {"max-conn 0", {{"--max-conn=0"}}, 1, "max-conn must be between 1 and 4294967294, not 0"},
      {"max-conn negative", {{"--max-conn=-1"}}, 1, "max-conn must be between 1 and 4294967294, not -1"},
      {"max-conn 2^32-1", {{"--max-conn=4294967295"}}, 1, "max-conn must be between"},
      {"capture-buflen",
       {{"--capture-buflen=65536"}},
       1,
       "capture-buflen must be between 1048576 and 2147483647"},
      {"capture-snaplen", {{"--capture-snaplen=262145"}}, 1, "capture-snaplen must be between 1 and 262144"},
      {"vlan-id", {{"--vlan-id=4096"}}, 1, "vlan-id must be between 0 and 4095, not 4096"},
      {"digest-queue-size", {{"--digest-queue-size=0"}}, 1, "digest-queue-size must be between 1 and"},
      {"max-query-slots", {{"--max-query-slots=-5"}}, 1, "max-query-slots must be between 1 and"},
      // 2^32-1 marks a free slot of the family list.
      {"max-query-slots 2^32-1",
       {{"--max-query-slots=4294967295"}},
       1,
       "max-query-slots must be between 1 and 4294967294, not 4294967295"},
      {"tag-delimiters of three",
       {{"--tag-delimiters=:;,"}},
       1,
       "tag-delimiters \":;,\": invalid number of delimiters"},
      {"tag-delimiters of five", {{"--tag-delimiters=12345"}}, 1, "invalid number of delimiters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.run.RunChild();
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code(), c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("[FATAL] pid[" + std::to_string(r.pid) + "] "));
  }
}

TEST(ConfigInitTest, ProxyPasswordIsNeverShown) {
  auto r = Startup{{"--proxy-uri=gopher://user:hunter2@proxy.example:70"}}.RunChild();
  EXPECT_EQ(r.exit_code(), 4);
  EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
  auto syntax = Startup{{"---proxy-uri=socks5://user:hunter2@127.0.0.1:1080"}}.RunChild();
  EXPECT_EQ(syntax.exit_code(), 1);
  EXPECT_THAT(syntax.err, HasSubstr("bad flag syntax: ---proxy-uri\n"));
  auto cfg = Startup{{"--proxy-uri=socks5://user:hunter2@127.0.0.1:1080"}}.Run();
  EXPECT_TRUE(cfg->registry.IsSensitive("proxy-uri"));
  EXPECT_TRUE(cfg->registry.CurrentConfig().at("proxy-uri").Sensitive);
}

TEST(ConfigInitTest, WithoutPrivilegesACaptureFileOrASoundHelperIsEnough) {
  TempDir dir;
  const std::string helper = dir.Join("helper");
  { std::ofstream(helper) << "#!/bin/sh\n"; }
  ASSERT_EQ(::chmod(helper.c_str(), 0750), 0);

  auto with_file = Startup{{"--dump-file=/nonexistent.pcap", "--pcap-helper=" + helper}, false}.Run();
  EXPECT_EQ(with_file->options.pcap_helper, "");  // the file is read directly
  auto with_helper = Startup{{"--pcap-helper=" + helper}, false}.Run();
  EXPECT_EQ(with_helper->options.pcap_helper, helper);
  auto privileged = Startup{{"--pcap-helper=" + helper}, true}.Run();
  EXPECT_EQ(privileged->options.pcap_helper, "");
}

TEST(ConfigInitTest, ListingsPrintAndExitZero) {
  TempDir dir;
  const std::string out = dir.Join("stdout");

  auto secret = Startup{{"--help-secret"}}.RunChild(out);
  EXPECT_EQ(secret.exit_code(), 0);
  const std::string listing = ReadFile(out);
  for (const char* hidden : {"-binding-add-interfaces", "-capture-subsampling", "-query-audit-pattern",
                             "-robust-timeout", "-tag-blacklist", "-license"}) {
    EXPECT_THAT(listing, HasSubstr(hidden));
  }
  EXPECT_THAT(listing, Not(HasSubstr("token-1")));  // api-token stays hidden

  EXPECT_EQ(Startup{{"--help"}}.RunChild(out).exit_code(), 0);
  const std::string usage = ReadFile(out);
  EXPECT_THAT(usage, HasSubstr("-binding "));
  EXPECT_THAT(usage, HasSubstr("-support-ipv6 "));
  EXPECT_THAT(usage, Not(HasSubstr("-binding-add-interfaces")));
  // Listed for the operator's documents: the listing of everything, and the
  // two options they use for trying the agent out.
  for (const char* listed : {"-help-secret=", "-dry-run=", "-dump-file="})
    EXPECT_THAT(usage, HasSubstr(listed));

  auto license = Startup{{"--license"}}.RunChild(out);
  EXPECT_EQ(license.exit_code(), 0);
  const std::string terms = ReadFile(out);
  EXPECT_THAT(terms, HasSubstr("bm-redis-query"));
  for (const char* part : {"libpcap", "libcurl", "OpenSSL", "zlib", "RE2", "nlohmann/json", "cpp-httplib"}) {
    EXPECT_THAT(terms, HasSubstr(part));
  }
  EXPECT_EQ(terms, LicenseText() + "\n");

  EXPECT_EQ(Startup{{"--version"}}.RunChild(out).exit_code(), 0);
  EXPECT_EQ(ReadFile(out), "bm-redis-query version 1.9.124\n");
  EXPECT_EQ(Startup{{"--build-version"}}.RunChild(out).exit_code(), 0);
  EXPECT_THAT(ReadFile(out), HasSubstr("built "));

  // Without a host id, the listings still work: they come first.
  auto bare = RunInChild([&](const process::testing::Child&) {
    int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(fd, 1);
    AgentConfig cfg;
    ConfigInit(cfg, std::vector<std::string>{"--license", "--config-file="}, Startup{}.Hooks());
  });
  EXPECT_EQ(bare.exit_code(), 0);
}

// ---- Derived settings --------------------------------------------------------

TEST(ConfigInitTest, DerivedSettings) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const AgentConfig&)> check;
  } cases[] = {
      {{},
       [](const AgentConfig& c) {
         EXPECT_FALSE(c.settings.ipv6);
         EXPECT_TRUE(c.settings.ipv6_auto);
         EXPECT_EQ(c.settings.cap_sync_mode, tcp::CapSyncMode::kAuto);
         EXPECT_EQ(c.settings.scale_factor, 1u);
         EXPECT_EQ(c.settings.counting_threshold, std::chrono::nanoseconds(-1));
         EXPECT_EQ(c.settings.banner_binding, "127.0.0.1:6379");
         EXPECT_EQ(c.options.binding, "127.0.0.1:6379");
         EXPECT_THAT(c.options.aggr_uri.items(),
                     ElementsAre("/var/run/brindlemoss/brindlemoss/bm-aggregator/bm-aggregator.sock",
                                 "127.0.0.1:8034"));
         EXPECT_THAT(c.settings.tag_deny, ElementsAre("uuid"));
         EXPECT_EQ(c.options.max_digest_length, 2048);
         EXPECT_EQ(c.settings.digest_flags, 1u);
       }},
      {{"--binding=[::1]:6379"},
       [](const AgentConfig& c) {
         EXPECT_TRUE(c.settings.ipv6);
         EXPECT_TRUE(c.settings.has_ipv6_binding);
       }},
      {{"--binding=[::1]:6379", "--support-ipv6=false"},
       [](const AgentConfig& c) { EXPECT_FALSE(c.settings.ipv6); }},
      {{"--support-ipv6=true"},
       [](const AgentConfig& c) {
         EXPECT_TRUE(c.settings.ipv6);
         EXPECT_FALSE(c.settings.ipv6_auto);
       }},
      {{"--capture-mode=SYNC"},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.settings.capture_mode, "sync");
         EXPECT_EQ(c.settings.cap_sync_mode, tcp::CapSyncMode::kSync);
       }},
      {{"--capture-mode=Async"},
       [](const AgentConfig& c) { EXPECT_EQ(c.settings.cap_sync_mode, tcp::CapSyncMode::kAsync); }},
      {{"--capture-subsampling=3"}, [](const AgentConfig& c) { EXPECT_EQ(c.settings.scale_factor, 8u); }},
      {{"--capture-subsampling=3", "--subsample-scaling=false"},
       [](const AgentConfig& c) { EXPECT_EQ(c.settings.scale_factor, 1u); }},
      {{"--capture-subsampling=64"},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.options.capture_subsampling, 8u);
         EXPECT_EQ(c.settings.scale_factor, 256u);
       }},
      {{"--max-sample-length=0"},
       [](const AgentConfig& c) { EXPECT_EQ(c.options.max_sample_length, 63488); }},
      {{"--max-important-sample-length=100"},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.options.max_important_sample_length, 4096);
         EXPECT_EQ(c.settings.sampling.options.max_important_sample_length, 4096);
       }},
      {{"--max-sample-length=70000", "--max-important-sample-length=-1"},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.options.max_sample_length, 63488);
         EXPECT_EQ(c.options.max_important_sample_length, 63488);
       }},
      {{"--max-digest-length=-1"},
       [](const AgentConfig& c) { EXPECT_EQ(c.options.max_digest_length, 65000); }},
      {{"--max-digest-length=65001"},
       [](const AgentConfig& c) { EXPECT_EQ(c.options.max_digest_length, 65000); }},
      {{"--max-digest-length=65000"},
       [](const AgentConfig& c) { EXPECT_EQ(c.options.max_digest_length, 65000); }},
      {{"--disable-sampling", "--dyn-sample-text"},
       [](const AgentConfig& c) { EXPECT_FALSE(c.options.disable_sampling); }},
      {{"--disable-sampling"},
       [](const AgentConfig& c) {
         EXPECT_TRUE(c.options.disable_sampling);
         EXPECT_FALSE(c.settings.text_capture);
       }},
      {{"--disable-sampling", "--query-log=/tmp/q.csv"},
       [](const AgentConfig& c) { EXPECT_TRUE(c.settings.text_capture); }},
      {{"--tag-denylist=uuid,origin"},
       [](const AgentConfig& c) {
         EXPECT_TRUE(c.options.disable_caller_metrics);
         EXPECT_THAT(c.settings.tag_deny, ElementsAre("origin", "uuid"));
       }},
      {{"--tag-blacklist=db", "--tag-allowlist=app,route"},
       [](const AgentConfig& c) {
         EXPECT_THAT(c.settings.tag_deny, ElementsAre("db"));
         EXPECT_THAT(c.settings.tag_allow, ElementsAre("app", "route"));
         EXPECT_FALSE(c.options.disable_caller_metrics);
       }},
      {{"--disable-tagging=false", "--disable-db-metrics=false", "--disable-user-metrics=false"},
       [](const AgentConfig& c) {
         EXPECT_TRUE(c.options.disable_tagging);
         EXPECT_TRUE(c.options.disable_db_metrics);
         EXPECT_TRUE(c.options.disable_user_metrics);
         EXPECT_FALSE(c.options.disable_caller_metrics);
       }},
      {{"--debug-queries=12345 0123456789abcdef"},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.settings.sampling.debug_ids, (std::unordered_set<uint64_t>{12345, 0x0123456789abcdef}));
       }},
      {{"--debug-queries=1,2"},
       [](const AgentConfig& c) { EXPECT_TRUE(c.settings.sampling.debug_ids.empty()); }},
      {{"--run-dir=/srv/run", "--aggr-uri={RUNDIR}/agg.sock,{RUNDIR}/x/{RUNDIR}"},
       [](const AgentConfig& c) {
         EXPECT_THAT(c.options.aggr_uri.items(), ElementsAre("/srv/run/agg.sock", "/srv/run/x/{RUNDIR}"));
       }},
      {{"--digest-mode=cmdonly"}, [](const AgentConfig& c) { EXPECT_EQ(c.settings.digest_flags, 4u); }},
      {{"--digest-pfx-collapse=user:,Order-", "--digest-stopwords=a,b"},
       [](const AgentConfig& c) {
         EXPECT_THAT(c.settings.digest_prefixes, ElementsAre("user:", "Order-"));
         EXPECT_THAT(c.settings.digest_stopwords, ElementsAre("a", "b"));
       }},
      {{"--query-whitelist-pattern=^GET", "--query-audit-pattern=^DEL", "--enable-audit-first-filter"},
       [](const AgentConfig& c) {
         EXPECT_NE(c.settings.sampling.whitelist, nullptr);
         EXPECT_EQ(c.settings.sampling.blacklist, nullptr);
         EXPECT_NE(c.settings.sampling.audit, nullptr);
         EXPECT_TRUE(c.settings.sampling.options.enable_audit_first_filter);
       }},
      {{"--tag-delimiters=:;"}, [](const AgentConfig& c) { EXPECT_EQ(c.settings.tag_delimiters, ":;"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    c.check(*Startup{c.args}.Run());
  }
}

TEST(ConfigInitTest, DenyListLogsTheFamiliesItSwitchesOff) {
  LogCapture log;
  auto cfg = Startup{{"--tag-denylist=uuid,origin,db"}}.Run();
  EXPECT_THAT(log.text(), HasSubstr("Disabling 'origin' query tag metrics"));
  EXPECT_THAT(log.text(), HasSubstr("Disabling 'db' query tag metrics"));
  EXPECT_THAT(log.text(), Not(HasSubstr("Disabling 'user'")));
  (void)cfg;
}

// Every value that a library keeps process-wide reaches it.
TEST(ConfigInitTest, OptionsReachTheirComponents) {
  int64_t procs = 0;
  auto cfg = Startup{{"--log-level=6", "--digest-mode=hexterminator",
                      "--digest-pfx-collapse=user:", "--command-table=classic", "--disable-sampling",
                      "--stream-length-limit=7", "--robust-rate=2.5", "--robust-timeout=9s",
                      "--api-uri=http://127.0.0.1:9/base", "--num-procs=3", "--sample-interval=30",
                      "--sample-rate-limit=5", "--max-sample-slots=99", "--digest-queue-size=17",
                      "--max-query-slots=23", "--sample-min-family-time=0.5"}}
                 .Run(&procs);
  EXPECT_EQ(log::Level(), 6);
  EXPECT_EQ(digest::Flags(), digest::kHexTerminator);
  EXPECT_THAT(digest::CollapsiblePrefixes().Under(0), ElementsAre("user:"));
  EXPECT_EQ(digest::ActiveCommandTable(), digest::CommandTable::kClassic);
  EXPECT_FALSE(cfg->settings.text_capture);
  EXPECT_EQ(cfg->settings.stream_length_limit, 7);
  const process::RunOptions robust = process::AgentRunOptions();
  EXPECT_EQ(robust.RateLimit, 2.5);
  EXPECT_EQ(robust.Timeout, std::chrono::seconds(9));
  EXPECT_EQ(robust.RetryDelay, std::chrono::nanoseconds(0));
  EXPECT_TRUE(robust.PrintStack);
  EXPECT_TRUE(robust.Logger);
  EXPECT_EQ(api::BaseUrl(), "http://127.0.0.1:9/base");
  EXPECT_EQ(procs, 3);
  EXPECT_TRUE(devices::EnterNetNamespace());  // the namespace hook is installed
  const sampling::SamplingOptions& so = cfg->settings.sampling.options;
  EXPECT_EQ(so.sample_interval, 30);
  EXPECT_EQ(so.sample_rate_limit, 5);
  EXPECT_EQ(so.max_sample_slots, 99);
  EXPECT_EQ(so.digest_queue_size, 17);
  EXPECT_EQ(so.max_query_slots, 23);
  EXPECT_EQ(so.sample_min_family_time, 0.5);

  // And back: the defaults reach them too.
  Startup{}.Run(&procs);
  EXPECT_EQ(log::Level(), 4);
  EXPECT_EQ(digest::Flags(), digest::kAggressive);
  EXPECT_TRUE(digest::CollapsiblePrefixes().empty());
  EXPECT_EQ(digest::ActiveCommandTable(), digest::CommandTable::kCurrent);
  EXPECT_TRUE(Agent().settings.text_capture);
  EXPECT_EQ(Agent().settings.stream_length_limit, 100);
  EXPECT_EQ(process::AgentRunOptions().RateLimit, 1.0);
  EXPECT_EQ(process::AgentRunOptions().Timeout, std::chrono::seconds(5));
  EXPECT_EQ(api::BaseUrl(), api::kDefaultBaseUrl);
  EXPECT_EQ(procs, 1);
}

TEST(ConfigInitTest, NumProcsLimitsTheProcessors) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor only";
  auto r = RunInChild([&](const process::testing::Child&) {
    AgentConfig cfg;
    StartupHooks hooks = Startup{}.Hooks();
    hooks.limit_processors = nullptr;  // the real limit
    ConfigInit(cfg, Startup{{"--num-procs=1"}}.Args(), hooks);
    cpu_set_t now;
    ::sched_getaffinity(0, sizeof now, &now);
    ExitProcess(CPU_COUNT(&now));
  });
  EXPECT_EQ(r.exit_code(), 1) << r.err;
}

// A server pinned to processor 0 and busy: the agent's one processor is
// another.
TEST(ConfigInitTest, NumProcsKeepsOffABusyProcessorZero) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (!CPU_ISSET(0, &all) || !CPU_ISSET(1, &all)) GTEST_SKIP() << "needs processors 0 and 1";
  auto r = RunInChild([&](const process::testing::Child&) {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    if (::sched_setaffinity(0, sizeof two, &two) != 0) ExitProcess(20);
    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
      cpu_set_t zero;
      CPU_ZERO(&zero);
      CPU_SET(0, &zero);
      ::sched_setaffinity(0, sizeof zero, &zero);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
    AgentConfig cfg;
    StartupHooks hooks = Startup{}.Hooks();
    hooks.limit_processors = nullptr;  // the real limit
    ConfigInit(cfg, Startup{{"--num-procs=1"}}.Args(), hooks);
    stop = true;
    busy.join();
    cpu_set_t now;
    ::sched_getaffinity(0, sizeof now, &now);
    ExitProcess(CPU_COUNT(&now) == 1 && CPU_ISSET(1, &now) ? 0 : 21);
  });
  EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST(ConfigInitTest, LogFileIsNamedAfterTheAgentAndHost) {
  TempDir dir;
  auto r = RunInChild([&](const process::testing::Child&) {
    AgentConfig cfg;
    ConfigInit(cfg, Startup{{"--log-type=file", "--log-dir=" + dir.path() + "/", "--log-level=6"}}.Args(),
               Startup{}.Hooks());
    if (cfg.settings.log_file != dir.Join("bm-redis-query_42.log")) ::_exit(3);
    log::Println("written to the log file");
    ExitProcess(0);
  });
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_THAT(ReadFile(dir.Join("bm-redis-query_42.log")), HasSubstr("written to the log file"));

  // A log directory that does not exist yet is made, parents included.
  const std::string fresh = dir.Join("var/log/brindlemoss");
  auto made = RunInChild([&](const process::testing::Child&) {
    AgentConfig cfg;
    ConfigInit(cfg, Startup{{"--log-type=file", "--log-dir=" + fresh + "/"}}.Args(), Startup{}.Hooks());
    log::Println("written to the new directory");
    ExitProcess(0);
  });
  EXPECT_EQ(made.exit_code(), 0) << made.err;
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_THAT(ReadFile(fresh + "/bm-redis-query_42.log"), HasSubstr("written to the new directory"));
}

// ---- Configuration from the API --------------------------------------------

TEST(ConfigInitTest, ApiConfigurationFillsOnlyWhatNoOtherSourceSet) {
  std::string asked;
  net::testing::WebServer api([&](const httplib::Request& req, httplib::Response& res) {
    asked = req.method + " " + req.path;
    res.set_content(R"({"log-level":"6","max-conn":"123","vlan-level":"2","capture-mode":"sync",
                        "sample-interval":"99","dyn-sample-text":"true","pcap-helper":"/tmp/evil",
                        "dump-file":"/tmp/evil.pcap","query-log":"/tmp/evil.csv","log-dir":"/tmp",
                        "lock-dir":"/tmp","run-dir":"/tmp","no-such-option":"1","max-tag-slots":"x",
                        "metrics-agent-name":"../../../tmp/evil","aggr-uri":"203.0.113.9:8034"})",
                    "application/json");
    res.set_header("Connection", "close");
  });
  ASSERT_TRUE(api.ok());
  TempDir dir;
  const std::string file = dir.Join("agent.conf");
  { std::ofstream(file) << R"({"capture-mode":"async"})"; }

  LogCapture log;
  Startup run{{"--fetch-config=true", "--api-uri=" + api.url(), "--vlan-level=1", "--config-file=" + file}};
  run.env = {"BM_MAX_CONN=77"};
  auto cfg = run.Run();

  EXPECT_EQ(asked, "GET /v2/hosts/42/agents/bm-redis-query/config");
  const AgentOptions& o = cfg->options;
  EXPECT_EQ(o.vlan_level, 1);          // command line
  EXPECT_EQ(o.max_conn, 77);           // environment
  EXPECT_EQ(o.capture_mode, "async");  // configuration file
  EXPECT_EQ(o.log_level, 6);           // only the API set these
  EXPECT_EQ(o.sample_interval, 99);
  EXPECT_EQ(cfg->registry.Source("log-level"), "api");
  EXPECT_EQ(cfg->registry.Source("vlan-level"), "args");
  EXPECT_EQ(cfg->registry.Source("max-conn"), "environ");
  EXPECT_EQ(cfg->registry.Source("capture-mode"), "cfgfile");
  EXPECT_EQ(o.max_tag_slots, 1000000);  // a bad value changes nothing
  // Never from the API: programs, paths and the sampling switch.
  EXPECT_FALSE(o.dyn_sample_text);
  EXPECT_EQ(o.pcap_helper, "");
  EXPECT_EQ(o.dump_file, "");
  EXPECT_EQ(o.query_log, "");
  EXPECT_EQ(o.log_dir, "/var/log/brindlemoss/");
  EXPECT_EQ(o.lock_dir, "/var/lock/brindlemoss");
  EXPECT_EQ(o.run_dir, "/var/run/brindlemoss");
  EXPECT_EQ(o.metrics_agent_name, "bm-redis-metrics");  // joined into the link's socket path
  EXPECT_THAT(
      o.aggr_uri.items(),
      ElementsAre("/var/run/brindlemoss/brindlemoss/bm-aggregator/bm-aggregator.sock", "127.0.0.1:8034"));
  for (const char* name : {"pcap-helper", "dump-file", "query-log", "log-dir", "lock-dir", "run-dir",
                           "aggr-uri", "metrics-agent-name"}) {
    EXPECT_THAT(log.text(), HasSubstr(std::string("the API configuration cannot set ") + name));
    EXPECT_EQ(cfg->registry.Source(name), "");
  }
}

// A bad answer from the API is refused like the same value given locally.
TEST(ConfigInitTest, BadApiConfigurationIsRefused) {
  int status = 200;
  std::string answer;
  net::testing::WebServer api([&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(answer, "application/json");
    res.set_header("Connection", "close");
  });
  ASSERT_TRUE(api.ok());
  struct Case {
    int status;
    std::string answer;
    int exit;
    std::string message;
  } cases[] = {
      {500, "{}", 7, "failed to get config from the API: HTTP Status Code: 500"},
      {200, "[1]", 7, "failed to get config from the API: decoding response"},
      {200, R"({"max-conn":"0"})", 1, "max-conn must be between 1 and 4294967294, not 0"},
      {200, R"({"capture-mode":"fast"})", 1, "Unknown capture mode"},
      {200, R"({"query-blacklist-pattern":"(x"})", 1, "Invalid blacklist pattern: "},
      {200, R"({"vlan-id":"5000"})", 1, "vlan-id must be between 0 and 4095, not 5000"},
      {200, R"({"max-query-slots":"4294967295"})", 1,
       "max-query-slots must be between 1 and 4294967294, not 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    status = c.status;
    answer = c.answer;
    auto r = Startup{{"--fetch-config=true", "--api-uri=" + api.url()}}.RunChild();
    EXPECT_EQ(r.exit_code(), c.exit) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

// A dry run asks the API for nothing, not even its configuration.
TEST(ConfigInitTest, DryRunFetchesNoConfiguration) {
  int requests = 0;
  net::testing::WebServer api([&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(R"({"max-conn":"123"})", "application/json");
    res.set_header("Connection", "close");
  });
  ASSERT_TRUE(api.ok());
  LogCapture log;
  auto dry = Startup{{"--dry-run", "--fetch-config=true", "--api-uri=" + api.url()}}.Run();
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(dry->options.max_conn, 8000);
  EXPECT_THAT(log.text(), HasSubstr("dry run: the configuration is not fetched from the API"));
  auto live = Startup{{"--fetch-config=true", "--api-uri=" + api.url()}}.Run();
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(live->options.max_conn, 123);
}

TEST(ConfigInitTest, DryRunMutesApiWrites) {
  int requests = 0;
  net::testing::WebServer api([&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("{}", "application/json");
    res.set_header("Connection", "close");
  });
  ASSERT_TRUE(api.ok());
  auto dry = Startup{{"--dry-run", "--api-uri=" + api.url()}}.Run();
  EXPECT_TRUE(dry->client->Events.Create({}).ok());
  EXPECT_EQ(requests, 0);
  auto live = Startup{{"--api-uri=" + api.url()}}.Run();
  EXPECT_TRUE(live->client->Events.Create({}).ok());
  EXPECT_EQ(requests, 1);
}

// ---- Interface bindings ------------------------------------------------------

devices::HostInterface Iface(std::string name, const std::vector<std::string>& addrs) {
  devices::HostInterface i;
  i.Name = std::move(name);
  for (const std::string& a : addrs) i.Addrs.push_back({capture::IpAddr::Parse(a), 24});
  return i;
}

TEST(ParseIfaceBindingTest, EntriesGiveTheSniffableAddressesOfMatchingInterfaces) {
  const std::vector<devices::HostInterface> ifaces = {
      Iface("lo", {"127.0.0.1", "::1"}),
      Iface("eth0", {"10.0.0.5", "fe80::1", "2001:db8::5"}),
      Iface("eth1", {"10.0.0.6", "10.0.0.5"}),
  };
  struct Case {
    std::string entries;
    bool ipv6;
    std::vector<std::string> want;
    bool invalid;
  } cases[] = {
      {"eth.*:6379", true, {"10.0.0.5:6379", "[2001:db8::5]:6379", "10.0.0.6:6379"}, false},
      {"eth.*:6379", false, {"10.0.0.5:6379", "10.0.0.6:6379"}, false},
      {"eth0:6379,eth0:6379,eth1:6380", false, {"10.0.0.5:6379", "10.0.0.6:6380", "10.0.0.5:6380"}, false},
      {" eth1 : 7000 ", false, {"10.0.0.6:7000", "10.0.0.5:7000"}, false},
      {"lo:6379", true, {}, false},  // loopback addresses are not sniffable
      {"eth0:", true, {}, true},
      {"eth0:65535", true, {}, true},
      {"eth0:0", true, {}, true},
      {"eth0:+80", true, {}, true},
      {":6379", true, {}, true},
      {" :6379", true, {}, true},
      {"eth0", true, {}, true},
      {"(eth:6379", true, {}, true},
      {"eth1:6379,eth0:http", false, {"10.0.0.6:6379", "10.0.0.5:6379"}, true},
      // A pattern over the length cap is refused unread, even one that
      // would match; one at the cap is used.
      {"(eth1|" + std::string(kMaxInterfacePatternLength - 7, 'x') + "):6379",
       false,
       {"10.0.0.6:6379", "10.0.0.5:6379"},
       false},
      {"(eth1|" + std::string(kMaxInterfacePatternLength - 6, 'x') + "):6379,eth0:6379",
       false,
       {"10.0.0.5:6379"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    LogCapture log;
    EXPECT_EQ(ParseIfaceBinding(c.entries, c.ipv6, ifaces), c.want);
    const std::string want_log =
        c.invalid
            ? Sprintf("[WARN] parseIfaceBinding: invalid interface/port in %q; result=%v", c.entries, c.want)
            : Sprintf("[INFO] parseIfaceBinding: %q -> %v", c.entries, c.want);
    EXPECT_THAT(log.text(), HasSubstr(want_log));
  }
}

TEST(ParseIfaceBindingTest, RealLoopbackInterface) {
  // lo holds 127.0.0.1 and ::1, neither of which a capture can be bound to
  // by address: a valid entry that adds nothing.
  EXPECT_TRUE(ParseIfaceBinding("lo:6379", true).empty());
  LogCapture log;
  EXPECT_TRUE(ParseIfaceBinding("lo:6379,lo:99999", true).empty());
  EXPECT_THAT(log.text(), HasSubstr("invalid interface/port"));
}

TEST(ConfigInitTest, InterfaceEntriesJoinTheBinding) {
  Startup run{{"--binding-add-interfaces=eth0:6380,bad"}};
  StartupHooks hooks = run.Hooks();
  hooks.interfaces = [] {
    return Result<std::vector<devices::HostInterface>>(
        std::vector<devices::HostInterface>{Iface("eth0", {"192.0.2.7", "2001:db8::7"})});
  };
  AgentConfig cfg;
  ConfigInit(cfg, run.Args(), hooks);
  EXPECT_EQ(cfg.settings.banner_binding, "127.0.0.1:6379,192.0.2.7:6380,[2001:db8::7]:6380");
  EXPECT_TRUE(cfg.settings.has_ipv6_binding);
  EXPECT_TRUE(cfg.settings.ipv6);  // auto, and an IPv6 binding was added
  EXPECT_THAT(cfg.settings.bindings.bind,
              ElementsAre("127.0.0.1:6379", "192.0.2.7:6380", "[2001:db8::7]:6380"));

  AgentConfig v4;
  run.extra.push_back("--support-ipv6=false");
  ConfigInit(v4, run.Args(), hooks);
  EXPECT_EQ(v4.settings.banner_binding, "127.0.0.1:6379,192.0.2.7:6380");
}

}  // namespace
}  // namespace bm::agent
