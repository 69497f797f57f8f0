// The local collector: plays the three peers of agents on this host (the
// aggregator, the metrics agent and the API) and serves what it stored.
//
//   auto c = Collector::Start(options);   // listens, prints nothing
//   ... c->value()->http_address() ...
//   c->value()->Stop();                   // flushes every open second
//
// HTTP (one listener, loopback by default):
//   /v2/...        the API's service paths agents use (check-ins, digests,
//                  events, features, configuration)
//   /api/...       the JSON the page reads (top, series, family, capture,
//                  agents); ranges are from=&to= or since=
//   /metrics       the Prometheus text exposition
//   /, /assets/*   the page
// Every answer carries X-Content-Type-Options: nosniff.
//
// Who gets what: the /v2 paths need the API token as Bearer (without a
// token the collector takes no API requests), and so do the samples (query
// texts as sent, values included) in /api/family; without it the family
// comes without them. On a loopback listener the rest (the page, the
// aggregate figures under /api, /metrics) is open to local users; on any
// other address it needs the token too. Request heads are read within 5 s,
// bodies within 10 s and up to 16 KiB (4 MiB on the /v2 paths, once the
// token is right), idle connections end after 15 s.
//
// One collector serves a run directory: Start takes a lock there
// (bm-collector.lock) and refuses while another process holds it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/signal.h"
#include "base/task.h"
#include "collector/ingest.h"
#include "collector/live.h"
#include "collector/store.h"
#include "httpd/server.h"

namespace bm::collector {

struct CollectorOptions {
  std::string http = "127.0.0.1:8035";
  std::string udp = "127.0.0.1:8034";
  std::string unix_path;  // "" for none
  std::string run_dir = "/var/run/brindlemoss";
  std::string metrics_agent_name = "bm-redis-metrics";
  std::string api_token;             // empty: API requests and samples are refused
  SocketAccess access;               // the UNIX sockets and the database files
  size_t max_link_hosts = 256;       // metrics-link sockets for hosts heard of only over UDP/UNIX
  uint32_t exposition_window = 600;  // seconds a quiet family stays in /metrics
  // Families per host with series of their own in /metrics; the rest are
  // summed into family="other".
  size_t metrics_families = Live::kDefaultMaxFamilies;
  StoreOptions store;
};

// The default aggregator socket under a run directory, where agents look.
std::string DefaultAggregatorSocket(const std::string& run_dir);

class Collector {
 public:
  static Result<std::unique_ptr<Collector>> Start(CollectorOptions options);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  std::string http_address() const { return http_ ? http_->address() : ""; }
  std::string udp_address() const { return aggr_ ? aggr_->udp_address() : ""; }
  int udp_receive_buffer() const { return aggr_ ? aggr_->udp_receive_buffer() : 0; }
  const CollectorOptions& options() const { return options_; }
  Store& store() { return *store_; }
  Complaints& complaints() { return complaints_; }
  Accumulator& accumulator() { return acc_; }

  // Answers one HTTP request (the listener calls this).
  httpd::Response Handle(const httpd::Request& req);
  // Hands every open second to the store and waits until it is written.
  void Flush();
  void Stop();

 private:
  explicit Collector(CollectorOptions options) : options_(std::move(options)) {}
  void FlushLoop();
  void Deliver(Batch b, bool wait);
  httpd::Response HandleApi(const httpd::Request& req);
  httpd::Response HandleService(const httpd::Request& req);
  httpd::Response HandleKeyStats(const httpd::Request& req);
  std::optional<httpd::Response> CheckHead(const httpd::Request& head, size_t* max_body);
  bool TokenMatches(const httpd::Request& req) const;
  void RenderGuards(std::string& out) const;

  CollectorOptions options_;
  int run_lock_ = -1;       // flock held on <run_dir>/bm-collector.lock
  bool open_reads_ = true;  // reads without the token (a loopback listener)
  Complaints complaints_;
  Accumulator acc_;
  Live live_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<AggregatorReceiver> aggr_;
  std::unique_ptr<LinkReceiver> link_;
  std::unique_ptr<httpd::Server> http_;
  std::mutex hosts_mu_;
  std::set<uint64_t> hosts_;
  CloseSignal stop_;  // closed when the flusher must end
  Task flusher_;
  uint32_t started_ = 0;
  bool stopped_ = false;
};

}  // namespace bm::collector
