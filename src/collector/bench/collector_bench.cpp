// The collector's two budgets:
//
// BM_IngestFleetSecond: one second of a fleet's per-second metrics (agents x
// families, each family with its tput, time_us and p99 lines plus ten
// verbs and the totals), as the agents' text datagrams of about 508 bytes:
// decoded, gathered into rows, applied to the exposition's totals and
// committed to SQLite by the writer. Real time per iteration is the time
// one second of the fleet's metrics takes; cpu_per_fleet_second is the CPU
// time of the whole process (every thread, the writer's included) per
// second of the fleet: under 1 keeps up within one core. The kernel's UDP
// receive is not included.
//
// BM_PageQuery: the page's queries over a one-hour range of a database
// holding one hour of per-second rows of one host (families as the
// argument), rolled up as the collector does while it runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "aggregator/decode.h"
#include "aggregator/encoding.h"
#include "collector/live.h"
#include "collector/names.h"
#include "collector/page_json.h"
#include "collector/store.h"

namespace bm::collector {
namespace {

namespace fs = std::filesystem;

fs::path TempDb(const std::string& name) {
  // The databases go when the program ends.
  static const struct Dir {
    fs::path path = fs::temp_directory_path() / ("bm-collector-bench-" + std::to_string(getpid()));
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir_holder;
  const fs::path& dir = dir_holder.path;
  fs::create_directories(dir);
  const fs::path p = dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
  return p;
}

// The datagrams of one second of `agents` agents with `families` families.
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

void BM_IngestFleetSecond(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  const int families = static_cast<int>(state.range(1));
  const std::vector<std::string> datagrams = FleetSecond(agents, families);
  StoreOptions o;
  o.path = TempDb("ingest.db").string();
  o.max_bytes = uint64_t{8} << 30;
  static std::atomic<uint32_t> clock{0};
  clock = 1'800'000'000;
  o.now = [] { return clock.load(); };
  o.maintain_every = std::chrono::hours(1);
  auto store = Store::Open(o);
  if (!store.ok()) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  Accumulator acc;
  Live live;
  uint32_t second = 1'800'000'000;
  size_t rows = 0;
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double cpu0 = cpu();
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
  state.counters["cpu_per_fleet_second"] = (cpu() - cpu0) / static_cast<double>(state.iterations());
  // Rolling those seconds up into minutes, as the writer does every minute.
  clock = second + 60 + 15;
  const double cpu1 = cpu();
  while ((*store)->stats().rolled_up_to < static_cast<int64_t>(second)) {
    Batch m;
    m.maintain = true;
    (*store)->Write(std::move(m));
  }
  state.counters["rollup_cpu_per_fleet_second"] = (cpu() - cpu1) / static_cast<double>(state.iterations());
  state.counters["datagrams"] = static_cast<double>(datagrams.size());
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["write_errors"] = static_cast<double>((*store)->stats().write_errors);
  (*store)->Close();
}
BENCHMARK(BM_IngestFleetSecond)
    ->Args({20, 10000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

struct HourDb {
  std::unique_ptr<Store> store;
  uint32_t end = 0;
};

HourDb& Hour(int families) {
  static std::map<int, HourDb> dbs;
  HourDb& h = dbs[families];
  if (h.store) return h;
  const uint32_t start = 1'800'000'000;
  h.end = start + 3600 - 1;
  StoreOptions o;
  o.path = TempDb("hour-" + std::to_string(families) + ".db").string();
  o.max_bytes = uint64_t{8} << 30;
  o.seconds_retention = std::chrono::hours(2);
  static std::atomic<uint32_t> now{0};
  now = start;
  o.now = [] { return now.load(); };
  o.maintain_every = std::chrono::hours(1);
  auto s = Store::Open(o);
  if (!s.ok()) return h;
  for (uint32_t t = start; t <= h.end; t += 60) {
    Batch b;
    for (uint32_t ts = t; ts < t + 60; ++ts) {
      for (int f = 0; f < families; ++f) {
        b.families.push_back(
            {ts, 1, 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(f + 1), {12, 340, 71.5 + f % 7}});
      }
      b.totals.push_back({ts, 1, {12.0 * families, 340.0 * families, 90}});
      for (int m = 0; m < 20; ++m) b.others.push_back({ts, 1, "agents.x.metric" + std::to_string(m), 'd', 1});
    }
    for (int f = 0; f < families; ++f) {
      b.digests.push_back(
          {0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(f + 1), "GET key:" + std::to_string(f), t});
    }
    // The collector rolls up as it goes.
    now = t + 60 + 15;
    b.maintain = true;
    (*s)->Write(std::move(b));
    while ((*s)->stats().rolled_up_to < static_cast<int64_t>(t + 60)) {
      Batch m;
      m.maintain = true;
      (*s)->Write(std::move(m));
    }
  }
  h.store = std::move(*s);
  return h;
}

void BM_PageQuery(benchmark::State& state) {
  const int families = static_cast<int>(state.range(0));
  const int which = static_cast<int>(state.range(1));
  HourDb& h = Hour(families);
  if (!h.store) {
    state.SkipWithError("cannot build the database");
    return;
  }
  const Range hour{h.end - 3599, h.end};
  const uint64_t id = 0x9e3779b97f4a7c15ULL * 3;
  static const char* kNames[] = {"top", "series(server)", "series(family)", "capture", "family"};
  state.SetLabel(kNames[which]);
  for (auto _ : state) {
    // Each answer as the JSON the page gets, as the HTTP route makes it.
    Result<nlohmann::json> r = nlohmann::json();
    auto as_json = [](auto a) -> Result<nlohmann::json> {
      if (!a) return a.error();
      if constexpr (requires { a->has_value(); }) {
        return *a ? ToJson(**a) : nlohmann::json(nullptr);
      } else {
        return ToJson(*a);
      }
    };
    switch (which) {
      case 0:
        r = as_json(h.store->Top(hour, 20, std::nullopt));
        break;
      case 1:
        r = as_json(h.store->Series(hour, std::nullopt, std::nullopt));
        break;
      case 2:
        r = as_json(h.store->Series(hour, id, std::nullopt));
        break;
      case 3:
        r = as_json(h.store->Capture(hour, std::nullopt));
        break;
      default:
        r = as_json(h.store->Family(id));
        break;
    }
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PageQuery)->ArgsProduct({{100, 1000, 10000}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm::collector

BENCHMARK_MAIN();
