// The capture handle: one libpcap capture (a live device, a capture file, or
// a capture stream on an open descriptor), its filters, its dispatch loop and
// its statistics; and the listing of the host's capture devices.
//
// Per-packet contract of LoopWithCallbackAllocless:
//  - the function runs on the thread inside the loop, once per frame that
//    the decoder accepted, with a pointer to the handle's one TcpPacket;
//  - the record and the payload bytes it refers to are borrowed: valid only
//    until the function returns (TcpPacket::Clone keeps a copy);
//  - IsRequest is whatever the previous frame left: the function assigns it;
//  - a true result stops the loop: no further frame is delivered;
//  - an exception escaping the function stops the loop and is rethrown from
//    LoopWithCallbackAllocless once libpcap has returned.
// Nothing is allocated per frame.
//
// Threads: the owner creates, configures, filters, loops and closes the
// handle on one thread; BreakLoop and Getstats may be called from any
// thread. Close must not run while the loop does.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "capture/decode.h"
#include "capture/packet.h"
#include "capture/stat.h"

namespace bm::capture {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address; size 0 is no address.
struct IpAddr {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 0;

  // Parses an IPv4 dotted quad or IPv6 text; size 0 when it does not parse.
  static IpAddr Parse(std::string_view text);
  // "127.0.0.1", "::1"; an IPv4-mapped IPv6 address prints as IPv4; "" for
  // no address.
  std::string String() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// One capture device, as listed by FindAllDevs.
struct Interface {
  static constexpr std::uint32_t kFlagUp = 1;
  static constexpr std::uint32_t kFlagLoopback = 4;

  std::string Name;
  std::string Description;
  std::array<std::uint8_t, 6> HardwareAddr{};
  std::vector<IpAddr> Addresses;
  std::uint32_t Flags = 0;

  // Appends the address unless it does not print as an IP address or an
  // address with the same text form is already listed.
  void AddAddr(const IpAddr& addr);
};

// The host's capture devices that have at least one IPv4 or IPv6 address,
// in libpcap's order. Listings never overlap (one process-wide lock).
Result<std::vector<Interface>> FindAllDevs();

// The listing of FindAllDevs built from a libpcap device list.
std::vector<Interface> InterfacesFromDevs(const pcap_if_t* devs);

// The address of a socket address: IPv4 or IPv6, else "Unsupported address
// type %d".
Result<IpAddr> GetNetAddr(const struct sockaddr* sa);

// A link type by name and number, "LINUX_SLL2 (276)", or by number alone
// when libpcap has no name for it.
std::string DatalinkText(std::int32_t dlt);
// The names of the link types that the decoder takes, comma separated.
std::string SupportedDatalinksText();

// The consumer's per-packet function; true stops the loop.
using PacketFunc = std::function<bool(TcpPacket*)>;

// Frames that a filter expression accepts for certain, recognised without
// running it: Ethernet frames (no VLAN tag) carrying IPv4 TCP that is not a
// fragment, whose source or destination port is one of anyPorts, or whose
// source or destination address is the address of one of hostPorts and
// whose source or destination port is that entry's port. An expression
// made of alternatives "(tcp port P)" and "(tcp and host A and port P)"
// accepts all of them, whatever else it accepts.
struct FilterShortcut {
  struct HostPort {
    std::array<std::uint8_t, 4> addr{};  // IPv4, network order
    std::uint16_t port = 0;
  };
  std::vector<HostPort> hostPorts;
  std::vector<std::uint16_t> anyPorts;
  bool empty() const { return hostPorts.empty() && anyPorts.empty(); }
  // True when the frame (its captured bytes) is one of those described.
  bool Accepts(const std::uint8_t* frame, std::size_t caplen) const;
};

class Pcap : public std::enable_shared_from_this<Pcap> {
 public:
  // A live capture on a device, created but not activated. Configure it with
  // the setters (buffer size, snap length, promiscuous flag, timeout), then
  // Activate.
  static Result<std::shared_ptr<Pcap>> Create(std::string_view device);

  // A saved capture: read from the file `name`, or (with an empty name) from
  // the open descriptor `fd`, e.g. the read end of a pipe. The descriptor is
  // switched to blocking mode and taken over in every case: the capture
  // closes it, and a failed open closes it too. Give exactly one of the two.
  static Result<std::shared_ptr<Pcap>> OpenOffline(std::string_view name, int fd = -1);

  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  Status SetBufferSize(int size);
  Status SetSnaplen(int snaplen);
  Status SetPromisc(bool promisc);
  Status SetTimeout(int timeout_ms);
  // Starts the capture. When the device's default link type is not one the
  // decoder takes and the device offers one that is, that one is chosen.
  // Failing statuses read as libpcap's text, its error detail and
  // "(errnum=N)"; a denied permission also names the fix.
  Status Activate();

  // Compiles and installs a filter expression; returns the number of BPF
  // instructions. A failure installs nothing.
  Result<std::uint32_t> Setfilter(std::string_view expression);

  // Setfilter for a capture file whose filter is known to accept every frame
  // that `shortcut` accepts (see FilterShortcut; the caller vouches for
  // that): such frames are taken without running the filter, every other
  // frame goes through the filter, so the same frames are delivered. A live
  // capture, or a link type other than Ethernet, gets plain Setfilter. With
  // the shortcut in place, the count of LoopWithCallbackAllocless counts the
  // frames read rather than those delivered.
  Result<std::uint32_t> SetfilterWithShortcut(std::string_view expression, FilterShortcut shortcut);

  // Runs libpcap's loop until `count` frames (count <= 0: no limit), the end
  // of a capture file, a true result of `fn`, BreakLoop or an error (logged
  // as a warning "pcap_loop failure: FILE: reason", naming the file of a
  // capture opened by name). See the per-packet contract above.
  void LoopWithCallbackAllocless(int count, PacketFunc fn);

  // Makes a running loop return (or the next one return at once). Safe from
  // any thread, also from inside the per-packet function and after Close.
  void BreakLoop();

  // Cumulative statistics since the capture was opened. A saved capture has
  // no libpcap counters: Received, Dropped and IfDropped read 0.
  Result<Stat> Getstats();

  std::int32_t Datalink() const;
  Error GetErr() const;

  // Closes the capture; later calls do nothing.
  void Close();

  const std::string& FileName() const { return file_name_; }
  const std::string& Device() const { return device_; }
  const std::vector<std::string>& Filters() const { return filters_; }
  std::int32_t Snaplen() const { return snaplen_; }
  std::int32_t Promisc() const { return promisc_; }
  std::int32_t Timeout() const { return timeout_; }

  // Frames delivered by libpcap, and the decoder's rejections per result
  // code (slot 0 stays 0).
  std::uint32_t PacketCount() const { return pkt_cnt_.load(std::memory_order_relaxed); }
  std::uint32_t DecodeErrors(PktDecodeStatus code) const;

 private:
  Pcap() = default;
  static void Handler(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes);
  Status FinishOpen();
  void dropOwnFilter();

  std::string file_name_;
  std::string device_;
  std::vector<std::string> filters_;
  PacketFunc loop_callback_;
  pcap_t* cptr_ = nullptr;  // cleared under m_ by Close
  mutable std::mutex m_;
  TcpPacket packet_;
  bool offline_ = false;
  std::int32_t datalink_type_ = -1;
  std::int32_t snaplen_ = 0;
  std::int32_t promisc_ = 0;
  std::int32_t timeout_ = 0;
  // The filter that the loop runs itself, behind the shortcut (capture
  // files only).
  bool lib_filter_ = false;  // a filter is installed in libpcap
  bool own_filter_ = false;
  bpf_program own_program_{};
  FilterShortcut shortcut_;
  std::atomic<std::uint32_t> pkt_cnt_{0};
  std::array<std::atomic<std::uint32_t>, kPktDecodeStatusCount> pkt_err_{};
  std::exception_ptr loop_fault_;
};

}  // namespace bm::capture
