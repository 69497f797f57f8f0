// Times the connection table's per-segment work on its own: a lookup by key
// with the usage-list update of a known connection, and the churn of new
// connections at the limit (evict the least recently used, insert the new
// one). Keys are IPv4 endpoints as the sniffer makes them. Prints the best of
// several runs, in nanoseconds per operation, for a few table sizes.
//
//   bm_tcp_table_bench [OPS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "base/lru.h"
#include "tcp/conn_table.h"
#include "tcp/connection.h"

namespace {

using namespace bm::tcp;
using bm::List;
using Clock = std::chrono::steady_clock;

uint64_t Key(std::mt19937_64& rng) {
  const uint64_t addr = 0x0000000A | (rng() & 0xFFFFFF) << 8;  // 10.x.y.z
  return addr << 16 | (1024 + rng() % 60000);
}

template <class F>
double Best(int runs, long ops, F&& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / ops);
  }
  return best;
}

void Measure(std::size_t n, long ops) {
  std::mt19937_64 rng(n);
  std::vector<uint64_t> keys;
  while (keys.size() < n) keys.push_back(Key(rng));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shuffle(keys.begin(), keys.end(), rng);

  ConnTable table;
  List usage(static_cast<List::IdxType>(keys.size()));
  for (const uint64_t k : keys) {
    auto c = std::make_shared<tcpConnection>(k, nullptr, nullptr);
    c->usageListNode = usage.PushBack(k);
    table.insert(k, std::move(c));
  }
  std::vector<uint64_t> order(static_cast<std::size_t>(ops));
  for (uint64_t& k : order) k = keys[rng() % keys.size()];

  uint64_t sink = 0;
  const double lookup = Best(7, ops, [&] {
    for (const uint64_t k : order) {
      std::shared_ptr<tcpConnection>* slot = table.find(k);
      usage.MoveToBack((*slot)->usageListNode);
      sink += (*slot)->usageListNode;
    }
  });

  // New connections at the limit: each evicts the least recently used.
  std::vector<std::shared_ptr<tcpConnection>> fresh;
  const long churnOps = std::min<long>(ops, 200000);
  for (long i = 0; i < churnOps * 7; ++i)
    fresh.push_back(std::make_shared<tcpConnection>(Key(rng), nullptr, nullptr));
  std::size_t next = 0;
  const double churn = Best(7, churnOps, [&] {
    for (long i = 0; i < churnOps; ++i) {
      std::shared_ptr<tcpConnection>& c = fresh[next++];
      if (table.find(c->key) != nullptr) continue;
      const uint64_t old = usage.Remove(usage.Front());
      sink += table.erase(old) != nullptr;
      c->usageListNode = usage.PushBack(c->key);
      table.insert(c->key, c);
    }
  });
  std::printf("%8zu connections: lookup + usage update %6.1f ns, evict + insert %6.1f ns  (%llu)\n",
              keys.size(), lookup, churn, static_cast<unsigned long long>(sink % 10));
}

}  // namespace

int main(int argc, char** argv) {
  const long ops = argc > 1 ? std::atol(argv[1]) : 2000000;
  for (const std::size_t n : {64, 8000, 100000}) Measure(n, ops);
  return 0;
}
