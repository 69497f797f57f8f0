// Building a connection sniffer over its capture source: a live device, a
// capture file, or the capture helper's stream.
//
// Live and file sniffers get the device's filter installed (setup); the
// helper filters by itself. A live or file sniffer owns its capture through
// the capture source, which its Run closes; a failed construction closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/result.h"
#include "capture/pcap.h"
#include "devices/bpf.h"
#include "devices/helper.h"
#include "devices/netdevice.h"
#include "tcp/handler.h"
#include "tcp/sniffer.h"

namespace bm::devices {

// The shortest libpcap read timeout used for a live capture.
inline constexpr int kMinTimeoutMs = 10;

using tcp::LibpcapTcpPacketGenerator;
using SynQueue = std::shared_ptr<Channel<tcp::TcpConnectionSniffer::Duration>>;

// The outcome of building a sniffer. On failure `error` holds the message;
// `ipv6Issue` marks an ErrorIPv6issue: the filter was refused on a device
// with an IPv6 endpoint, so the caller may retry with IPv6 capture off.
struct SnifferResult {
  std::shared_ptr<tcp::TcpConnectionSniffer> sniffer;
  Error error;
  bool ipv6Issue = false;

  bool ok() const { return sniffer != nullptr; }
  static SnifferResult Failure(Error e, bool ipv6Issue = false) { return {nullptr, std::move(e), ipv6Issue}; }
};

// Opens a live capture: create, buffer size, snapshot length, the
// promiscuous flag only when asked (a failure there is only logged), a
// timeout of at least 10 ms, activate. A failing step is logged with its
// name ("Activate failed: ...") and the capture closed.
Result<std::shared_ptr<capture::Pcap>> CustomPcapOpenLive(std::string_view device, int bufferSize,
                                                          int snaplen, bool promisc, int timeoutMs);

// How a sniffer is built over its source: one struct for every kind of
// source, so that no two settings can be swapped at a call site.
struct CaptureOptions {
  int bufferSize = 0;  // capture buffer, bytes (live device and helper)
  int snaplen = 0;     // bytes kept of each frame (live device and helper)
  int timeoutMs = 0;   // libpcap read timeout (live device; at least kMinTimeoutMs)
  bool ipv6 = false;   // IPv6 endpoints are captured too
  int vlanLevel = 0;   // VLAN tags to look through
  int vlanId = 0;      // the VLAN id to capture; 0: any
  // One client connection in 2^subsampling (the exponent, capped at 8).
  unsigned subsampling = 0;
  SynQueue synQueue;  // SYN-to-answer times; may be null
  tcp::TcpConnectionHandlerFactory factory;
};

// Composes the device's filter for the source's link type, installs it (once
// more with a plain "tcp" prefix when libpcap does not know "ip proto
// \tcp"), and builds the sniffer over the source. A refused filter closes
// the source: "Error: setting filter [%s] on %s failed: %s". A filter longer
// than the kernel takes is installed with a warning.
SnifferResult setup(std::shared_ptr<tcp::TcpPacketGenerator> source, const Netdevice& device,
                    const CaptureOptions& o);

// A live sniffer on the device.
SnifferResult NewTcpConnectionSniffer(const Netdevice& device, const CaptureOptions& o);

// A sniffer over a capture file, whose endpoints are the bindings on the
// test device (127.0.0.1 and ::1 for wildcards).
SnifferResult NewTcpDumpSniffer(const std::string& file, std::string_view bindings, const CaptureOptions& o);

// The device the helper captures on.
inline constexpr char kHelperDevice[] = "any";

struct HelperHooks {
  // Called when the helper ends on its own; the agent's default queues an
  // interrupt for its signal handler, which shuts the agent down.
  std::function<void()> onHelperExit;
  // How long to wait for the helper's capture stream to begin.
  std::chrono::milliseconds streamWait{10000};
};

// The helper's argument vector: -i any -B <MiB> -s <snaplen> -q -p -n -w -
// -f <filter>.
std::vector<std::string> HelperArgs(int bufferSize, int snaplen, const std::string& filter);

// A sniffer over the capture helper's stream (device name "helper"). Its
// exit notification ends the helper; the helper's end ends the stream and,
// through hooks.onHelperExit, the agent. Any failure after the helper
// started kills and reaps it.
SnifferResult NewTcpDumpHelper(const std::string& helperPath, std::string_view bindings,
                               const CaptureOptions& o, HelperHooks hooks = {});

}  // namespace bm::devices
