// A SOCKS5 client dialer (RFC 1928) with user name and password
// authentication (RFC 1929).
//
// The exchange runs over a Stream so that it can be driven by a test peer or
// a fuzzer; Socks5Dialer runs it over a connection to the SOCKS server,
// bounded as a whole by the dial limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/conn.h"
#include "net/dialer.h"

namespace bm::net {

struct Socks5Auth {
  std::string user;  // credentials are offered only when the user is not empty
  std::string password;
};

// Asks the server behind stream to connect to host:port. server is the
// SOCKS server's address as shown in error texts, such as
//   proxy: SOCKS5 proxy at 127.0.0.1:1080 failed to connect: connection refused
// Credentials are offered (methods 00 and 02) only when the user name is not
// empty and both texts are shorter than 256 bytes. A server that picks a
// method that was not offered is refused.
Status Socks5Connect(Stream& stream, std::string_view server, const Socks5Auth& auth, std::string_view host,
                     std::string_view port);

class Socks5Dialer : public Dialer {
 public:
  // server is host:port; forward reaches it.
  Socks5Dialer(std::string server, Socks5Auth auth, std::shared_ptr<Dialer> forward,
               std::chrono::nanoseconds limit = kDialLimit)
      : server_(std::move(server)), auth_(std::move(auth)), forward_(std::move(forward)), limit_(limit) {}

  using Dialer::Dial;
  Result<UniqueFd> Dial(const DialContext* ctx, std::string_view network, std::string_view address) override;

  const std::string& server() const { return server_; }
  const Socks5Auth& auth() const { return auth_; }

 private:
  std::string server_;
  Socks5Auth auth_;
  std::shared_ptr<Dialer> forward_;
  std::chrono::nanoseconds limit_;
};

}  // namespace bm::net
