// The RowBinary format of the ClickHouse HTTP interface: fixed-width
// little-endian numbers, strings as a LEB128 length and their bytes as they
// are (any byte, NUL and invalid UTF-8 included). Values go to the server
// in this form only, never inside SQL text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bm::collector {

class RowBinaryWriter {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) { Fixed(v); }
  void U64(uint64_t v) { Fixed(v); }
  void F64(double v) { Fixed(v); }
  void Str(std::string_view s) {
    uint64_t n = s.size();
    do {
      uint8_t b = n & 0x7f;
      n >>= 7;
      if (n) b |= 0x80;
      out_.push_back(static_cast<char>(b));
    } while (n);
    out_.append(s);
  }
  std::string& data() { return out_; }
  size_t size() const { return out_.size(); }

 private:
  template <class T>
  void Fixed(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the build targets little-endian machines only
    out_.append(b, sizeof(T));
  }
  std::string out_;
};

// Reads RowBinary rows; any short or malformed input makes ok() false and
// every later read return zero values.
class RowBinaryReader {
 public:
  explicit RowBinaryReader(std::string_view in) : in_(in) {}
  bool done() const { return in_.empty(); }
  bool ok() const { return ok_; }
  uint8_t U8() { return Fixed<uint8_t>(); }
  uint32_t U32() { return Fixed<uint32_t>(); }
  uint64_t U64() { return Fixed<uint64_t>(); }
  int64_t I64() { return Fixed<int64_t>(); }
  double F64() { return Fixed<double>(); }
  std::string Str() {
    uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      if (in_.empty() || shift > 63) return Fail<std::string>();
      const auto b = static_cast<uint8_t>(in_.front());
      in_.remove_prefix(1);
      n |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) break;
    }
    if (n > in_.size()) return Fail<std::string>();
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }

 private:
  template <class T>
  T Fail() {
    ok_ = false;
    in_ = {};
    return T{};
  }
  template <class T>
  T Fixed() {
    if (in_.size() < sizeof(T)) return Fail<T>();
    T v;
    std::memcpy(&v, in_.data(), sizeof(T));
    in_.remove_prefix(sizeof(T));
    return v;
  }
  std::string_view in_;
  bool ok_ = true;
};

}  // namespace bm::collector
