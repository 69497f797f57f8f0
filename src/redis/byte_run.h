// A cursor over a readable run of bytes given as pieces that lie end to end
// (the payloads of contiguous segments, a decoder's own carried bytes): the
// request parser and the decoder read a run through it without knowing
// where its bytes are kept. Nothing is gathered into one buffer; only the
// bytes asked for are copied.
//
// Failed reads leave the position unchanged. The pieces must outlive the
// cursor (an offer's run is valid for the handler call).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace bm::redis {

class ByteRun {
 public:
  using Piece = std::span<const uint8_t>;

  // A saved position.
  struct Pos {
    uint32_t piece = 0;
    uint32_t off = 0;
    uint64_t before = 0;  // bytes in the pieces before `piece`
    friend bool operator==(const Pos&, const Pos&) = default;
  };

  explicit ByteRun(std::span<const Piece> pieces) : pieces_(pieces) { settle(); }

  // Bytes from the start of the run to the position.
  uint64_t consumed() const { return pos_.before + pos_.off; }
  // Bytes left from the position.
  uint64_t remaining() const {
    uint64_t n = 0;
    for (std::size_t i = pos_.piece; i < pieces_.size(); ++i) n += pieces_[i].size();
    return n - pos_.off;
  }
  bool hasRemaining() const { return pos_.piece < pieces_.size(); }

  // The unread bytes of the current piece.
  Piece here() const { return hasRemaining() ? pieces_[pos_.piece].subspan(pos_.off) : Piece(); }

  bool readByte(uint8_t& b) {
    if (!hasRemaining()) return false;
    b = pieces_[pos_.piece][pos_.off];
    advance(1);
    return true;
  }
  // Copies the next n bytes to dst and advances; false, not moving, when
  // fewer are left.
  bool read(uint8_t* dst, std::size_t n) {
    const Pos start = pos_;
    while (n > 0) {
      const Piece h = here();
      if (h.empty()) {
        pos_ = start;
        return false;
      }
      const std::size_t c = n < h.size() ? n : h.size();
      std::memcpy(dst, h.data(), c);
      dst += c;
      n -= c;
      advance(c);
    }
    return true;
  }
  // Borrows up to max of the next bytes, within one piece, and advances past
  // them; empty at the end of the run.
  Piece next(std::size_t max) {
    Piece h = here();
    if (h.size() > max) h = h.first(max);
    advance(h.size());
    return h;
  }
  // Steps back over the last n bytes of what next() handed out.
  void unread(std::size_t n) {
    if (n == 0) return;
    if (pos_.off == 0) {  // next() took the whole of the previous piece
      --pos_.piece;
      pos_.off = static_cast<uint32_t>(pieces_[pos_.piece].size());
      pos_.before -= pieces_[pos_.piece].size();
    }
    pos_.off -= static_cast<uint32_t>(n);
  }
  // Skips n bytes of the current piece (at most what here() holds).
  void skipInPiece(std::size_t n) { advance(n); }
  // Skips n bytes, or to the end when fewer are left.
  void skip(uint64_t n) {
    while (n > 0 && hasRemaining()) {
      const uint64_t left = pieces_[pos_.piece].size() - pos_.off;
      const std::size_t c = static_cast<std::size_t>(n < left ? n : left);
      advance(c);
      n -= c;
    }
  }
  // Skips everything left.
  void skipAll() {
    while (hasRemaining()) advance(pieces_[pos_.piece].size() - pos_.off);
  }

  Pos save() const { return pos_; }
  void load(Pos p) { pos_ = p; }

 private:
  void advance(std::size_t n) {
    pos_.off += static_cast<uint32_t>(n);
    settle();
  }
  // Moves past exhausted (and empty) pieces.
  void settle() {
    while (pos_.piece < pieces_.size() && pos_.off >= pieces_[pos_.piece].size()) {
      pos_.before += pieces_[pos_.piece].size();
      pos_.off = 0;
      ++pos_.piece;
    }
  }

  std::span<const Piece> pieces_;
  Pos pos_;
};

}  // namespace bm::redis
