// Measures the heap held per tracked connection: N clients each open a
// connection (SYN, then a request left incomplete so that it stays buffered)
// and the heap in use is read once all are in the table.
//
//   bm_tcp_conn_memory [N]
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tcp/sniffer.h"
#include "tcp/testing/packets.h"
#include "tcp/testing/replay_generator.h"

namespace {

using namespace bm::tcp;

// Keeps what it is given (answers incomplete) and holds no state of its own,
// so that the figure is the tracking's own cost.
class KeepingHandler : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnTurn(TurnChange) override {}
  SessionAnswer OnBytes(const ByteOffer& o) override {
    return o.dir == Dir::kRequest ? SessionAnswer::Incomplete(0, 1) : SessionAnswer{};
  }
};

size_t HeapInUse() { return mallinfo2().uordblks; }

void Measure(int n, CapSyncMode mode, const char* name) {
  std::vector<bm::capture::TcpPacket> packets;
  for (int i = 0; i < n; ++i) {
    const uint16_t port = static_cast<uint16_t>(1024 + i);
    packets.push_back(testing::Seg(testing::SegSpec{.seq = 100,
                                                    .ack = 0,
                                                    .payload = "",
                                                    .flags = bm::capture::kTcpSyn,
                                                    .tsMicros = 1,
                                                    .clientPort = port}));
    packets.push_back(testing::Seg(testing::SegSpec{.seq = 101,
                                                    .ack = 501,
                                                    .payload = "*2\r\n$3\r\nGET\r\n$3\r\nke",
                                                    .tsMicros = 2,
                                                    .clientPort = port}));
  }
  const size_t total = packets.size();
  auto gen = std::make_shared<testing::ReplayGenerator>(std::move(packets));
  size_t before = 0, after = 0;
  gen->beforeEach([&](size_t i) {
    if (i == 0) before = HeapInUse();
    if (i == total - 1) {
      WorkerPool::Shared().WaitIdle();
      after = HeapInUse();
    }
  });
  auto sniffer =
      TcpConnectionSniffer::New(gen, "mem0", {TcpAddr{bm::capture::IpAddr::Parse("10.0.0.2"), 6379}},
                                [] { return std::make_unique<KeepingHandler>(); });
  sniffer->syncMode = mode;
  sniffer->Run(n + 1);
  std::printf("%-6s %6d connections: %8.0f bytes per connection (heap %zu -> %zu); pool threads %u\n", name,
              n, static_cast<double>(after - before) / n, before, after, WorkerPool::Shared().threads());
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 8000;
  Measure(n, CapSyncMode::kSync, "sync");
  Measure(n, CapSyncMode::kAuto, "auto");
  Measure(n, CapSyncMode::kAsync, "async");
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("max RSS %ld KiB\n", ru.ru_maxrss);
  return 0;
}
