/*
 * Implements the three kinds of client that NewClient chooses from: a connected UDP socket, a UNIX
 * stream and an in-memory sink. UDP addresses are resolved and the socket set up at creation, so a
 * bad address fails there. The UNIX client connects at the first Write and drops the connection
 * after a failed one, so a later Write starts a new stream. The sink keeps its text in a
 * process-wide string that MemorySinkContents reads.
 */
#include "aggregator/client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "text/text.h"

namespace bm::aggregator {
namespace {

// Reads errno at the time of the call, so call it before a close or other system call can
// overwrite the cause.
std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Owns a socket already connected to its peer. It has no lock, so calls from several threads need
// outside ordering, and once closed it cannot be reopened.
class UdpClient final : public Client {
 public:
  UdpClient(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~UdpClient() override { (void)Close(); }

  std::string Addr() const override { return addr_; }
  bool IsPacketOriented() const override { return true; }
  // There is no stream state to rebuild, so the same socket stays in use.
  void Reset() override {}

  Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return Ok();
  }

  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    if (fd_ < 0) return Err("write udp " + addr_ + ": use of closed network connection");
    for (;;) {
      // One call sends one datagram, and an empty span sends an empty datagram. MSG_NOSIGNAL makes
      // failures come back as errors and not as SIGPIPE.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Err(Errno("write udp " + addr_));
    }
  }

 private:
  int fd_;
  std::string addr_;
};

// While open, the client is either connected or has fd_ at -1, in which case the next Write
// connects. Close is final. The mutex covers path_, fd_ and closed_, and methods ending in Locked
// expect the caller to hold it.
class UnixClient final : public Client {
 public:
  explicit UnixClient(std::string path) : path_(std::move(path)) {}
  ~UnixClient() override { (void)Close(); }

  std::string Addr() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ ? "<nil>" : path_;
  }
  bool IsPacketOriented() const override { return false; }

  void Reset() override {
    std::lock_guard<std::mutex> lock(mu_);
    DropLocked();
  }

  Status Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    DropLocked();
    closed_ = true;
    path_.clear();
    return Ok();
  }

  // Loops until the stream has taken all bytes, since send may accept a part. On failure some
  // bytes may already have been sent and their number is not returned in the error; dropping the
  // connection keeps a retry from continuing in the middle of a record on the old stream.
  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Err("UnixClient.Write: closed");
    if (fd_ < 0 && !ConnectLocked()) return Err("UnixClient.Write: cannot connect");
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The message is built before the drop, because close could change errno.
        Error e(Errno("write unix " + path_));
        DropLocked();
        return e;
      }
      if (n == 0) {
        DropLocked();
        return Err(
            Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d", done, bytes.size()));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  // Expects fd_ to be -1, since a descriptor still stored there would be overwritten and leaked.
  // fd_ is set after connect succeeds, so a failure leaves the client disconnected.
  bool ConnectLocked() {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Leaves room for the terminating null that the zeroed structure supplies: with a 108-byte
    // sun_path, 107 characters is the longest path accepted.
    if (path_.size() >= sizeof(sa.sun_path)) return false;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }
  void DropLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  mutable std::mutex mu_;
  std::string path_;
  int fd_ = -1;
  bool closed_ = false;
};

std::mutex g_sink_mu;
std::string g_sink;  // guarded by g_sink_mu

// All instances share g_sink, and creating one clears what earlier ones wrote. The text outlives
// the client, so it can be read after Close.
class MemorySink final : public Client {
 public:
  MemorySink() {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    g_sink.clear();
  }
  std::string Addr() const override { return "dummy"; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Status Close() override { return Ok(); }
  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    g_sink.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The size is tested first because back() is undefined on an empty span. An empty write leaves
    // a lone line feed, and the added byte is not part of the returned count.
    if (bytes.empty() || bytes.back() != '\n') g_sink.push_back('\n');
    return bytes.size();
  }
};

// Splits "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  // Searching from the right keeps the colons of a bracketed IPv6 host out of the port:
  // "[::1]:8125" gives "::1" and "8125".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Err(Sprintf("address %s: missing port in address", addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return Err(Sprintf("address %s: missing port in address", addr));
  return std::make_pair(std::string(host), std::string(port));
}

// Tries the resolved addresses in order and keeps the first that connects; if none does, the error
// of the last attempt is returned. Connecting a UDP socket fixes its peer without sending
// anything, so success does not show that someone is listening.
Result<std::unique_ptr<Client>> NewUdpClient(std::string_view kind, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_family = kind == "udp4" ? AF_INET : kind == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string& host = hp->first;
  // An address such as ":8125" has an empty host; the null node then resolves to the loopback
  // address.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) return Err(Sprintf("lookup %s: %s", address, gai_strerror(rc)));
  Error last("no usable address for " + std::string(address));
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error(Errno("socket"));
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error(Errno("dial udp " + std::string(address)));
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    return std::unique_ptr<Client>(std::make_unique<UdpClient>(fd, std::string(address)));
  }
  ::freeaddrinfo(res);
  return last;
}

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string_view kind, std::string_view address) {
  // Checked before the kind, so the sink is chosen even for a kind that would otherwise be
  // rejected.
  if (address == kMemorySinkAddress) return std::unique_ptr<Client>(std::make_unique<MemorySink>());
  if (kind == "auto") kind = (!address.empty() && address.front() == '/') ? "unix" : "udp";
  if (kind == "unix") return std::unique_ptr<Client>(std::make_unique<UnixClient>(std::string(address)));
  if (kind == "udp" || kind == "udp4" || kind == "udp6") return NewUdpClient(kind, address);
  return Err("unsupported network type: " + std::string(kind));
}

std::string MemorySinkContents() {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  return g_sink;
}

}  // namespace bm::aggregator
