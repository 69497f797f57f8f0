#include "testsupport/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>

namespace bm::testsupport {
namespace {

// Ports handed to tests come from below the kernel's ephemeral range, so a
// port the kernel gives some client socket never collides with one a test
// picked for a server it is about to start. Test processes run side by side,
// so each picked port is also reserved across processes: an exclusive lock on
// a file named after it, held until the process ends. Without it two tests
// could be handed the same free port in the moment before either server binds.
constexpr uint16_t kFirstPort = 20000;
constexpr uint16_t kPortCount = 12000;  // up to 31999, below 32768
constexpr const char* kReserveDir = "/tmp/bm-test-ports";

bool Bindable(int type, uint16_t port) {
  const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Holds the reservation of `port` for the life of the process (the
// descriptor is never closed), or false when another process holds it.
bool Reserve(uint16_t port) {
  mkdir(kReserveDir, 01777);
  const std::string path = std::string(kReserveDir) + "/" + std::to_string(port);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no reservation possible: fall back to the bind check alone
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;
}

uint16_t FreePort(int type) {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  const std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 4 * kPortCount; ++attempt) {
    const auto port = static_cast<uint16_t>(kFirstPort + rng() % kPortCount);
    // Both protocols free, so a caller may use the port for either.
    if (!Bindable(SOCK_STREAM, port) || !Bindable(SOCK_DGRAM, port)) continue;
    if (!Reserve(port)) continue;
    if (Bindable(type, port)) return port;
  }
  return 0;
}

}  // namespace

uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM); }
uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }

int Connect(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RecvBytes(int fd, std::size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    // The cap leaves later bytes in the socket for the next call: for 5000 bytes it asks for at
    // most 4096, then for no more than what is left.
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string ExchangeUntilClose(uint16_t port, std::string_view request, int limit_seconds) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  const timeval limit{limit_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SendAll(fd, request);
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

}  // namespace bm::testsupport
