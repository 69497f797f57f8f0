// Segments consumed at once cost no allocation on the capture path: counted
// by replacing the global allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tcp/sniffer.h"
#include "tcp/testing/packets.h"
#include "tcp/testing/replay_generator.h"

// The replacements below pair malloc with free on purpose; the compiler
// cannot see that every operator new here is this malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Both atomics are constant-initialized, so operator new can use them even when another static's
// constructor allocates before main.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  // Relaxed order is enough, since the counter publishes no other data.
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Forwarding to the single-object form counts an array allocation once.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace bm::tcp {
namespace {

using capture::kTcpAck;
using capture::kTcpPsh;
using testing::Seg;
using testing::SegSpec;

// Reads every request and reply without keeping anything, as a decoder of
// single-segment messages does.
class ConsumingHandler : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnTurn(TurnChange) override {}
  SessionAnswer OnBytes(const ByteOffer& o) override {
    for (const std::span<const uint8_t>& p : o.run) {
      *bytes_ += p.size();
    }
    return {};
  }
  explicit ConsumingHandler(uint64_t* bytes) : bytes_(bytes) {}

 private:
  // Points at the test's total, so the handlers of both connections add to one sum that outlives
  // them.
  uint64_t* bytes_;
};

TEST(AllocTest, ConsumedSegmentsAllocateNothing) {
  constexpr int kExchanges = 2000;
  // The client's numbers start 4095 below the 32-bit wrap. At 14 bytes a request, the 293rd on
  // each connection crosses it, well inside the counted stretch.
  constexpr uint32_t kC = 0xFFFFF000u, kS = 77;
  std::vector<capture::TcpPacket> packets;
  uint32_t cseq[2] = {kC + 1, kC + 1}, sseq[2] = {kS + 1, kS + 1};
  const std::string_view req = "*1\r\n$4\r\nPING\r\n", rsp = "+PONG\r\n";
  for (int i = 0; i < kExchanges; ++i) {
    const int c = i % 2;  // two connections, interleaved
    const uint16_t port = static_cast<uint16_t>(40000 + c);
    const int64_t t = 1000 + i * 10;
    packets.push_back(
        Seg(SegSpec{.seq = cseq[c], .ack = sseq[c], .payload = req, .tsMicros = t, .clientPort = port}));
    // Unsigned addition wraps modulo 2^32, just as TCP sequence numbers do.
    cseq[c] += static_cast<uint32_t>(req.size());
    packets.push_back(Seg(SegSpec{.seq = sseq[c],
                                  .ack = cseq[c],
                                  .payload = rsp,
                                  .request = false,
                                  .tsMicros = t + 5,
                                  .clientPort = port}));
    sseq[c] += static_cast<uint32_t>(rsp.size());
    // A bare acknowledgement of the reply ends the exchange, which makes three packets each and
    // 6000 in all.
    packets.push_back(Seg(SegSpec{.seq = cseq[c],
                                  .ack = sseq[c],
                                  .payload = "",
                                  .flags = kTcpAck,
                                  .tsMicros = t + 6,
                                  .clientPort = port}));
  }
  // Taken before the vector is moved away, because the hook and the delivery check below still
  // need it.
  const std::size_t n = packets.size();
  auto gen = std::make_shared<testing::ReplayGenerator>(std::move(packets));
  gen->beforeEach([&](std::size_t i) {
    // Packet 60 follows 20 whole exchanges, ten per connection, so first-use allocations are
    // already past.
    if (i == 60) g_counting = true;  // after the connections are set up
    // Counting stops before the last packet, which keeps the end of the run and its teardown out
    // of the figure.
    if (i == n - 1) g_counting = false;
  });
  uint64_t bytes = 0;
  int handlers = 0;
  auto sniffer = TcpConnectionSniffer::New(gen, "alloc0", {TcpAddr{capture::IpAddr::Parse("10.0.0.2"), 6379}},
                                           [&]() -> std::unique_ptr<TcpConnectionHandler> {
                                             ++handlers;
                                             return std::make_unique<ConsumingHandler>(&bytes);
                                           });
  sniffer->syncMode = CapSyncMode::kAuto;
  sniffer->ConnectionEvent = std::make_shared<Channel<ConnectionState>>(64);
  sniffer->Run(16);
  EXPECT_EQ(g_allocations.load(), 0);
  // This and the two checks below show that the zero was not reached by skipping work: all packets
  // arrived, each client port got one handler, and 2000 * (14 + 7) = 42000 bytes were read.
  EXPECT_EQ(gen->delivered(), n);
  EXPECT_EQ(handlers, 2);
  EXPECT_EQ(bytes, kExchanges * (req.size() + rsp.size()));
}

}  // namespace
}  // namespace bm::tcp
