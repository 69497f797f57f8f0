/*
 * Wraps a libpcap handle that reads a device or a capture file and gives decoded TCP packets to a
 * callback. A live handle is created, configured, activated and filtered before its loop; a file
 * needs no activation. During the loop libpcap calls Handler with the object as user pointer, and
 * Handler filters, counts and decodes each frame into one reused record before it runs the
 * callback. Breaking, statistics and closing take m_ to agree on whether the capture is still
 * open, while the counters are atomics that other threads may read during a loop.
 */
#include "capture/pcap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/task.h"
#include "log/log.h"

namespace bm::capture {
namespace {

constexpr std::array<std::uint8_t, 6> kLoopbackHardwareAddr = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
constexpr std::array<std::uint8_t, 6> kBroadcastHardwareAddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The error of a failing libpcap status: libpcap's text for the status, the
// handle's error text when it adds something (given `p` only after an
// activation: the setters leave older texts there), then "(errnum=%d)". A
// denied permission also says how to get it.
Error StatusError(pcap_t* p, int status) {
  // A missing device, for example, gives "No such device exists (errnum=-5)" when the handle has
  // nothing to add.
  std::string text = pcap_statustostr(status);
  const char* detail = p != nullptr ? pcap_geterr(p) : nullptr;
  // The handle's text may equal the status text, which would then appear twice.
  if (detail != nullptr && detail[0] != '\0' && text != detail) {
    text += ": ";
    text += detail;
  }
  char num[32];
  std::snprintf(num, sizeof num, " (errnum=%d)", status);
  text += num;
  if (status == PCAP_ERROR_PERM_DENIED) {
    char exe[4096];
    // readlink doesn't terminate its result, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "PROGRAM";
    text +=
        "; live capture needs root or the CAP_NET_RAW capability: run as root, or grant it with "
        "\"setcap cap_net_raw+ep " +
        program + "\"";
  }
  return Error(std::move(text));
}

Error InvalidDlt(int dlt) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "invalid DLT %d", dlt);
  return Error(buf);
}

Error ClosedError() { return Error("capture is closed"); }

std::mutex& DeviceListingLock() {
  static std::mutex m;
  return m;
}

}  // namespace

// ---- Addresses and devices ---------------------------------------------------

IpAddr IpAddr::Parse(std::string_view text) {
  IpAddr a;
  char buf[INET6_ADDRSTRLEN + 1];
  // inet_pton needs a terminated string, which a view may not be. A text too long for any address
  // comes back as size 0, the mark of an invalid one.
  if (text.size() >= sizeof buf) return a;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.size = 4;
  } else if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.size = 16;
  } else {
    // Clears whatever the failed attempts may have written, so an invalid result is all zero.
    a.bytes = {};
  }
  return a;
}

std::string IpAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  const std::uint8_t* v4 = nullptr;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (size == 4) {
    v4 = bytes.data();
  } else if (size == 16 && std::memcmp(bytes.data(), kMapped, 12) == 0) {
    v4 = bytes.data() + 12;
  }
  if (v4 != nullptr) return inet_ntop(AF_INET, v4, buf, sizeof buf) ? buf : "";
  if (size == 16) return inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) ? buf : "";
  return "";
}

void Interface::AddAddr(const IpAddr& addr) {
  // The way through text brings both forms of an IPv4 address to the 4-byte one, so they count as
  // duplicates. An invalid address gives an empty text, fails to parse and is dropped.
  const std::string text = addr.String();
  const IpAddr parsed = IpAddr::Parse(text);
  if (parsed.size == 0) return;
  for (const IpAddr& a : Addresses) {
    if (a.String() == text) return;
  }
  Addresses.push_back(parsed);
}

Result<IpAddr> GetNetAddr(const struct sockaddr* sa) {
  if (sa == nullptr) return Err("no address");
  IpAddr a;
  switch (sa->sa_family) {
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      std::memcpy(a.bytes.data(), &in->sin_addr, 4);
      a.size = 4;
      return a;
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
      a.size = 16;
      return a;
    }
    default: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "Unsupported address type %d", sa->sa_family);
      return Err(buf);
    }
  }
}

std::vector<Interface> InterfacesFromDevs(const pcap_if_t* devs) {
  std::vector<Interface> out;
  // Gathers the addresses of the listed devices without duplicates. It is put out only if the loop
  // meets the special loopback device, which has no addresses of its own and lends it a name.
  Interface all;
  for (const pcap_if_t* d = devs; d != nullptr; d = d->next) {
    // An entry without a name ends the walk, so entries after it aren't listed either.
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface ifc;
    ifc.Name = d->name;
    if (d->description != nullptr) ifc.Description = d->description;
    const bool loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
    ifc.HardwareAddr = loopback ? kLoopbackHardwareAddr : kBroadcastHardwareAddr;
    ifc.Flags = Interface::kFlagUp | (loopback ? Interface::kFlagLoopback : 0);
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      auto addr = GetNetAddr(a->addr);
      // Other address families, such as link-layer ones, are passed over. A device with no IP
      // address at all isn't listed on its own.
      if (addr.ok()) ifc.Addresses.push_back(*addr);
    }
    if (!ifc.Addresses.empty()) {
      // Must come before the move below, which empties ifc.
      for (const IpAddr& a : ifc.Addresses) all.AddAddr(a);
      out.push_back(std::move(ifc));
    } else if (loopback && ifc.Name == "\\Device\\NPF_Loopback") {
      all.Name = ifc.Name;
      all.Description = ifc.Description;
      all.HardwareAddr = ifc.HardwareAddr;
      all.Flags = ifc.Flags;
    }
  }
  if (!all.Name.empty()) {
    all.AddAddr(IpAddr::Parse("127.0.0.1"));
    all.AddAddr(IpAddr::Parse("::1"));
    out.push_back(std::move(all));
  }
  return out;
}

Result<std::vector<Interface>> FindAllDevs() {
  // Lets one thread at a time list devices through this function.
  std::lock_guard<std::mutex> lock(DeviceListingLock());
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* devs = nullptr;
  if (pcap_findalldevs(&devs, errbuf) != 0 || devs == nullptr) {
    if (devs != nullptr) pcap_freealldevs(devs);
    return Err(errbuf);
  }
  // The result holds copies, so the libpcap list can be freed right after.
  std::vector<Interface> out = InterfacesFromDevs(devs);
  pcap_freealldevs(devs);
  return out;
}

// ---- The capture handle --------------------------------------------------------

Result<std::shared_ptr<Pcap>> Pcap::Create(std::string_view device) {
  // BreakLoop calls shared_from_this, so the handle belongs to a shared_ptr from the start.
  std::shared_ptr<Pcap> p(new Pcap());
  p->device_ = std::string(device);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  p->cptr_ = pcap_create(p->device_.c_str(), errbuf);
  if (p->cptr_ == nullptr) return Err(errbuf);
  return p;
}

Result<std::shared_ptr<Pcap>> Pcap::OpenOffline(std::string_view name, int fd) {
  // True when both sources or neither are given. The descriptor belongs to this function from the
  // call on, so it is closed on this and the other error paths.
  if (name.empty() == (fd < 0)) {
    if (fd >= 0) ::close(fd);
    return Err("OpenOffline needs either a file name or an open file");
  }
  std::shared_ptr<Pcap> p(new Pcap());
  p->offline_ = true;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  if (!name.empty()) {
    p->file_name_ = std::string(name);
    p->cptr_ = pcap_open_offline(p->file_name_.c_str(), errbuf);
    if (p->cptr_ == nullptr) return Err(errbuf);
  } else {
    const int flags = fcntl(fd, F_GETFL);
    // A stream read through stdio must block: on a nonblocking pipe that is empty for a moment,
    // the read would fail and end the capture early.
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* fp = fdopen(fd, "rb");
    if (fp == nullptr) {
      // Built before close, which may change errno.
      Error e(std::string("fdopen: ") + std::strerror(errno));
      ::close(fd);
      return e;
    }
    p->cptr_ = pcap_fopen_offline(fp, errbuf);
    if (p->cptr_ == nullptr) {
      // After a failure the stream is still the caller's to close; after a success pcap_close
      // closes it along with the capture.
      std::fclose(fp);
      return Err(errbuf);
    }
  }
  if (Status st = p->FinishOpen(); !st.ok()) return st.error();
  return p;
}

Status Pcap::FinishOpen() {
  snaplen_ = pcap_snapshot(cptr_);
  const int dlt = pcap_datalink(cptr_);
  if (dlt < 0) {
    // Must not come later than the return, but the destructor's second Close finds nothing to do.
    Close();
    return InvalidDlt(dlt);
  }
  datalink_type_ = dlt;
  return Ok();
}

Pcap::~Pcap() { Close(); }

Status Pcap::SetBufferSize(int size) {
  if (size < 0) return Err("negative buffer size");
  if (cptr_ == nullptr) return ClosedError();
  if (const int st = pcap_set_buffer_size(cptr_, size); st < 0) return StatusError(nullptr, st);
  return Ok();
}

Status Pcap::SetSnaplen(int snaplen) {
  if (cptr_ == nullptr) return ClosedError();
  if (const int st = pcap_set_snaplen(cptr_, snaplen); st != 0) return StatusError(nullptr, st);
  // Stored only after libpcap has accepted the value, so a refused change leaves the old one
  // readable.
  snaplen_ = snaplen;
  return Ok();
}

Status Pcap::SetPromisc(bool promisc) {
  if (cptr_ == nullptr) return ClosedError();
  if (const int st = pcap_set_promisc(cptr_, promisc ? 1 : 0); st != 0) return StatusError(nullptr, st);
  promisc_ = promisc ? 1 : 0;
  return Ok();
}

Status Pcap::SetTimeout(int timeout_ms) {
  if (cptr_ == nullptr) return ClosedError();
  if (const int st = pcap_set_timeout(cptr_, timeout_ms); st != 0) return StatusError(nullptr, st);
  timeout_ = timeout_ms;
  return Ok();
}

Status Pcap::Activate() {
  if (cptr_ == nullptr) return ClosedError();
  // Positive statuses, which libpcap uses for warnings, are returned as errors too.
  if (const int st = pcap_activate(cptr_); st != 0) return StatusError(cptr_, st);
  int dlt = pcap_datalink(cptr_);
  if (dlt < 0) return InvalidDlt(dlt);
  // A device may offer several link types ("any": both cooked versions);
  // when its default is not one the decoder takes, pick one that is.
  if (!DecoderSupports(dlt)) {
    int* offered = nullptr;
    const int n = pcap_list_datalinks(cptr_, &offered);
    bool chosen = false;
    // The outer loop follows the decoder's list, so its order and not the device's decides between
    // several usable types.
    for (const std::int32_t want : kSupportedDlts) {
      for (int i = 0; i < n && !chosen; ++i) {
        if (offered[i] == want && pcap_set_datalink(cptr_, want) == 0) chosen = true;
      }
      if (chosen) break;
    }
    if (n > 0) pcap_free_datalinks(offered);
    // Asks libpcap again, because the default stays in force when no offered type could be set.
    dlt = pcap_datalink(cptr_);
  }
  // Handler decodes by this value, and filters are compiled for the link type in force, so a
  // filter belongs after activation.
  datalink_type_ = dlt;
  return Ok();
}

Result<std::uint32_t> Pcap::Setfilter(std::string_view expression) {
  if (cptr_ == nullptr) return ClosedError();
  const std::string expr(expression);
  bpf_program program{};
  if (pcap_compile(cptr_, &program, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return GetErr();
  // Read before pcap_freecode, which resets the program.
  const std::uint32_t count = program.bf_len;
  if (pcap_setfilter(cptr_, &program) == -1) {
    pcap_freecode(&program);
    return GetErr();
  }
  // Reached only once libpcap has taken the new filter, so a failure above leaves the former one
  // working.
  dropOwnFilter();
  lib_filter_ = true;
  filters_.push_back(expr);
  // libpcap keeps its own copy of an installed program.
  pcap_freecode(&program);
  return count;
}

Result<std::uint32_t> Pcap::SetfilterWithShortcut(std::string_view expression, FilterShortcut shortcut) {
  if (cptr_ == nullptr) return ClosedError();
  // The shortcut reads fixed Ethernet offsets and its program runs in Handler, so live captures
  // and other link types use the ordinary filter.
  if (!offline_ || datalink_type_ != kDltEthernet || shortcut.empty()) return Setfilter(expression);
  const std::string expr(expression);
  bpf_program program{};
  if (pcap_compile(cptr_, &program, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return GetErr();
  // No filter in libpcap: the loop runs this one itself, behind the
  // shortcut (pcap_offline_filter runs what libpcap runs on capture files).
  // A filter installed before is replaced by one that accepts everything.
  if (lib_filter_) {
    bpf_program all{};
    if (pcap_compile(cptr_, &all, "", 1, PCAP_NETMASK_UNKNOWN) == -1 || pcap_setfilter(cptr_, &all) == -1) {
      // Zeroed at its definition, so it may be freed even when compiling it failed.
      pcap_freecode(&all);
      pcap_freecode(&program);
      return GetErr();
    }
    pcap_freecode(&all);
    lib_filter_ = false;
  }
  dropOwnFilter();
  // Takes over the instructions of program, which is therefore not freed here; dropOwnFilter does
  // that.
  own_program_ = program;
  own_filter_ = true;
  shortcut_ = std::move(shortcut);
  filters_.push_back(expr);
  return program.bf_len;
}

void Pcap::dropOwnFilter() {
  if (!own_filter_) return;
  pcap_freecode(&own_program_);
  // Cleared after freeing, so the old instructions can't be used or freed again.
  own_program_ = bpf_program{};
  own_filter_ = false;
  shortcut_ = FilterShortcut{};
}

// True settles that the frame passes, whereas false only means undecided, and Handler then runs
// the full program. The ports and hosts given must therefore lie within what the filter expression
// accepts.
bool FilterShortcut::Accepts(const std::uint8_t* b, std::size_t caplen) const {
  // Ethernet, type IPv4, version 4, a header of at least 20 bytes, protocol
  // TCP, fragment offset 0, and both ports within the captured bytes.
  if (caplen < 34 || b[12] != 0x08 || b[13] != 0x00 || (b[14] >> 4) != 4 || b[23] != 6) return false;
  // These 13 bits are the fragment offset. A don't-fragment flag, 0x40 in byte 20, passes the
  // mask; a later fragment has no ports and doesn't.
  if ((b[20] & 0x1f) != 0 || b[21] != 0) return false;
  // A first byte of 0x45 gives 5 * 4 = 20, which puts the ports at bytes 34 to 37 and needs at
  // least 38 captured bytes.
  const std::size_t ihl = static_cast<std::size_t>(b[14] & 0x0f) * 4;
  if (ihl < 20 || caplen < 14 + ihl + 4) return false;
  const std::uint8_t* tcp = b + 14 + ihl;
  const auto sport = static_cast<std::uint16_t>(tcp[0] << 8 | tcp[1]);
  const auto dport = static_cast<std::uint16_t>(tcp[2] << 8 | tcp[3]);
  for (const std::uint16_t p : anyPorts) {
    if (sport == p || dport == p) return true;
  }
  for (const HostPort& hp : hostPorts) {
    // Port and address are matched independently, as in "host H and port P": the port may be the
    // sender's and the address the receiver's.
    if ((sport == hp.port || dport == hp.port) &&
        (std::memcmp(b + 26, hp.addr.data(), 4) == 0 || std::memcmp(b + 30, hp.addr.data(), 4) == 0)) {
      return true;
    }
  }
  return false;
}

void Pcap::Handler(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  if (self->loop_fault_) return;  // the loop is being broken
  // The cheap test comes first, and the compiled program runs only for frames it leaves undecided.
  // Frames refused here aren't counted as captured.
  if (self->own_filter_ && !self->shortcut_.Accepts(bytes, hdr->caplen) &&
      pcap_offline_filter(&self->own_program_, hdr, bytes) == 0) {
    return;
  }
  // Only the loop's thread writes the count: no atomic read-modify-write.
  self->pkt_cnt_.store(self->pkt_cnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // The span covers the captured length, not the wire length, which may be larger. Counting comes
  // before decoding, so decode errors are part of the captured count.
  const PktDecodeStatus code = NewPacketAllocless(*hdr, std::span<const std::uint8_t>(bytes, hdr->caplen),
                                                  self->datalink_type_, &self->packet_);
  if (code != PktDecodeStatus::kOk) {
    const auto slot = static_cast<std::size_t>(code);
    // A code beyond the array is counted in its last slot.
    self->pkt_err_[slot < self->pkt_err_.size() ? slot : self->pkt_err_.size() - 1].fetch_add(
        1, std::memory_order_relaxed);
    return;
  }
  // No exception may unwind through libpcap: stash it and stop the loop.
  try {
    // A true result asks for the end of the loop; pcap_breakloop only sets a flag, so it may be
    // called from within the callback.
    if (self->loop_callback_(&self->packet_)) pcap_breakloop(self->cptr_);
  } catch (...) {
    self->loop_fault_ = std::current_exception();
    pcap_breakloop(self->cptr_);
  }
}

void Pcap::LoopWithCallbackAllocless(int count, PacketFunc fn) {
  if (cptr_ == nullptr || !fn) return;
  loop_callback_ = std::move(fn);
  loop_fault_ = nullptr;
  // A count of 0 or less means no limit. The loop runs without holding m_, which lets BreakLoop
  // and Getstats in from other threads.
  const int rc = pcap_loop(cptr_, count > 0 ? count : -1, &Pcap::Handler, reinterpret_cast<u_char*>(this));
  if (loop_fault_) {
    // Emptied before the rethrow, because Handler ignores every frame while a fault is stored.
    std::exception_ptr fault = std::exchange(loop_fault_, nullptr);
    std::rethrow_exception(fault);
  }
  // A loop ended by a break returns another code and logs nothing.
  if (rc == PCAP_ERROR) {
    // A broken capture file says which file it is.
    if (file_name_.empty()) {
      log::Warnln("pcap_loop failure:", GetErr());
    } else {
      log::Warnln("pcap_loop failure:", GetErr().Wrap(file_name_));
    }
  }
}

void Pcap::BreakLoop() {
  // The task holds the record, and the capture is used only under m_, so a
  // concurrent Close can neither free the record nor the capture under it.
  std::shared_ptr<Pcap> self = shared_from_this();
  Task task = Task::Go("pcap-breakloop", [self] {
    std::lock_guard<std::mutex> lock(self->m_);
    if (self->cptr_ != nullptr) pcap_breakloop(self->cptr_);
  });
  // Gives the task a moment to run. The return doesn't show that the loop has stopped, so a caller
  // has to wait for that itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Result<Stat> Pcap::Getstats() {
  pcap_stat ps{};
  {
    std::lock_guard<std::mutex> lock(m_);
    if (cptr_ == nullptr) return ClosedError();
    // libpcap keeps no counters for saved captures (a file or the helper's
    // stream) and fails the call; ours still count, theirs read 0.
    if (!offline_ && pcap_stats(cptr_, &ps) == -1) return Error(pcap_geterr(cptr_));
  }
  Stat s;
  for (int code = 1; code < kPktDecodeStatusCount; ++code) {
    const std::uint32_t n = pkt_err_[code].load(std::memory_order_relaxed);
    // Counts of zero are left out, so a capture without decode errors gives an empty map.
    if (n != 0) s.DecodeErr.emplace(String(static_cast<PktDecodeStatus>(code)), n);
  }
  s.Captured = pkt_cnt_.load(std::memory_order_relaxed);
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return s;
}

std::string DatalinkText(std::int32_t dlt) {
  const char* name = pcap_datalink_val_to_name(dlt);
  // A name for the one value that libpcap may not know. Ethernet reads "EN10MB (1)", and a type
  // without a name is shown as its bare number.
  if (name == nullptr && dlt == kLinktypeRaw) name = "RAW";
  return name != nullptr ? std::string(name) + " (" + std::to_string(dlt) + ")" : std::to_string(dlt);
}

std::string SupportedDatalinksText() {
  std::string out;
  for (const std::int32_t dlt : kSupportedDlts) {
    const char* name = pcap_datalink_val_to_name(dlt);
    if (name == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Once closed, the handle answers with the link type it last stored.
std::int32_t Pcap::Datalink() const { return cptr_ != nullptr ? pcap_datalink(cptr_) : datalink_type_; }

Error Pcap::GetErr() const { return Error(cptr_ != nullptr ? pcap_geterr(cptr_) : "capture is closed"); }

std::uint32_t Pcap::DecodeErrors(PktDecodeStatus code) const {
  const auto slot = static_cast<std::size_t>(code);
  return slot < pkt_err_.size() ? pkt_err_[slot].load(std::memory_order_relaxed) : 0;
}

void Pcap::Close() {
  std::lock_guard<std::mutex> lock(m_);
  // Makes repeated calls harmless, including the destructor's after an explicit Close.
  if (cptr_ == nullptr) return;
  pcap_close(cptr_);
  // Set to null under the lock, so a break or statistics call that waited for it finds the capture
  // closed.
  cptr_ = nullptr;
  dropOwnFilter();
}

}  // namespace bm::capture
