#include "net/dialer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "log/log.h"
#include "text/strconv.h"

namespace bm::net {
namespace {

void SetKeepAlive(int fd, std::chrono::nanoseconds period) {
  // The kernel counts whole seconds: 22.5 s becomes 23 s.
  int secs = static_cast<int>((period.count() + 999'999'999) / 1'000'000'000);
  // A zero period rounds to 0, which the kernel rejects for these options, so one second is the
  // floor.
  if (secs < 1) secs = 1;
  // A connection works without keep-alive, so a failed option does not fail the dial.
  int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Result<UniqueFd> ConnectOne(const addrinfo* ai, const Deadline& deadline,
                            std::chrono::nanoseconds keepalive) {
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!fd.valid()) return Err("socket: " + ErrnoText(errno));
  SetKeepAlive(fd.get(), keepalive);
  int rc;
  do {
    rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) return Err("connect: " + ErrnoText(errno));
  if (rc != 0) {
    if (auto s = WaitReady(fd.get(), POLLOUT, deadline); !s.ok()) return s.error();
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Err("connect: " + ErrnoText(err));
  }
  if (auto s = SetNonBlocking(fd.get(), false); !s.ok()) return s.error();
  // The relay writes what it reads as it comes: a request's head and body
  // must not wait for each other's acknowledgement.
  int one = 1;
  (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Result<UniqueFd> DialDirect(const DialContext* ctx, std::string_view network, std::string_view address,
                            std::chrono::nanoseconds dial_limit) {
  const std::string what = "dial " + std::string(network) + " " + std::string(address);
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Err("dial " + std::string(network) + ": unknown network " + std::string(network));
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Err(what + ": " + hp.error().message());
  Deadline deadline = Deadline::After(dial_limit, ctx ? ctx->cancel : nullptr);

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME) {
    // Loopback-only hosts have no configured address of any family.
    hints.ai_flags = AI_NUMERICSERV;
    rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list);
  }
  if (rc != 0) {
    std::string cause = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    if (rc == EAI_SERVICE) cause = "invalid port";
    return Err("dial " + std::string(network) + ": lookup " + hp->host + ": " + cause);
  }
  // Frees the resolver's list on each return below; the ai pointers in the loop borrow from it.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, freeaddrinfo);
  Error last("no addresses");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(ai, deadline, dial_limit * 3 / 4);
    if (fd.ok()) return fd;
    last = fd.error();
    // A timeout means the shared deadline is spent, so the remaining addresses would have no time
    // left. Other errors, such as a refusal, move on to the next address.
    if (last.kind() == Error::Kind::kTimeout || deadline.cancelled()) break;
  }
  // Keeps the kind of the last error, so the caller can still tell a timeout from other failures
  // after the text is rewritten.
  return Error(what + ": " + last.message(), last.kind());
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) { return Err("address " + std::string(address) + ": " + why); };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon)
      return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    hp.host = std::string(address.substr(1, end - 1));
  } else {
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  hp.port = std::string(address.substr(colon + 1));
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Without brackets, SplitHostPort could not tell the colons of the host from the one before the
  // port.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<UniqueFd> Dial(const DialContext* ctx, std::string_view network, std::string_view address,
                      std::chrono::nanoseconds dial_limit, std::chrono::nanoseconds rw_limit) {
  auto fd = DialDirect(ctx, network, address, dial_limit);
  if (!fd.ok()) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address,
                FormatDuration(dial_limit), FormatDuration(rw_limit), fd.error().message());
  }
  return fd;
}

Result<UniqueFd> DirectDialer::Dial(const DialContext* ctx, std::string_view network,
                                    std::string_view address) {
  return net::Dial(ctx, network, address, limit_, std::chrono::nanoseconds::zero());
}

}  // namespace bm::net
