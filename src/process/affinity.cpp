#include "process/affinity.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log/log.h"

namespace bm::process {
namespace {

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

}  // namespace bm::process
