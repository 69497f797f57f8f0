#include "net/socks5.h"

#include <arpa/inet.h>

#include <array>
#include <vector>

namespace bm::net {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kUserPass = 2;
constexpr std::uint8_t kNoAcceptable = 0xff;

constexpr std::array<const char*, 9> kReplyTexts = {
    "succeeded",           "general failure",       "connection forbidden",
    "network unreachable", "host unreachable",      "connection refused",
    "TTL expired",         "command not supported", "address type not supported",
};

std::string At(std::string_view server) { return " SOCKS5 proxy at " + std::string(server); }

Error Failed(const char* what, std::string_view server, const Error& cause) {
  return Error(std::string("proxy: failed to ") + what + " SOCKS5 proxy at " + std::string(server) + ": " +
                   cause.message(),
               cause.kind());
}

}  // namespace

Status Socks5Connect(Stream& s, std::string_view server, const Socks5Auth& auth, std::string_view host,
                     std::string_view port_text) {
  // Port: decimal digits only, 1 to 65535.
  std::uint32_t port = 0;
  if (port_text.empty()) return Err("proxy: failed to parse port number: " + std::string(port_text));
  for (char c : port_text) {
    if (c < '0' || c > '9') return Err("proxy: failed to parse port number: " + std::string(port_text));
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return Err("proxy: port number out of range: " + std::string(port_text));
  }
  if (port < 1) return Err("proxy: port number out of range: " + std::string(port_text));

  // Greeting.
  const bool offer_password = !auth.user.empty() && auth.user.size() < 256 && auth.password.size() < 256;
  std::vector<std::uint8_t> greeting = {kVersion, 1, kNoAuth};
  if (offer_password) greeting = {kVersion, 2, kNoAuth, kUserPass};
  if (auto w = s.WriteAll(greeting); !w.ok()) return Failed("write greeting to", server, w.error());
  std::array<std::uint8_t, 2> reply{};
  if (auto r = s.ReadFull(reply); !r.ok()) return Failed("read greeting from", server, r.error());
  if (reply[0] != kVersion) {
    return Err("proxy:" + At(server) + " has unexpected version " + std::to_string(reply[0]));
  }
  if (reply[1] == kNoAcceptable) return Err("proxy:" + At(server) + " requires authentication");
  if (reply[1] == kUserPass && offer_password) {
    std::vector<std::uint8_t> req;
    req.reserve(3 + auth.user.size() + auth.password.size());
    req.push_back(1);
    req.push_back(static_cast<std::uint8_t>(auth.user.size()));
    req.insert(req.end(), auth.user.begin(), auth.user.end());
    req.push_back(static_cast<std::uint8_t>(auth.password.size()));
    req.insert(req.end(), auth.password.begin(), auth.password.end());
    if (auto w = s.WriteAll(req); !w.ok())
      return Failed("write authentication request to", server, w.error());
    if (auto r = s.ReadFull(reply); !r.ok())
      return Failed("read authentication reply from", server, r.error());
    if (reply[1] != 0) return Err("proxy:" + At(server) + " rejected username/password");
  } else if (reply[1] != kNoAuth) {
    return Err("proxy:" + At(server) + " chose authentication method " + std::to_string(reply[1]) +
               ", which was not offered");
  }

  // Connect request.
  std::vector<std::uint8_t> req = {kVersion, 1, 0};
  std::string host_text(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host_text.c_str(), &v4) == 1) {
    req.push_back(1);
    auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
    req.insert(req.end(), b, b + 4);
  } else if (inet_pton(AF_INET6, host_text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      req.push_back(1);
      req.insert(req.end(), v6.s6_addr + 12, v6.s6_addr + 16);
    } else {
      req.push_back(4);
      req.insert(req.end(), v6.s6_addr, v6.s6_addr + 16);
    }
  } else {
    if (host.size() > 255) return Err("proxy: destination hostname too long: " + host_text);
    req.push_back(3);
    req.push_back(static_cast<std::uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port & 0xff));
  if (auto w = s.WriteAll(req); !w.ok()) return Failed("write connect request to", server, w.error());

  std::array<std::uint8_t, 4> head{};
  if (auto r = s.ReadFull(head); !r.ok()) return Failed("read connect reply from", server, r.error());
  if (head[1] != 0) {
    const char* why = head[1] < kReplyTexts.size() ? kReplyTexts[head[1]] : "unknown error";
    return Err("proxy:" + At(server) + " failed to connect: " + why);
  }
  std::size_t addr_len = 0;
  switch (head[3]) {
    case 1:
      addr_len = 4;
      break;
    case 4:
      addr_len = 16;
      break;
    case 3: {
      std::array<std::uint8_t, 1> len{};
      if (auto r = s.ReadFull(len); !r.ok()) return Failed("read domain length from", server, r.error());
      addr_len = len[0];
      break;
    }
    default:
      return Err("proxy: got unknown address type " + std::to_string(head[3]) + " from" + At(server));
  }
  std::array<std::uint8_t, 255> addr{};
  if (addr_len > 0) {
    if (auto r = s.ReadFull(std::span(addr.data(), addr_len)); !r.ok()) {
      return Failed("read address from", server, r.error());
    }
  }
  std::array<std::uint8_t, 2> bound_port{};
  if (auto r = s.ReadFull(bound_port); !r.ok()) return Failed("read port from", server, r.error());
  return Ok();
}

Result<UniqueFd> Socks5Dialer::Dial(const DialContext* ctx, std::string_view network,
                                    std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Err("proxy: no support for SOCKS5 proxy connections of type " + std::string(network));
  }
  Deadline deadline = Deadline::After(limit_, ctx ? ctx->cancel : nullptr);
  auto conn = forward_->Dial(ctx, "tcp", server_);
  if (!conn.ok()) return conn.error();
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  FdStream stream(conn->get(), deadline);
  if (auto s = Socks5Connect(stream, server_, auth_, hp->host, hp->port); !s.ok()) return s.error();
  return std::move(*conn);
}

}  // namespace bm::net
