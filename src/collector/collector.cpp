/*
 * Runs one collector process: it gathers rows from the datagram, metrics-link and HTTP inputs,
 * hands them to the store, and answers the page, the JSON API and the metrics scrape. Datagrams
 * fill an accumulator that a flush task empties through Deliver, which also feeds the live
 * metrics; link samples take the same path, while rows posted under /v2/ go straight to the store.
 * Start builds the parts so that the ones callbacks use exist before the inputs that call them.
 * Stop ends the inputs first, then flushes, closes the store and gives up the run directory.
 */
#include "collector/collector.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "api/gzip.h"
#include "api/sink.h"
#include "collector/key_stats_json.h"
#include "collector/names.h"
#include "collector/page_json.h"
#include "log/log.h"
#include "webui/assets.h"

namespace bm::collector {
namespace {

using nlohmann::json;

// 34,560,000 seconds, the number spelled out in ParseRange's message for since; change both
// together. It fits easily in the 32-bit seconds used for ranges.
constexpr uint32_t kMaxRangeSeconds = 400u * 24 * 3600;

// Accepts a number only if the whole string is digits that fit the type: "300" passes, "300x"
// fails because parsing stops before the end, and so do "+5" and " 5". Twenty characters are
// enough for the largest uint64_t. A minus sign is read for signed types, so callers that take an
// int check the lower bound themselves. On failure *out keeps its old value.
template <class T>
bool ParseDecimal(const std::string& s, T* out) {
  if (s.empty() || s.size() > 20) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A typed answer of the store as its JSON.
template <class T>
Result<json> Answer(Result<T> a) {
  if (!a) return a.error();
  return ToJson(*a);
}

httpd::Response JsonAnswer(int status, const json& body) {
  httpd::Response r;
  r.status = status;
  r.content_type = "application/json";
  // Digests and samples may hold bytes that are not UTF-8. The default dump would throw on them;
  // this one writes the replacement character instead.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

httpd::Response JsonError(int status, const std::string& why) {
  return JsonAnswer(status, json{{"error", why}});
}

// from=&to= or since= (default since=300), both ends included.
Result<Range> ParseRange(const httpd::Request& req, uint32_t now) {
  std::string from, to, since;
  const bool has_from = req.Param("from", &from), has_to = req.Param("to", &to),
             has_since = req.Param("since", &since);
  Range r;
  if (has_from || has_to) {
    if (has_since) return Err("give from and to, or since, not both");
    if (!has_from || !has_to) return Err("from and to go together");
    if (!ParseDecimal(from, &r.from) || !ParseDecimal(to, &r.to)) return Err("from and to are unix seconds");
    if (r.from > r.to) return Err("from is after to");
    // The unsigned subtraction cannot wrap, because from > to was refused just above.
    if (r.to - r.from > kMaxRangeSeconds) return Err("range longer than 400 days");
    return r;
  }
  // Stays 300 when since is absent, as the parse is then skipped.
  uint32_t s = 300;
  if (has_since && (!ParseDecimal(since, &s) || s == 0 || s > kMaxRangeSeconds)) {
    return Err("since is a number of seconds, 1 to 34560000");
  }
  r.to = now;
  // Clamped at 0 so that a since larger than the clock does not wrap around. With now = 1000,
  // since=300 gives 700 to 1000 and since=5000 gives 0 to 1000.
  r.from = now > s ? now - s : 0;
  return r;
}

// Three outcomes: an error for a malformed host, an empty optional when the parameter is absent
// (the whole fleet), or the host to narrow the query to. Callers must check the Result before
// looking into the optional.
Result<std::optional<uint64_t>> ParseHost(const httpd::Request& req) {
  std::string h;
  if (!req.Param("host", &h)) return std::optional<uint64_t>();
  uint64_t v;
  if (!ParseDecimal(h, &v)) return Err("host is an agent's host id (decimal)");
  return std::optional<uint64_t>(v);
}

// With required set, a success holds an id, which is what lets HandleApi dereference it twice for
// /api/family. Ids are hex here, while the ids posted to /v2/queries are decimal.
Result<std::optional<uint64_t>> ParseId(const httpd::Request& req, bool required) {
  std::string s;
  if (!req.Param("id", &s)) {
    if (required) return Err("id is required");
    return std::optional<uint64_t>();
  }
  uint64_t v;
  if (!ParseHexId(s, &v)) return Err("id is 16 hex digits");
  return std::optional<uint64_t>(v);
}

// /v2/hosts/<host>/agents/<name>/<what>: the host id.
std::optional<uint64_t> HostOfPath(const std::string& path) {
  constexpr std::string_view kPrefix = "/v2/hosts/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  // The slash after the host is required. In /v2/hosts/42/agents/a/checkin the prefix is 10
  // characters, the next slash is at 12, and "42" between them is parsed; /v2/hosts/42 alone gives
  // no host.
  const size_t end = path.find('/', kPrefix.size());
  uint64_t v;
  if (end == std::string::npos || !ParseDecimal(path.substr(kPrefix.size(), end - kPrefix.size()), &v)) {
    return std::nullopt;
  }
  return v;
}

// Takes the run directory's lock, or says who holds it. A run directory
// this user may not write gives no lock (-1) and a warning: no socket can be
// made or removed there either.
Result<int> LockRunDir(const std::string& run_dir, const SocketAccess& access) {
  std::string dir = run_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string path = dir + "bm-collector.lock";
  auto not_ours = [&](const std::string& why) {
    log::Warnf("run directory %s: %s; no lock taken (its sockets cannot be opened either)", run_dir, why);
    return -1;
  };
  if (auto made = MakeDirectories(run_dir, access); !made) {
    // The choice between going on without a lock and failing rests on errno as MakeDirectories
    // leaves it, so nothing may come between that call and this test.
    if (errno == EACCES || errno == EPERM || errno == EROFS) return not_ours(made.error().message());
    return made.error();
  }
  // Opened without O_TRUNC, since the file may still hold the pid of a running collector, which is
  // read below when the lock is taken. O_CLOEXEC keeps a program started from here from inheriting
  // the descriptor and with it the lock; O_NOFOLLOW refuses a symbolic link in the file's place.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    return not_ours("cannot open " + path + ": " + std::strerror(errno));
  }
  if (fd < 0) return Err("cannot open the lock " + path + ": " + std::strerror(errno));
  // LOCK_NB makes a second collector fail at once instead of hanging until the first one ends. The
  // kernel drops the lock when its holder dies, so a leftover file does not block the next start.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before pread and close, which may overwrite errno.
    const int e = errno;
    char buf[32] = {};
    // Reads at most 31 bytes. The pid only makes the message more useful: an empty or unreadable
    // file is reported as "unknown".
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    // EWOULDBLOCK alone means that someone else holds the lock; other errors say nothing about a
    // second collector.
    if (e != EWOULDBLOCK) return Err("cannot lock " + path + ": " + std::strerror(e));
    return Err("another collector (pid " + (pid.empty() ? std::string("unknown") : pid) +
               ") serves the run directory " + run_dir + " (it holds " + path +
               "); stop it first or give this one another --run-dir");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or a shorter pid would leave the tail of a longer one: 99 written over 12345
  // would read "99", then "45" on the next line. A failure is only a warning, because the lock
  // itself is already held.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    log::Warnf("lock %s: cannot write the pid: %s", path, std::strerror(errno));
  }
  // The caller must keep this descriptor open, as closing it releases the lock.
  return fd;
}

// The database and its WAL and shared-memory files: readable by the
// collector's user and group only (SQLite makes the WAL and shared-memory
// files with the database's mode and owner). A database made by an older
// collector with a wider mode is narrowed.
Status PrepareDatabaseFiles(const std::string& path, const SocketAccess& access) {
  // In-memory databases and SQLite URIs are not plain paths, so there is nothing to create or
  // narrow here.
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return Ok();
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto made = MakeDirectories(dir, access); !made)
      return Err("database " + path + ": " + made.error().message());
  }
  const mode_t mode = access.has_group ? 0640 : 0600;
  // Creating the file before the store opens it means it does not first appear with SQLite's wider
  // default mode. The descriptor is needed for nothing else.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Err("database " + path + ": " + std::strerror(errno));
  ::close(fd);
  // The two side files may remain from an earlier run with the old mode or group, so they are set
  // as well; a missing one is skipped.
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    if (::access(f.c_str(), F_OK) != 0) continue;
    // An owner of -1 leaves the owner as it is and changes the group only.
    if (access.has_group && ::chown(f.c_str(), static_cast<uid_t>(-1), access.group) != 0) {
      return Err("database file " + f + ": cannot give it to group " + std::to_string(access.group) + ": " +
                 std::strerror(errno));
    }
    // The mode given to open applies only to a new file and is cut by the umask; chmod sets it
    // exactly, for old files too.
    if (::chmod(f.c_str(), mode) != 0) return Err("database file " + f + ": " + std::strerror(errno));
  }
  return Ok();
}

constexpr size_t kMaxServiceBody = 4u << 20;  // on the wire (gzip)
// The limit the HTTP server starts with, 16 KiB. CheckHead raises it to kMaxServiceBody for /v2/
// requests that carry the token.
constexpr size_t kMaxOtherBody = 16u << 10;

uint32_t WallNow() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::string DefaultAggregatorSocket(const std::string& run_dir) {
  std::string dir = run_dir;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/brindlemoss/bm-aggregator/bm-aggregator.sock";
}

// Any early return destroys the half-built collector, whose destructor runs Stop; Stop therefore
// tests each part before using it. No return lies between setting store_ and setting link_, which
// the final flush in Stop relies on, since Deliver uses link_ without a test.
Result<std::unique_ptr<Collector>> Collector::Start(CollectorOptions options) {
  std::unique_ptr<Collector> c(new Collector(std::move(options)));
  c->started_ = WallNow();
  // Before any socket: a second collector on the same run directory would
  // take over the first one's sockets and remove them when it stops.
  auto lock = LockRunDir(c->options_.run_dir, c->options_.access);
  if (!lock) return lock.error();
  // From here on Stop releases the lock, on failed starts too. A value of -1 means running without
  // one.
  c->run_lock_ = *lock;
  // On a loopback address reads need no token; Handle asks for it otherwise.
  c->open_reads_ = httpd::IsLoopback(c->options_.http);
  c->live_.set_max_families(c->options_.metrics_families);
  if (auto prepared = PrepareDatabaseFiles(c->options_.store.path, c->options_.access); !prepared) {
    return prepared.error();
  }
  auto store = Store::Open(c->options_.store);
  if (!store) return store.error();
  c->store_ = std::move(*store);
  // Digests and running totals are loaded before any input is open, so the first new rows meet the
  // earlier state. A failed read of either does not stop the start: the collector goes on without
  // it.
  if (auto digests = c->store_->Digests(); digests) {
    for (const DigestRow& d : *digests) c->live_.SetDigest(d.id, d.digest);
  }
  if (auto running = c->store_->RunningTotals(); running) c->acc_.SeedRunning(*running);
  c->link_ = std::make_unique<LinkReceiver>(
      c->options_.run_dir, c->options_.metrics_agent_name,
      [raw = c.get()](const link::QuerySample& s, uint64_t listener_host) {
        Batch b;
        // A sample that names no host (0) gets the host of the socket it arrived on. Latency is
        // scaled by a million, so 0.0015 is stored as 1500.
        b.samples.push_back({s.Query, s.Ts, s.Host != 0 ? s.Host : listener_host, s.Latency * 1e6, s.Text});
        raw->Deliver(std::move(b), false);
      },
      c->complaints_, c->options_.access, c->options_.max_link_hosts);
  c->link_->OpenExisting();
  auto aggr = AggregatorReceiver::Open(c->options_.udp, c->options_.unix_path, c->acc_, c->complaints_,
                                       c->options_.access);
  if (!aggr && !c->options_.unix_path.empty()) {
    // Agents fall back to UDP: a run directory we may not write is no reason
    // to stop.
    log::Warnf("aggregator UNIX socket %s not opened (%s); receiving on UDP only", c->options_.unix_path,
               aggr.error().message());
    // Cleared so that the options show what is really open. If UDP was the cause of the first
    // failure, the second attempt fails too and its error is returned below.
    c->options_.unix_path.clear();
    aggr = AggregatorReceiver::Open(c->options_.udp, "", c->acc_, c->complaints_, c->options_.access);
  }
  if (!aggr) return aggr.error();
  c->aggr_ = std::move(*aggr);
  httpd::ServerOptions so;
  so.limits.max_head = 32u << 10;
  so.limits.max_body = kMaxOtherBody;
  // The callbacks hold a plain pointer to the collector. It stays valid because Stop, also run by
  // the destructor, stops the server before the other members go away.
  so.limits.on_head = [raw = c.get()](const httpd::Request& head, size_t* max_body) {
    return raw->CheckHead(head, max_body);
  };
  so.on_malformed = [raw = c.get()](const std::string& why) {
    raw->complaints_.Malformed(Input::kHttp, why);
  };
  // Opened after the store and the link receiver, because a handler may use both as soon as a
  // request comes in.
  auto http = httpd::Server::Listen(
      c->options_.http, [raw = c.get()](const httpd::Request& r) { return raw->Handle(r); }, so);
  if (!http) return http.error();
  c->http_ = std::move(*http);
  c->flusher_ = Task::Go("collector.flush", [raw = c.get()] { raw->FlushLoop(); });
  return c;
}

Collector::~Collector() { Stop(); }

// The common way in for datagram rows and link samples: opens links for hosts not met before,
// updates the live metrics, then passes the batch to the store. It is called from several threads,
// so the set of known hosts has its own lock.
void Collector::Deliver(Batch b, bool wait) {
  std::vector<uint64_t> fresh;
  {
    std::lock_guard<std::mutex> lock(hosts_mu_);
    // Host ids arrive from anyone who can send a datagram: the record of
    // them stays bounded (past it the link receiver's own record decides).
    auto note = [&](uint64_t h) {
      // Host 0 stands for no host and gets no link.
      if (h == 0 || hosts_.count(h)) return;
      // Once the set is full a new host is still passed on to Ensure, but not remembered, so it is
      // passed on again with each later row that names it.
      if (hosts_.size() < 65536) hosts_.insert(h);
      fresh.push_back(h);
    };
    for (const TotalRow& r : b.totals) note(r.host);
    for (const OtherRow& r : b.others) note(r.host);
    for (const FamilyRow& r : b.families) note(r.host);
    for (const CheckinRow& r : b.checkins) note(r.host);
  }
  // Done after hosts_mu_ is released, so opening sockets does not hold up other threads delivering
  // rows.
  for (uint64_t h : fresh) link_->Ensure(h);
  // Must come before the hand-over below, which moves the batch away.
  live_.Apply(b);
  // With wait set even an empty batch goes on to Write, so Flush reaches the store when there is
  // nothing new.
  if (b.rows() == 0 && !wait) return;
  if (wait)
    store_->Write(std::move(b));
  else
    store_->Offer(std::move(b));
}

void Collector::FlushLoop() {
  // Ready seconds are handed on every 100 ms until the collector stops.
  while (!stop_.WaitFor(std::chrono::milliseconds(100))) {
    // The false leaves seconds that are not ready in the accumulator for a later round; Flush
    // passes true to take them as well.
    Batch b = acc_.TakeReady(std::chrono::steady_clock::now(), false);
    if (b.rows() > 0) Deliver(std::move(b), false);
  }
}

void Collector::Flush() { Deliver(acc_.TakeReady(std::chrono::steady_clock::now(), true), true); }

// The order matters. HTTP and datagram inputs end first, then the flush task and the link, so
// nothing adds rows when the last flush empties the accumulator; only then is the store closed.
// The lock goes last, so a new collector cannot enter the run directory while this one still uses
// it. A second call returns at once, which lets the destructor follow an explicit Stop.
void Collector::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (http_) http_->Stop();
  if (aggr_) aggr_->Stop();
  stop_.Close();
  // Not joinable when Start failed before launching the task.
  if (flusher_.joinable()) flusher_.Join();
  if (link_) link_->Stop();
  if (store_) {
    Flush();
    store_->Close();
  }
  if (run_lock_ >= 0) {
    ::close(run_lock_);  // releases the run directory
    run_lock_ = -1;
  }
}

// Appends to the text that live_.Render produced, in the Prometheus text format: a HELP line, a
// TYPE line and one value per metric.
void Collector::RenderGuards(std::string& out) const {
  auto line = [&](const char* name, const char* type, const char* help, const std::string& value) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    out.append(name).append(" ").append(value).append("\n");
  };
  line("bm_collector_link_listeners", "gauge", "Metrics-link sockets open, one per host id.",
       std::to_string(link_->listeners()));
  line("bm_collector_link_hosts_refused_total", "counter",
       "Host ids heard of over the aggregator inputs that got no metrics-link socket (the cap was reached).",
       std::to_string(link_->refused()));
  // http_ is assigned only after Listen returns, so a scrape answered before that shows 0 here and
  // below.
  line("bm_collector_http_connections_closed_total", "counter",
       "HTTP connections closed to make room for a new one (reading their request the longest).",
       std::to_string(http_ ? http_->evicted() : 0));
  line("bm_collector_http_connections_refused_total", "counter",
       "HTTP connections refused because every connection was being answered.",
       std::to_string(http_ ? http_->refused() : 0));
}

bool Collector::TokenMatches(const httpd::Request& req) const {
  return apisink::BearerMatches(req.Header("Authorization"), options_.api_token);
}

// Called by the server when a request's head is read and its body is not. Returning a response
// ends the request with it; returning nothing lets it go on under the limit left in *max_body.
std::optional<httpd::Response> Collector::CheckHead(const httpd::Request& head, size_t* max_body) {
  if (head.path.starts_with("/v2/")) {
    // A wrong token is refused before its body is read.
    if (!TokenMatches(head)) {
      complaints_.Malformed(Input::kApi, head.method + " " + head.path + ": missing or wrong Bearer token");
      httpd::Response r = JsonError(401, "missing or wrong Bearer token");
      // Set here because a refusal at this point does not pass through Handle, which adds this
      // header to its own answers.
      r.headers.emplace_back("X-Content-Type-Options", "nosniff");
      return r;
    }
    *max_body = kMaxServiceBody;
  }
  return std::nullopt;
}

// The order of the branches is the access rule: the token for /v2/ is tested before any /v2/
// handler, and the one for reads before /api/ and /metrics. The page's static files need no token,
// even beyond loopback. No branch returns early, so the headers at the end go on each answer.
httpd::Response Collector::Handle(const httpd::Request& req) {
  httpd::Response r;
  const bool reads_need_token = !open_reads_ && (req.path.starts_with("/api/") || req.path == "/metrics");
  if (req.path.starts_with("/v2/") && !TokenMatches(req)) {
    complaints_.Malformed(Input::kApi, req.method + " " + req.path + ": missing or wrong Bearer token");
    r = JsonError(401, "missing or wrong Bearer token");
  } else if (req.path.starts_with("/v2/") && IsKeyStatsPath(req.path)) {
    r = req.method == "POST" ? HandleKeyStats(req) : JsonError(405, "method " + req.method + " not allowed");
  } else if (req.path.starts_with("/v2/")) {
    r = HandleService(req);
  } else if (reads_need_token && !TokenMatches(req)) {
    r = JsonError(401, "this collector listens beyond loopback: reads need the API token as Bearer");
  } else if (req.path.starts_with("/api/")) {
    r = req.method == "GET" ? HandleApi(req) : JsonError(405, "method " + req.method + " not allowed");
  } else if (req.path == "/metrics") {
    if (req.method != "GET") {
      r = JsonError(405, "method " + req.method + " not allowed");
    } else {
      r.content_type = "text/plain; version=0.0.4; charset=utf-8";
      r.body = live_.Render(WallNow(), options_.exposition_window, complaints_, store_->stats(), started_);
      RenderGuards(r.body);
    }
  } else if (const webui::Asset* asset = webui::FindAsset(req.path)) {
    if (req.method != "GET") {
      r = JsonError(405, "method " + req.method + " not allowed");
    } else {
      r.content_type = std::string(asset->content_type);
      r.body = std::string(asset->body);
      r.headers.emplace_back("Content-Security-Policy", webui::kContentSecurityPolicy);
    }
  } else {
    r = JsonError(404, "no such path");
  }
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

httpd::Response Collector::HandleApi(const httpd::Request& req) {
  // Ranges count back from the store's clock, which can be set through its options, so that they
  // agree with the time the store itself works by.
  const uint32_t now = store_->Now();
  // Checked before the path, so a malformed host gives 400 whichever /api/ path was asked for.
  auto host = ParseHost(req);
  if (!host) return JsonError(400, host.error().message());
  Result<json> answer = json();
  if (req.path == "/api/top" || req.path == "/api/series" || req.path == "/api/capture" ||
      req.path == "/api/verbs" || req.path == "/api/metric-series") {
    auto range = ParseRange(req, now);
    if (!range) return JsonError(400, range.error().message());
    if (req.path == "/api/top") {
      std::string ls;
      int limit = 20;
      if (req.Param("limit", &ls) && (!ParseDecimal(ls, &limit) || limit < 1 || limit > 1000)) {
        return JsonError(400, "limit is 1 to 1000");
      }
      std::string sparks;
      if (req.Param("sparks", &sparks) && sparks != "0" && sparks != "1") {
        return JsonError(400, "sparks is 0 or 1");
      }
      auto top = store_->Top(*range, limit, *host);
      // The typed result is kept beside its JSON, because the sparkline loop needs the numeric ids
      // from it.
      answer = Answer(top);
      // Each family's throughput over the same range, for the list's
      // sparklines: the first 50 families (a series each).
      if (answer && sparks == "1") {
        json& families = (*answer)["families"];
        for (size_t i = 0; i < top->families.size() && i < families.size() && i < 50; ++i) {
          // One query per family: with sparks=1 and 50 or more families, a request costs 51
          // queries.
          auto series = store_->Series(*range, top->families[i].id, *host);
          if (!series) {
            // The error replaces the JSON that families refers to, so the loop must end here. One
            // failed series fails the whole answer.
            answer = series.error();
            break;
          }
          json points = json::array();
          for (const SeriesPoint& p : series->points)
            points.push_back(json::array({p.ts, JsonNumber(p.cell.count)}));
          families[i]["spark"] = {{"step", series->step}, {"points", std::move(points)}};
        }
      }
    } else if (req.path == "/api/verbs") {
      answer = Answer(store_->Verbs(*range, *host));
    } else if (req.path == "/api/metric-series") {
      // The page's charts of connections, capture and latency bands.
      std::string group;
      req.Param("group", &group);
      // The pattern is one of three fixed texts picked by group, so the caller's own text does not
      // reach the store. A missing group is empty and is refused like an unknown one.
      const char* pattern = group == "connections" ? "agents.*.connections.*"
                            : group == "capture"   ? "agents.all.libpcap.*.packets_*"
                            : group == "latency"   ? "host.totals.queries.latency.band_*"
                                                   : nullptr;
      if (pattern == nullptr) return JsonError(400, "group is connections, capture or latency");
      answer = Answer(store_->OtherSeries(*range, pattern, *host));
    } else if (req.path == "/api/series") {
      auto id = ParseId(req, false);
      if (!id) return JsonError(400, id.error().message());
      answer = Answer(store_->Series(*range, *id, *host));
    } else {
      answer = Answer(store_->Capture(*range, *host));
    }
  } else if (req.path == "/api/family") {
    auto id = ParseId(req, true);
    if (!id) return JsonError(400, id.error().message());
    auto family = store_->Family(**id);
    // The outer Result tells whether the query worked, the optional inside whether the family
    // exists: a failed query goes on to the 503 below, an unknown id is a 404.
    if (family && !*family) return JsonError(404, "unknown family " + HexId(**id));
    answer = family ? Result<json>(ToJson(**family)) : Result<json>(family.error());
    // Samples are query texts as sent, values included: for the token
    // holder only.
    if (answer && !TokenMatches(req)) {
      (*answer)["samples"] = json::array();
      (*answer)["samples_withheld"] = "samples need the collector's API token (Authorization: Bearer)";
    }
  } else if (req.path == "/api/agents") {
    answer = Answer(store_->Agents());
  } else if (req.path == "/api/keys") {
    auto range = ParseRange(req, now);
    if (!range) return JsonError(400, range.error().message());
    std::string ls;
    int limit = 100;
    if (req.Param("limit", &ls) && (!ParseDecimal(ls, &limit) || limit < 1 || limit > 10000)) {
      return JsonError(400, "limit is 1 to 10000");
    }
    // The limit is not given to the store: the rows of the whole range are read, and KeysAnswer
    // receives the limit.
    Result<std::vector<KeyStatsRow>> rows = store_->KeyStats(*range, *host);
    answer =
        rows ? Result<json>(KeysAnswer(*rows, static_cast<std::size_t>(limit))) : Result<json>(rows.error());
  } else {
    return JsonError(404, "no such path");
  }
  if (!answer) {
    // Bad parameters have returned 400 by now, so an error here came from the store and is logged
    // with the request.
    log::Warnf("query %s failed: %s", req.target, answer.error().message());
    return JsonError(503, "the database cannot answer: " + answer.error().message());
  }
  return JsonAnswer(200, *answer);
}

// Checks the path, the encoding, the gzip data, the JSON and its shape in turn. Each refusal goes
// through fail, which records it as malformed input as well as answering. The link is opened and
// rows are offered only after all checks pass.
httpd::Response Collector::HandleKeyStats(const httpd::Request& req) {
  const std::optional<uint64_t> host = HostOfPath(req.path);
  const auto fail = [&](int status, const std::string& why) {
    complaints_.Malformed(Input::kApi, req.method + " " + req.path + ": " + why);
    return JsonError(status, why);
  };
  if (!host) return fail(400, "no host id in the path");
  if (req.Header("Content-Encoding") != "gzip") return fail(415, "content encoding is not gzip");
  Result<std::string> text = api::Gunzip(req.body);
  if (!text.ok()) return fail(400, text.error().message());
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested on
  // the next line.
  const json body = json::parse(*text, nullptr, false);
  if (body.is_discarded()) return fail(400, "the body is not JSON");
  Result<std::vector<KeyStatsRow>> rows = KeyStatsRows(*host, body);
  if (!rows.ok()) return fail(400, rows.error().message());
  link_->Ensure(*host, true);
  Batch b;
  b.key_stats = std::move(*rows);
  // A report without rows is still answered with 200.
  if (b.rows() > 0) store_->Offer(std::move(b));
  return JsonAnswer(200, json::object());
}

// apisink::Handle judges the request and makes the answer; this method then turns the body it
// parsed into rows for the store. The rows skip Deliver, so of the live metrics only the digest
// texts are updated, and that directly.
httpd::Response Collector::HandleService(const httpd::Request& req) {
  apisink::SinkRequest sr{req.method, req.target, req.headers, req.body};
  apisink::SinkOptions so;
  so.token = options_.api_token;
  const apisink::SinkAnswer a = apisink::Handle(sr, so);
  httpd::Response r;
  r.status = a.status;
  if (!a.body.empty()) r.content_type = "application/json";
  r.body = a.body;
  if (a.status >= 400) {
    complaints_.Malformed(Input::kApi,
                          req.method + " " + req.path + ": " + a.line.value("error", std::string("?")));
    return r;
  }
  // a is const, so this lookup cannot add a missing key: the line must hold "body" whenever the
  // status is below 400.
  const json& body = a.line["body"];
  const uint32_t now = WallNow();
  // Empty for /v2/events and /v2/queries. The per-host branches below also test it, so a path
  // without a readable host stores nothing and still gets the sink's answer.
  const std::optional<uint64_t> host = HostOfPath(req.path);
  Batch b;
  try {
    if (req.path.ends_with("/checkin") && host) {
      b.checkins.push_back({now, *host, body.value("version", std::string()),
                            body.dump(-1, ' ', false, json::error_handler_t::replace)});
    } else if (req.path.ends_with("/features") && host) {
      for (const json& f : body) {
        b.features.push_back({*host, f.value("name", std::string()), f.value("state", std::string()),
                              f.dump(-1, ' ', false, json::error_handler_t::replace), now});
      }
    } else if (req.path.ends_with("/config/current") && host) {
      b.configs.push_back({*host, now, body.dump(-1, ' ', false, json::error_handler_t::replace)});
    } else if (req.path == "/v2/events") {
      b.events.push_back({now, body.value("host", uint64_t{0}), body.value("type", std::string()),
                          body.value("level", std::string()), body.value("message", std::string()),
                          body.dump(-1, ' ', false, json::error_handler_t::replace)});
    } else if (req.path == "/v2/queries") {
      for (const json& q : body) {
        uint64_t id;
        // An entry whose id is missing or not decimal is skipped, and the rest of the list is
        // kept.
        if (!ParseDecimal(q.value("id", std::string()), &id)) continue;
        const std::string digest = q.value("digest", std::string());
        // The live metrics get the text at once; the row below keeps it in the store, from where
        // Start loads it again.
        live_.SetDigest(id, digest);
        b.digests.push_back({id, digest, now});
      }
    }
  } catch (const json::exception& e) {
    // The shapes were checked; a value of another kind inside is still input.
    complaints_.Malformed(Input::kApi, req.method + " " + req.path + ": " + e.what());
    // Rows gathered before the exception are dropped with the batch, so none of this request
    // reaches the store.
    return JsonError(400, e.what());
  }
  // The host reported with the token: its metrics link opens past the cap.
  if (host) link_->Ensure(*host, true);
  if (b.rows() > 0) store_->Offer(std::move(b));
  return r;
}

}  // namespace bm::collector
