// Endpoints per device, the device text form, interface-pattern addresses
// and the capture filter (every filter compiled by libpcap, and run against
// built frames where the filter's meaning is subtle).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "capture/testing/frame_builder.h"
#include "devices/bpf.h"
#include "devices/netdevice.h"
#include "devices/test_support.h"

namespace bm::devices {
namespace {

using capture::IpAddr;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keeps the stored order, so the ordered matchers used on the result also check how the endpoints
// were sorted.
std::vector<std::string> Texts(const Netdevice& d) {
  std::vector<std::string> out;
  for (const tcp::TcpAddr& b : d.Binds) out.push_back(TcpAddrString(b));
  return out;
}

// Fills a device by hand, without sorting, removing duplicates or looking at an interface, so
// composeBPF sees the bindings exactly as listed. A text that does not resolve fails the test but
// does not stop it, hence the second check before the push.
Netdevice Device(const std::vector<std::string>& binds, std::string name = "eth0") {
  Netdevice d;
  d.Name = std::move(name);
  for (const std::string& b : binds) {
    Result<tcp::TcpAddr> a = ResolveTCPAddr(b);
    EXPECT_TRUE(a.ok()) << b;
    if (a.ok()) d.Binds.push_back(*a);
  }
  return d;
}

// Both families, each with a loopback and another address, so a case shows which family a binding
// selects.
const std::vector<std::string> kHostAddrs = {"10.0.0.5/24", "127.0.0.1/8", "fe80::1/64", "::1/128"};

// Each case gives the bindings, the IPv6 switch and the device's addresses, and lists the
// endpoints expected in exact order.
TEST(DenormalizeBindings, EndpointsPerCase) {
  struct Case {
    std::string binds;
    bool ipv6;
    std::vector<std::string> addrs;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // A wildcard IPv4 binding takes the device's IPv4 addresses only, with
      // IPv6 capture on or off.
      {"0.0.0.0:6379", false, kHostAddrs, {"10.0.0.5:6379", "127.0.0.1:6379"}},
      {"0.0.0.0:6379", true, kHostAddrs, {"10.0.0.5:6379", "127.0.0.1:6379"}},
      // A wildcard IPv6 binding takes every address with IPv6 on, sorted by
      // text ('[' after the digits)...
      {"[::]:6379", true, kHostAddrs, {"10.0.0.5:6379", "127.0.0.1:6379", "[::1]:6379", "[fe80::1]:6379"}},
      // ... and becomes 0.0.0.0 with IPv6 off.
      {"[::]:6379", false, kHostAddrs, {"10.0.0.5:6379", "127.0.0.1:6379"}},
      // A specific IPv6 binding needs IPv6 on.
      {"[fe80::1]:6379", false, kHostAddrs, {}},
      {"[fe80::1]:6379", true, kHostAddrs, {"[fe80::1]:6379"}},
      // Duplicates go, mixed ports stay; an IPv4-mapped binding is IPv4.
      {"10.0.0.5:6379,127.0.0.1:7000,10.0.0.5:6379,[::ffff:10.0.0.9]:6379",
       false,
       kHostAddrs,
       {"10.0.0.5:6379", "10.0.0.9:6379", "127.0.0.1:7000"}},
      // An IPv4 binding on a device without IPv4 is dropped.
      {"10.0.0.5:6379", true, {"fe80::1/64"}, {}},
      // The unspecified IPv6 device address counts as IPv4 too, and stands
      // for 0.0.0.0 when IPv6 is off.
      {"10.0.0.5:6379", false, {"::/0"}, {"10.0.0.5:6379"}},
      // A bind string that does not resolve is skipped, the rest kept.
      {"10.0.0.5:http,127.0.0.1:6379", false, kHostAddrs, {"127.0.0.1:6379"}},
  };
  for (const Case& c : cases) {
    // The addresses are passed in rather than read from an interface, so the outcome does not
    // depend on the host.
    const Netdevice d = DenormalizeBindingsOn(c.binds, c.ipv6, true, "eth0", c.addrs, false);
    // Holds for the cases that want no endpoints too: a binding that fits none of the device's
    // addresses gives an empty list, not an error.
    EXPECT_FALSE(d.Err) << c.binds;
    EXPECT_THAT(Texts(d), ElementsAreArray(c.want)) << c.binds << " ipv6=" << c.ipv6;
  }
}

TEST(DenormalizeBindings, DeviceWithoutUsableAddresses) {
  // Neither address text is valid, so the device ends up with no IP family at all. That is an
  // error, unlike a device whose addresses merely fail to match.
  const Netdevice d = DenormalizeBindingsOn("0.0.0.0:6379", false, true, "tun0", {"garbage", "x/8"}, false);
  ASSERT_TRUE(d.Err);
  EXPECT_EQ(d.Err->message(), "iface tun0 does not support IPv4 nor IPv6");
  EXPECT_TRUE(d.Binds.empty());
}

TEST(DenormalizeBindings, LogsEveryDecisionUnlessQuiet) {
  {
    // Three bindings take three paths: a wildcard that is expanded, an IPv6 address refused while
    // IPv6 is off, and a port that does not resolve. The last two must not keep the first from
    // yielding its endpoint. The expected resolver line stops at the colon, which leaves the
    // wording of the error open.
    testing::LogRecorder rec;
    (void)DenormalizeBindings("0.0.0.0:6379,[fe80::7]:6379,10.0.0.5:http", false, false, kTestDevice);
    for (const char* line : {
             "bindingscsv 0.0.0.0:6379,[fe80::7]:6379,10.0.0.5:http iface BMtestDEV",
             "testing device addr: [127.0.0.1 ::1]",
             "ResolveTCPAddr 0.0.0.0:6379 => 0.0.0.0:6379 (IPv4)",
             "tcpAddr IP IsUnspecified",
             "if 127.0.0.1 ip 127.0.0.1 (IPv4)",
             "if ::1 ip ::1 (IPv6) -- skipping (bind is IPv4)",
             "ResolveTCPAddr [fe80::7]:6379 => [fe80::7]:6379 (IPv6) -- skipping (specific IPv6)",
             "Unable to resolve TCP address 10.0.0.5:http: ",
             "Bind: 127.0.0.1:6379 (IPv4)",
         }) {
      EXPECT_TRUE(rec.Has(line)) << line;
    }
  }
  {
    testing::LogRecorder rec;
    const Netdevice d = DenormalizeBindings("[::]:6379", false, false, kTestDevice);
    EXPECT_THAT(Texts(d), ElementsAre("127.0.0.1:6379"));
    EXPECT_TRUE(rec.Has("ResolveTCPAddr [::]:6379 => [::]:6379 (IPv6) => 0.0.0.0:6379 (IPv4)"));
  }
  {
    testing::LogRecorder rec;
    // The third argument is now true: the endpoints are still worked out, but no line may be
    // logged. ElementsAre() without arguments matches only an empty list.
    const Netdevice d = DenormalizeBindings("[::]:6379", true, true, kTestDevice);
    EXPECT_THAT(Texts(d), ElementsAre("127.0.0.1:6379", "[::1]:6379"));
    EXPECT_THAT(rec.lines(), ElementsAre());
  }
}

TEST(DenormalizeBindings, NamedDevices) {
  testing::LogRecorder rec;
  // An unknown device name is reported in the log only; the result carries no error and no
  // endpoints.
  const Netdevice none = DenormalizeBindings("0.0.0.0:6379", false, false, "no-such-device0");
  EXPECT_FALSE(none.Err);
  EXPECT_TRUE(none.Binds.empty());
  EXPECT_TRUE(rec.Has("no iface matches no-such-device0"));

  const Netdevice lo = DenormalizeBindings("0.0.0.0:6379", false, false, "lo");
  EXPECT_TRUE(lo.IsLoopback);
  EXPECT_THAT(Texts(lo), ElementsAre("127.0.0.1:6379"));
  EXPECT_TRUE(rec.Has("iface lo has addr: [127.0.0.1/8"));
  EXPECT_EQ(lo.String(), "lo(IsLoopback 127.0.0.1:6379)");

  const std::vector<Netdevice> all = GetCaptureDevices("", "0.0.0.0:6379", false, true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "any");
  // Contains rather than an exact list, because the host running the test may add endpoints for
  // its other addresses.
  EXPECT_THAT(Texts(all[0]), ::testing::Contains("127.0.0.1:6379"));
  EXPECT_TRUE(rec.Has("IFlist/pcap:"));
  EXPECT_TRUE(rec.Has("IFlist/net: <Iface: lo Flags: up|loopback|running Addrs: [127.0.0.1/8"));
}

TEST(Netdevice, TextAndPort) {
  Netdevice d = Device({"10.0.0.5:6379", "[::1]:6379"}, "any");
  EXPECT_EQ(d.String(), "any(10.0.0.5:6379 | [::1]:6379)");
  EXPECT_EQ(d.Port(), 6379);
  // The markers are set by hand on a device that still has endpoints. The text shows "Error" ahead
  // of "IsLoopback" and both ahead of the endpoints, without the error's own message.
  d.Err = Error("x");
  d.IsLoopback = true;
  EXPECT_EQ(d.String(), "any(Error IsLoopback 10.0.0.5:6379 | [::1]:6379)");
  // Differing ports and a missing endpoint both give -1; composeBPF relies on the negative value
  // to stay away from its shared-port form.
  EXPECT_EQ(Device({"10.0.0.5:6379", "10.0.0.5:6380"}).Port(), -1);
  EXPECT_EQ(Device({}).Port(), -1);
  EXPECT_EQ(FlagsText(0), "0");
  EXPECT_EQ(FlagsText(HostInterface::kUp | HostInterface::kMulticast | HostInterface::kRunning),
            "up|multicast|running");
}

TEST(SniffableDeviceIPs, GlobalUnicastOfMatchingInterfaces) {
  // The prefix length is 24 for every address, IPv6 included, as the expectations here concern
  // only the addresses.
  const auto ip = [](const char* t) { return InterfaceAddr{IpAddr::Parse(t), 24}; };
  const std::vector<HostInterface> ifaces = {
      {"lo", 1, HostInterface::kLoopback, {ip("127.0.0.1"), ip("::1")}},
      {"eth0", 2, 0, {ip("10.0.0.5"), ip("169.254.1.1"), ip("fe80::1"), ip("2001:db8::5"), ip("10.0.0.5")}},
      {"eth1", 3, 0, {ip("::ffff:192.0.2.7"), ip("224.0.0.1"), ip("255.255.255.255"), ip("0.0.0.0")}},
      {"docker0", 4, 0, {ip("172.17.0.1")}},
  };
  const auto texts = [](const Result<std::vector<IpAddr>>& r) {
    // Dereferences the result without a check, so it is meant for patterns that compile.
    std::vector<std::string> out;
    for (const IpAddr& a : *r) out.push_back(a.String());
    return out;
  };
  EXPECT_THAT(texts(SniffableDeviceIPsOf("eth.*", false, ifaces)), ElementsAre("10.0.0.5", "192.0.2.7"));
  // With IPv6 on, 2001:db8::5 joins the list while the link-local fe80::1 stays out.
  EXPECT_THAT(texts(SniffableDeviceIPsOf("^eth0$", true, ifaces)), ElementsAre("10.0.0.5", "2001:db8::5"));
  // The pattern may match anywhere in a name: "0" finds eth0 and docker0 but not eth1.
  EXPECT_THAT(texts(SniffableDeviceIPsOf("0", false, ifaces)), ElementsAre("10.0.0.5", "172.17.0.1"));
  // The interface matches, yet both of its addresses are loopback, so the list is empty even with
  // IPv6 on.
  EXPECT_THAT(texts(SniffableDeviceIPsOf("lo", true, ifaces)), ElementsAre());
  // A pattern that does not compile is an error value, never a crash.
  const Result<std::vector<IpAddr>> bad = SniffableDeviceIPsOf("eth(", false, ifaces);
  // Must be an ASSERT, since the next line reads the error, which exists only on failure.
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("invalid interface pattern \"eth(\": "));
  EXPECT_FALSE(SniffableDeviceIPs("[", false).ok());
}

// Compiles the filter as the capture would, on a dead handle of the link
// type.
std::string CompileError(const std::string& filter, int dlt) {
  // A dead handle needs no device and no capture rights; it only gives the compiler a link type
  // and a snapshot length.
  pcap_t* p = pcap_open_dead(dlt, 65535);
  bpf_program prog{};
  std::string err;
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    // Copied into a string before pcap_close, because the message lives inside the handle.
    err = pcap_geterr(p);
  } else {
    // Only a successful compile leaves a program to free.
    pcap_freecode(&prog);
  }
  pcap_close(p);
  return err;
}

TEST(ComposeBPF, EveryFormCompiles) {
  struct Case {
    int vlanLevels, vlanId;
    unsigned n;
    int dlt;
    std::vector<std::string> binds;
    std::string want;
    bool ipv6;
  };
  // The shared-port filter for two endpoints, already in the parentheses that the VLAN form puts
  // around each copy. The last case strips them again with substr, because a filter without VLAN
  // alternatives is not wrapped.
  const std::string F2 =
      "(ip proto \\tcp and ((dst port 6379 and (dst host 10.0.0.5 or dst host 127.0.0.1)) or "
      "(src port 6379 and (src host 10.0.0.5 or src host 127.0.0.1))))";
  // The values stand in the order of the struct: levels, id, n, link type, endpoints, text,
  // HasIPv6. The subsampling masks follow from n, as 2 gives &3 and 7 gives &127.
  const std::vector<Case> cases = {
      {0,
       0,
       0,
       1,
       {"10.0.0.5:6379"},
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src port 6379))",
       false},
      {0,
       0,
       0,
       113,
       {"10.0.0.5:6379", "127.0.0.1:6379"},
       "ip proto \\tcp and ((dst port 6379 and (dst host 10.0.0.5 or dst host 127.0.0.1)) or (src port 6379 "
       "and "
       "(src host 10.0.0.5 or src host 127.0.0.1)))",
       false},
      {0,
       0,
       2,
       1,
       {"10.0.0.5:6379"},
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&3=0) or (src host 10.0.0.5 and "
       "src port "
       "6379 and tcp[3]&3=0))",
       false},
      // Exponents above 8 act as 8: the whole low byte.
      {0,
       0,
       9,
       1,
       {"10.0.0.5:6379"},
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]=0) or (src host 10.0.0.5 and src "
       "port "
       "6379 and tcp[3]=0))",
       false},
      {0,
       0,
       7,
       1,
       {"10.0.0.5:6379"},
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&127=0) or (src host 10.0.0.5 and "
       "src "
       "port 6379 and tcp[3]&127=0))",
       false},
      // Mixed ports: one clause per endpoint.
      {0,
       0,
       0,
       1,
       {"10.0.0.5:6379", "10.0.0.5:6380"},
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src port 6379) "
       "or (dst "
       "host 10.0.0.5 and dst port 6380) or (src host 10.0.0.5 and src port 6380))",
       false},
      // An IPv6 endpoint: the plain tcp prefix, never subsampled.
      {0,
       0,
       1,
       1,
       {"10.0.0.5:6379", "[2001:db8::5]:6379"},
       "tcp and ((dst host 10.0.0.5 and dst port 6379 and tcp[1]&1=0) or (src host 10.0.0.5 and src port "
       "6379 and "
       "tcp[3]&1=0) or (dst host 2001:db8::5 and dst port 6379) or (src host 2001:db8::5 and src port 6379))",
       true},
      // An IPv4-mapped endpoint is written in its 4-byte form.
      {0,
       0,
       0,
       1,
       {"[::ffff:10.0.0.9]:6379"},
       "ip proto \\tcp and ((dst host 10.0.0.9 and dst port 6379) or (src host 10.0.0.9 and src port 6379))",
       false},
      // VLAN alternatives on Ethernet: F, the id-matching tag, a bare tag.
      {2,
       100,
       0,
       1,
       {"10.0.0.5:6379", "127.0.0.1:6379"},
       F2 + " or ((vlan 100) and " + F2 + ") or (vlan and " + F2 + ")",
       false},
      {1, 0, 0, 1, {"10.0.0.5:6379", "127.0.0.1:6379"}, F2 + " or (vlan and " + F2 + ")", false},
      // Not on a cooked capture.
      {1, 0, 0, 113, {"10.0.0.5:6379", "127.0.0.1:6379"}, F2.substr(1, F2.size() - 2), false},
  };
  for (const Case& c : cases) {
    const Result<BpfFilter> f = composeBPF(c.vlanLevels, c.vlanId, c.n, c.dlt, Device(c.binds));
    // Stops the test on an error, as the lines below dereference the result.
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->Text, c.want);
    EXPECT_EQ(f->HasIPv6, c.ipv6) << c.want;
    // Comparing texts would not notice a wanted string that libpcap rejects. The compile uses the
    // link type of the case, because the meaning of a filter depends on it.
    EXPECT_EQ(CompileError(f->Text, c.dlt), "") << f->Text;
  }
}

TEST(ComposeBPF, VlanOnOtherLinkTypesIsLogged) {
  testing::LogRecorder rec;
  // Asking for VLAN on another link type is not an error: the call still succeeds and only logs
  // why the alternatives are missing.
  ASSERT_TRUE(composeBPF(1, 0, 0, 113, Device({"10.0.0.5:6379"}, "any")).ok());
  EXPECT_TRUE(rec.Has("Cannot support VLAN in any due to DLT: 113 != DLT_EN10MB"));
}

TEST(ComposeBPF, Errors) {
  Netdevice empty;
  empty.Name = "eth0";
  EXPECT_EQ(composeBPF(0, 0, 0, 1, empty).error().message(), "composeBPF error: eth0()");
  Netdevice failed = Device({"10.0.0.5:6379"});
  // This device has a valid endpoint, so the error mark alone must cause the refusal.
  failed.Err = Error("x");
  EXPECT_EQ(composeBPF(0, 0, 0, 1, failed).error().message(), "composeBPF error: eth0(Error 10.0.0.5:6379)");
  // 4096 and -1 lie just outside the range on either side; 4095 is the largest id accepted.
  EXPECT_FALSE(composeBPF(1, 4096, 0, 1, Device({"10.0.0.5:6379"})).ok());
  EXPECT_FALSE(composeBPF(1, -1, 0, 1, Device({"10.0.0.5:6379"})).ok());
  EXPECT_TRUE(composeBPF(1, 4095, 0, 1, Device({"10.0.0.5:6379"})).ok());
}

// Runs the filter over one built frame.
bool Matches(const std::string& filter, const capture::testing::TcpSegment& seg,
             const capture::testing::LinkSpec& link) {
  const capture::testing::Bytes frame = capture::testing::BuildFrame(seg, link);
  // The handle takes the link type of the built frame, so that the compiled offsets fit its
  // header.
  pcap_t* p = pcap_open_dead(capture::testing::Dlt(link.link), 65535);
  bpf_program prog{};
  EXPECT_EQ(pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(p);
  pcap_pkthdr hdr{};
  // Equal lengths mark the frame as captured whole; a filter that loads bytes beyond caplen would
  // reject it.
  hdr.caplen = hdr.len = static_cast<bpf_u_int32>(frame.size());
  // The return value is zero for no match and otherwise a length, hence the comparison with 0.
  const bool match = pcap_offline_filter(&prog, &hdr, frame.data()) != 0;
  pcap_freecode(&prog);
  pcap_close(p);
  return match;
}

TEST(ComposeBPF, FiltersWhatItSays) {
  using capture::testing::LinkSpec;
  using capture::testing::TcpSegment;
  // One endpoint per family on the same port: with n = 0 this takes the shared-port form, with n =
  // 2 the form with one clause per endpoint.
  const Netdevice dev = Device({"10.0.0.2:6379", "[2001:db8::2]:6379"});
  // Port 40000 is 0x9C40, whose low byte 0x40 has its two lowest bits clear, so it passes the &3
  // test.
  const TcpSegment toServer{.src = "10.0.0.1", .sport = 40000, .dst = "10.0.0.2", .dport = 6379};
  const TcpSegment fromServer{.src = "10.0.0.2", .sport = 6379, .dst = "10.0.0.1", .dport = 40000};
  const TcpSegment odd{.src = "10.0.0.1", .sport = 40001, .dst = "10.0.0.2", .dport = 6379};
  // Uses the odd client port on purpose, so a match under subsampling can only come from the IPv6
  // exemption.
  const TcpSegment v6{.src = "2001:db8::1", .sport = 40001, .dst = "2001:db8::2", .dport = 6379};
  // Differs from toServer only in the server address, which isolates the host test.
  const TcpSegment other{.src = "10.0.0.1", .sport = 40000, .dst = "10.0.0.3", .dport = 6379};
  const LinkSpec plain{};
  const LinkSpec q{.vlan_tags = {0x8100}};             // id 1
  const LinkSpec qinq{.vlan_tags = {0x88A8, 0x8100}};  // 802.1ad stacked
  const LinkSpec three{.vlan_tags = {0x88A8, 0x8100, 0x8100}};

  const std::string f0 = composeBPF(0, 0, 2, 1, dev)->Text;
  EXPECT_TRUE(Matches(f0, toServer, plain));
  EXPECT_TRUE(Matches(f0, fromServer, plain));
  EXPECT_FALSE(Matches(f0, odd, plain));  // client port 40001: low bits set
  EXPECT_TRUE(Matches(f0, v6, plain));    // IPv6 is never subsampled
  EXPECT_FALSE(Matches(f0, other, plain));
  EXPECT_FALSE(Matches(f0, toServer, q));  // no VLAN alternatives asked

  // Two levels cover frames with no, one or two tags. The frame with three tags falls outside,
  // since no alternative moves the offsets far enough.
  const std::string f2 = composeBPF(2, 0, 0, 1, dev)->Text;
  EXPECT_TRUE(Matches(f2, toServer, plain));
  EXPECT_TRUE(Matches(f2, fromServer, q));
  EXPECT_TRUE(Matches(f2, toServer, qinq));
  EXPECT_TRUE(Matches(f2, v6, qinq));
  // A tag must not loosen the filter: the address is still checked behind it.
  EXPECT_FALSE(Matches(f2, other, qinq));
  EXPECT_FALSE(Matches(f2, toServer, three));

  // The first tag must carry the id; deeper alternatives do not look at it.
  EXPECT_TRUE(Matches(composeBPF(1, 1, 0, 1, dev)->Text, toServer, q));
  // The same frame with tag id 1 is refused when 7 is asked for, and the untagged part of the
  // filter does not let it in either.
  EXPECT_FALSE(Matches(composeBPF(1, 7, 0, 1, dev)->Text, toServer, q));
}

TEST(ComposeBPF, WideDevicesStillCompile) {
  // Many endpoints with subsampling and two VLAN levels: long, but libpcap
  // takes it (the kernel limit is checked when it is installed).
  std::vector<std::string> binds;
  // Ports 6001 to 6064 all differ and n is 3, so each endpoint gets its own clause; with two VLAN
  // levels the filter holds them three times, 192 in all.
  for (int i = 1; i <= 64; ++i)
    binds.push_back("10.0.0." + std::to_string(i) + ":" + std::to_string(6000 + i));
  const Result<BpfFilter> f = composeBPF(2, 0, 3, 1, Device(binds));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(CompileError(f->Text, 1), "");
}

}  // namespace
}  // namespace bm::devices
