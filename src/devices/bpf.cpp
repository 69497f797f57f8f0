/*
 * Builds the libpcap filter text for the TCP traffic to and from a device's endpoints. composeBPF
 * checks its input, picks the protocol prefix and writes either one compact clause for a shared
 * port or one clause per endpoint. On Ethernet the finished text then goes through
 * WithVlanAlternatives, which repeats it whole behind each vlan keyword.
 */
#include "devices/bpf.h"

#include "log/log.h"
#include "text/text.h"

namespace bm::devices {

std::string WithVlanAlternatives(const std::string& filter, int vlanLevels, int vlanId) {
  if (vlanLevels <= 0) return filter;
  const std::string f = "(" + filter + ")";
  std::string out = f;
  for (int j = 0; j < vlanLevels; ++j) {
    if (j == 0 && vlanId != 0) {
      Appendf(out, " or ((vlan %d) and %s)", vlanId, f);
    } else {
      Appendf(out, " or (vlan and %s)", f);
    }
  }
  return out;
}

Result<BpfFilter> composeBPF(int vlanLevels, int vlanId, unsigned n, std::int32_t dlt,
                             const Netdevice& device) {
  if (device.Binds.empty() || device.Err) return Err(Sprintf("composeBPF error: %v", device.String()));
  if (vlanId < 0 || vlanId > 4095)
    return Err(Sprintf("composeBPF error: vlan-id %d out of range 0..4095", vlanId));
  if (n > 8) n = 8;
  std::string mask;
  // n = 3 gives "&7", which passes one port in eight. With n = 8 the mask stays empty and the
  // whole byte is compared with 0.
  if (n > 0 && n < 8) mask = Sprintf("&%d", (1 << n) - 1);

  BpfFilter out;
  bool allV4 = true;
  for (const tcp::TcpAddr& b : device.Binds) {
    if (b.IP.String().find(':') != std::string::npos) allV4 = false;
  }
  out.HasIPv6 = !allV4;
  std::string filter = allV4 ? "ip proto \\tcp and (" : "tcp and (";

  const int port = device.Port();
  // The compact form has no per-endpoint port test, so it needs one common port and no
  // subsampling.
  if (port >= 0 && device.Binds.size() >= 2 && n == 0) {
    std::string dst;
    for (const tcp::TcpAddr& b : device.Binds) {
      if (!dst.empty()) dst += " or ";
      dst += "dst host " + b.IP.String();
    }
    std::string src = dst;
    for (std::size_t at = 0; (at = src.find("dst", at)) != std::string::npos; at += 3)
      src.replace(at, 3, "src");
    Appendf(filter, "(dst port %d and (%s)) or (src port %d and (%s))", port, dst, port, src);
  } else {
    bool first = true;
    for (const tcp::TcpAddr& b : device.Binds) {
      if (!first) filter += " or ";
      first = false;
      const std::string ip = b.IP.String();
      // The client port is the source port towards the server, low byte tcp[1], and the
      // destination port on the way back, low byte tcp[3]. libpcap's tcp[] does not work on IPv6,
      // so those endpoints take the plain clause.
      if (n > 0 && ip.find(':') == std::string::npos) {
        Appendf(
            filter,
            "(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and tcp[3]%s=0)",
            ip, b.Port, mask, ip, b.Port, mask);
      } else {
        Appendf(filter, "(dst host %s and dst port %d) or (src host %s and src port %d)", ip, b.Port, ip,
                b.Port);
      }
    }
  }
  filter += ")";

  if (vlanLevels > 0) {
    if (dlt == kDltEthernet) {
      filter = WithVlanAlternatives(filter, vlanLevels, vlanId);
    } else {
      log::Println("Cannot support VLAN in", device.Name, "due to DLT:", dlt, "!= DLT_EN10MB");
    }
  }
  out.Text = std::move(filter);
  return out;
}

}  // namespace bm::devices
