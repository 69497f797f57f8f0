#include "devices/netdevice.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "log/log.h"
#include "text/text.h"

namespace bm::devices {
namespace {

using capture::IpAddr;

// The 4-byte form of an IPv4 or IPv4-mapped address; size 0 otherwise.
IpAddr To4(const IpAddr& ip) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  IpAddr out;
  if (ip.size == 4) return ip;
  if (ip.size == 16 && std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    std::memcpy(out.bytes.data(), ip.bytes.data() + 12, 4);
    out.size = 4;
  }
  return out;
}

bool IsUnspecified(const IpAddr& ip) {
  // Without this check an address of size 0 would pass, because all_of is true on an empty range.
  if (ip.size == 0) return false;
  const IpAddr v4 = To4(ip);
  const IpAddr& a = v4.size == 4 ? v4 : ip;
  return std::all_of(a.bytes.begin(), a.bytes.begin() + a.size, [](std::uint8_t b) { return b == 0; });
}

IpAddr Ipv4Zero() { return IpAddr::Parse("0.0.0.0"); }

// Keeps empty pieces: "a,,b" gives three and an empty text gives one. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> SplitComma(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

int PrefixLen(const struct sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* b = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// Maps the platform's IFF_ bits onto the HostInterface bits, whose order FlagsText relies on;
// platform bits without a counterpart are dropped.
std::uint32_t FlagsOf(unsigned int f) {
  std::uint32_t out = 0;
  if (f & IFF_UP) out |= HostInterface::kUp;
  if (f & IFF_BROADCAST) out |= HostInterface::kBroadcast;
  if (f & IFF_LOOPBACK) out |= HostInterface::kLoopback;
  if (f & IFF_POINTOPOINT) out |= HostInterface::kPointToPoint;
  if (f & IFF_MULTICAST) out |= HostInterface::kMulticast;
  if (f & IFF_RUNNING) out |= HostInterface::kRunning;
  return out;
}

// Above every level the logger can be set to: a quiet caller's lines.
constexpr int kSilent = log::kSource + 1;

// Guards g_hook, which may be replaced while another thread is about to enter the namespace.
std::mutex g_hookMu;
NetNamespaceHook g_hook;
// The two flags are claimed with exchange(true), so when threads race, one of them writes the line
// and the others see true.
std::atomic<bool> g_interfacesLogged{false};
std::atomic<bool> g_netPackageLogged{false};

}  // namespace

// Mapped addresses print in IPv4 form without brackets. DenormalizeBindingsOn uses this text as
// its sort and duplicate key, so changing the format changes which endpoints merge and their
// order.
std::string TcpAddrString(const tcp::TcpAddr& a) {
  const IpAddr v4 = To4(a.IP);
  if (v4.size == 4) return Sprintf("%s:%d", v4.String(), a.Port);
  return Sprintf("[%s]:%d", a.IP.String(), a.Port);
}

std::string Netdevice::String() const {
  std::string binds;
  for (const tcp::TcpAddr& b : Binds) {
    if (!binds.empty()) binds += " | ";
    binds += TcpAddrString(b);
  }
  std::string marks;
  if (Err) marks += "Error ";
  if (IsLoopback) marks += "IsLoopback ";
  return Sprintf("%s(%s%s)", Name, marks, binds);
}

int Netdevice::Port() const {
  if (Binds.empty()) return -1;
  for (const tcp::TcpAddr& b : Binds) {
    if (b.Port != Binds.front().Port) return -1;
  }
  return Binds.front().Port;
}

std::string InterfaceAddr::String() const { return Sprintf("%s/%d", IP.String(), PrefixLen); }

std::string FlagsText(std::uint32_t flags) {
  // Indexed by bit number, so the order must follow the HostInterface constants: flags 5 (bits 0
  // and 2) print as "up|loopback".
  static constexpr const char* kNames[] = {"up",           "broadcast", "loopback",
                                           "pointtopoint", "multicast", "running"};
  std::string out;
  for (int bit = 0; bit < 6; ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    if (!out.empty()) out += '|';
    out += kNames[bit];
  }
  return out.empty() ? "0" : out;
}

// getifaddrs returns an entry per address, so an interface name can repeat; entries are merged by
// name, and the flags come from the first entry seen.
Result<std::vector<HostInterface>> HostInterfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Err(Sprintf("getifaddrs: %s", std::strerror(errno)));
  std::vector<HostInterface> out;
  // Holds positions instead of pointers because out reallocates as it grows. The positions go
  // stale once out is sorted, so the map must not be used after that.
  std::map<std::string, std::size_t> byName;
  for (const struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto [it, fresh] = byName.emplace(a->ifa_name, out.size());
    if (fresh) {
      HostInterface h;
      h.Name = a->ifa_name;
      h.Index = static_cast<int>(if_nametoindex(a->ifa_name));
      h.Flags = FlagsOf(a->ifa_flags);
      out.push_back(std::move(h));
    }
    // Entries without an address, or of a family other than IPv4 and IPv6, have already registered
    // their interface above, which is how interfaces without addresses get into the list.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    Result<IpAddr> ip = capture::GetNetAddr(a->ifa_addr);
    if (!ip.ok()) continue;
    out[it->second].Addrs.push_back(InterfaceAddr{*ip, PrefixLen(a->ifa_netmask)});
  }
  freeifaddrs(list);
  // A stable sort keeps the listing order among equal indexes. if_nametoindex gives 0 when it
  // fails, which places such an interface first.
  std::stable_sort(out.begin(), out.end(),
                   [](const HostInterface& x, const HostInterface& y) { return x.Index < y.Index; });
  return out;
}

void SetNetNamespaceHook(NetNamespaceHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMu);
  g_hook = std::move(hook);
}

// Copies the hook under the lock but runs it outside, so a slow hook doesn't block others and one
// that calls SetNetNamespaceHook doesn't deadlock.
std::function<void()> EnterNetNamespace() {
  NetNamespaceHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMu);
    hook = g_hook;
  }
  return hook ? hook() : std::function<void()>();
}

// The hook switches the calling thread, so the guard must be destroyed on the thread that created
// it.
NetNamespaceGuard::NetNamespaceGuard() : release_(EnterNetNamespace()) {}

NetNamespaceGuard::~NetNamespaceGuard() {
  // Empty when no hook is set, and calling an empty std::function would throw.
  if (release_) release_();
}

std::vector<std::string> NetworkDevices() { return {"any"}; }

bool IsGlobalUnicast(const IpAddr& ip) {
  const IpAddr v4 = To4(ip);
  if (v4.size == 4) {
    const auto& b = v4.bytes;
    if (IsUnspecified(v4)) return false;
    if (b[0] == 127) return false;                                               // loopback
    if (b[0] >= 224 && b[0] <= 239) return false;                                // multicast
    if (b[0] == 169 && b[1] == 254) return false;                                // link-local
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;  // limited broadcast
    return true;
  }
  if (ip.size != 16) return false;
  const auto& b = ip.bytes;
  if (IsUnspecified(ip)) return false;
  static constexpr std::uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b.data(), kLoop, 16) == 0) return false;
  if (b[0] == 0xff) return false;                           // multicast
  // The mask keeps the top two bits of the second byte, so fe80 through febf match (0xbf & 0xc0 =
  // 0x80) while fec0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

Result<tcp::TcpAddr> ResolveTCPAddr(std::string_view bind) {
  std::string_view host, port;
  if (bind.starts_with('[')) {
    // In "[::1]:6379" the "]:" is at position 4, so the host is the 3 characters from position 1
    // and the port starts at 6.
    const std::size_t close = bind.find("]:");
    if (close == std::string_view::npos) return Err(Sprintf("address %s: missing port in address", bind));
    host = bind.substr(1, close - 1);
    port = bind.substr(close + 2);
  } else {
    // The last colon separates the port, so an unbracketed "::1:6379" splits into "::1" and
    // "6379".
    const std::size_t colon = bind.rfind(':');
    if (colon == std::string_view::npos) return Err(Sprintf("address %s: missing port in address", bind));
    host = bind.substr(0, colon);
    port = bind.substr(colon + 1);
  }
  // At most five digits keeps std::stoi from overflowing and throwing; 99999 still gets through
  // and is refused by the range check below. Signs and spaces are rejected too.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Err(Sprintf("address %s: invalid port", bind));
  }
  const int portNum = std::stoi(std::string(port));
  if (portNum > 65535) return Err(Sprintf("address %s: invalid port", bind));
  if (host.empty()) return tcp::TcpAddr{Ipv4Zero(), static_cast<std::uint16_t>(portNum)};

  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may return the same address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  // getaddrinfo needs a terminated string, which a view into the bind text does not provide.
  const std::string hostText(host);
  if (const int rc = getaddrinfo(hostText.c_str(), nullptr, &hints, &res); rc != 0) {
    return Err(Sprintf("lookup %s: %s", host, gai_strerror(rc)));
  }
  std::optional<IpAddr> first, firstV4;
  for (const struct addrinfo* a = res; a != nullptr; a = a->ai_next) {
    Result<IpAddr> ip = capture::GetNetAddr(a->ai_addr);
    if (!ip.ok()) continue;
    // Remembers the first usable address as well as the first IPv4 one, so a name with both kinds
    // resolves to IPv4 whatever order the resolver returns.
    if (!first) first = *ip;
    if (!firstV4 && To4(*ip).size == 4) firstV4 = *ip;
  }
  freeaddrinfo(res);
  if (!first) return Err(Sprintf("lookup %s: no suitable address found", host));
  return tcp::TcpAddr{firstV4 ? *firstV4 : *first, static_cast<std::uint16_t>(portNum)};
}

Netdevice DenormalizeBindingsOn(std::string_view bindings, bool ipv6, bool quiet, std::string_view device,
                                const std::vector<std::string>& deviceAddrs, bool loopback) {
  Netdevice dev;
  dev.Name = std::string(device);
  dev.IsLoopback = loopback;
  const int info = quiet ? kSilent : log::kInfo;
  const int debug = quiet ? kSilent : log::kDebug;
  const int warn = quiet ? kSilent : log::kWarn;

  // Step 3: what the device's addresses offer.
  struct DevAddr {
    std::string text;
    IpAddr ip;
    bool v4;
  };
  std::vector<DevAddr> addrs;
  bool hasV4 = false, hasV6 = false;
  for (const std::string& text : deviceAddrs) {
    const IpAddr ip = IpAddr::Parse(std::string_view(text).substr(0, text.find('/')));
    if (ip.size == 0) continue;
    const IpAddr v4 = To4(ip);
    if (v4.size == 4) {
      hasV4 = true;
      addrs.push_back({text, v4, true});
    } else {
      hasV6 = true;
      if (IsUnspecified(ip)) hasV4 = true;
      addrs.push_back({text, ip, false});
    }
  }
  if (!hasV4 && !hasV6) {
    dev.Err = Error(Sprintf("iface %s does not support IPv4 nor IPv6", device));
    log::Writef(info, "%s", dev.Err->message());
    return dev;
  }

  std::vector<tcp::TcpAddr> out;
  for (std::string_view bind : SplitComma(bindings)) {
    Result<tcp::TcpAddr> r = ResolveTCPAddr(bind);
    if (!r.ok()) {
      log::Writef(warn, "Unable to resolve TCP address %s: %s", bind, r.error().message());
      continue;
    }
    tcp::TcpAddr addr = *r;
    bool bindIsV4;
    const IpAddr v4 = To4(addr.IP);
    if (v4.size == 4) {
      // Stores the 4-byte form so that a mapped address is labelled IPv4 in the final log, which
      // looks at the size.
      addr.IP = v4;
      if (!hasV4) {
        log::Writeln(info, "ResolveTCPAddr", bind, "=>", TcpAddrString(addr),
                     "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      log::Writeln(info, "ResolveTCPAddr", bind, "=>", TcpAddrString(addr), "(IPv4)");
      bindIsV4 = true;
    } else if (ipv6 && hasV6) {
      log::Writeln(info, "ResolveTCPAddr", bind, "=>", TcpAddrString(addr), "(IPv6)");
      bindIsV4 = false;
    } else if (IsUnspecified(addr.IP)) {
      const tcp::TcpAddr zero{Ipv4Zero(), addr.Port};
      log::Writeln(info, "ResolveTCPAddr", bind, "=>", TcpAddrString(addr), "(IPv6) =>", TcpAddrString(zero),
                   "(IPv4)");
      addr = zero;
      bindIsV4 = true;
    } else {
      log::Writeln(info, "ResolveTCPAddr", bind, "=>", TcpAddrString(addr),
                   "(IPv6) -- skipping (specific IPv6)");
      continue;
    }

    // A specific address is kept as it is, having been matched against the device by family and
    // not by address. Wildcards go on to the expansion below.
    if (!IsUnspecified(addr.IP)) {
      log::Writef(debug, bindIsV4 ? "ip %s (IPv4)" : "ip %s (IPv6)", TcpAddrString(addr));
      out.push_back(addr);
      continue;
    }
    log::Writef(debug, "tcpAddr IP IsUnspecified");
    for (const DevAddr& d : addrs) {
      const std::string ipText = d.ip.String();
      if (d.v4) {
        log::Writeln(debug, "if", d.text, "ip", ipText, "(IPv4)");
        out.push_back(tcp::TcpAddr{d.ip, addr.Port});
      } else if (bindIsV4) {
        log::Writeln(debug, "if", d.text, "ip", ipText, "(IPv6) -- skipping (bind is IPv4)");
      } else if (ipv6) {
        log::Writeln(debug, "if", d.text, "ip", ipText, "(IPv6)");
        out.push_back(tcp::TcpAddr{d.ip, addr.Port});
      } else if (!IsUnspecified(d.ip)) {
        log::Writeln(debug, "if", d.text, "ip", ipText, "(IPv6) -- skipping");
      } else {
        log::Writeln(debug, "if", d.text, "ip", ipText, "(IPv6) =>", "0.0.0.0", "(IPv4)");
        out.push_back(tcp::TcpAddr{Ipv4Zero(), addr.Port});
      }
    }
  }

  // Step 7: one endpoint per text form, in byte order of the text.
  std::vector<std::pair<std::string, tcp::TcpAddr>> keyed;
  for (const tcp::TcpAddr& a : out) keyed.emplace_back(TcpAddrString(a), a);
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  keyed.erase(std::unique(keyed.begin(), keyed.end(),
                          [](const auto& x, const auto& y) { return x.first == y.first; }),
              keyed.end());
  for (const auto& [text, a] : keyed) {
    log::Writef(info, a.IP.size == 4 ? "Bind: %s (IPv4)" : "Bind: %s (IPv6)", text);
    dev.Binds.push_back(a);
  }
  return dev;
}

// Finds the device's addresses by kind: fixed ones for the test device, those of every interface
// for "any", otherwise those of the interface with exactly that name. Failures differ: "any"
// without addresses sets Err, while a named device that is missing or has no address returns with
// empty Binds and no Err.
Netdevice DenormalizeBindings(std::string_view bindings, bool ipv6, bool quiet, std::string_view device) {
  const int info = quiet ? kSilent : log::kInfo;
  const int warn = quiet ? kSilent : log::kWarn;
  log::Writef(info, "bindingscsv %s iface %s", bindings, device);

  std::vector<std::string> addrs;
  bool loopback = false;
  if (device == kTestDevice) {
    addrs = {"127.0.0.1", "::1"};
    log::Writef(info, "testing device addr: %v", addrs);
  } else {
    // The guard lives inside the lambda, so the thread is switched back once the listing is done;
    // host names in the bindings are resolved after that.
    Result<std::vector<HostInterface>> ifaces = [] {
      NetNamespaceGuard ns;
      return HostInterfaces();
    }();
    if (device == "any") {
      if (ifaces.ok()) {
        for (const HostInterface& h : *ifaces) {
          for (const InterfaceAddr& a : h.Addrs) addrs.push_back(a.String());
        }
      }
      // Covers both a failed listing and one without addresses; in the latter case the message
      // ends after the colon.
      if (addrs.empty()) {
        Netdevice dev;
        dev.Name = std::string(device);
        dev.Err = Error(Sprintf("iface %s error retrieving addresses: %s", device,
                                ifaces.ok() ? std::string() : ifaces.error().message()));
        log::Writef(warn, "%s", dev.Err->message());
        return dev;
      }
      log::Writef(info, "iface %s addresses: %v", device, addrs);
    } else {
      // Testing quiet first means a quiet call leaves the flag alone, and the next call that logs
      // still writes the line.
      if (!quiet && !g_netPackageLogged.exchange(true)) {
        log::Printf("Using net package to list network interfaces");
      }
      Netdevice dev;
      dev.Name = std::string(device);
      if (!ifaces.ok()) {
        log::Writef(info, "iface %s err: %s", device, ifaces.error().message());
        return dev;
      }
      const auto it = std::find_if(ifaces->begin(), ifaces->end(),
                                   [&](const HostInterface& h) { return h.Name == device; });
      if (it == ifaces->end()) {
        log::Writef(info, "no iface matches %s", device);
        return dev;
      }
      loopback = (it->Flags & HostInterface::kLoopback) != 0;
      // Set here as well so that the early return for an interface without addresses still carries
      // the loopback mark.
      dev.IsLoopback = loopback;
      std::vector<std::string> texts;
      for (const InterfaceAddr& a : it->Addrs) texts.push_back(a.String());
      if (texts.empty()) {
        log::Writef(info, "iface %s has no addr", device);
        return dev;
      }
      log::Writef(info, "iface %s has addr: %v", device, texts);
      addrs = std::move(texts);
    }
  }
  return DenormalizeBindingsOn(bindings, ipv6, quiet, device, addrs, loopback);
}

std::vector<Netdevice> GetCaptureDevices(std::string_view device, std::string_view bindings, bool ipv6,
                                         bool quiet) {
  logInterfacesInfo();
  std::vector<std::string> names =
      device.empty() ? NetworkDevices() : std::vector<std::string>{std::string(device)};
  std::vector<Netdevice> out;
  for (const std::string& name : names) {
    Netdevice d = DenormalizeBindings(bindings, ipv6, quiet, name);
    // Tests Err and not Binds, so a device on which no binding matched stays in the result with an
    // empty endpoint list.
    if (!d.Err) out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<IpAddr>> SniffableDeviceIPsOf(std::string_view pattern, bool ipv6,
                                                 const std::vector<HostInterface>& ifaces) {
  RE2::Options opts;
  // The compile error goes back to the caller in the result, so RE2 need not log it as well.
  opts.set_log_errors(false);
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re.ok()) return Err(Sprintf("invalid interface pattern %q: %s", pattern, re.error()));
  std::vector<IpAddr> out;
  std::vector<std::string> seen;
  for (const HostInterface& h : ifaces) {
    // The match is unanchored: "eth0" also selects "veth0", "^eth0$" selects that one name, and an
    // empty pattern selects every interface.
    if (!RE2::PartialMatch(h.Name, re)) continue;
    for (const InterfaceAddr& a : h.Addrs) {
      IpAddr ip = To4(a.IP);
      // Size 0 means there is no IPv4 form. Mapped addresses do have one, so they are kept even
      // with ipv6 off.
      if (ip.size == 0) {
        if (!ipv6) continue;
        ip = a.IP;
      }
      if (!IsGlobalUnicast(ip)) continue;
      const std::string text = ip.String();
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.push_back(text);
      out.push_back(ip);
    }
  }
  return out;
}

Result<std::vector<IpAddr>> SniffableDeviceIPs(std::string_view pattern, bool ipv6) {
  // The namespace is needed for the listing alone; matching runs after the thread is switched
  // back. A failed listing is reported before the pattern is looked at.
  Result<std::vector<HostInterface>> ifaces = [] {
    NetNamespaceGuard ns;
    return HostInterfaces();
  }();
  if (!ifaces.ok()) return ifaces.error();
  return SniffableDeviceIPsOf(pattern, ipv6, *ifaces);
}

void logInterfacesInfo() {
  // The flag is claimed before any listing, so a failed report is not retried by later calls.
  if (g_interfacesLogged.exchange(true)) return;
  // Covers both listings, so the libpcap and host reports describe the same namespace. They are
  // independent: if the first fails, the second is still written.
  NetNamespaceGuard ns;
  if (Result<std::vector<capture::Interface>> devs = capture::FindAllDevs(); !devs.ok()) {
    log::Warnf("IFlist/pcap: cannot list network interfaces: %v", devs.error().message());
  } else if (devs->empty()) {
    log::Warnf("IFlist/pcap: no network interfaces detected");
  } else {
    std::string line = "IFlist/pcap:";
    for (const capture::Interface& d : *devs) {
      Appendf(line, " <Iface: %s Flags: %s Addrs: %v>", d.Name, FlagsText(d.Flags), d.Addresses);
    }
    log::Printf("%s", line);
  }
  if (Result<std::vector<HostInterface>> ifaces = HostInterfaces(); !ifaces.ok()) {
    log::Warnf("IFlist/net: cannot list network interfaces: %v", ifaces.error().message());
  } else if (ifaces->empty()) {
    log::Warnf("IFlist/net: no network interfaces detected");
  } else {
    std::string line = "IFlist/net:";
    for (const HostInterface& h : *ifaces) {
      Appendf(line, " <Iface: %s Flags: %s Addrs: %v>", h.Name, FlagsText(h.Flags), h.Addrs);
    }
    log::Printf("%s", line);
  }
}

}  // namespace bm::devices
