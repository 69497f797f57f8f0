// The primitive layer of the typed stream: how numbers, texts and messages
// are laid out on the wire, and a bounds-checked cursor over one message.
//
// Unsigned numbers below 128 take one byte; larger ones take a byte holding
// the negated count of value bytes, then the value big-endian without
// leading zero bytes (256 is FE 01 00). Signed numbers travel as unsigned:
// 2i for i >= 0, 2(-i-1)+1 for i < 0. Floats travel as their IEEE 754 bits
// with the byte order reversed, as an unsigned number (1.0 is FE F0 3F).
// Texts and byte strings are a length and the bytes. A message is the count
// of the bytes that follow, then a signed type id, then the content.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace bm::link {

// Predefined type ids.
inline constexpr int64_t kIdBool = 1;
inline constexpr int64_t kIdInt = 2;
inline constexpr int64_t kIdUint = 3;
inline constexpr int64_t kIdFloat = 4;
inline constexpr int64_t kIdBytes = 5;
inline constexpr int64_t kIdString = 6;
inline constexpr int64_t kIdComplex = 7;
inline constexpr int64_t kIdInterface = 8;
// The ids of the types that describe types (never sent as definitions).
inline constexpr int64_t kIdWireType = 16;
inline constexpr int64_t kIdMapType = 23;
// Types defined on a stream get ids from here up (the reference encoder
// starts its own numbering at 65).
inline constexpr int64_t kFirstUserId = 64;
inline constexpr int64_t kMaxTypeId = 0x7fffffff;

inline void AppendUint(std::string& b, uint64_t v) {
  if (v < 128) {
    b.push_back(static_cast<char>(v));
    return;
  }
  const int n = (64 - std::countl_zero(v) + 7) / 8;
  char tmp[9];
  tmp[0] = static_cast<char>(static_cast<uint8_t>(-n));
  for (int i = n; i >= 1; --i) {
    tmp[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  b.append(tmp, static_cast<size_t>(n) + 1);
}

inline uint64_t ZigZag(int64_t i) {
  return i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
}
inline int64_t UnZigZag(uint64_t u) {
  return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}
inline void AppendInt(std::string& b, int64_t i) { AppendUint(b, ZigZag(i)); }

inline uint64_t FloatBits(double f) { return __builtin_bswap64(std::bit_cast<uint64_t>(f)); }
inline double FloatFromBits(uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }
inline void AppendFloat(std::string& b, double f) { AppendUint(b, FloatBits(f)); }

inline void AppendBytes(std::string& b, std::string_view s) {
  AppendUint(b, s.size());
  b.append(s);
}

// Writes the fields of one structure: each field as the difference of its
// number from the previous one (starting at -1), then a 0 byte at the end.
class StructWriter {
 public:
  explicit StructWriter(std::string& b) : b_(b) {}
  void Field(int n) {
    AppendUint(b_, static_cast<uint64_t>(n - last_));
    last_ = n;
  }
  void End() { b_.push_back(0); }

 private:
  std::string& b_;
  int last_ = -1;
};

// A read cursor over one message. Every operation checks the bytes left;
// the first failure leaves a message in error() and every later read fails.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}

  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    p_ = end_;
    return false;
  }

  bool Uint(uint64_t& v) {
    if (p_ == end_) return Fail("gob: unexpected end of message");
    const uint8_t b = *p_++;
    if (b < 128) {
      v = b;
      return true;
    }
    const int n = 256 - b;
    if (n > 8) return Fail("gob: encoded unsigned integer out of range");
    if (left() < static_cast<size_t>(n)) return Fail("gob: unexpected end of message");
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) x = (x << 8) | *p_++;
    v = x;
    return true;
  }
  bool Int(int64_t& v) {
    uint64_t u;
    if (!Uint(u)) return false;
    v = UnZigZag(u);
    return true;
  }
  bool Float(double& v) {
    uint64_t u;
    if (!Uint(u)) return false;
    v = FloatFromBits(u);
    return true;
  }
  // A length-prefixed byte string; the view points into the message.
  bool Bytes(std::string_view& s) {
    uint64_t n;
    if (!Uint(n)) return false;
    if (n > left()) return Fail("gob: length past the end of the message");
    s = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    return true;
  }
  // A count of items that take at least `min_item_bytes` each.
  bool Count(uint64_t& n, size_t min_item_bytes) {
    if (!Uint(n)) return false;
    if (n > left() / min_item_bytes) return Fail("gob: count past the end of the message");
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  std::string error_;
};

}  // namespace bm::link
