#include "tcp/reader.h"

#include <algorithm>
#include <cstring>

#include "base/fault.h"
#include "text/text.h"

namespace bm::tcp {

// Swapping with an empty temporary frees the memory, which clear() would keep.
void tcpStream::releaseStorage() { std::vector<TcpPacket>().swap(packets); }

void tcpStream::dropFront(std::size_t n) {
  // Also keeps the erase below within the list, and lets dropAll decide whether to free the
  // storage.
  if (n >= packets.size()) {
    dropAll();
    return;
  }
  packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(n));
}

// With contiguous segments "ab" and "cde", 3 bytes from (0, 1) are "bcd" and the position becomes
// (1, 2). An offset equal to the payload size is valid: it takes 0 bytes here and goes on with the
// next segment.
std::size_t TcpReader::copyRead(uint8_t* dst, std::size_t n, uint32_t& i, uint32_t& o) const {
  const std::vector<TcpPacket>& p = tcpStream_->packets;
  if (n == 0 || i >= p.size()) return 0;
  std::span<const uint8_t> pl = p[i].Payload;
  if (o > pl.size()) return 0;
  std::size_t c = std::min<std::size_t>(pl.size() - o, n);
  if (dst != nullptr && c > 0) std::memcpy(dst, pl.data() + o, c);
  std::size_t total = c;
  n -= c;
  o += static_cast<uint32_t>(c);
  // Moves on only while bytes are still wanted, so reading exactly "ab" stops at (0, 2), not (1,
  // 0). A continuing segment is never empty, so each round makes progress.
  while (n > 0 && i + 1 < p.size() && continuesRun(p[i], p[i + 1])) {
    ++i;
    pl = p[i].Payload;
    c = std::min<std::size_t>(pl.size(), n);
    if (dst != nullptr) std::memcpy(dst + total, pl.data(), c);
    total += c;
    n -= c;
    o = static_cast<uint32_t>(c);
  }
  return total;
}

CountResult TcpReader::Read(std::span<uint8_t> buf) {
  uint32_t i = ix_, o = offset_;
  const std::size_t n = copyRead(buf.data(), buf.size(), i, o);
  if (n < buf.size()) return CountResult{n, Error::Eof()};
  ix_ = i;
  offset_ = o;
  return CountResult{n, Ok()};
}

Result<uint8_t> TcpReader::ReadByte() {
  const std::vector<TcpPacket>& p = tcpStream_->packets;
  if (ix_ >= p.size()) return Error::Eof();
  std::span<const uint8_t> pl = p[ix_].Payload;
  if (offset_ < pl.size()) return pl[offset_++];
  if (ix_ + 1 < p.size() && continuesRun(p[ix_], p[ix_ + 1])) {
    ++ix_;
    // Byte 0 of the new segment is the one returned, and continuesRun guarantees that it exists.
    offset_ = 1;
    return p[ix_].Payload[0];
  }
  return Error::Eof();
}

std::span<const uint8_t> TcpReader::Next(std::size_t max) {
  const std::vector<TcpPacket>& p = tcpStream_->packets;
  if (ix_ >= p.size() || max == 0) return {};
  std::span<const uint8_t> pl = p[ix_].Payload;
  if (offset_ >= pl.size()) {
    if (ix_ + 1 >= p.size() || !continuesRun(p[ix_], p[ix_ + 1])) return {};
    ++ix_;
    offset_ = 0;
    pl = p[ix_].Payload;
  }
  // Never joins segments: for "ab" and "cde" from (0, 1), a max of 4 gives "b", and the next call
  // gives "cde".
  const std::size_t n = std::min<std::size_t>(pl.size() - offset_, max);
  std::span<const uint8_t> out = pl.subspan(offset_, n);
  offset_ += static_cast<uint32_t>(n);
  return out;
}

int64_t TcpReader::findByte(uint8_t delim) const {
  const std::vector<TcpPacket>& p = tcpStream_->packets;
  if (ix_ >= p.size()) return -1;
  uint32_t i = ix_;
  std::size_t o = offset_;
  // Counts the bytes passed in earlier segments. Looking for 'd' from (0, 1) in "ab", "cde" passes
  // "b" and then "c", giving 2.
  int64_t before = 0;
  for (;;) {
    std::span<const uint8_t> pl = p[i].Payload;
    if (o < pl.size()) {
      const void* hit = std::memchr(pl.data() + o, delim, pl.size() - o);
      if (hit != nullptr) return before + (static_cast<const uint8_t*>(hit) - (pl.data() + o));
      before += static_cast<int64_t>(pl.size() - o);
    }
    if (i + 1 >= p.size() || !continuesRun(p[i], p[i + 1])) return -1;
    ++i;
    o = 0;
  }
}

// Returns the length up to and including the delimiter, unlike findByte, which leaves it out. For
// "a\rb\r\n" and "\r\n", t starts at 2, becomes 3 at the first \r, 4 after the mismatch, and 5
// once b is skipped and the second \r matches.
int64_t TcpReader::findMulti(std::string_view d) const {
  const std::vector<TcpPacket>& p = tcpStream_->packets;
  const uint8_t first = static_cast<uint8_t>(d[0]);
  int64_t t = static_cast<int64_t>(d.size());
  uint32_t si = ix_;
  std::size_t so = offset_;
  if (si >= p.size()) return -1;
  for (;;) {
    // The first delimiter byte, from (si, so) within the readable run.
    uint32_t mi = si;
    std::size_t mo = so;
    int64_t dist = 0;
    bool found = false;
    for (;;) {
      std::span<const uint8_t> pl = p[mi].Payload;
      if (mo < pl.size()) {
        const void* hit = std::memchr(pl.data() + mo, first, pl.size() - mo);
        if (hit != nullptr) {
          const std::size_t at = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - pl.data());
          dist += static_cast<int64_t>(at - mo);
          mo = at;
          found = true;
          break;
        }
        dist += static_cast<int64_t>(pl.size() - mo);
      }
      if (mi + 1 >= p.size() || !continuesRun(p[mi], p[mi + 1])) break;
      ++mi;
      mo = 0;
    }
    if (!found) return -1;
    t += dist;
    // The rest of the delimiter, looking ahead over later segments (the
    // final read applies the run rules); empty segments are skipped.
    uint32_t li = mi;
    std::size_t lo = mo + 1;
    bool mismatch = false;
    for (std::size_t k = 1; k < d.size(); ++k) {
      while (li < p.size() && lo >= p[li].Payload.size()) {
        ++li;
        lo = 0;
      }
      // The data ended inside a candidate; a later start would have even fewer bytes left, so the
      // search can stop.
      if (li >= p.size()) return -1;
      if (p[li].Payload[lo] != static_cast<uint8_t>(d[k])) {
        mismatch = true;
        break;
      }
      ++lo;
    }
    if (!mismatch) return t;
    // The rejected first byte now counts as ordinary data. Restarting just after it, not after the
    // mismatch, finds the delimiter in "\r\r\n".
    t += 1;
    si = mi;
    so = mo + 1;
  }
}

Result<std::string> TcpReader::readCount(std::size_t n) {
  std::string out(n, '\0');
  uint32_t i = ix_, o = offset_;
  if (copyRead(reinterpret_cast<uint8_t*>(out.data()), n, i, o) != n) return Error::Eof();
  ix_ = i;
  offset_ = o;
  return out;
}

Result<std::string> TcpReader::ReadBytes(uint8_t delim) {
  const int64_t before = findByte(delim);
  if (before < 0) return Error::Eof();
  // One more than the bytes before the delimiter, so that it is consumed too.
  return readCount(static_cast<std::size_t>(before) + 1);
}

Result<std::string> TcpReader::ReadMultiBytes(std::string_view delim) {
  if (delim.empty()) return std::string();
  if (delim.size() == 1) return ReadBytes(static_cast<uint8_t>(delim[0]));
  const int64_t t = findMulti(delim);
  if (t < 0) return Error::Eof();
  return readCount(static_cast<std::size_t>(t));
}

Result<std::string> TcpReader::ReadMultiBytesStripped(std::string_view delim) {
  Result<std::string> r = ReadMultiBytes(delim);
  // A successful result ends with the delimiter, so the subtraction cannot go below zero.
  if (r.ok()) r->resize(r->size() - delim.size());
  return r;
}

CountResult TcpReader::Seek(int64_t count, int origin) {
  // Negative counts must be refused before the cast to size_t below, which would turn them into
  // huge lengths.
  if ((origin != 0 && origin != 1) || count < 0) return CountResult{0, Error::Eof()};
  if (origin == 0) ix_ = offset_ = 0;
  uint32_t i = ix_, o = offset_;
  // A null destination makes copyRead walk the run under the same rules without copying.
  const std::size_t n = copyRead(nullptr, static_cast<std::size_t>(count), i, o);
  if (n < static_cast<uint64_t>(count)) return CountResult{n, Error::Eof()};
  ix_ = i;
  offset_ = o;
  return CountResult{n, Ok()};
}

PayloadStatsResult TcpReader::PayloadStats() const {
  const std::vector<TcpPacket>& p = tcpStream_->packets;
  PayloadStatsResult r;
  if (ix_ >= p.size()) return r;
  const std::size_t len = p[ix_].Payload.size();
  const std::size_t unread = offset_ < len ? len - offset_ : 0;
  // Counts every later segment, even beyond the run. For "ab", "cde" at (0, 2) this is 2 - 1 = 1,
  // and the loop then finds 1 segment with 3 bytes in the run.
  r.segmentsWithUnread = static_cast<uint32_t>(p.size() - ix_) - (unread == 0 ? 1 : 0);
  r.segmentsInRun = unread > 0 ? 1 : 0;
  r.bytesInRun = unread;
  for (std::size_t j = ix_; j + 1 < p.size() && continuesRun(p[j], p[j + 1]); ++j) {
    ++r.segmentsInRun;
    r.bytesInRun += p[j + 1].Payload.size();
  }
  return r;
}

uint32_t TcpReader::RunEndSeq() const {
  const std::vector<TcpPacket>& p = tcpStream_->packets;
  if (p.empty()) return 0;
  if (ix_ >= p.size()) return p.back().Seq + static_cast<uint32_t>(p.back().Payload.size());
  std::size_t j = ix_;
  while (j + 1 < p.size() && continuesRun(p[j], p[j + 1])) ++j;
  if (j == ix_ && offset_ >= p[j].Payload.size()) return p[j].Seq + offset_;
  // Segments at 100 with 2 bytes and at 102 with 3 give 105; the sum wraps at 2^32 as sequence
  // numbers do.
  return p[j].Seq + static_cast<uint32_t>(p[j].Payload.size());
}

std::string TcpReader::GetOrigin() const {
  if (tcpStream_->packets.empty()) return std::string();
  return tcpStream_->packets[0].GetSrc();
}

void TcpReader::validate() const {
  const std::vector<TcpPacket>& p = tcpStream_->packets;
  if (ix_ > p.size() || (ix_ == p.size() && offset_ != 0)) {
    Panic(Sprintf("validateStream ix=%d > len(packets)=%d ; ofs=%d", ix_, p.size(), offset_));
  }
  if (ix_ < p.size() && offset_ > p[ix_].Payload.size()) {
    Panic(Sprintf("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d", ix_, p.size(), offset_,
                  p[ix_].Payload.size()));
  }
}

void TcpReader::Load(Offset o) {
  ix_ = o.packetIx;
  offset_ = o.packetOffset;
  validate();
}

// With 5 segments and position (2, 3), two are dropped and (0, 3) is returned. An Offset saved
// earlier still counts from the old front, so use the returned one.
Offset TcpReader::TrimAndSave() {
  if (ix_ > 0) {
    tcpStream_->dropFront(ix_);
    ix_ = 0;
  }
  return Save();
}

void TcpReader::Clear() {
  tcpStream_->dropAll();
  // The cursor must go back with the list, or the old index would point past segments added later.
  ix_ = offset_ = 0;
}

}  // namespace bm::tcp
