/*
 * Lets a packet record own its payload, and converts its addresses between frame bytes, 32-bit
 * words and text. A clone is a plain copy on which Save is then called, while the endpoint texts
 * unpack the words to bytes and format those. The two word helpers are inverses, so addresses come
 * back as they were set.
 */
#include "capture/packet.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace bm::capture {
namespace {

void WordsToBytes(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3,
                  std::array<std::uint8_t, 16>& out) {
  const std::uint32_t words[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<std::uint8_t>(words[i] >> (8 * j));
  }
}

// The bytes 10, 0, 0, 5 give 0x0500000a on any host, since shifts don't depend on its byte order.
std::uint32_t BytesToWord(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::string Endpoint(bool ipv4, const std::array<std::uint8_t, 16>& addr, std::uint16_t port) {
  char buf[INET6_ADDRSTRLEN + 16];
  if (ipv4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", addr[0], addr[1], addr[2], addr[3], port);
    return buf;
  }
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, addr.data(), text, sizeof text) == nullptr) text[0] = '\0';
  std::snprintf(buf, sizeof buf, "[%s]:%u", text, port);
  return buf;
}

}  // namespace

void TcpPacket::Save() {
  if (Saved) return;
  // An empty payload needs no storage, and its data pointer may be null.
  if (Payload.empty()) {
    owned_.reset();
    Payload = {};
  } else {
    auto copy = std::make_shared<std::uint8_t[]>(Payload.size());
    std::memcpy(copy.get(), Payload.data(), Payload.size());
    // Payload gives the source and size of the copy, so it is repointed only afterwards. Moving
    // the pointer into owned_ leaves the bytes in place.
    Payload = std::span<const std::uint8_t>(copy.get(), Payload.size());
    owned_ = std::move(copy);
  }
  Saved = true;
}

TcpPacket TcpPacket::Clone() const {
  TcpPacket copy(*this);
  copy.Save();
  return copy;
}

std::array<std::uint8_t, 16> TcpPacket::SrcBytes() const {
  std::array<std::uint8_t, 16> out{};
  WordsToBytes(SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, out);
  return out;
}

std::array<std::uint8_t, 16> TcpPacket::DstBytes() const {
  std::array<std::uint8_t, 16> out{};
  WordsToBytes(DstAddr0, DstAddr1, DstAddr2, DstAddr3, out);
  return out;
}

bool TcpPacket::SetAddresses(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst) {
  if (src.size() != dst.size() || (src.size() != 4 && src.size() != 16)) return false;
  // Zero-filled, so an IPv4 address leaves words 1 to 3 at zero.
  std::uint8_t s[16] = {};
  std::uint8_t d[16] = {};
  std::memcpy(s, src.data(), src.size());
  std::memcpy(d, dst.data(), dst.size());
  SrcAddr0 = BytesToWord(s);
  SrcAddr1 = BytesToWord(s + 4);
  SrcAddr2 = BytesToWord(s + 8);
  SrcAddr3 = BytesToWord(s + 12);
  DstAddr0 = BytesToWord(d);
  DstAddr1 = BytesToWord(d + 4);
  DstAddr2 = BytesToWord(d + 8);
  DstAddr3 = BytesToWord(d + 12);
  IsIPv4 = src.size() == 4;
  return true;
}

std::string TcpPacket::GetSrc() const { return Endpoint(IsIPv4, SrcBytes(), Source); }

std::string TcpPacket::GetDst() const { return Endpoint(IsIPv4, DstBytes(), Dest); }

}  // namespace bm::capture
