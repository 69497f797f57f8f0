// Benchmark (not a test): the resident memory of the key statistics and
// the time per key as the number of distinct keys grows from 10^3 to 10^7.
// The summary's memory is fixed when it is made; the figures show that
// nothing grows with the keys.
//
//   bm_keystats_bench [max-exponent]   (default 7)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "keystats/keystats.h"

namespace {

long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bm::keystats;
  const int maxExp = argc > 1 ? std::atoi(argv[1]) : 7;
  Options o;
  o.windowSeconds = 0;
  KeyStats ks(o);
  ServerStats* s = ks.Server("127.0.0.1:6379");
  const auto ts = std::chrono::system_clock::now();
  std::printf("%12s %12s %12s %10s\n", "distinct", "commands", "rss_kib", "ns/cmd");
  char key[32];
  std::string_view args[1];
  uint64_t done = 0;
  for (int e = 3; e <= maxExp; ++e) {
    uint64_t distinct = 1;
    for (int i = 0; i < e; ++i) distinct *= 10;
    // Each distinct key once, plus a hot set of 100 keys seen every 10th time.
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < distinct; ++i) {
      const int n = std::snprintf(key, sizeof key, "key:%llu",
                                  static_cast<unsigned long long>(i % 10 == 0 ? i % 100 : done + i + 1000));
      args[0] = std::string_view(key, static_cast<std::size_t>(n));
      s->Observe("get", "get", args, {}, ts);
    }
    const auto t1 = std::chrono::steady_clock::now();
    done += distinct;
    std::printf("%12llu %12llu %12ld %10.1f\n", static_cast<unsigned long long>(distinct),
                static_cast<unsigned long long>(done), ResidentKiB(),
                std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(distinct));
  }
  return 0;
}
