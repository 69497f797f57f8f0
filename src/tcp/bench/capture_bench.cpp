// Times, over one capture file, (a) a bare libpcap read loop that only
// counts packets and (b) the capture and stream path: decoding, the
// connection table, reassembly and a handler that consumes every request.
// Runs are interleaved; the medians and their ratio are printed.
//
//   bm_tcp_capture_bench FILE SERVER_IP PORT [REPS]
#include <pcap/pcap.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/pcap.h"
#include "tcp/sniffer.h"
#include "tcp/testing/replay_generator.h"

namespace {

using namespace bm::tcp;
using Clock = std::chrono::steady_clock;

// Global because the sniffer creates and owns the handlers, so Full has no handler to ask for a
// total; it clears this before a run and reads it afterwards.
uint64_t g_commands = 0;

// Reads every request byte where it lies (counting the commands of the RESP
// arrays) and drops the replies unread, as the Redis decoder does.
class ConsumingHandler : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnTurn(TurnChange) override {}
  SessionAnswer OnBytes(const ByteOffer& o) override {
    if (o.dir == Dir::kResponse) return {};
    // Counted locally and added once per call, so the scan does not write the global at each hit.
    uint64_t commands = 0;
    for (const std::span<const uint8_t> s : o.run) {
      const uint8_t* at = s.data();
      const uint8_t* const end = s.data() + s.size();
      // Each '*' byte counts wherever it stands, so no parse state is carried between spans. After
      // a hit, at moves one past it; at the end of the span the length is 0 and memchr returns
      // null, which ends the loop.
      while ((at = static_cast<const uint8_t*>(std::memchr(at, '*', static_cast<size_t>(end - at)))) !=
             nullptr) {
        ++commands;
        ++at;
      }
    }
    g_commands += commands;
    return {};
  }
};

double Bare(const std::string& file, uint64_t& packets) {
  char err[PCAP_ERRBUF_SIZE];
  // The clock starts before the file is opened, as it does in Full, so both figures include that
  // cost.
  const auto t0 = Clock::now();
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  if (p == nullptr) {
    std::fprintf(stderr, "%s\n", err);
    std::exit(1);
  }
  packets = 0;
  // A count of 0 reads to the end of the file. libpcap takes a plain function pointer, so the
  // lambda captures nothing and reaches the counter through the user argument.
  pcap_loop(
      p, 0, [](u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<uint64_t*>(user); },
      reinterpret_cast<u_char*>(&packets));
  pcap_close(p);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Full(const std::string& file, const std::string& server, uint16_t port, CapSyncMode mode,
            uint64_t& commands) {
  const auto t0 = Clock::now();
  auto pcap = bm::capture::Pcap::OpenOffline(file);
  if (!pcap.ok()) {
    std::fprintf(stderr, "%s\n", pcap.error().message().c_str());
    std::exit(1);
  }
  g_commands = 0;
  auto sniffer = TcpConnectionSniffer::New(std::make_shared<LibpcapTcpPacketGenerator>(*pcap), "bench0",
                                           {TcpAddr{bm::capture::IpAddr::Parse(server), port}},
                                           [] { return std::make_unique<ConsumingHandler>(); });
  sniffer->syncMode = mode;
  sniffer->Run(10000);
  // The sniffer is still alive when the time is taken below, so its destruction is not part of the
  // figure.
  commands = g_commands;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The capture handle alone: reading and decoding, with a per-packet
// function that does nothing.
double DecodeOnly(const std::string& file, uint64_t& delivered) {
  const auto t0 = Clock::now();
  auto pcap = bm::capture::Pcap::OpenOffline(file);
  delivered = 0;
  (*pcap)->LoopWithCallbackAllocless(0, [&](bm::capture::TcpPacket*) {
    ++delivered;
    return false;
  });
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The stream path alone: the first `limit` decoded segments, held in memory,
// fed to a sniffer without any file reading or decoding.
double StreamOnly(const std::string& file, const std::string& server, uint16_t port, CapSyncMode mode,
                  size_t limit, size_t& fed) {
  auto pcap = bm::capture::Pcap::OpenOffline(file);
  std::vector<bm::capture::TcpPacket> packets;
  // Room for limit packets is set aside even when the file turns out to be shorter.
  packets.reserve(limit);
  (*pcap)->LoopWithCallbackAllocless(static_cast<int>(limit), [&](bm::capture::TcpPacket* p) {
    // Copied so that the packet can be replayed after the read loop has ended.
    packets.push_back(p->Clone());
    return false;
  });
  // Read before the vector is moved away; it is less than limit for a short file, and the caller
  // divides by it.
  fed = packets.size();
  auto gen = std::make_shared<testing::ReplayGenerator>(std::move(packets));
  auto sniffer = TcpConnectionSniffer::New(gen, "bench1", {TcpAddr{bm::capture::IpAddr::Parse(server), port}},
                                           [] { return std::make_unique<ConsumingHandler>(); });
  sniffer->syncMode = mode;
  // Started only now, so that reading, decoding, copying and building the sniffer stay out of the
  // measurement.
  const auto t0 = Clock::now();
  sniffer->Run(10000);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time of the whole process (all threads), in seconds.
double CpuNow() {
  rusage ru{};
  // User and system time are added, whole seconds apart from microseconds: 1 s and 250000 us of
  // user time plus 500000 us of system time give 1.75.
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Runs f, which must return its own wall time in seconds, passes that on and appends the CPU time
// spent meanwhile, so one run yields both figures. With several threads busy, the CPU time can
// exceed the wall time.
template <class F>
double Cpu(F&& f, std::vector<double>& cpu) {
  const double c0 = CpuNow();
  const double wall = f();
  cpu.push_back(CpuNow() - c0);
  return wall;
}

// Takes a copy, so the caller's run order is kept. It needs at least one value, and for an even
// count picks the upper of the middle two: of 4 runs, the third smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE SERVER_IP PORT [REPS]\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1], server = argv[2];
  const auto port = static_cast<uint16_t>(std::atoi(argv[3]));
  const int reps = argc > 4 ? std::atoi(argv[4]) : 5;
  // The mode switches are looked for only in the fifth argument, so REPS has to be given before
  // them.
  if (argc > 5 && std::string(argv[5]) == "--full-only") {  // for profiling
    uint64_t commands = 0;
    for (int i = 0; i < reps; ++i) Full(file, server, port, CapSyncMode::kSync, commands);
    return 0;
  }
  if (argc > 5 && std::string(argv[5]) == "--stream-only") {  // for profiling
    size_t fed = 0;
    for (int i = 0; i < reps; ++i) {
      std::printf("stream path alone: %.0f ns/segment\n",
                  StreamOnly(file, server, port, CapSyncMode::kSync, 1000000, fed) * 1e9 / 1000000);
    }
    return 0;
  }
  uint64_t packets = 0, cmdSync = 0, cmdAuto = 0;
  Bare(file, packets);  // warm the page cache
  std::vector<double> bare, sync, autoMode, decode;
  std::vector<double> bareCpu, syncCpu, autoCpu, decodeCpu;
  uint64_t delivered = 0;
  // One round runs each of the four once, so a slow spell of the machine falls on all of them
  // rather than on a single column.
  for (int i = 0; i < reps; ++i) {
    bare.push_back(Cpu([&] { return Bare(file, packets); }, bareCpu));
    decode.push_back(Cpu([&] { return DecodeOnly(file, delivered); }, decodeCpu));
    sync.push_back(Cpu([&] { return Full(file, server, port, CapSyncMode::kSync, cmdSync); }, syncCpu));
    autoMode.push_back(Cpu([&] { return Full(file, server, port, CapSyncMode::kAuto, cmdAuto); }, autoCpu));
  }
  const double a = Median(bare), b = Median(sync), c = Median(autoMode);
  // The two command counts come from the same file, so a difference between them means that the
  // modes did not hand the same bytes to the handlers.
  std::printf("packets %llu, commands seen: sync %llu, auto %llu\n", static_cast<unsigned long long>(packets),
              static_cast<unsigned long long>(cmdSync), static_cast<unsigned long long>(cmdAuto));
  std::printf("wall time (median of %d):\n", reps);
  // Seconds times 1e9 over the packet count: 0.5 s for 1,000,000 packets prints as 500 ns. The
  // later lines divide by the same count, which keeps them comparable.
  std::printf("(a) bare libpcap loop:        %.3f s  (%.0f ns/packet)\n", a, a * 1e9 / packets);
  std::printf("(b) capture + stream, sync:   %.3f s  (%.0f ns/packet)  ratio %.2f\n", b, b * 1e9 / packets,
              b / a);
  std::printf("(b) capture + stream, auto:   %.3f s  (%.0f ns/packet)  ratio %.2f\n", c, c * 1e9 / packets,
              c / a);
  // Wall time hides work that moves to other threads, while process CPU time includes it, so the
  // ratios are given for both.
  std::printf("CPU time: (a) %.3f s, (b) sync %.3f s ratio %.2f, (b) auto %.3f s ratio %.2f\n",
              Median(bareCpu), Median(syncCpu), Median(syncCpu) / Median(bareCpu), Median(autoCpu),
              Median(autoCpu) / Median(bareCpu));
  // Subtracting this from the sync figure gives a rough cost for the stream path within a full
  // run.
  const double d = Median(decode);
  std::printf("    capture handle alone:      %.3f s  (%.0f ns/packet)  ratio %.2f\n", d, d * 1e9 / packets,
              d / a);
  size_t fed = 0;
  std::vector<double> only;
  // Kept out of the rounds above, since each call first loads up to a million packets into memory.
  for (int i = 0; i < reps; ++i)
    only.push_back(StreamOnly(file, server, port, CapSyncMode::kSync, 1000000, fed));
  // Divides by the segments actually replayed, so a file shorter than the limit still gives a true
  // cost per segment.
  std::printf("    stream path alone, sync:  %.0f ns/segment over %zu segments in memory\n",
              Median(only) * 1e9 / fed, fed);
  return 0;
}
