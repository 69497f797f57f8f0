// The fleet engine's budgets, against a clickhouse-server the program starts
// on loopback with its own configuration in a temporary directory:
//
// BM_IngestFleetSecondClickHouse: one second of 20 agents x 10,000 families
// as the agents' datagrams (the same as BM_IngestFleetSecond of the SQLite
// engine), decoded, gathered, handed to the store and spooled, then shipped
// to ClickHouse. cpu_per_fleet_second is the collector process's CPU (every
// thread, the spool writer and shipper included) per second of the fleet;
// clickhouse_cpu_per_fleet_second the server's own (from /proc); the shipping
// is waited for before the clock stops.
//
// BM_PageQueryClickHouse: the page's one-hour queries over synthetic rows of
// 100 hosts x 10,000 families (made by the server itself: one second of
// every family and host at each minute's start, which fills the minute
// roll-ups as an hour of seconds would; the server's seconds per host),
// each as the JSON the page gets.
//
// On a 15-core machine shared with other builds (load 12-25), ClickHouse
// 18.16:
//   ingest, 20 agents x 10,000 families: collector 0.39 CPU-s per fleet
//   second (spool and ship included; the SQLite engine in the same run:
//   0.53 to store + 0.25 to roll up), clickhouse-server 0.22 CPU-s
//   ingest, 1 agent x 10,000 families: collector 0.018, server 0.02
//   one-hour page queries, 100 hosts x 10,000 families (real time):
//   top 40 ms, top of one host 41, series of the server 1.4, series of a
//   family 20, verbs 6, capture 22, family 2.5, agents 1.3
//   (SQLite at one host x 10,000 families, same run: top 381 ms, series
//   3, family series 19, capture 0.9, family 0.01)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aggregator/decode.h"
#include "aggregator/encoding.h"
#include "collector/live.h"
#include "collector/names.h"
#include "collector/page_json.h"
#include "collector/store.h"
#include "testsupport/clickhouse_server.h"

namespace bm::collector {
namespace {

namespace fs = std::filesystem;

struct Server {
  fs::path dir = fs::temp_directory_path() / ("bm-clickhouse-bench-" + std::to_string(getpid()));
  std::unique_ptr<testsupport::ClickHouseServer> ch;
  bool ok = false;
  Server() {
    fs::create_directories(dir);
    ch = std::make_unique<testsupport::ClickHouseServer>((dir / "ch").string());
    ok = fs::exists("/usr/sbin/clickhouse-server") && ch->Start();
    std::ofstream(dir / "credentials") << "bm:bm-pass\n";
  }
  ~Server() {
    ch.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // CPU seconds the server has used so far.
  double Cpu() const {
    std::ifstream in("/proc/" + std::to_string(ch->pid()) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream f(s.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  StoreOptions Options(const std::string& spool) const {
    StoreOptions o;
    o.path = (dir / spool).string();
    o.clickhouse = "clickhouse://127.0.0.1:" + std::to_string(ch->http_port()) + "/fleet";
    o.clickhouse_credentials_file = (dir / "credentials").string();
    o.max_bytes = uint64_t{8} << 30;
    return o;
  }
};

Server& TheServer() {
  static Server s;
  return s;
}

double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The datagrams of one second of `agents` agents with `families` families
// (as in collector_bench.cpp).
std::vector<std::string> FleetSecond(int agents, int families) {
  std::vector<std::string> out;
  std::string cur;
  auto add = [&](uint64_t host, const std::string& name, double v, char type) {
    telemetry::Observation o;
    o.Host = host;
    o.Name = name;
    o.Value = v;
    o.Type = static_cast<uint8_t>(type);
    std::string line;
    aggregator::AppendTextLine(line, o);
    if (cur.size() + line.size() + 1 > 508 && !cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    cur += line;
    cur += '\n';
  };
  for (int a = 1; a <= agents; ++a) {
    for (int f = 0; f < families; ++f) {
      const std::string p = "host.queries.q." + HexId(0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(f + 1));
      add(static_cast<uint64_t>(a), p + ".tput", 12, 'c');
      add(static_cast<uint64_t>(a), p + ".time_us", 340, 'c');
      add(static_cast<uint64_t>(a), p + ".p99_latency_us", 71.5, 'c');
    }
    for (int v = 0; v < 10; ++v) {
      const std::string p = "host.verbs.verb" + std::to_string(v);
      add(static_cast<uint64_t>(a), p + ".tput", 1200, 'c');
      add(static_cast<uint64_t>(a), p + ".time_us", 34000, 'c');
    }
    add(static_cast<uint64_t>(a), "host.totals.queries.tput", 12 * families, 'c');
    add(static_cast<uint64_t>(a), "agents.all.libpcap.lo.packets_received.tput", 100, 'd');
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

void BM_IngestFleetSecondClickHouse(benchmark::State& state) {
  Server& server = TheServer();
  if (!server.ok) {
    state.SkipWithError("no clickhouse-server");
    return;
  }
  const int agents = static_cast<int>(state.range(0));
  const int families = static_cast<int>(state.range(1));
  const std::vector<std::string> datagrams = FleetSecond(agents, families);
  StoreOptions o = server.Options("ingest-" + std::to_string(agents) + ".db");
  static std::atomic<uint32_t> clock{0};
  clock = 1'800'000'000;
  o.now = [] { return clock.load(); };
  auto store = Store::Open(o);
  if (!store.ok()) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  // The schema is made on the first shipment: not part of the measurement.
  (*store)->Write(Batch{});
  Accumulator acc;
  Live live;
  uint32_t second = 1'800'000'000;
  size_t rows = 0;
  const double cpu0 = ProcessCpu(), ch0 = server.Cpu();
  for (auto _ : state) {
    for (const std::string& d : datagrams) {
      auto r = aggregator::DecodeTextDatagram(d);
      if (r.ok()) acc.Add(*r, second);
    }
    Batch b = acc.TakeReady(std::chrono::steady_clock::now(), true);
    rows += b.rows();
    live.Apply(b);
    (*store)->Write(std::move(b));
    ++second;
  }
  // Until ClickHouse has every row.
  while ((*store)->stats().spooled_rows > 0 && (*store)->stats().ship_errors == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_per_fleet_second"] = (ProcessCpu() - cpu0) / n;
  state.counters["clickhouse_cpu_per_fleet_second"] = (server.Cpu() - ch0) / n;
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["ship_errors"] = static_cast<double>((*store)->stats().ship_errors);
  state.counters["overflow_rows"] = static_cast<double>((*store)->stats().overflow_rows);
  (*store)->Close();
}
BENCHMARK(BM_IngestFleetSecondClickHouse)
    ->Args({20, 10000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

constexpr uint32_t kHourStart = 1'800'000'000;
constexpr int kHosts = 100, kFamilies = 10000;

// One hour of the synthetic fleet, made once by the server itself.
std::unique_ptr<Store>& HourFleet() {
  static std::unique_ptr<Store> store;
  static bool tried = false;
  if (tried) return store;
  tried = true;
  Server& server = TheServer();
  if (!server.ok) return store;
  StoreOptions o = server.Options("hour.db");
  static std::atomic<uint32_t> now{kHourStart + 3600};
  o.now = [] { return now.load(); };
  auto s = Store::Open(o);
  if (!s.ok()) return store;
  // A digest and a sample through the store (which makes the schema).
  Batch b;
  b.digests.push_back({0x9e3779b97f4a7c15ULL * 3, "GET key:2", kHourStart});
  b.samples.push_back({0x9e3779b97f4a7c15ULL * 3, kHourStart + 10, 1, 50, "GET key:2"});
  (*s)->Write(std::move(b));
  while ((*s)->stats().spooled_rows > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string per_minute = std::to_string(kHosts * kFamilies);
  std::vector<std::string> sqls;
  // Every family of every host, one second at each minute's start (a
  // minute per INSERT).
  for (int m = 0; m < 60; ++m) {
    sqls.push_back("INSERT INTO fleet.fam_sec SELECT toUInt32(" + std::to_string(kHourStart + 60 * m) +
                   "), number % " + std::to_string(kHosts) + " + 1, toUInt64(intDiv(number, " +
                   std::to_string(kHosts) +
                   ") + 1) * 11400714819323198485, 12, 340, 71.5 + number % 7, 1, 1" + " FROM numbers(" +
                   per_minute + ")");
  }
  for (const std::string& sql : std::vector<std::string>{
           "INSERT INTO fleet.total_sec SELECT toUInt32(" + std::to_string(kHourStart) +
               " + intDiv(number, " + std::to_string(kHosts) + ")), number % " + std::to_string(kHosts) +
               " + 1, 120000, 3400000, 90, 1, 1 FROM numbers(" + std::to_string(3600 * kHosts) + ")",
           "INSERT INTO fleet.other_sec SELECT toUInt32(" + std::to_string(kHourStart) +
               " + intDiv(number, " + std::to_string(kHosts * 20) + ")), intDiv(number % " +
               std::to_string(kHosts * 20) +
               ", 20) + 1, concat('agents.x.metric', toString(number % 20)), 100, 1, 1, 1 FROM numbers(" +
               std::to_string(3600 * kHosts * 20) + ")",
           "INSERT INTO fleet.families SELECT " + std::to_string(kHourStart) +
               ", toUInt64(number + 1) * 11400714819323198485, 'get', concat('GET key:', toString(number)), "
               "1, 1"
               " FROM numbers(" +
               std::to_string(kFamilies) + ")",
           std::string("OPTIMIZE TABLE fleet.fam_fleet_min FINAL"),
           std::string("OPTIMIZE TABLE fleet.fam_min FINAL"),
       }) {
    sqls.push_back(sql);
  }
  for (const std::string& sql : sqls) {
    const std::string r = server.ch->Query(sql);
    if (r.rfind("ERROR", 0) == 0) {
      fprintf(stderr, "%s: %s\n", sql.c_str(), r.c_str());
      return store;
    }
  }
  store = std::move(*s);
  return store;
}

void BM_PageQueryClickHouse(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  std::unique_ptr<Store>& store = HourFleet();
  if (!store) {
    state.SkipWithError("cannot build the synthetic fleet");
    return;
  }
  const Range hour{kHourStart + 1, kHourStart + 3600};  // the page's "last 1 h"
  const uint64_t id = 0x9e3779b97f4a7c15ULL * 3;
  static const char* kNames[] = {"top",   "top(host)", "series(server)", "series(family)",
                                 "verbs", "capture",   "family",         "agents"};
  state.SetLabel(kNames[which]);
  auto as_json = [](auto a) -> Result<nlohmann::json> {
    if (!a) return a.error();
    if constexpr (requires { a->has_value(); }) {
      return *a ? ToJson(**a) : nlohmann::json(nullptr);
    } else {
      return ToJson(*a);
    }
  };
  for (auto _ : state) {
    Result<nlohmann::json> r = nlohmann::json();
    switch (which) {
      case 0:
        r = as_json(store->Top(hour, 20, std::nullopt));
        break;
      case 1:
        r = as_json(store->Top(hour, 20, std::optional<uint64_t>(7)));
        break;
      case 2:
        r = as_json(store->Series(hour, std::nullopt, std::nullopt));
        break;
      case 3:
        r = as_json(store->Series(hour, id, std::nullopt));
        break;
      case 4:
        r = as_json(store->Verbs(hour, std::nullopt));
        break;
      case 5:
        r = as_json(store->Capture(hour, std::nullopt));
        break;
      case 6:
        r = as_json(store->Family(id));
        break;
      default:
        r = as_json(store->Agents());
        break;
    }
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PageQueryClickHouse)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm::collector

BENCHMARK_MAIN();
