// Dialers: how the process makes its outgoing TCP connections.
//
// Every connection of the HTTP transport (transport.h) is made by a Dialer:
// the direct dialer below, a SOCKS5 client (socks5.h) or a PerHost router
// (proxy.h). A dialer returns a connected socket in blocking mode, owned by
// the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/conn.h"

namespace bm::net {

// Fixed time limits of the network layer.
inline constexpr std::chrono::seconds kDialLimit{30};
// Keep-alive period of dialled connections: three quarters of the dial limit.
inline constexpr std::chrono::milliseconds kKeepAlivePeriod{22500};

// What a caller passes along with a dial: a flag that cancels it.
struct DialContext {
  const std::atomic<bool>* cancel = nullptr;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // network is "tcp", "tcp4" or "tcp6"; address is host:port.
  virtual Result<UniqueFd> Dial(const DialContext* ctx, std::string_view network,
                                std::string_view address) = 0;
  Result<UniqueFd> Dial(std::string_view network, std::string_view address) {
    return Dial(nullptr, network, address);
  }
};

// Connects to address (resolving a name with the system resolver, trying
// each address in turn) within dial_limit, with TCP keep-alive at three
// quarters of the limit. rw_limit bounds nothing today (connections are used
// without per-operation deadlines) and is only reported. A failure is logged
// at debug level, as
//   Dial(true, tcp, host:1, 30s, 0s) failed: dial tcp host:1: connect: connection refused
Result<UniqueFd> Dial(const DialContext* ctx, std::string_view network, std::string_view address,
                      std::chrono::nanoseconds dial_limit, std::chrono::nanoseconds rw_limit);

// The direct dialer: Dial with its limit (30 s unless a test shortens it).
class DirectDialer : public Dialer {
 public:
  explicit DirectDialer(std::chrono::nanoseconds limit = kDialLimit) : limit_(limit) {}
  using Dialer::Dial;
  Result<UniqueFd> Dial(const DialContext* ctx, std::string_view network, std::string_view address) override;
  std::chrono::nanoseconds limit() const { return limit_; }

 private:
  std::chrono::nanoseconds limit_;
};

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", "[v6]:port". Errors: "address X: missing port in address",
// "address X: too many colons in address", "address X: missing ']' in address".
Result<HostPort> SplitHostPort(std::string_view address);
// The inverse: brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace bm::net
