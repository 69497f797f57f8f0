// The request loop of one connection over arbitrary bytes, read in pieces
// whose sizes the bytes themselves give (the first byte of each piece), with
// small limits so that the head and body limits are reached. Every answer
// written is a whole response: a status line, headers, an empty line and
// exactly its Content-Length of body.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "httpd/server.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

class Pieces : public bm::httpd::Stream {
 public:
  explicit Pieces(std::string_view bytes) : bytes_(bytes) {}
  long Read(char* buf, std::size_t n) override {
    if (bytes_.empty()) return 0;
    std::size_t take = std::min<std::size_t>(
        {n, bytes_.size(), static_cast<std::size_t>(static_cast<uint8_t>(bytes_[0])) + 1});
    std::memcpy(buf, bytes_.data(), take);
    bytes_.remove_prefix(take);
    return static_cast<long>(take);
  }
  bool WriteAll(std::string_view b) override {
    out_.append(b);
    return true;
  }
  const std::string& out() const { return out_; }

 private:
  std::string_view bytes_;
  std::string out_;
};

// Each response in the output, one after another.
void CheckResponses(std::string_view out) {
  while (!out.empty()) {
    Check(out.starts_with("HTTP/1.1 "));
    const std::size_t end = out.find("\r\n\r\n");
    Check(end != std::string_view::npos);
    const std::string_view head = out.substr(0, end);
    const std::size_t cl = head.find("\r\nContent-Length: ");
    Check(cl != std::string_view::npos);
    const std::size_t len =
        std::stoul(std::string(head.substr(cl + 18, head.find("\r\n", cl + 2) - cl - 18)));
    Check(out.size() >= end + 4 + len);
    out.remove_prefix(end + 4 + len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pieces stream(std::string_view(reinterpret_cast<const char*>(data), size));
  bm::httpd::Limits limits;
  limits.max_head = 1024;
  limits.max_body = 4096;
  std::size_t requests = 0;
  const std::string why = bm::httpd::ServeStream(
      stream,
      [&](const bm::httpd::Request& r) {
        ++requests;
        Check(!r.method.empty() && !r.target.empty() && r.target[0] == '/');
        Check(r.body.size() <= limits.max_body);
        Check(r.path.size() <= r.target.size());
        std::string v;
        (void)r.Param("since", &v);
        (void)r.Param(r.query.substr(0, r.query.find('=')), &v);
        (void)r.Header("content-length");
        bm::httpd::Response res;
        res.status = r.method == "GET" ? 200 : 405;
        res.content_type = "text/plain";
        res.body = r.target;
        return res;
      },
      limits);
  CheckResponses(stream.out());
  (void)why;
  (void)requests;
  return 0;
}
