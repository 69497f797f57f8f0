// The capture filter of a device: the TCP traffic of its server endpoints,
// optionally one client connection in 2^n (by the client port's low bits),
// and optionally the same traffic inside VLAN tags.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "devices/netdevice.h"

namespace bm::devices {

// Link types the filter cares about.
inline constexpr std::int32_t kDltEthernet = 1;
inline constexpr std::int32_t kDltLinuxSll = 113;

// The kernel refuses longer socket filters; libpcap then filters in user
// space, after every frame was copied out of the kernel.
inline constexpr std::uint32_t kKernelFilterMaxInsns = 4096;

struct BpfFilter {
  std::string Text;
  bool HasIPv6 = false;  // an endpoint is an IPv6 address
};

// The filter of the device's endpoints. Addresses are written in their
// binary-derived text form (IPv4-mapped ones as IPv4, never with a zone).
// n is capped at 8 (one connection in 256); IPv6 endpoints are never
// subsampled. VLAN alternatives (vlanLevels of them, the first with vlanId
// when it is not 0) are added on Ethernet only; on any other link type an
// info line says why not. Errors: "composeBPF error: %v" (the device) when
// it has no endpoints or an error; a vlanId outside 0..4095.
Result<BpfFilter> composeBPF(int vlanLevels, int vlanId, unsigned n, std::int32_t dlt,
                             const Netdevice& device);

// F, then " or ((vlan ID) and F)" / " or (vlan and F)" per level, F being the
// filter in parentheses; libpcap's vlan keyword shifts every later offset,
// so the k-th alternative matches frames with k tags. The filter itself
// when vlanLevels <= 0.
std::string WithVlanAlternatives(const std::string& filter, int vlanLevels, int vlanId);

}  // namespace bm::devices
