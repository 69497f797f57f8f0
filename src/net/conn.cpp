/*
 * Moves bytes over a socket by trying first and waiting second: ReadFull and WriteAll call recv or
 * send without blocking, and turn to WaitReady when the kernel says the call would block.
 * WaitReady checks the cancel flag and the deadline before it polls. One Deadline serves the whole
 * FdStream, so its time runs on across successive calls and does not restart.
 */
#include "net/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace bm::net {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Deadline Deadline::After(std::chrono::nanoseconds d, const std::atomic<bool>* cancel) {
  Deadline dl;
  dl.cancel = cancel;
  // A zero or negative d leaves the time at its maximum, which means no time limit; the cancel
  // flag still applies.
  if (d > std::chrono::nanoseconds::zero()) dl.at = SteadyClock::now() + d;
  return dl;
}

std::string ErrnoText(int err) {
  char buf[128];
  // The GNU strerror_r returns a pointer that need not point into buf, so the result is used and
  // buf is not read directly.
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Status SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return Err(ErrnoText(errno));
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && fcntl(fd, F_SETFL, want) < 0) return Err(ErrnoText(errno));
  return Ok();
}

Status WaitReady(int fd, short events, const Deadline& deadline) {
  // Wake at least every 100 ms to notice a cancellation.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    if (deadline.cancelled()) return Error("operation was canceled");
    auto now = SteadyClock::now();
    if (now >= deadline.at) return Error("i/o timeout", Error::Kind::kTimeout);
    auto left = deadline.at - now;
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min<SteadyClock::duration>(left, kSlice))
            .count());
    // Less than a millisecond left truncates to 0, and poll with 0 returns at once, so the loop
    // would spin until the deadline.
    if (ms <= 0) ms = 1;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(ErrnoText(errno));
    }
    // POLLERR and POLLHUP count as ready too; the caller's next system call then reports the real
    // error.
    if (n > 0) return Ok();
  }
}

Status FdStream::ReadFull(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // MSG_DONTWAIT keeps the deadline in force even on a blocking socket, such as Dial returns.
    ssize_t n = ::recv(fd_, buf.data() + got, buf.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return got == 0 ? Error::Eof() : Error("unexpected EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err("read: " + ErrnoText(errno));
    if (auto s = WaitReady(fd_, POLLIN, deadline_); !s.ok()) return s;
  }
  return Ok();
}

Status FdStream::WriteAll(std::span<const std::uint8_t> data) {
  std::size_t put = 0;
  while (put < data.size()) {
    ssize_t n = ::send(fd_, data.data() + put, data.size() - put, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      put += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err("write: " + ErrnoText(errno));
    if (auto s = WaitReady(fd_, POLLOUT, deadline_); !s.ok()) return s;
  }
  return Ok();
}

}  // namespace bm::net
