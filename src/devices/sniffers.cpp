/*
 * Turns a device, a capture file or a helper program's output into a connection sniffer. A live
 * device or a file is opened first; setup then composes the filter for that source's link type,
 * installs it and hands the source to the sniffer. The helper path composes its filter before any
 * stream exists, because the filter travels as a command-line argument. A failure comes back as a
 * SnifferResult without a sniffer.
 */
#include "devices/sniffers.h"

#include <unistd.h>

#include <algorithm>

#include "log/log.h"
#include "process/signals.h"
#include "text/text.h"

namespace bm::devices {
namespace {

// Must match the start of the text composeBPF produces, since setup searches for it. The backslash
// belongs to the filter language, where tcp is also a keyword and needs escaping as a protocol
// name.
constexpr std::string_view kIpProtoTcp = "ip proto \\tcp";

}  // namespace

Result<std::shared_ptr<capture::Pcap>> CustomPcapOpenLive(std::string_view device, int bufferSize,
                                                          int snaplen, bool promisc, int timeoutMs) {
  // Declared first, so released last: creation, activation and a Close on failure all happen
  // inside the namespace. A Linux socket stays in the namespace it was created in, so the capture
  // outlives the switch back.
  NetNamespaceGuard ns;
  Result<std::shared_ptr<capture::Pcap>> created = capture::Pcap::Create(device);
  if (!created.ok()) {
    log::Warnf("Create failed: %s", created.error().message());
    return created.error();
  }
  std::shared_ptr<capture::Pcap> p = *created;
  // Fatal steps after creation end here, so the handle is closed before the error is returned.
  const auto fail = [&p](std::string_view step, const Error& e) -> Result<std::shared_ptr<capture::Pcap>> {
    log::Warnf("%s failed: %s", step, e.message());
    p->Close();
    return e;
  };
  // libpcap takes these settings only before activation, which is why Activate comes last.
  if (Status st = p->SetBufferSize(bufferSize); !st.ok()) return fail("SetBufferSize", st.error());
  if (Status st = p->SetSnaplen(snaplen); !st.ok()) return fail("SetSnaplen", st.error());
  if (promisc) {
    if (Status st = p->SetPromisc(true); !st.ok()) log::Printf("Cannot set promiscuous mode");
  }
  // A timeout of 0 becomes 10, while 250 stays 250.
  if (Status st = p->SetTimeout(std::max(timeoutMs, kMinTimeoutMs)); !st.ok())
    return fail("SetTimeout", st.error());
  if (Status st = p->Activate(); !st.ok()) return fail("Activate", st.error());
  return p;
}

SnifferResult setup(std::shared_ptr<tcp::TcpPacketGenerator> source, const Netdevice& device,
                    const CaptureOptions& o) {
  Result<BpfFilter> composed = composeBPF(o.vlanLevel, o.vlanId, o.subsampling, source->Datalink(), device);
  if (!composed.ok()) {
    source->Close();
    return SnifferResult::Failure(composed.error());
  }
  std::string filter = composed->Text;
  Result<uint32_t> insns = source->Setfilter(filter);
  // Only this complaint leads to a second attempt; a syntax error, for instance, goes straight to
  // the failure below.
  if (!insns.ok() && insns.error().message().find("unknown ip proto") != std::string::npos) {
    if (const std::size_t at = filter.find(kIpProtoTcp); at != std::string::npos) {
      // Edits the local copy, so the log line and the error text show the filter that was tried
      // last.
      filter.replace(at, kIpProtoTcp.size(), "tcp");
      insns = source->Setfilter(filter);
    }
  }
  if (!insns.ok()) {
    source->Close();
    return SnifferResult::Failure(Error(Sprintf("Error: setting filter [%s] on %s failed: %s", filter,
                                                device.Name, insns.error().message())),
                                  composed->HasIPv6);
  }
  log::Printf("[%s] Applying filter [%d]: %s", device.Name, *insns, filter);
  if (*insns > kKernelFilterMaxInsns) {
    log::Warnf(
        "[%s] the filter has %d BPF instructions, more than the kernel takes (%d): every frame is "
        "copied to user space and filtered there",
        device.Name, *insns, kKernelFilterMaxInsns);
  }
  // From here the sniffer holds the source and this pointer is empty, so the paths that close the
  // source must come before this line.
  auto sniffer = tcp::TcpConnectionSniffer::New(std::move(source), device.Name, device.Binds, o.factory);
  sniffer->synResponseChan = o.synQueue;
  return {sniffer, Error(), false};
}

// o.ipv6 is not read on this path: the endpoints in device are already resolved, so a retry
// without IPv6 needs a newly resolved device.
SnifferResult NewTcpConnectionSniffer(const Netdevice& device, const CaptureOptions& o) {
  Result<std::shared_ptr<capture::Pcap>> p =
      CustomPcapOpenLive(device.Name, o.bufferSize, o.snaplen, false, o.timeoutMs);
  if (!p.ok())
    return SnifferResult::Failure(
        Error(Sprintf("Openlive(%s) failed: %s", device.Name, p.error().message())));
  return setup(std::make_shared<LibpcapTcpPacketGenerator>(*p), device, o);
}

SnifferResult NewTcpDumpSniffer(const std::string& file, std::string_view bindings, const CaptureOptions& o) {
  Result<std::shared_ptr<capture::Pcap>> p = capture::Pcap::OpenOffline(file);
  if (!p.ok())
    return SnifferResult::Failure(
        Error(Sprintf("OpenOffline(%s,nil) failed: %s", file, p.error().message())));
  const Netdevice device = DenormalizeBindings(bindings, o.ipv6, false, kTestDevice);
  return setup(std::make_shared<LibpcapTcpPacketGenerator>(*p), device, o);
}

std::vector<std::string> HelperArgs(int bufferSize, int snaplen, const std::string& filter) {
  return {"-i",  kHelperDevice,
          "-B",  std::to_string(std::max(bufferSize, 0) / 1048576),
          "-s",  std::to_string(snaplen),
          "-q",  "-p",
          "-n",  "-w",
          "-",   "-f",
          filter};
}

namespace {

// Without its capability the helper is refused: its exec, when the file
// capability exceeds the bounding set, or its capture, when the exec could
// not gain the capability (no_new_privs) or the file has none.
std::string CapabilityHint(const std::string& said, const std::string& helperPath) {
  // The first letters are left out so that "Permission denied" and "permission denied" both match.
  if (said.find("ermitted") == std::string::npos && said.find("ermission") == std::string::npos) return "";
  return Sprintf(
      "; the helper needs CAP_NET_RAW as a file capability (setcap cap_net_raw+ep %s), which an exec gains "
      "only without no_new_privs (NoNewPrivileges=no) and with CAP_NET_RAW in the capability bounding set",
      helperPath);
}

}  // namespace

SnifferResult NewTcpDumpHelper(const std::string& helperPath, std::string_view bindings,
                               const CaptureOptions& o, HelperHooks hooks) {
  const Netdevice device = DenormalizeBindings(bindings, o.ipv6, false, kHelperDevice);
  // There is no source yet to ask for its link type, so the filter is composed for Linux cooked
  // capture, the format libpcap uses for the "any" device.
  Result<BpfFilter> filter = composeBPF(o.vlanLevel, o.vlanId, o.subsampling, kDltLinuxSll, device);
  if (!filter.ok()) return SnifferResult::Failure(filter.error());

  std::function<void()> onExit =
      hooks.onHelperExit ? std::move(hooks.onHelperExit) : [] { (void)process::SelfInterrupt(); };
  Result<std::shared_ptr<HelperProcess>> started =
      HelperProcess::Start(helperPath, HelperArgs(o.bufferSize, o.snaplen, filter->Text), std::move(onExit));
  if (!started.ok()) {
    if (started.error().message().starts_with("error creating pipe: "))
      return SnifferResult::Failure(started.error());
    return SnifferResult::Failure(
        Error(Sprintf("Pcap Helper exec %q failed: %s%s", helperPath, started.error().message(),
                      CapabilityHint(started.error().message(), helperPath))));
  }
  std::shared_ptr<HelperProcess> helper = *started;
  const auto failAfterSpawn = [&helper, &helperPath](const Error& e) {
    // The order matters: the exit text and the last message are read only after the process has
    // ended.
    helper->Kill();
    helper->WaitEnded();
    // A helper that ended on its own before its stream began leaves an empty
    // stream, which reads as a truncated capture: say what happened instead.
    const std::string exit = helper->ExitText();
    if (exit.starts_with("exit status")) {
      const std::string said = helper->LastMessage();
      std::string text = Sprintf(
          "OpenOffline<%q> failed: the pcap helper ended before its capture began (%s)", helperPath, exit);
      if (!said.empty()) text += ": " + said;
      return SnifferResult::Failure(Error(text + CapabilityHint(said, helperPath)));
    }
    return SnifferResult::Failure(Error(Sprintf("OpenOffline<%q> failed: %s", helperPath, e.message())));
  };

  // Shared by the helper and the sniffer's exitedCh, which is how the end of the sniffer reaches
  // the process.
  auto exited = std::make_shared<CloseSignal>();
  helper->Guard(exited);

  if (Status st = helper->WaitOutput(hooks.streamWait); !st.ok()) return failAfterSpawn(st.error());
  const int fd = helper->TakeOutput();
  if (fd < 0) return failAfterSpawn(Error("the helper's output is closed"));
  Result<std::shared_ptr<capture::Pcap>> stream = capture::Pcap::OpenOffline("", fd);
  if (!stream.ok()) return failAfterSpawn(stream.error());

  auto source = std::make_shared<HelperPacketGenerator>(*stream, helper);
  // setup is not used here because the helper already filters with the text from its command line.
  auto sniffer = tcp::TcpConnectionSniffer::New(source, "helper", device.Binds, o.factory);
  sniffer->synResponseChan = o.synQueue;
  sniffer->exitedCh = exited;
  // Comes after the last step that can fail, so failAfterSpawn never deals with an armed helper.
  helper->Arm();
  return {sniffer, Error(), false};
}

}  // namespace bm::devices
