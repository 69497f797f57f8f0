#include "net/socks5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "net/testing/peers.h"

namespace bm::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// A server that answers from a script and records what the client wrote.
class ScriptStream : public Stream {
 public:
  explicit ScriptStream(Bytes replies) : replies_(std::move(replies)) {}
  Status ReadFull(std::span<std::uint8_t> buf) override {
    if (pos_ == replies_.size()) return Error::Eof();
    if (replies_.size() - pos_ < buf.size()) {
      pos_ = replies_.size();
      return Error("unexpected EOF");
    }
    std::memcpy(buf.data(), replies_.data() + pos_, buf.size());
    pos_ += buf.size();
    return Ok();
  }
  Status WriteAll(std::span<const std::uint8_t> data) override {
    written.insert(written.end(), data.begin(), data.end());
    return Ok();
  }
  Bytes written;

 private:
  Bytes replies_;
  std::size_t pos_ = 0;
};

const Bytes kOkReply = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Socks5Test, WritesTheExactExchange) {
  struct Case {
    const char* name;
    Socks5Auth auth;
    std::string host;
    Bytes replies;
    Bytes expected;
  } cases[] = {
      {"ipv4, no credentials",
       {},
       "10.1.2.3",
       Concat({{5, 0}, kOkReply}),
       {5, 1, 0, 5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xbb}},
      {"mapped ipv6 is sent as ipv4",
       {},
       "::ffff:10.1.2.3",
       Concat({{5, 0}, kOkReply}),
       {5, 1, 0, 5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xbb}},
      {"ipv6", {}, "2001:db8::1", Concat({{5, 0}, kOkReply}), {5,    1,    0, 5, 1, 0,    4,   0x20, 0x01,
                                                               0x0d, 0xb8, 0, 0, 0, 0,    0,   0,    0,
                                                               0,    0,    0, 0, 1, 0x01, 0xbb}},
      {"name with credentials",
       {"ab", "xyz"},
       "h.io",
       Concat({{5, 2}, {1, 0}, kOkReply}),
       {5, 2, 0, 2, 1, 2, 'a', 'b', 3, 'x', 'y', 'z', 5, 1, 0, 3, 4, 'h', '.', 'i', 'o', 0x01, 0xbb}},
      {"credentials offered, server takes none",
       {"ab", "xyz"},
       "h.io",
       Concat({{5, 0}, kOkReply}),
       {5, 2, 0, 2, 5, 1, 0, 3, 4, 'h', '.', 'i', 'o', 0x01, 0xbb}},
      {"a 256-byte user name is not offered",
       {std::string(256, 'u'), "p"},
       "h.io",
       Concat({{5, 0}, kOkReply}),
       {5, 1, 0, 5, 1, 0, 3, 4, 'h', '.', 'i', 'o', 0x01, 0xbb}},
      {"bound name and port are read",
       {},
       "h.io",
       Concat({{5, 0}, {5, 0, 0, 3, 2, 'x', 'y', 0, 1}}),
       {5, 1, 0, 5, 1, 0, 3, 4, 'h', '.', 'i', 'o', 0x01, 0xbb}},
  };
  for (auto& c : cases) {
    ScriptStream s(c.replies);
    auto status = Socks5Connect(s, "127.0.0.1:1080", c.auth, c.host, "443");
    EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    EXPECT_EQ(s.written, c.expected) << c.name;
  }
}

TEST(Socks5Test, ErrorTexts) {
  const std::string at = "proxy: SOCKS5 proxy at 127.0.0.1:1080";
  struct Case {
    Bytes replies;
    std::string error;
    Socks5Auth auth = {};
    std::string host = "h.io";
    std::string port = "443";
  } cases[] = {
      {{5, 0xff}, at + " requires authentication"},
      {{4, 0}, at + " has unexpected version 4"},
      {{5, 2}, at + " chose authentication method 2, which was not offered"},
      {{5, 1}, at + " chose authentication method 1, which was not offered"},
      {{5, 2, 1, 1}, at + " rejected username/password", {"u", "p"}},
      {{}, "proxy: failed to read greeting from SOCKS5 proxy at 127.0.0.1:1080: EOF"},
      {{5}, "proxy: failed to read greeting from SOCKS5 proxy at 127.0.0.1:1080: unexpected EOF"},
      {{5, 2, 1},
       "proxy: failed to read authentication reply from SOCKS5 proxy at 127.0.0.1:1080: unexpected EOF",
       {"u", "p"}},
      {{5, 0, 5, 0},
       "proxy: failed to read connect reply from SOCKS5 proxy at 127.0.0.1:1080: unexpected EOF"},
      {{5, 0, 5, 0, 0, 3}, "proxy: failed to read domain length from SOCKS5 proxy at 127.0.0.1:1080: EOF"},
      {{5, 0, 5, 0, 0, 1, 1, 2},
       "proxy: failed to read address from SOCKS5 proxy at 127.0.0.1:1080: unexpected EOF"},
      {{5, 0, 5, 0, 0, 1, 1, 2, 3, 4}, "proxy: failed to read port from SOCKS5 proxy at 127.0.0.1:1080: EOF"},
      {{5, 0, 5, 0, 0, 7}, "proxy: got unknown address type 7 from SOCKS5 proxy at 127.0.0.1:1080"},
      {{5, 0}, "proxy: destination hostname too long: " + std::string(256, 'h'), {}, std::string(256, 'h')},
      {{}, "proxy: failed to parse port number: http", {}, "h.io", "http"},
      {{}, "proxy: port number out of range: 0", {}, "h.io", "0"},
      {{}, "proxy: port number out of range: 70000", {}, "h.io", "70000"},
  };
  const char* reasons[] = {"general failure",       "connection forbidden",       "network unreachable",
                           "host unreachable",      "connection refused",         "TTL expired",
                           "command not supported", "address type not supported", "unknown error"};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (int code = 1; code <= 9; ++code) {
    all.push_back(
        {{5, 0, 5, static_cast<std::uint8_t>(code), 0, 1}, at + " failed to connect: " + reasons[code - 1]});
  }
  all.push_back({{5, 0, 5, 200, 0, 1}, at + " failed to connect: unknown error"});
  for (const auto& c : all) {
    ScriptStream s(c.replies);
    auto status = Socks5Connect(s, "127.0.0.1:1080", c.auth, c.host, c.port);
    ASSERT_FALSE(status.ok()) << c.error;
    EXPECT_EQ(status.error().message(), c.error);
  }
}

TEST(Socks5Test, DialerOverTcp) {
  using testing::ScriptedSocksServer;
  auto direct = std::make_shared<DirectDialer>();
  {
    ScriptedSocksServer server({.method_reply = {5, 0}, .connect_reply = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}});
    Socks5Dialer d(server.address(), {}, direct);
    auto conn = d.Dial("tcp", "example.com:443");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(),
              "proxy: SOCKS5 proxy at " + server.address() + " failed to connect: connection refused");
    Bytes expected = {5, 1, 0, 5, 1, 0, 3, 11};
    for (char ch : std::string("example.com")) expected.push_back(static_cast<std::uint8_t>(ch));
    expected.insert(expected.end(), {0x01, 0xbb});
    EXPECT_EQ(server.received(), expected);
  }
  {
    ScriptedSocksServer server({.method_reply = {5, 0xff}});
    Socks5Dialer d(server.address(), {"user", "pw"}, direct);
    auto conn = d.Dial("tcp", "example.com:443");
    EXPECT_EQ(conn.error().message(),
              "proxy: SOCKS5 proxy at " + server.address() + " requires authentication");
    EXPECT_EQ(server.received(), (Bytes{5, 2, 0, 2}));
  }
  Socks5Dialer d("127.0.0.1:1", {}, direct);
  EXPECT_EQ(d.Dial("udp", "h:1").error().message(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_THAT(d.Dial("tcp", "h:1").error().message(), HasSubstr("connection refused"));
}

TEST(Socks5Test, TheWholeExchangeIsBoundedByTheDialLimit) {
  testing::SilentServer silent;
  Socks5Dialer d("127.0.0.1:" + std::to_string(silent.port()), {}, std::make_shared<DirectDialer>(),
                 std::chrono::milliseconds(200));
  auto conn = d.Dial("tcp", "example.com:443");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "proxy: failed to read greeting from SOCKS5 proxy at 127.0.0.1:" +
                                        std::to_string(silent.port()) + ": i/o timeout");
}

}  // namespace
}  // namespace bm::net
