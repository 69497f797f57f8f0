// One direction of a tracked connection and the cursor that protocol
// decoders read it through.
//
// A tcpStream keeps the segments of the message in flight, in sequence
// order. A TcpReader reads their payload bytes like one byte stream, but only
// as far as the bytes are known to be contiguous: the readable run from a
// position continues into the next segment only while that segment carries
// the same acknowledgement number (the other side has not spoken in between),
// begins exactly where the previous one ended (serial 32-bit arithmetic) and
// has a payload at all (a segment whose payload was dropped ends the run).
// No read, search or skip crosses these boundaries.
//
// Nothing is gathered into one buffer: searches scan the segments in place
// and only the bytes returned are copied. A decoder that must wait for more
// data keeps an Offset (two 32-bit integers) and restores it with Load on a
// later call, when the list has grown.
//
// Failures are the end-of-data error (EOF) and leave the position unchanged
// unless said otherwise. A position that does not fit the list is a fault.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "capture/packet.h"

namespace bm::tcp {

using capture::TcpPacket;

// The segments of one direction of one connection. The list holds records by
// value: a record copied from a borrowed packet still borrows its payload, so
// a segment that stays in the list past the per-packet call must be saved.
struct tcpStream {
  std::vector<TcpPacket> packets;
  uint32_t lastAck = 0;  // AckSeq of the last segment accepted for this direction
  uint32_t lastSeq = 0;  // Seq of the last segment accepted for this direction

  bool empty() const { return packets.empty(); }
  std::size_t size() const { return packets.size(); }
  // Drops every segment. Large lists give their storage back.
  void dropAll() {
    if (packets.empty()) return;
    if (packets.capacity() > 16) {
      releaseStorage();
    } else {
      packets.clear();
    }
  }
  void releaseStorage();
  // Drops the first n segments.
  void dropFront(std::size_t n);
};

// A saved reader position.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
  friend bool operator==(const Offset&, const Offset&) = default;
};

// The number of bytes a copying operation moved, and EOF when it could not
// move all that was asked.
struct CountResult {
  std::size_t count = 0;
  Status status;
  bool ok() const { return status.ok(); }
};

struct PayloadStatsResult {
  uint32_t segmentsWithUnread = 0;  // segments from the position on, the current one only if not exhausted
  uint32_t segmentsInRun = 0;       // segments of the readable run holding unread bytes
  std::size_t bytesInRun = 0;       // bytes that can be read now
  friend bool operator==(const PayloadStatsResult&, const PayloadStatsResult&) = default;
};

class TcpReader {
 public:
  // A reader at (0, 0). It borrows the stream, which must outlive it.
  explicit TcpReader(tcpStream& stream) : tcpStream_(&stream) {}

  // Copies the next buf.size() bytes into buf and advances, or, when fewer
  // are readable, copies those into the front of buf and returns their count
  // with EOF without moving.
  CountResult Read(std::span<uint8_t> buf);
  Result<uint8_t> ReadByte();
  // Borrows up to max of the next readable bytes where they lie, within one
  // segment, and advances past them; empty at the end of the readable run.
  // The bytes stay valid until the list changes (for the handler call).
  std::span<const uint8_t> Next(std::size_t max);
  // Everything up to and including the first delimiter, then advances past
  // it. Not found: EOF.
  Result<std::string> ReadBytes(uint8_t delim);
  // The same for a delimiter of several bytes. An empty delimiter returns an
  // empty text and reads nothing.
  Result<std::string> ReadMultiBytes(std::string_view delim);
  // ReadMultiBytes without the delimiter at the end of the result.
  Result<std::string> ReadMultiBytesStripped(std::string_view delim);
  // Origin 0 skips from the start, origin 1 from the current position, any
  // other origin fails. Fewer readable bytes than count: their number with
  // EOF, the position left where the origin put it.
  CountResult Seek(int64_t count, int origin);

  PayloadStatsResult PayloadStats() const;
  std::size_t RemainingBytes() const { return PayloadStats().bytesInRun; }
  // RemainingBytes() != 0, without walking the run.
  bool HasRemaining() const;

  // The source endpoint of the first segment: the client of a request
  // stream. Empty for an empty stream.
  std::string GetOrigin() const;

  Offset Save() const { return Offset{ix_, offset_}; }
  // Sets the position; a position that does not fit the list is a fault.
  void Load(Offset o);
  // Drops the segments before the current one and returns the position
  // within what remains.
  Offset TrimAndSave();
  // Drops every segment; the position becomes (0, 0).
  void Clear();

  tcpStream& stream() const { return *tcpStream_; }

  // True when this is the last offer of these bytes: whatever the decoder
  // leaves unconsumed is dropped after the call (a turn change, the segment
  // limit, a close, a timeout). A decoder that can continue a cut message
  // later keeps what it needs of it now.
  bool LastOffer() const { return lastOffer_; }
  void SetLastOffer(bool last) { lastOffer_ = last; }
  // True when the bytes may begin inside a message: the first request bytes
  // of a connection whose opening was not seen (a capture that starts on a
  // busy connection). A decoder looks for the next message start.
  bool UnknownStart() const { return unknownStart_; }
  void SetUnknownStart(bool unknown) { unknownStart_ = unknown; }
  // The sequence number just past the last byte of the readable run from
  // the current position (the position's own sequence number when nothing
  // is readable); 0 for an empty list.
  uint32_t RunEndSeq() const;

 private:
  void validate() const;
  // Walks the readable run from (i, o) for up to n bytes, copying them to
  // dst when given. Returns the count; (i, o) becomes the position after the
  // last byte taken.
  std::size_t copyRead(uint8_t* dst, std::size_t n, uint32_t& i, uint32_t& o) const;
  // Bytes before the first delim in the readable run, or -1.
  int64_t findByte(uint8_t delim) const;
  int64_t findMulti(std::string_view delim) const;
  Result<std::string> readCount(std::size_t n);

  tcpStream* tcpStream_;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
  bool lastOffer_ = false;
  bool unknownStart_ = false;
};

// Serial (RFC 1982) order of 32-bit sequence numbers.
constexpr bool seqLess(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
constexpr bool seqLessEq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// True when next continues the readable run after prev.
inline bool continuesRun(const TcpPacket& prev, const TcpPacket& next) {
  return !prev.Payload.empty() && !next.Payload.empty() && next.AckSeq == prev.AckSeq &&
         next.Seq == static_cast<uint32_t>(prev.Seq + prev.Payload.size());
}

inline bool TcpReader::HasRemaining() const {
  const std::vector<TcpPacket>& p = tcpStream_->packets;
  if (ix_ >= p.size()) return false;
  if (offset_ < p[ix_].Payload.size()) return true;
  return ix_ + 1 < p.size() && continuesRun(p[ix_], p[ix_ + 1]);  // a continuing segment has bytes
}

}  // namespace bm::tcp
