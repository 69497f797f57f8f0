// Fuzz target: the frame decoder over any bytes, any link type and any
// captured/wire length relation.
//
// Input: byte 0 picks the link type (one of those the decoder takes, or the
// byte itself, mostly an unknown type), byte 1 the wire length (equal to the captured length, 16
// less, or larger by byte 2), bytes 3..10 the capture time; the rest is the
// frame, copied into a heap block of exactly its size so that a sanitizer
// sees any read past it.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include "capture/decode.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bm::capture;
  if (size < 11) return 0;
  constexpr std::size_t kKnown = std::size(kSupportedDlts);
  const std::size_t pick = data[0] % (kKnown + 1);
  const std::int32_t dlt = pick < kKnown ? kSupportedDlts[pick] : data[0];
  const std::size_t n = size - 11;
  auto frame = std::make_unique<std::uint8_t[]>(n);
  if (n > 0) std::memcpy(frame.get(), data + 11, n);

  pcap_pkthdr hdr{};
  hdr.caplen = static_cast<bpf_u_int32>(n);
  switch (data[1] % 3) {
    case 0:
      hdr.len = hdr.caplen;
      break;
    case 1:
      hdr.len = hdr.caplen - 16;  // wraps for tiny frames: "long"
      break;
    default:
      hdr.len = hdr.caplen + data[2];
      break;
  }
  std::uint32_t sec, usec;
  std::memcpy(&sec, data + 3, 4);
  std::memcpy(&usec, data + 7, 4);
  hdr.ts.tv_sec = static_cast<time_t>(sec);
  hdr.ts.tv_usec = static_cast<suseconds_t>(usec);

  TcpPacket pkt;
  pkt.IsRequest = true;
  pkt.Save();
  const std::span<const std::uint8_t> bytes(frame.get(), n);
  const PktDecodeStatus st = NewPacketAllocless(hdr, bytes, dlt, &pkt);
  Check(static_cast<int>(st) < kPktDecodeStatusCount && st != PktDecodeStatus::kUnknown);
  Check(!String(st).empty());
  if (st != PktDecodeStatus::kOk) return 0;

  Check(!pkt.Saved && pkt.IsRequest);
  Check(pkt.HeaderLen >= (pkt.IsIPv4 ? 40 : 60));
  Check(pkt.Flags <= 0x1FF);
  if (!pkt.Payload.empty()) {
    Check(pkt.Payload.data() >= bytes.data() + pkt.HeaderLen);
    Check(pkt.Payload.data() + pkt.Payload.size() <= bytes.data() + bytes.size());
  }
  const TcpPacket copy = pkt.Clone();
  Check(copy.Saved && copy.Payload.size() == pkt.Payload.size());
  Check(copy.Payload.empty() ||
        std::memcmp(copy.Payload.data(), pkt.Payload.data(), pkt.Payload.size()) == 0);
  Check(!pkt.GetSrc().empty() && !pkt.GetDst().empty());
  return 0;
}
