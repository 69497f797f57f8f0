// Decoding and dispatching a frame allocates nothing: this program counts
// every operator new (and, outside sanitizer builds, every malloc, which is
// what libpcap would use) and checks the per-frame path against it.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "capture/decode.h"
#include "capture/pcap.h"
#include "capture/testing/frame_builder.h"

// The replacements below pair malloc with free on purpose; GCC cannot see
// that operator new and operator delete here are one such pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// Both counters are constant-initialized, so they are ready even if operator new runs during the
// dynamic initialization of some other global. Relaxed order is enough for plain tallies.
std::atomic<std::uint64_t> g_news{0};
std::atomic<std::uint64_t> g_mallocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, while operator new must give
  // a non-null pointer for size zero. Hence the request for at least one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once in g_news.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_news.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if defined(__SANITIZE_ADDRESS__)
#define BM_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BM_COUNT_MALLOC 0
#endif
#endif
#if !defined(BM_COUNT_MALLOC) && defined(__GLIBC__) && !defined(__SANITIZE_THREAD__)
// Counting malloc relies on glibc's __libc_ entry points and would clash with the allocators that
// sanitizers install. Where the macro stays undefined, #if reads it as 0.
#define BM_COUNT_MALLOC 1
#endif

#if BM_COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
// Must forward to __libc_malloc, since calling malloc here would recurse without end.
void* malloc(std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace bm::capture {
namespace {

using testing::BuildFrame;
using testing::Bytes;
using testing::Link;

// The member initializers read the counters, so merely constructing a Counts takes a snapshot.
struct Counts {
  std::uint64_t news = g_news.load();
  std::uint64_t mallocs = g_mallocs.load();
  bool operator==(const Counts&) const = default;
};

// Proves that the replacements are really in use; without this, the equality checks in the other
// tests could pass with dead counters.
TEST(AllocTest, CountersSeeAllocations) {
  const Counts before;
  auto held = std::make_unique<std::vector<int>>(100, 7);
  EXPECT_GT(g_news.load(), before.news);
#if BM_COUNT_MALLOC
  // The volatile pointer keeps the compiler from removing the malloc and free pair as unneeded.
  void* (*volatile alloc)(std::size_t) = std::malloc;
  void* m = alloc(64);
  EXPECT_GT(g_mallocs.load(), before.mallocs);
  std::free(m);
#endif
  EXPECT_EQ((*held)[99], 7);
}

TEST(AllocTest, DecodingAllocatesNothing) {
  testing::TcpSegment v4;
  v4.payload = "*1\r\n$4\r\nPING\r\n";
  testing::TcpSegment v6 = v4;
  v6.src = "fd00::1";
  v6.dst = "fd00::2";
  std::vector<std::pair<Bytes, int>> frames = {
      {BuildFrame(v4, {.vlan_tags = {0x88A8, 0x8100}}), DLT_EN10MB},
      {BuildFrame(v6, {.link = Link::kLinuxSll}), DLT_LINUX_SLL},
      {BuildFrame(v4, {.link = Link::kNull}), DLT_NULL},
      {testing::WrapLink(Bytes(28, 0), 0x0806), DLT_EN10MB},  // rejected
      {BuildFrame(v4), 101},                                  // rejected
  };
  TcpPacket pkt;
  // Starts from a record marked as saved, and does so before the snapshot so that nothing Save
  // does is counted.
  pkt.Save();
  std::size_t ok = 0;
  const Counts before;
  for (int round = 0; round < 1000; ++round) {
    for (const auto& [frame, dlt] : frames) {
      pcap_pkthdr hdr{};
      hdr.caplen = hdr.len = static_cast<bpf_u_int32>(frame.size());
      // Three of the five frames decode, so 1000 rounds give 3000. The two rejected ones show that
      // the error paths do not allocate either.
      ok += NewPacketAllocless(hdr, frame, dlt, &pkt) == PktDecodeStatus::kOk;
    }
  }
  EXPECT_EQ(Counts(), before);
  EXPECT_EQ(ok, 3000u);
}

TEST(AllocTest, DispatchingAllocatesNothing) {
  for (const char* file : {"testdata/eth_vlan_stacks.pcap", "testdata/decode_errors.pcap"}) {
    SCOPED_TRACE(file);
    auto p = Pcap::OpenOffline(file);
    ASSERT_TRUE(p.ok()) << p.error().message();
    std::vector<Counts> at;
    // Room for 1000 snapshots is set aside up front, as growth of this vector inside the callback
    // would itself be counted.
    at.reserve(1000);
    PacketFunc fn = [&](TcpPacket* pkt) {
      at.push_back(Counts());
      pkt->IsRequest = pkt->Dest == 6379;
      return false;
    };
    // Taken once the file is open, the vector reserved and the callback built, so the loop alone
    // is measured.
    const Counts before;
    (*p)->LoopWithCallbackAllocless(0, std::move(fn));
    // Taken before the checks below, which may allocate on their own.
    const Counts after;
    ASSERT_GE(at.size(), 2u);
    for (const Counts& c : at) EXPECT_EQ(c, before);
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace bm::capture
