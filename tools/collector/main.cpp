// bm-collector: the local collector of Redis query agents.
//
//   bm-collector serve [--db PATH] [--http HOST:PORT] [--udp HOST:PORT] [--unix PATH]
//                      [--run-dir DIR] [--metrics-agent-name NAME]
//                      [--api-token-file PATH | --api-token TOKEN] [--socket-group GROUP]
//                      [--max-link-hosts N] [--metrics-families N]
//                      [--retention 168h] [--seconds-retention 1h] [--max-db-size 1GiB]
//                      [--store clickhouse://HOST:PORT/DATABASE [--store-credentials-file PATH]
//                       [--store-ca-file PATH]]
//   bm-collector top [--address HOST:PORT] [--api-token-file PATH] [--limit N] [--window SECONDS] [--count N]
//                    [--keys]
//   bm-collector report [--address HOST:PORT] [--api-token-file PATH] [--since 10m] [--limit N] [--json]
//
// serve receives, stores and serves until SIGINT or SIGTERM (then flushes
// and exits 0); it listens on loopback unless told otherwise, and says so.
// Without a token option it uses the token in api-token beside the
// database, made (random, mode 0600) when missing.
// top and report read a running collector's /api/top (with the token from
// --api-token-file when the collector listens beyond loopback); report adds
// every host's own top list (/api/agents, /api/top?host=), which with the
// fleet engine covers every host of the fleet.
#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "collector/clickhouse_store.h"
#include "collector/collector.h"
#include "log/log.h"
#include "text/strconv.h"

namespace {

using bm::collector::Collector;
using bm::collector::CollectorOptions;
using nlohmann::json;

// Shown after an error message on standard error and by Help on standard output. The text is not
// derived from the option parsing, so a new option in Serve, Top or Report has to be added here
// and in kHelp by hand.
constexpr char kUsage[] =
    "usage: bm-collector serve [--db PATH] [--http HOST:PORT] [--udp HOST:PORT] [--unix PATH|\"\"]\n"
    "                          [--run-dir DIR] [--metrics-agent-name NAME]\n"
    "                          [--api-token-file PATH | --api-token TOKEN] [--socket-group GROUP]\n"
    "                          [--max-link-hosts N] [--metrics-families N]\n"
    "                          [--retention DURATION] [--seconds-retention DURATION] [--max-db-size BYTES]\n"
    "                          [--store clickhouse://HOST:PORT/DATABASE|https://HOST:PORT/DATABASE\n"
    "                           [--store-credentials-file PATH] [--store-ca-file PATH]]\n"
    "       bm-collector top [--address HOST:PORT] [--api-token-file PATH] [--limit N] [--window SECONDS]\n"
    "                        [--count N] [--keys]\n"
    "       bm-collector report [--address HOST:PORT] [--api-token-file PATH] [--since DURATION] [--limit "
    "N]\n"
    "                           [--json]\n";

// What --help adds to the usage lines: every command's options.
constexpr char kHelp[] =
    "\n"
    "The local collector of bm-redis-query agents: it plays their aggregator\n"
    "agent, metrics agent and API on one host, stores what they send in one\n"
    "SQLite database and serves a web page, JSON under /api/ and a Prometheus\n"
    "exposition at /metrics.\n"
    "\n"
    "serve: receive, store and serve until SIGINT or SIGTERM.\n"
    "  --db PATH                  the database (/var/lib/bm-collector/collector.db)\n"
    "  --http HOST:PORT           the page, /api/, /metrics and the API's /v2 paths (127.0.0.1:8035)\n"
    "  --udp HOST:PORT            the aggregator's UDP input (127.0.0.1:8034)\n"
    "  --unix PATH                the aggregator's UNIX socket (under the run directory; \"\" for none)\n"
    "  --run-dir DIR              the agents' run directory (/var/run/brindlemoss)\n"
    "  --metrics-agent-name NAME  the metrics agent's name in its socket paths (bm-redis-metrics)\n"
    "  --api-token-file PATH      read the API token from PATH (mode 0600 or 0640)\n"
    "  --api-token TOKEN          the API token itself (shows in ps); without either, the token\n"
    "                             in api-token beside the database, made when missing\n"
    "  --socket-group GROUP       let GROUP's members reach the sockets and read the database\n"
    "  --max-link-hosts N         metrics-link sockets for hosts heard of only over the\n"
    "                             aggregator inputs (256)\n"
    "  --retention DURATION       keep minutes, samples and events this long (7d)\n"
    "  --seconds-retention DURATION  keep per-second rows this long (1h)\n"
    "  --max-db-size BYTES        cap the database's pages in use (1GiB)\n"
    "  --metrics-families N       families per host with series of their own in /metrics; the\n"
    "                             rest are summed per verb into family=\"other\" (500)\n"
    "  --store URL                where rows go: sqlite (the database above, the default),\n"
    "                             clickhouse://HOST:PORT/DATABASE or https://HOST:PORT/DATABASE\n"
    "  --store-credentials-file PATH  the ClickHouse user and password (\"USER:PASSWORD\" or two lines)\n"
    "  --store-ca-file PATH       the CA certificate that signed an https:// store's certificate\n"
    "\n"
    "top: the busiest families of a running collector, refreshed every second.\n"
    "  --address HOST:PORT        the collector (127.0.0.1:8035)\n"
    "  --api-token-file PATH      the token, for a collector beyond loopback\n"
    "  --limit N                  families shown (20)\n"
    "  --window SECONDS           the range of each refresh (10)\n"
    "  --count N                  refreshes before ending (0: until interrupted)\n"
    "\n"
    "report: the busiest families over a range, once.\n"
    "  --address HOST:PORT        the collector (127.0.0.1:8035)\n"
    "  --api-token-file PATH      the token, for a collector beyond loopback\n"
    "  --since DURATION           the range, ending now (10m)\n"
    "  --limit N                  families shown (20)\n"
    "  --json                     print the collector's JSON answer\n"
    "\n"
    "Every command also takes:\n"
    "  --help                     print this text\n"
    "  --version                  print the version\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "bm-collector: %s\n%s", why.c_str(), kUsage);
  return 2;
}

int Help() {
  std::fputs(kUsage, stdout);
  std::fputs(kHelp, stdout);
  return 0;
}

int Version() {
  std::printf("bm-collector version %s\n", BM_VERSION);
  return 0;
}

// Options as --name VALUE or --name=VALUE; flags have no value.
struct Args {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> flags;
  std::string error;
  // Parses from index first, which the commands set to 2 to skip the program and command names.
  // flag_names lists the options that take no value; help and version are added for each command.
  // Names are not checked here: an unknown one is treated as taking a value, and the command
  // refuses it.
  Args(int argc, char** argv, int first, std::vector<std::string> flag_names) {
    flag_names.insert(flag_names.end(), {"help", "version"});
    for (int i = first; i < argc; ++i) {
      std::string a = argv[i];
      if (!a.starts_with("--")) {
        error = "unexpected argument " + a;
        return;
      }
      const size_t eq = a.find('=');
      // Only the first = splits, so a value may contain more of them. For --db=/x/c.db the = is at
      // index 4, and two characters from index 2 give db.
      std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (std::find(flag_names.begin(), flag_names.end(), name) != flag_names.end() &&
          eq == std::string::npos) {
        flags.push_back(name);
        continue;
      }
      if (eq != std::string::npos) {
        values.emplace_back(name, a.substr(eq + 1));
      } else if (i + 1 < argc) {
        // Takes the next argument whatever it looks like, so --unix "" passes an empty value and
        // --limit --json makes --json the value.
        values.emplace_back(name, argv[++i]);
      } else {
        error = "missing value for --" + name;
        return;
      }
    }
  }
  bool Flag(const std::string& n) const { return std::find(flags.begin(), flags.end(), n) != flags.end(); }
};

// "1GiB", "512MiB", "1000000".
bool ParseBytes(const std::string& s, uint64_t* out) {
  // The order matters, because the first matching suffix wins: B ends the other units too, and if
  // it came first, 1KiB would leave 1Ki as the number. The units with an i are powers of 1024, the
  // others powers of 1000.
  static const std::vector<std::pair<std::string, uint64_t>> units = {
      {"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}, {"TiB", 1ull << 40},
      {"KB", 1000},        {"MB", 1000000},     {"GB", 1000000000},  {"B", 1}};
  for (const auto& [u, m] : units) {
    // Needs at least one character before the unit. 1.5GiB parses 1.5 and multiplies by
    // 1073741824, which gives 1610612736; fractions of a byte are cut off.
    if (s.size() > u.size() && s.ends_with(u)) {
      auto v = bm::ParseFloat(s.substr(0, s.size() - u.size()));
      if (!v.ok() || *v <= 0) return false;
      *out = static_cast<uint64_t>(*v * static_cast<double>(m));
      return true;
    }
  }
  auto v = bm::ParseUint(s);
  if (!v.ok()) return false;
  *out = *v;
  return true;
}

// Go-style durations, plus whole days ("7d").
bool ParseSeconds(const std::string& s, std::chrono::seconds* out) {
  // 7d becomes 7 * 86400 = 604800 seconds. Only whole days fit this branch, and 0d is refused.
  if (s.size() > 1 && s.back() == 'd') {
    auto v = bm::ParseUint(s.substr(0, s.size() - 1));
    if (!v.ok() || *v == 0) return false;
    *out = std::chrono::seconds(*v * 86400);
    return true;
  }
  auto d = bm::ParseDuration(s);
  if (!d.ok() || d->count() <= 0) return false;
  *out = std::chrono::duration_cast<std::chrono::seconds>(*d);
  // The cast drops part seconds, so 1500ms becomes 1 s, while 500ms becomes 0 and is refused. A
  // false result may still have written to out.
  return out->count() > 0;
}

// Set by the handler for SIGINT and SIGTERM and polled by the loops in Serve and Top. volatile
// sig_atomic_t is a type the language allows a signal handler to write.
volatile std::sig_atomic_t g_stop = 0;

// A token as read from a file: its first line, without surrounding blanks.
bm::Result<std::string> TokenText(std::string text, const std::string& path) {
  // Cutting at the first CR or LF also handles files with Windows line ends. A blank first line
  // gives an empty token and so an error, even when text follows.
  const size_t nl = text.find_first_of("\r\n");
  if (nl != std::string::npos) text.resize(nl);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  if (text.empty()) return bm::Err("API token file " + path + " holds no token");
  // Accepts 0x21 to 0x7e. Blanks at the ends are already gone, so only inner ones fail here, as in
  // "ab cd". The token travels in an HTTP Authorization header, where a control character would
  // break the line.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f)
      return bm::Err("API token file " + path + ": the token must be printable ASCII without blanks");
  }
  return text;
}

// Reads the token file once. It must be a regular file that others can
// neither read nor write (its group may read it).
bm::Result<std::string> ReadTokenFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal device from becoming the controlling one; both kinds are then refused as not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return bm::Err("API token file " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::string text;
  std::string why;
  // The checks use the open descriptor rather than the path, so they hold for the very file that
  // is read, even if the path is replaced meanwhile. Each failure fills why, so that the
  // descriptor is closed in one place.
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if ((st.st_mode & 0027) != 0) {
    // The mask 0027 covers group write and every right of others: 0640 passes, while 0644 leaves
    // 0004 and 0660 leaves 0020, so both are refused. The message shows the mode in four octal
    // digits.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("mode ") + mode +
          " lets others read it or others or its group write it; chmod 0600 (or 0640) it";
  } else if (st.st_size > 4096) {
    why = "larger than 4096 bytes";
  } else {
    char buf[4097];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0)
      why = std::strerror(errno);
    else
      text.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!why.empty()) return bm::Err("API token file " + path + ": " + why);
  return TokenText(text, path);
}

// The token beside the database: read, or made when missing.
bm::Result<std::string> DefaultToken(const std::string& path, bool* made) {
  *made = false;
  // An existing file goes through the same checks as a named one and is not replaced when they
  // fail; made stays false.
  if (::access(path.c_str(), F_OK) == 0) return ReadTokenFile(path);
  unsigned char raw[16];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    return bm::Err(std::string("cannot make an API token: ") + std::strerror(errno));
  }
  std::string token;
  // The high half of each byte comes first, so 0xa7 becomes a7, and 16 bytes give 32 characters
  // that TokenText accepts on the next start.
  for (unsigned char b : raw) {
    static const char kHex[] = "0123456789abcdef";
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  // O_EXCL makes the creation fail if the file appeared since the access check, or if a symbolic
  // link stands in its place. The mode is 0600 from the start, so the token is not readable by the
  // group or others even for a moment.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return bm::Err("cannot write the API token to " + path + ": " + std::strerror(errno));
  const std::string line = token + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) return bm::Err("cannot write the API token to " + path);
  *made = true;
  return token;
}

// A group name or number.
bool ParseGroup(const std::string& v, gid_t* out) {
  // A value of digits alone is a group id and is not looked up in the group database, so a group
  // whose name is a number cannot be given by name. 0xffffffff is refused because, as a gid_t, it
  // is the -1 that chown takes as "no change".
  if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) {
    auto n = bm::ParseUint(v);
    if (!n.ok() || *n >= 0xffffffffu) return false;
    *out = static_cast<gid_t>(*n);
    return true;
  }
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (getgrnam_r(v.c_str(), &g, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  *out = found->gr_gid;
  return true;
}

// Works in stages: parse the options, settle defaults and the token, start the collector, report
// what it listens on, wait for a signal, stop. Returns 2 for bad options, 1 when the token or the
// start fails, and 0 after a signal.
int Serve(int argc, char** argv) {
  Args args(argc, argv, 2, {});
  if (!args.error.empty()) return Usage(args.error);
  if (args.Flag("help")) return Help();
  if (args.Flag("version")) return Version();
  CollectorOptions o;
  o.store.path = "/var/lib/bm-collector/collector.db";
  // Remembers that --unix was given, because an empty value is a choice of its own (no socket) and
  // must not be replaced by the default.
  bool unix_given = false;
  std::string token_file;
  bool token_on_command_line = false;
  for (const auto& [name, v] : args.values) {
    if (name == "db")
      o.store.path = v;
    else if (name == "http")
      o.http = v;
    else if (name == "udp")
      o.udp = v;
    else if (name == "unix")
      o.unix_path = v, unix_given = true;
    else if (name == "run-dir")
      o.run_dir = v;
    else if (name == "metrics-agent-name")
      o.metrics_agent_name = v;
    else if (name == "api-token")
      o.api_token = v, token_on_command_line = true;
    else if (name == "api-token-file")
      token_file = v;
    else if (name == "socket-group") {
      if (!ParseGroup(v, &o.access.group)) return Usage("--socket-group " + v + ": no such group");
      o.access.has_group = true;
    } else if (name == "max-link-hosts") {
      auto n = bm::ParseUint(v);
      if (!n.ok() || *n < 1 || *n > 100000) return Usage("--max-link-hosts takes a number from 1 to 100000");
      o.max_link_hosts = static_cast<size_t>(*n);
    } else if (name == "metrics-families") {
      auto n = bm::ParseUint(v);
      if (!n.ok() || *n < 1 || *n > 1000000)
        return Usage("--metrics-families takes a number from 1 to 1000000");
      o.metrics_families = static_cast<size_t>(*n);
    } else if (name == "retention") {
      if (!ParseSeconds(v, &o.store.retention))
        return Usage("--retention takes a duration such as 168h or 7d");
    } else if (name == "seconds-retention") {
      if (!ParseSeconds(v, &o.store.seconds_retention))
        return Usage("--seconds-retention takes a duration such as 1h");
    } else if (name == "store") {
      if (v != "sqlite") {
        // The URL is parsed here only to refuse a bad one before anything starts; the text itself
        // is kept in the options.
        if (auto t = bm::collector::ParseClickHouseUrl(v); !t) return Usage(t.error().message());
        o.store.clickhouse = v;
      }
    } else if (name == "store-credentials-file") {
      o.store.clickhouse_credentials_file = v;
    } else if (name == "store-ca-file") {
      o.store.clickhouse_ca_file = v;
    } else if (name == "max-db-size") {
      // The minimum is 1 << 20 = 1048576 bytes, so 1MB, which is 1000000, is refused while 1MiB
      // passes.
      if (!ParseBytes(v, &o.store.max_bytes) || o.store.max_bytes < (1u << 20)) {
        return Usage("--max-db-size takes a size of at least 1MiB, such as 1GiB");
      }
    } else {
      return Usage("unknown option --" + name);
    }
  }
  // Done after the loop, because the default depends on --run-dir, which may stand anywhere among
  // the options.
  if (!unix_given) o.unix_path = bm::collector::DefaultAggregatorSocket(o.run_dir);
  if (token_on_command_line && !token_file.empty())
    return Usage("give --api-token-file or --api-token, not both");
  bm::log::UseStderr();
  // What the collector makes is its own (and its group's) unless said
  // otherwise; sockets and the database get their modes explicitly.
  ::umask(0027);
  // Descriptors: the sockets of many hosts and connections must not starve
  // the HTTP side; take what the hard limit allows.
  if (rlimit nofile{}; getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  std::string token_source;
  if (token_on_command_line) {
    if (o.api_token.empty()) return Usage("--api-token takes a token");
    token_source = "from the command line (it shows in ps: prefer --api-token-file)";
  } else {
    bool made = false;
    std::string path = token_file;
    if (path.empty()) {
      // The token file follows --db: for /var/lib/bm-collector/collector.db it is
      // /var/lib/bm-collector/api-token. The directory is made first, since DefaultToken creates
      // the file but not its parents.
      path = (std::filesystem::path(o.store.path).parent_path() / "api-token").string();
      if (auto dir =
              bm::collector::MakeDirectories(std::filesystem::path(path).parent_path().string(), o.access);
          !dir) {
        std::fprintf(stderr, "bm-collector: %s\n", dir.error().message().c_str());
        return 1;
      }
    }
    // Only the default path may be created; a missing file named with --api-token-file is an
    // error.
    auto t = token_file.empty() ? DefaultToken(path, &made) : ReadTokenFile(path);
    if (!t) {
      std::fprintf(stderr, "bm-collector: %s\n", t.error().message().c_str());
      return 1;
    }
    o.api_token = *t;
    token_source = (made ? "made and written to " : "read from ") + path;
  }

  ::signal(SIGPIPE, SIG_IGN);
  // Installed before the collector starts, so a signal during the start is remembered and the wait
  // loop below ends at once. The handler only sets a flag, since little else may be done in a
  // signal handler.
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  auto c = Collector::Start(o);
  if (!c) {
    std::fprintf(stderr, "bm-collector: %s\n", c.error().message().c_str());
    return 1;
  }
  Collector& col = **c;
  auto scope = [](const std::string& addr) {
    return bm::httpd::IsLoopback(addr) ? "loopback only" : "NOT loopback: reachable from other hosts";
  };
  const std::string http = col.http_address();
  if (o.store.clickhouse.empty()) {
    bm::log::Printf("bm-collector: database %s (seconds kept %s, minutes kept %s, size cap %d bytes)",
                    o.store.path, bm::FormatDuration(o.store.seconds_retention),
                    bm::FormatDuration(o.store.retention), o.store.max_bytes);
  } else {
    bm::log::Printf(
        "bm-collector: fleet database %s (seconds kept %s, minutes kept %s), spool %s (cap %d bytes)",
        o.store.clickhouse, bm::FormatDuration(o.store.seconds_retention),
        bm::FormatDuration(o.store.retention), o.store.path, o.store.max_bytes);
  }
  bm::log::Printf("bm-collector: page and API on http://%s/ (%s)", http, scope(http));
  bm::log::Printf("bm-collector: Prometheus exposition on http://%s/metrics", http);
  if (!o.udp.empty()) {
    bm::log::Printf("bm-collector: aggregator on UDP %s (%s)", col.udp_address(), scope(col.udp_address()));
  }
  if (!col.options().unix_path.empty()) {
    bm::log::Printf("bm-collector: aggregator on UNIX socket %s (local only)", col.options().unix_path);
  }
  bm::log::Printf("bm-collector: metrics agent on %s/%s_<host id>/ipc (local only)", o.run_dir,
                  o.metrics_agent_name);
  bm::log::Printf("bm-collector: API token %s", token_source);
  if (o.access.has_group) {
    bm::log::Printf("bm-collector: sockets and database open to group %d", o.access.group);
  } else {
    bm::log::Printf(
        "bm-collector: sockets and database open to this user only (--socket-group admits agents "
        "running as other users)");
  }
  bm::log::Printf("bm-collector: agents report here with --api-uri=http://%s --api-token=<the token>", http);
  // Log lines go to standard error, while this line goes to standard output. It is flushed at once
  // because output to a pipe or file is otherwise buffered, and a program waiting for the line
  // would not see it.
  std::fprintf(stdout, "listening http://%s/\n", http.c_str());
  std::fflush(stdout);
  while (g_stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bm::log::Printf("bm-collector: stopping: writing the open seconds");
  col.Stop();
  return 0;
}

// Sends one GET with a new client. Errors come back as a readable text: no reply at all, a status
// other than 200, or a body that is not JSON, where the last two quote the body. FetchTop and
// FetchReport are built on it.
bm::Result<json> FetchJson(const std::string& address, const std::string& path, const std::string& token) {
  httplib::Client cli("http://" + address);
  if (!token.empty()) cli.set_bearer_token_auth(token);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(5, 0);
  auto res = cli.Get(path.c_str());
  if (!res)
    return bm::Err("cannot reach the collector at " + address + ": " + httplib::to_string(res.error()));
  json j = json::parse(res->body, nullptr, false);
  if (res->status != 200 || j.is_discarded()) {
    return bm::Err("collector at " + address + " answered " + std::to_string(res->status) + ": " + res->body);
  }
  return j;
}

bm::Result<json> FetchTop(const std::string& address, uint32_t since, int limit, const std::string& token,
                          const std::string& host = "") {
  // since is a length in seconds counted back from now: 600 means the last ten minutes. host goes
  // into the URL as it stands, so it must need no escaping.
  std::string path = "/api/top?since=" + std::to_string(since) + "&limit=" + std::to_string(limit);
  if (!host.empty()) path += "&host=" + host;
  return FetchJson(address, path, token);
}

// The fleet's (or the one host's) top list with every host's own beside it:
// {"from", "to", "total", "families", "hosts": [{"host", "hostname",
// "total", "families"}]}.
bm::Result<json> FetchReport(const std::string& address, uint32_t since, int limit,
                             const std::string& token) {
  // Sends one request for the fleet, one for the list of hosts, then one per host in turn, so the
  // time grows with the number of hosts. The first failure ends the report with its error; no
  // partial result is returned.
  auto top = FetchTop(address, since, limit, token);
  if (!top) return top;
  auto agents = FetchJson(address, "/api/agents", token);
  if (!agents) return agents;
  json hosts = json::array();
  for (const json& a : (*agents)["agents"]) {
    const std::string host = a.value("host", "");
    auto one = FetchTop(address, since, limit, token, host);
    if (!one) return one;
    // The keys total and families have the same names as in the fleet's answer, because Report
    // passes each of these objects to PrintTable as well.
    hosts.push_back({{"host", host},
                     {"hostname", a.value("hostname", "")},
                     {"total", (*one)["total"]},
                     {"families", (*one)["families"]}});
  }
  (*top)["hosts"] = std::move(hosts);
  return top;
}

// Numbers become strings so that the tables can pad them with %10s in the same column as the "-"
// of P99. Rounds to prec digits: 1234.56 with prec 1 gives 1234.6.
std::string Fixed(double v, int prec) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  return buf;
}

// A p99 of 0 means no latency was measured in the range (the agent sends a
// p99 only for a second whose quantile was fed): shown as "-", not as 0.
std::string P99(double v) { return v > 0 ? Fixed(v, 1) : "-"; }

// Prints the totals and one row per family, for the fleet and for a single host alike. j is const,
// so looking up total or families does not create them: both keys must be present. Fields inside
// them fall back to 0 or empty text when absent.
void PrintTable(const json& j, size_t width, const std::string& title) {
  const json& t = j["total"];
  std::printf("%s\n", title.c_str());
  std::printf("total: %s commands, %s us, mean %s us, p99 %s us\n\n", Fixed(t.value("count", 0.0), 0).c_str(),
              Fixed(t.value("time_us", 0.0), 0).c_str(), Fixed(t.value("mean_us", 0.0), 1).c_str(),
              P99(t.value("p99_us", 0.0)).c_str());
  std::printf("%6s %10s %10s %10s  %-16s  %-8s %s\n", "share", "count", "mean_us", "p99_us", "family", "verb",
              "digest");
  // The widths and gaps of the columns before the digest add up to 68, matching the header and row
  // formats; a change to a column must be made in all three places.
  const size_t fixed = 6 + 1 + 10 + 1 + 10 + 1 + 10 + 2 + 16 + 2 + 8 + 1;
  for (const json& f : j["families"]) {
    std::string digest = f.value("digest", "");
    // A line feed would break the row and an escape byte would be obeyed by the terminal, so
    // control bytes become spaces before the digest is printed.
    for (char& c : digest) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    // At width 120 the digest has 52 columns, and a longer one is cut to 49 bytes plus three dots.
    // At width 78 or less it is printed whole, as too little room would be left for it.
    if (width > fixed + 10 && digest.size() > width - fixed)
      digest = digest.substr(0, width - fixed - 3) + "...";
    std::printf("%5s%% %10s %10s %10s  %-16s  %-8s %s\n", Fixed(f.value("share", 0.0) * 100, 1).c_str(),
                Fixed(f.value("count", 0.0), 0).c_str(), Fixed(f.value("mean_us", 0.0), 1).c_str(),
                P99(f.value("p99_us", 0.0)).c_str(), f.value("id", "").c_str(), f.value("verb", "").c_str(),
                digest.c_str());
  }
  if (j["families"].empty()) std::printf("(no commands in this range)\n");
}

size_t TerminalWidth() {
  winsize w{};
  // The ioctl fails when standard output is a pipe or file, and a terminal may report 0 columns;
  // both give 120.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
  return 120;
}

// The counterpart of FetchTop for /api/keys, with the same time limits, token use and error texts
// as FetchJson; a change to one applies to the other.
bm::Result<json> FetchKeys(const std::string& address, uint32_t since, int limit, const std::string& token) {
  httplib::Client cli("http://" + address);
  if (!token.empty()) cli.set_bearer_token_auth(token);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(5, 0);
  const std::string path = "/api/keys?since=" + std::to_string(since) + "&limit=" + std::to_string(limit);
  auto res = cli.Get(path.c_str());
  if (!res)
    return bm::Err("cannot reach the collector at " + address + ": " + httplib::to_string(res.error()));
  json j = json::parse(res->body, nullptr, false);
  if (res->status != 200 || j.is_discarded()) {
    return bm::Err("collector at " + address + " answered " + std::to_string(res->status) + ": " + res->body);
  }
  return j;
}

// A key or verb as a terminal shows it: control bytes as spaces.
std::string Shown(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return s;
}

void PrintKeys(const json& j, const std::string& title) {
  std::printf("%s\n", title.c_str());
  // The default is uint64_t{0} because value() returns the type of its default: with a plain 0, a
  // count of 5000000000 would be squeezed into an int.
  std::printf("hot keys: each count exceeds the true count by at most %s\n\n",
              std::to_string(j.value("hot_keys_error_bound", uint64_t{0})).c_str());
  std::printf("%12s  %-24s  %-32s %s\n", "count", "server", "verbs", "key");
  for (const json& k : j["hot_keys"]) {
    std::string verbs;
    // An object such as {"GET":5,"SET":2} becomes "GET 5,SET 2".
    for (const auto& [verb, n] : k["verbs"].items())
      verbs += (verbs.empty() ? "" : ",") + Shown(verb) + " " + std::to_string(n.get<uint64_t>());
    std::printf("%12s  %-24s  %-32s %s\n", std::to_string(k.value("count", uint64_t{0})).c_str(),
                Shown(k.value("server", "")).c_str(), verbs.c_str(), Shown(k.value("key", "")).c_str());
  }
  if (j["hot_keys"].empty())
    std::printf("(no key statistics in this range: agents send them with --key-stats)\n");
  std::printf("\nbig values:\n%12s  %-24s  %-8s  %-9s %s\n", "bytes", "server", "verb", "direction", "key");
  for (const json& b : j["big_values"]) {
    std::printf("%12s  %-24s  %-8s  %-9s %s\n", std::to_string(b.value("bytes", uint64_t{0})).c_str(),
                Shown(b.value("server", "")).c_str(), Shown(b.value("verb", "")).c_str(),
                b.value("direction", "").c_str(), Shown(b.value("key", "")).c_str());
  }
  if (j["big_values"].empty()) std::printf("(none)\n");
}

int Top(int argc, char** argv) {
  Args args(argc, argv, 2, {"keys"});
  if (!args.error.empty()) return Usage(args.error);
  if (args.Flag("help")) return Help();
  if (args.Flag("version")) return Version();
  std::string address = "127.0.0.1:8035", token_file;
  int limit = 20, count = 0;
  // Looked up before the values are read, since the default window and its upper limit depend on
  // it; --keys may therefore follow --window on the command line.
  const bool keys = std::find(args.flags.begin(), args.flags.end(), "keys") != args.flags.end();
  // Key statistics come per minute: a window of the last five minutes.
  uint32_t window = keys ? 300 : 10;
  for (const auto& [name, v] : args.values) {
    // Parsed for each option, but used only where a number is expected. One that fails or is out
    // of range matches no branch and ends in the "bad option" message: --window 7200 works with
    // --keys and is refused without.
    auto num = bm::ParseUint(v);
    if (name == "address")
      address = v;
    else if (name == "api-token-file")
      token_file = v;
    else if (name == "limit" && num.ok() && *num >= 1 && *num <= 1000)
      limit = static_cast<int>(*num);
    else if (name == "window" && num.ok() && *num >= 1 && *num <= (keys ? 86400u : 3600u))
      window = static_cast<uint32_t>(*num);
    else if (name == "count" && num.ok())
      count = static_cast<int>(*num);
    else
      return Usage("bad option --" + name + " " + v);
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::string token;
  if (!token_file.empty()) {
    auto t = ReadTokenFile(token_file);
    if (!t) return Usage(t.error().message());
    token = *t;
  }
  const bool tty = isatty(STDOUT_FILENO) != 0;
  // A count of 0 means no end. The pause comes before each round but the first, so --count 3
  // fetches three times and sleeps twice.
  for (int round = 0; g_stop == 0 && (count == 0 || round < count); ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    auto j = keys ? FetchKeys(address, window, limit, token) : FetchTop(address, window, limit, token);
    // Cleared only after the answer is in, so the old table stays visible during the request;
    // without a terminal the tables simply follow one another.
    if (tty) std::printf("\x1b[H\x1b[2J");
    if (!j) {
      // A failed fetch is shown and tried again in the next round, so top outlives a restart of
      // the collector.
      std::printf("bm-collector top: %s\n", j.error().message().c_str());
    } else if (keys) {
      PrintKeys(*j, "bm-collector top --keys: the last " + std::to_string(window) + " s at " + address +
                        " (refreshing every second, ^C ends)");
    } else {
      PrintTable(*j, TerminalWidth(),
                 "bm-collector top: the last " + std::to_string(window) + " s at " + address +
                     " (refreshing every second, ^C ends)");
    }
    std::fflush(stdout);
  }
  return 0;
}

// Fetches once and prints. Returns 2 for bad options or a token file that cannot be used, 1 when
// the collector cannot be reached or gives no usable answer, and 0 otherwise.
int Report(int argc, char** argv) {
  Args args(argc, argv, 2, {"json"});
  if (!args.error.empty()) return Usage(args.error);
  if (args.Flag("help")) return Help();
  if (args.Flag("version")) return Version();
  std::string address = "127.0.0.1:8035", token_file;
  std::chrono::seconds since(600);
  int limit = 20;
  for (const auto& [name, v] : args.values) {
    auto num = bm::ParseUint(v);
    if (name == "address")
      address = v;
    else if (name == "api-token-file")
      token_file = v;
    else if (name == "since") {
      if (!ParseSeconds(v, &since)) return Usage("--since takes a duration such as 10m");
    } else if (name == "limit" && num.ok() && *num >= 1 && *num <= 1000) {
      limit = static_cast<int>(*num);
    } else {
      return Usage("bad option --" + name + " " + v);
    }
  }
  std::string token;
  if (!token_file.empty()) {
    auto t = ReadTokenFile(token_file);
    if (!t) return Usage(t.error().message());
    token = *t;
  }
  auto j = FetchReport(address, static_cast<uint32_t>(since.count()), limit, token);
  if (!j) {
    std::fprintf(stderr, "bm-collector report: %s\n", j.error().message().c_str());
    return 1;
  }
  if (args.Flag("json")) {
    std::printf("%s\n", j->dump(2, ' ', false, json::error_handler_t::replace).c_str());
  } else {
    const json& hosts = (*j)["hosts"];
    PrintTable(*j, TerminalWidth(),
               "bm-collector report: the last " + bm::FormatDuration(since) + " at " + address +
                   (hosts.size() > 1 ? " (" + std::to_string(hosts.size()) + " hosts)" : ""));
    // With one host its table would repeat the fleet's, so host tables follow only from two hosts
    // on.
    if (hosts.size() > 1) {
      for (const json& h : hosts) {
        std::printf("\n");
        PrintTable(h, TerminalWidth(), "host " + h.value("host", "") + " (" + h.value("hostname", "") + ")");
      }
    }
  }
  return 0;
}

}  // namespace

// The first argument picks the command, and each command parses its own options from the next one
// on. Help and version also work without a command.
int main(int argc, char** argv) {
  if (argc < 2) return Usage("a command is required");
  const std::string cmd = argv[1];
  if (cmd == "serve") return Serve(argc, argv);
  if (cmd == "top") return Top(argc, argv);
  if (cmd == "report") return Report(argc, argv);
  if (cmd == "-h" || cmd == "--help" || cmd == "help") return Help();
  if (cmd == "--version" || cmd == "version") return Version();
  return Usage("unknown command " + cmd);
}
