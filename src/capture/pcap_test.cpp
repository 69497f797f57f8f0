/*
 * Drives the capture handle with saved files from testdata and compares what reaches the
 * per-packet function, and what the counters say afterwards, with fixed expectations. Most file
 * tests follow one path: MustOpen gives a handle, Collect loops over it and clones the packets,
 * and Payloads or Delivered turns them into text that compares easily. A handle keeps its read
 * position and counts between loops, so each test opens its own and the order of loops within a
 * test matters. The device tests build libpcap lists by hand on the stack, apart from the last
 * one, which asks the real host.
 */
#include "capture/pcap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fault.h"

namespace bm::capture {
namespace {

// The length comes from the span, so zero bytes inside a payload are kept and an empty payload
// gives an empty string.
std::string Text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string Fixture(const std::string& name) { return "testdata/" + name; }

// A failed open is recorded with ADD_FAILURE, since gtest's ASSERT macros cannot be used in a
// function that returns a value. The test goes on, so the caller must check the result for null
// before using it.
std::shared_ptr<Pcap> MustOpen(const std::string& name) {
  auto p = Pcap::OpenOffline(Fixture(name));
  if (!p.ok()) ADD_FAILURE() << name << ": " << p.error().message();
  return p.ok() ? *p : nullptr;
}

// Runs the loop and keeps a clone of every delivered packet.
std::vector<TcpPacket> Collect(Pcap& p, int count = 0) {
  // With count 0 the loop runs to the end of the file. The clone is needed because the same record
  // is handed out for the next frame, and the false result keeps the loop going.
  std::vector<TcpPacket> got;
  p.LoopWithCallbackAllocless(count, [&](TcpPacket* pkt) {
    got.push_back(pkt->Clone());
    return false;
  });
  return got;
}

// Packets without data, such as a SYN, are left out, so the result shows the order of the data
// alone. A lost empty packet does not show here; the callers compare the packet count separately.
std::vector<std::string> Payloads(const std::vector<TcpPacket>& pkts) {
  std::vector<std::string> out;
  for (const TcpPacket& p : pkts) {
    if (!p.Payload.empty()) out.push_back(Text(p.Payload));
  }
  return out;
}

// A Redis command: an array of one bulk string of 4 bytes. It is 4 + 4 + 6 = 14 bytes long, which
// the acknowledgement check below relies on.
const std::string kPing = "*1\r\n$4\r\nPING\r\n";
const std::string kPong = "+PONG\r\n";

// One file and what it must yield. In each case frames equals delivered plus the sum of the
// errors: decode_errors.pcap has 12 frames, 2 delivered and 10 rejected.
struct FileCase {
  std::string file;
  int dlt;
  std::uint32_t frames;   // in the file
  std::size_t delivered;  // to the per-packet function
  // Rejections by the name used in Stat::DecodeErr. The maps are compared whole, so a kind of
  // error that did not occur must be absent, not present with 0.
  std::map<std::string, std::uint32_t> errors;
  std::vector<std::string> payloads;
};

TEST(OfflineTest, DeliversDecodedFramesAndCountsRejections) {
  const std::vector<FileCase> cases = {
      {"eth_vlan_stacks.pcap",
       1,
       40,
       40,
       {},
       {kPing, kPong, kPing, kPong, kPing, kPong, kPing, kPong, kPing, kPong}},
      {"sll_cooked.pcap", 113, 18, 17, {{"sll", 1}}, {kPing, kPong, kPing, kPong, "*1\r\n$4\r\nINFO\r\n"}},
      {"null_loopback.pcap", 0, 19, 18, {{"bsd", 1}}, {kPing, kPong, kPing, kPong, kPing, kPing}},
      {"ipv6_pipeline.pcap",
       1,
       9,
       9,
       {},
       {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", "+OK\r\n", "$1\r\nv\r\n"}},
      {"decode_errors.pcap",
       1,
       12,
       2,
       {{"long", 1},
        {"short", 2},
        {"eth", 1},
        {"invip4", 1},
        {"invtcp4", 1},
        {"inv4", 1},
        {"invip6", 1},
        {"invtcp6", 1},
        {"inv6", 1}},
       {kPing, kPing}},
      {"sll2_cooked.pcap", 276, 17, 16, {{"sll", 1}}, {kPing, kPong, kPing, kPong}},
      {"raw_ip.pcap", 12, 17, 16, {{"invip4", 1}}, {kPing, kPong, kPing, kPong}},
      {"ipv4_only.pcap", 228, 9, 8, {{"invip4", 1}}, {kPing, kPong}},
      {"ipv6_only.pcap", 229, 9, 8, {{"invip6", 1}}, {kPing, kPong}},
      {"ppp_unsupported.pcap", 9, 3, 0, {{"unkdlt", 3}}, {}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = MustOpen(c.file);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->FileName(), Fixture(c.file));
    EXPECT_EQ(p->Datalink(), c.dlt);
    EXPECT_EQ(p->Snaplen(), 262144);
    const std::vector<TcpPacket> got = Collect(*p);
    EXPECT_EQ(got.size(), c.delivered);
    EXPECT_EQ(Payloads(got), c.payloads);
    auto st = p->Getstats();
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Captured includes the rejected frames: 18 for sll_cooked.pcap, although 17 reach the
    // function.
    EXPECT_EQ(st->Captured, c.frames);
    EXPECT_EQ(st->DecodeErr, c.errors);
    EXPECT_EQ(st->Received, 0u);
    EXPECT_EQ(st->ConnTracked, 0u);
  }
}

TEST(OfflineTest, PacketFieldsFromVlanStacks) {
  auto p = MustOpen("eth_vlan_stacks.pcap");
  ASSERT_TRUE(p);
  const std::vector<TcpPacket> got = Collect(*p);
  ASSERT_EQ(got.size(), 40u);
  // The 40 frames are five conversations of eight. Within each, frame 0 is the SYN, frame 3 the
  // request and frame 4 the reply, so for i = 2 the indexes are 16, 19 and 20.
  for (int i = 0; i < 5; ++i) {
    const TcpPacket& syn = got[i * 8];
    const TcpPacket& req = got[i * 8 + 3];
    const TcpPacket& resp = got[i * 8 + 4];
    EXPECT_EQ(syn.Flags, kTcpSyn);
    EXPECT_EQ(req.GetSrc(), "10.0.0.1:" + std::to_string(40000 + i));
    EXPECT_EQ(req.GetDst(), "10.0.0.2:6379");
    EXPECT_EQ(req.Seq, 1001u);
    EXPECT_EQ(req.AckSeq, 5001u);
    EXPECT_EQ(req.Flags, kTcpPsh | kTcpAck);
    // 20 bytes of IPv4 header plus 20 of TCP header without options. The same value is expected
    // for all five conversations, so VLAN tags do not count towards it.
    EXPECT_EQ(req.HeaderLen, 40);
    // The reply acknowledges the byte after the request: 1001 + 14 = 1015.
    EXPECT_EQ(resp.AckSeq, 1001u + kPing.size());
    // Each conversation starts one second after the one before, and the microseconds must survive:
    // for i = 3 the request is at 1700000003.000100 and the reply at .000350.
    EXPECT_EQ(req.Timestamp.time_since_epoch(),
              std::chrono::seconds(1700000000 + i) + std::chrono::microseconds(100));
    EXPECT_EQ(resp.Timestamp - req.Timestamp, std::chrono::microseconds(250));
  }
}

TEST(OfflineTest, FileCutInTheMiddleEndsTheLoopWithAWarning) {
  auto p = MustOpen("cut_in_middle.pcap");
  ASSERT_TRUE(p);
  ::testing::internal::CaptureStderr();
  const std::vector<TcpPacket> got = Collect(*p);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The whole frames before the cut are still delivered; the read error then ends the loop with a
  // log line, not an exception.
  EXPECT_EQ(got.size(), 5u);
  EXPECT_NE(err.find("[WARN]"), std::string::npos) << err;
  EXPECT_NE(err.find("pcap_loop failure: testdata/cut_in_middle.pcap: truncated dump file"),
            std::string::npos)
      << err;
}

TEST(OfflineTest, EndOfFileAndTrueResultEndTheLoopSilently) {
  auto p = MustOpen("eth_vlan_stacks.pcap");
  ASSERT_TRUE(p);
  ::testing::internal::CaptureStderr();
  int n = 0;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket*) { return ++n == 3; });
  EXPECT_EQ(n, 3);
  // The frame whose result stopped the loop is counted too.
  EXPECT_EQ(p->PacketCount(), 3u);
  // The next loop goes on where the last one stopped, up to its count.
  EXPECT_EQ(Collect(*p, 5).size(), 5u);
  // 40 - 3 - 5 = 32 frames are left. Neither a true result nor a used-up count carries over to the
  // next loop.
  EXPECT_EQ(Collect(*p).size(), 32u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(OfflineTest, BreakLoopFromInsideThePacketFunction) {
  auto p = MustOpen("eth_vlan_stacks.pcap");
  ASSERT_TRUE(p);
  int n = 0;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket*) {
    // The function still returns false here, so the break alone must end the loop before a third
    // frame arrives.
    if (++n == 2) p->BreakLoop();
    return false;
  });
  EXPECT_EQ(n, 2);
}

TEST(OfflineTest, FaultInThePacketFunctionIsRethrownAfterTheLoop) {
  auto p = MustOpen("eth_vlan_stacks.pcap");
  ASSERT_TRUE(p);
  int n = 0;
  // The exception must not unwind through libpcap's C code, so the handle holds it until the loop
  // has returned. The test sees it with its type intact.
  EXPECT_THROW(p->LoopWithCallbackAllocless(0,
                                            [&](TcpPacket*) -> bool {
                                              if (++n == 2) Panic("boom");
                                              return false;
                                            }),
               Fault);
  // No frame is delivered after the one that threw. That leaves 40 - 2 = 38 for the loop below.
  EXPECT_EQ(n, 2);
  // The handle stays usable.
  EXPECT_EQ(Collect(*p).size(), 38u);
}

TEST(OfflineTest, Filters) {
  auto p = MustOpen("eth_vlan_stacks.pcap");
  ASSERT_TRUE(p);
  auto n = p->Setfilter("tcp");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_GT(*n, 0u);
  // An unknown port name fails to compile. The error must quote the offending word, and the
  // expression must leave no entry in Filters.
  auto bad = p->Setfilter("tcp port nonsense");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("nonsense"), std::string::npos) << bad.error().message();
  // Without the "vlan" keyword only the untagged conversation matches.
  ASSERT_TRUE(p->Setfilter("tcp port 40000").ok());
  // Filters lists the installed expressions in order, including the one that a later call
  // replaced.
  EXPECT_EQ(p->Filters(), (std::vector<std::string>{"tcp", "tcp port 40000"}));
  const std::vector<TcpPacket> got = Collect(*p);
  EXPECT_EQ(got.size(), 8u);
  // Frames that the filter drops never reach the handle.
  EXPECT_EQ(p->PacketCount(), 8u);
}

// What a loop delivered: the packets (source, destination, payload) and
// the handle's counts.
std::vector<std::string> Delivered(Pcap& p) {
  // The loop has to run before the counts are read, since it is what fills them.
  std::vector<std::string> out;
  for (const TcpPacket& t : Collect(p)) out.push_back(t.GetSrc() + ">" + t.GetDst() + " " + Text(t.Payload));
  out.push_back("count " + std::to_string(p.PacketCount()));
  // Starts at 1 because slot 0 is not an error. The result thus ends with one count line and
  // kPktDecodeStatusCount - 1 error lines.
  for (int c = 1; c < kPktDecodeStatusCount; ++c) {
    out.push_back("error " + std::to_string(p.DecodeErrors(static_cast<PktDecodeStatus>(c))));
  }
  return out;
}

TEST(OfflineTest, FilterShortcutDeliversWhatTheFilterDelivers) {
  const auto hostPort = [](std::array<std::uint8_t, 4> a, std::uint16_t port) {
    FilterShortcut s;
    s.hostPorts.push_back(FilterShortcut::HostPort{a, port});
    return s;
  };
  FilterShortcut anyPort;
  anyPort.anyPorts = {6379};
  const std::string hostFilter = "(tcp and host 10.0.0.2 and port 6379)";
  const std::string portFilter = "(tcp port 6379)";
  // The shortcut must describe only frames that the filter accepts as well. Otherwise the two
  // handles would rightly deliver different packets.
  struct Case {
    std::string file;
    std::string filter;
    FilterShortcut shortcut;
  };
  // The "vlan" alternative comes last because that keyword shifts the offsets for the rest of the
  // expression. Tagged frames are not recognised by the shortcut, so they must get through by way
  // of the filter. ipv4_only.pcap and ipv6_only.pcap have link types 228 and 229, so like the
  // cooked file they fall back to plain Setfilter.
  const std::vector<Case> cases = {
      {"eth_vlan_stacks.pcap", "(" + hostFilter + ") or (vlan and (" + hostFilter + "))",
       hostPort({10, 0, 0, 2}, 6379)},
      {"eth_vlan_stacks.pcap", portFilter, anyPort},
      {"ipv4_only.pcap", hostFilter, hostPort({10, 0, 0, 2}, 6379)},
      {"decode_errors.pcap", portFilter + " or (vlan and " + portFilter + ")", anyPort},
      {"ipv6_only.pcap", portFilter, anyPort},
      {"sll_cooked.pcap", portFilter, anyPort},  // not Ethernet: the filter alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.filter);
    // Two handles on the same file, because a loop uses up the frames of its handle.
    auto plain = MustOpen(c.file);
    auto fast = MustOpen(c.file);
    ASSERT_TRUE(plain && fast);
    const Result<std::uint32_t> a = plain->Setfilter(c.filter);
    const Result<std::uint32_t> b = fast->SetfilterWithShortcut(c.filter, c.shortcut);
    ASSERT_TRUE(a.ok() && b.ok());
    // The shortcut does not change the compiled program, so both calls report the same number of
    // instructions.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(fast->Filters(), plain->Filters());
    const std::vector<std::string> want = Delivered(*plain);
    // More lines than the fixed count and error lines means at least one packet was delivered.
    // Without this check, two empty results would pass as equal.
    EXPECT_GT(want.size(), 1u + (kPktDecodeStatusCount - 1));
    EXPECT_EQ(Delivered(*fast), want);
  }
}

TEST(OfflineTest, FilterShortcutAcceptsOnlyPlainIpv4TcpOfItsEndpoints) {
  // Ethernet, IPv4 (20-byte header), TCP 10.0.0.1:40000 -> 10.0.0.2:6379.
  std::vector<std::uint8_t> f(14 + 20 + 20, 0);
  // With the zero byte after it this makes EtherType 0x0800, IPv4.
  f[12] = 0x08;
  // Version 4 and a header of 5 words, 5 * 4 = 20 bytes, which puts the TCP header at 14 + 20 =
  // 34.
  f[14] = 0x45;
  // The protocol field, at 14 + 9; 6 is TCP.
  f[23] = 6;
  const std::uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  // The IPv4 addresses start at 14 + 12 = 26 for the source and 14 + 16 = 30 for the destination.
  std::memcpy(&f[26], src, 4);
  std::memcpy(&f[30], dst, 4);
  // Ports are in network order, high byte first: 40000 is 0x9c 0x40 and 6379 is 0x18 0xeb.
  f[34] = 40000 >> 8;
  f[35] = 40000 & 0xff;
  f[36] = 6379 >> 8;
  f[37] = 6379 & 0xff;
  FilterShortcut s;
  s.hostPorts.push_back(FilterShortcut::HostPort{{10, 0, 0, 2}, 6379});
  EXPECT_TRUE(s.Accepts(f.data(), f.size()));
  // The destination port takes bytes 36 and 37, so at least 38 captured bytes are needed; 37 cut
  // it in half.
  EXPECT_FALSE(s.Accepts(f.data(), 37)) << "ports not captured";
  FilterShortcut other;
  other.hostPorts.push_back(FilterShortcut::HostPort{{10, 0, 0, 3}, 6379});
  // The port matches but the address does not. The next entry has it the other way round: the
  // source address matches and port 6380 does not. One half of an entry is not enough.
  EXPECT_FALSE(other.Accepts(f.data(), f.size()));
  other.hostPorts[0] = FilterShortcut::HostPort{{10, 0, 0, 1}, 6380};
  EXPECT_FALSE(other.Accepts(f.data(), f.size()));
  other.hostPorts.clear();
  other.anyPorts = {40000};
  // Port 40000 is the source port, so a match on either side counts.
  EXPECT_TRUE(other.Accepts(f.data(), f.size()));
  // Changes one byte in a copy of the frame, so the cases below do not add up.
  const auto with = [&](std::size_t at, std::uint8_t v) {
    std::vector<std::uint8_t> g = f;
    g[at] = v;
    return s.Accepts(g.data(), g.size());
  };
  EXPECT_FALSE(with(12, 0x81)) << "VLAN tag";
  EXPECT_FALSE(with(23, 17)) << "UDP";
  // Bytes 20 and 21 hold three flag bits and a 13-bit fragment offset. A nonzero offset means a
  // later fragment, which has no TCP header to read ports from. The cases set a low and a high
  // offset bit, then the don't-fragment flag, which leaves the offset at 0.
  EXPECT_FALSE(with(21, 1)) << "a fragment";
  EXPECT_FALSE(with(20, 0x01)) << "a fragment";
  EXPECT_TRUE(with(20, 0x40)) << "don't fragment";
  // 4 words are 16 bytes, less than the 20 that an IPv4 header needs at least.
  EXPECT_FALSE(with(14, 0x44)) << "header too short";
  EXPECT_FALSE(with(14, 0x65)) << "not version 4";
}

TEST(OfflineTest, OpenErrors) {
  auto missing = Pcap::OpenOffline("testdata/no-such-file.pcap");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no-such-file.pcap"), std::string::npos)
      << missing.error().message();
  // Neither a name nor a descriptor is given, so there is nothing to read from.
  EXPECT_FALSE(Pcap::OpenOffline("", -1).ok());

  // A descriptor is taken over even when the open fails.
  const int fd = open("testdata/make_captures.cpp", O_RDONLY);  // not a capture file
  ASSERT_GE(fd, 0);
  auto garbage = Pcap::OpenOffline("", fd);
  ASSERT_FALSE(garbage.ok());
  EXPECT_FALSE(garbage.error().message().empty());
  // fcntl returns -1 for a closed descriptor, which shows that the failed open closed it.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(OfflineTest, ReadsFromADescriptor) {
  const int fd = open(Fixture("ipv6_pipeline.pcap").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto p = Pcap::OpenOffline("", fd);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->FileName(), "");
  EXPECT_EQ(Collect(**p).size(), 9u);
  (*p)->Close();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the capture
}

// The capture helper's pipe may come in non-blocking mode; the handle must
// wait for data rather than fail when the writer is slower than the reader.
TEST(OfflineTest, ReadsFromANonBlockingPipeFedInPieces) {
  std::ifstream in(Fixture("eth_vlan_stacks.pcap"), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 200u);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Adds the flag to those already set on the read end. The handle has to switch it off again.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);

  std::mutex mu;
  std::condition_variable cv;
  bool more = false;
  // The writer holds back the rest until the function has seen the first frame, so the loop has to
  // go on reading while data is still to come.
  std::thread writer([&] {
    // 24 bytes of file header, 16 of record header and 60 of frame: exactly 100 bytes, so the
    // first frame is complete without the second part.
    const std::size_t first = 24 + 16 + 60;  // file header and the first frame
    (void)!write(fds[1], file.data(), first);
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers the case where the first frame is delivered before this wait begins:
    // more is then already true and the missed notification does no harm.
    cv.wait(lock, [&] { return more; });
    (void)!write(fds[1], file.data() + first, file.size() - first);
    // Closing the write end is what gives the reader its end of file; otherwise the loop would
    // wait for more data forever.
    close(fds[1]);
  });
  auto p = Pcap::OpenOffline("", fds[0]);
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::size_t n = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket*) {
    // Set under the mutex, and on the first frame alone, to release the writer.
    if (++n == 1) {
      std::lock_guard<std::mutex> lock(mu);
      more = true;
      cv.notify_one();
    }
    return false;
  });
  writer.join();
  EXPECT_EQ(n, 40u);
}

TEST(HandleTest, CloseTwiceAndUseAfterClose) {
  auto p = MustOpen("eth_vlan_stacks.pcap");
  ASSERT_TRUE(p);
  p->Close();
  p->Close();
  p->BreakLoop();
  EXPECT_FALSE(p->Getstats().ok());
  EXPECT_FALSE(p->Setfilter("tcp").ok());
  bool called = false;
  // The assignment would both record a call and stop the loop. On a closed handle the loop must
  // return without calling it.
  p->LoopWithCallbackAllocless(0, [&](TcpPacket*) { return called = true; });
  EXPECT_FALSE(called);
  // The link type is still known after the capture is closed.
  EXPECT_EQ(p->Datalink(), 1);
}

// BreakLoop from another task while the owner closes the handle and lets go
// of it: the break task must neither touch a closed capture nor a freed
// record.
TEST(HandleTest, BreakLoopRacingClose) {
  // The outcome depends on timing, so the race is repeated to let the two threads meet in
  // different orders.
  for (int i = 0; i < 200; ++i) {
    auto p = MustOpen("raw_ip.pcap");
    ASSERT_TRUE(p);
    // The thread holds its own shared_ptr, so the handle outlives p.reset() and is destroyed by
    // whichever owner lets go last.
    std::thread breaker([q = p] { q->BreakLoop(); });
    p->Close();
    p.reset();
    breaker.join();
  }
}

TEST(HandleTest, LinkTypeTexts) {
  EXPECT_EQ(DatalinkText(276), "LINUX_SLL2 (276)");
  // A link type can have a name without being one the decoder takes; PPP is missing from the
  // supported list below.
  EXPECT_EQ(DatalinkText(9), "PPP (9)");
  EXPECT_EQ(DatalinkText(101), "RAW (101)");
  EXPECT_EQ(DatalinkText(4000), "4000");
  EXPECT_EQ(SupportedDatalinksText(), "EN10MB, LINUX_SLL2, LINUX_SLL, NULL, RAW, IPV4, IPV6");
}

TEST(HandleTest, StatText) {
  Stat s;
  s.Captured = 10;
  s.DecodeErr = {{"short", 2}, {"eth", 3}};
  s.Received = 12;
  s.Dropped = 1;
  s.IfDropped = 0;
  s.ConnTracked = 7;
  // The rejections are summed, 2 + 3 = 5, and ConnTracked is not printed although it is set to 7.
  EXPECT_EQ(s.String(), "Captured: 10\nDecodeErr: 5\nReceived: 12\nDropped: 1\nIfDropped: 0");
}

// ---- Devices -------------------------------------------------------------------

TEST(DevicesTest, InterfacesFromDeviceList) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
  // A family that is neither IPv4 nor IPv6, such as Linux lists for a network card.
  sockaddr other{};
  other.sa_family = AF_PACKET;

  // Nodes point to their successor, so the lists are built from the tail. The walk goes a1, a2,
  // a3: IPv4, the packet address, IPv6.
  pcap_addr_t a3{nullptr, reinterpret_cast<sockaddr*>(&v6), nullptr, nullptr, nullptr};
  pcap_addr_t a2{&a3, &other, nullptr, nullptr, nullptr};
  pcap_addr_t a1{&a2, reinterpret_cast<sockaddr*>(&v4), nullptr, nullptr, nullptr};
  pcap_addr_t lo_addr{nullptr, reinterpret_cast<sockaddr*>(&v4), nullptr, nullptr, nullptr};
  char eth0[] = "eth0", desc[] = "first", noaddr[] = "dummy0", lo[] = "lo", empty[] = "", after[] = "after";
  // This device has an address and would be listed if the walk went on past the empty name in
  // front of it.
  pcap_if_t d_after{nullptr, after, nullptr, &lo_addr, 0};
  pcap_if_t d_empty{&d_after, empty, nullptr, &lo_addr, 0};
  pcap_if_t d_lo{&d_empty, lo, nullptr, &lo_addr, PCAP_IF_LOOPBACK};
  pcap_if_t d_noaddr{&d_lo, noaddr, nullptr, nullptr, 0};
  pcap_if_t d_eth0{&d_noaddr, eth0, desc, &a1, 0};

  const std::vector<Interface> got = InterfacesFromDevs(&d_eth0);
  ASSERT_EQ(got.size(), 2u);  // no addresses: not listed; the walk stops at the empty name
  EXPECT_EQ(got[0].Name, "eth0");
  EXPECT_EQ(got[0].Description, "first");
  // The device list gives eth0 no flags at all, yet it is expected to be up.
  EXPECT_EQ(got[0].Flags, Interface::kFlagUp);
  EXPECT_EQ(got[0].HardwareAddr, (std::array<std::uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // The packet address between the two is skipped and does not end the walk over the addresses.
  ASSERT_EQ(got[0].Addresses.size(), 2u);
  EXPECT_EQ(got[0].Addresses[0].String(), "192.0.2.7");
  EXPECT_EQ(got[0].Addresses[1].String(), "2001:db8::7");
  EXPECT_EQ(got[1].Name, "lo");
  EXPECT_EQ(got[1].Flags, Interface::kFlagUp | Interface::kFlagLoopback);
  EXPECT_EQ(got[1].HardwareAddr, (std::array<std::uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));

  // An empty name at the very start gives an empty listing, even though a usable device follows.
  EXPECT_TRUE(InterfacesFromDevs(&d_empty).empty());

  auto bad = GetNetAddr(&other);
  ASSERT_FALSE(bad.ok());
  // The number in the text is the address family; AF_PACKET is 17 on Linux.
  EXPECT_EQ(bad.error().message(), "Unsupported address type 17");
}

TEST(DevicesTest, LoopbackWithoutAddressesTakesTheAggregate) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  pcap_addr_t a{nullptr, reinterpret_cast<sockaddr*>(&v4), nullptr, nullptr, nullptr};
  char eth0[] = "eth0", npf[] = "\\Device\\NPF_Loopback", desc[] = "loop";
  // Has no addresses of its own, yet it must be listed, unlike dummy0 in the test above.
  pcap_if_t d_npf{nullptr, npf, desc, nullptr, PCAP_IF_LOOPBACK};
  pcap_if_t d_eth0{&d_npf, eth0, nullptr, &a, 0};
  const std::vector<Interface> got = InterfacesFromDevs(&d_eth0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Name, "\\Device\\NPF_Loopback");
  EXPECT_EQ(got[1].Description, "loop");
  EXPECT_EQ(got[1].Flags, Interface::kFlagUp | Interface::kFlagLoopback);
  std::vector<std::string> addrs;
  for (const IpAddr& x : got[1].Addresses) addrs.push_back(x.String());
  // The address of the other device comes first, followed by the two standard loopback addresses.
  EXPECT_EQ(addrs, (std::vector<std::string>{"192.0.2.7", "127.0.0.1", "::1"}));
}

TEST(DevicesTest, AddAddrSkipsSameTextAndNonAddresses) {
  Interface ifc;
  ifc.AddAddr(IpAddr::Parse("1.2.3.4"));
  ifc.AddAddr(IpAddr::Parse("::ffff:1.2.3.4"));  // prints as 1.2.3.4
  ifc.AddAddr(IpAddr{});
  ifc.AddAddr(IpAddr::Parse("fe80::1"));
  ASSERT_EQ(ifc.Addresses.size(), 2u);
  // Size 4 shows that the entry kept is the first one, in its IPv4 form.
  EXPECT_EQ(ifc.Addresses[0].size, 4);
  EXPECT_EQ(ifc.Addresses[1].String(), "fe80::1");
  // Three parts are not a dotted quad, so nothing is parsed and the size stays 0.
  EXPECT_EQ(IpAddr::Parse("1.2.3").size, 0);
}

// Runs against the real machine and needs a loopback device named "lo" with 127.0.0.1.
TEST(DevicesTest, FindAllDevsListsLoopback) {
  auto devs = FindAllDevs();
  ASSERT_TRUE(devs.ok()) << devs.error().message();
  bool found = false;
  for (const Interface& d : *devs) {
    if (d.Name != "lo") continue;
    found = true;
    EXPECT_EQ(d.Flags, Interface::kFlagUp | Interface::kFlagLoopback);
    std::vector<std::string> addrs;
    for (const IpAddr& a : d.Addresses) addrs.push_back(a.String());
    // Searches rather than compares the whole list, since a host may have more addresses on its
    // loopback device.
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace bm::capture
