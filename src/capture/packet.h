// One decoded TCP segment, as handed from the capture handle to the stream
// tracker.
//
// A TcpPacket normally borrows: after decoding, Payload points into the
// capture buffer and is valid only until the per-packet function returns.
// Save() makes the record own its payload; Clone() returns an owned copy.
// Copies of a saved record share its (immutable) payload storage.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace bm::capture {

// Capture time: wall clock, nanosecond resolution.
using PacketTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// TCP flag bits, as they lie in the low 9 bits of the header's flags word.
inline constexpr std::uint16_t kTcpFin = 0x001;
inline constexpr std::uint16_t kTcpSyn = 0x002;
inline constexpr std::uint16_t kTcpRst = 0x004;
inline constexpr std::uint16_t kTcpPsh = 0x008;
inline constexpr std::uint16_t kTcpAck = 0x010;
inline constexpr std::uint16_t kTcpUrg = 0x020;
inline constexpr std::uint16_t kTcpEce = 0x040;
inline constexpr std::uint16_t kTcpCwr = 0x080;
inline constexpr std::uint16_t kTcpNs = 0x100;

class TcpPacket {
 public:
  TcpPacket() = default;
  // Copies share a saved payload and keep borrowing a borrowed one. There are
  // deliberately no move operations: a moved-from record would keep a view
  // into storage it no longer holds.
  TcpPacket(const TcpPacket&) = default;
  TcpPacket& operator=(const TcpPacket&) = default;
  ~TcpPacket() = default;

  // Addresses. IPv4: word 0 holds the four address bytes as they lie in the
  // frame (the first byte is the least significant byte of the word, on any
  // host), words 1..3 are 0. IPv6: the 16 bytes in frame order, four per
  // word in the same way. Use these words as they are (connection keys);
  // SrcBytes()/DstBytes() give the bytes.
  std::uint32_t DstAddr0 = 0;
  std::uint32_t DstAddr1 = 0;
  std::uint32_t DstAddr2 = 0;
  std::uint32_t DstAddr3 = 0;
  std::uint32_t SrcAddr0 = 0;
  std::uint32_t SrcAddr1 = 0;
  std::uint32_t SrcAddr2 = 0;
  std::uint32_t SrcAddr3 = 0;
  std::uint32_t AckSeq = 0;  // host byte order
  std::uint32_t Seq = 0;     // host byte order
  std::uint16_t Source = 0;  // TCP source port, host byte order
  std::uint16_t Dest = 0;    // TCP destination port, host byte order
  std::uint16_t Flags = 0;   // kTcp* bits (low 9 bits of the flags word)
  // IP header length plus TCP header length, in bytes (no link layer).
  std::uint16_t HeaderLen = 0;
  // Direction: true when the segment travels toward a monitored server.
  // The decoder never touches it; whoever consumes decoded packets must
  // assign it on every frame, because the capture handle reuses one record.
  bool IsRequest = false;
  // True when Payload is owned by this record (after Save); the decoder sets
  // it to false whenever it points Payload into a frame.
  bool Saved = false;
  bool IsIPv4 = true;
  PacketTime Timestamp{};
  // The TCP payload. Borrowed (capture buffer) unless Saved. Assign it only
  // through SetPayload, which keeps Saved truthful.
  std::span<const std::uint8_t> Payload;

  // Points Payload at bytes owned by someone else (Saved becomes false).
  void SetPayload(std::span<const std::uint8_t> bytes) {
    owned_.reset();
    Payload = bytes;
    Saved = false;
  }

  // Drops the first n payload bytes (at most all of them), keeping the
  // payload's owner; Seq moves past them.
  void DropPayloadFront(std::size_t n) {
    if (n > Payload.size()) n = Payload.size();
    Payload = Payload.subspan(n);
    Seq += static_cast<std::uint32_t>(n);
  }

  // Makes the record own its payload: copies the borrowed bytes into private
  // storage. Does nothing when already saved.
  void Save();

  // A copy of every field that owns its payload. The copy of a saved record
  // shares that record's payload storage.
  TcpPacket Clone() const;

  // Endpoint texts: "10.0.0.5:6379" or "[::1]:6379".
  std::string GetSrc() const;
  std::string GetDst() const;

  // Address bytes in frame order: the first 4 for IPv4, all 16 for IPv6.
  std::array<std::uint8_t, 16> SrcBytes() const;
  std::array<std::uint8_t, 16> DstBytes() const;

  // Sets both addresses from their bytes in frame order (4 bytes each for
  // IPv4, 16 for IPv6) and IsIPv4 to match. Returns false, changing nothing,
  // when the sizes are not both 4 or both 16.
  bool SetAddresses(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst);

 private:
  std::shared_ptr<const std::uint8_t[]> owned_;
};

}  // namespace bm::capture
