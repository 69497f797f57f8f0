// The SOCKS5 client against a server that answers with the fuzz input: every
// read of the exchange takes its bytes from the input, in order; writes are
// checked for their shape and dropped. The first input byte picks the
// credentials and the destination form.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "net/socks5.h"

namespace {

class ScriptStream : public bm::net::Stream {
 public:
  ScriptStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bm::Status ReadFull(std::span<std::uint8_t> buf) override {
    if (pos_ == size_) return bm::Error::Eof();
    if (size_ - pos_ < buf.size()) {
      pos_ = size_;
      return bm::Error("unexpected EOF");
    }
    std::memcpy(buf.data(), data_ + pos_, buf.size());
    pos_ += buf.size();
    return bm::Ok();
  }
  bm::Status WriteAll(std::span<const std::uint8_t> data) override {
    if (data.empty() || data[0] > 5) __builtin_trap();  // every message starts with a version
    return bm::Ok();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  bm::net::Socks5Auth auth;
  if (mode & 1) auth = {"user", "secret"};
  if (mode & 2) auth = {std::string(300, 'u'), "p"};
  const char* hosts[] = {"example.com", "10.1.2.3", "::1", "::ffff:10.0.0.1"};
  std::string host = hosts[(mode >> 2) & 3];
  if (mode & 16) host = std::string(256, 'h');
  ScriptStream stream(data + 1, size - 1);
  auto status = bm::net::Socks5Connect(stream, "127.0.0.1:1080", auth, host, (mode & 32) ? "0" : "443");
  if (!status.ok() && status.error().message().find("secret") != std::string::npos) __builtin_trap();
  return 0;
}
