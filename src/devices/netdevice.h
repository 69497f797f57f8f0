// Capture devices and the server endpoints visible on each.
//
// The operator's bindings (canonical bind strings such as 10.0.0.5:6379 or
// 0.0.0.0:6379) become, per capture device, the concrete endpoints (address
// and port) whose traffic that device carries: wildcard bindings expand to
// the device's addresses, and IPv4/IPv6 mismatches are resolved or dropped.
//
// Operations that look at the host's interfaces run inside the server's
// network namespace when a namespace hook is set (SetNetNamespaceHook); the
// hook switches the calling thread and returns the function that switches it
// back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "capture/pcap.h"
#include "tcp/sniffer.h"

namespace bm::devices {

// The pseudo device of capture files: its addresses are 127.0.0.1 and ::1.
inline constexpr std::string_view kTestDevice = "BMtestDEV";

// "10.0.0.5:6379", "[::1]:6379".
std::string TcpAddrString(const tcp::TcpAddr& a);

// One capture device with its endpoints.
struct Netdevice {
  std::string Name;                 // as libpcap knows it ("any" for all devices)
  std::vector<tcp::TcpAddr> Binds;  // no duplicates, sorted by text form
  bool IsLoopback = false;
  std::optional<Error> Err;  // why the device cannot be used

  // "lo(IsLoopback 127.0.0.1:6379)": the name, then "Error " when Err is
  // set, "IsLoopback " for a loopback device, and the endpoints joined with
  // " | ".
  std::string String() const;
  // The port every endpoint shares; -1 when they differ or there are none.
  int Port() const;
};

// ---- Host interfaces -----------------------------------------------------

// One address of a host interface with its prefix length.
struct InterfaceAddr {
  capture::IpAddr IP;
  int PrefixLen = 0;
  // "10.0.0.5/24", "fe80::1/64".
  std::string String() const;
};

// One network interface of the host. Flags use the bits named by
// FlagsText: up 1, broadcast 2, loopback 4, pointtopoint 8, multicast 16,
// running 32.
struct HostInterface {
  static constexpr std::uint32_t kUp = 1, kBroadcast = 2, kLoopback = 4, kPointToPoint = 8, kMulticast = 16,
                                 kRunning = 32;
  std::string Name;
  int Index = 0;
  std::uint32_t Flags = 0;
  std::vector<InterfaceAddr> Addrs;  // IPv4 before IPv6, as the kernel lists them
};

// The set flag names joined with "|", "0" when none is set.
std::string FlagsText(std::uint32_t flags);

// The host's interfaces by index (getifaddrs), with or without addresses.
Result<std::vector<HostInterface>> HostInterfaces();

// ---- Namespace hook ------------------------------------------------------

// Switches the calling thread into the server's network namespace and
// returns the function that switches it back. Unset: nothing is switched.
using NetNamespaceHook = std::function<std::function<void()>()>;
void SetNetNamespaceHook(NetNamespaceHook hook);

// Runs the hook, if any: the function it returns (empty without a hook)
// switches back.
std::function<void()> EnterNetNamespace();

// Runs the hook (if any) for the lifetime of the guard.
class NetNamespaceGuard {
 public:
  NetNamespaceGuard();
  ~NetNamespaceGuard();
  NetNamespaceGuard(const NetNamespaceGuard&) = delete;
  NetNamespaceGuard& operator=(const NetNamespaceGuard&) = delete;

 private:
  std::function<void()> release_;
};

// ---- Devices and bindings ------------------------------------------------

// The capture device names: the single device "any".
std::vector<std::string> NetworkDevices();

// Writes the interface report once per process, then resolves the bindings
// on the given device, or on every device of NetworkDevices when the name is
// empty. Devices with an error are left out.
std::vector<Netdevice> GetCaptureDevices(std::string_view device, std::string_view bindings, bool ipv6,
                                         bool quiet);

// The endpoints of the comma-separated bind strings that the device can see.
// quiet suppresses every log line.
Netdevice DenormalizeBindings(std::string_view bindings, bool ipv6, bool quiet, std::string_view device);

// The same over a given address list (the device's addresses as listed),
// for callers and tests that already hold it. A device name and its
// loopback mark are only carried into the result.
Netdevice DenormalizeBindingsOn(std::string_view bindings, bool ipv6, bool quiet, std::string_view device,
                                const std::vector<std::string>& deviceAddrs, bool loopback);

// The global unicast addresses of the interfaces whose names contain a match
// of the regular expression (IPv6 ones only with ipv6), without duplicates.
// A pattern that does not compile is an error: "invalid interface pattern
// %q: %s".
Result<std::vector<capture::IpAddr>> SniffableDeviceIPs(std::string_view pattern, bool ipv6);
// The same over a given interface list.
Result<std::vector<capture::IpAddr>> SniffableDeviceIPsOf(std::string_view pattern, bool ipv6,
                                                          const std::vector<HostInterface>& ifaces);

// Logs the libpcap device list and the host's interface list, once per
// process (later calls do nothing).
void logInterfacesInfo();

// Whether the address is global unicast: not unspecified, loopback,
// link-local, multicast or the limited broadcast address.
bool IsGlobalUnicast(const capture::IpAddr& ip);

// Resolves a host:port bind string as a TCP address (getaddrinfo with a
// stream hint; an IPv4 result is preferred). An empty host is 0.0.0.0.
Result<tcp::TcpAddr> ResolveTCPAddr(std::string_view bind);

}  // namespace bm::devices
