// Connections as owned descriptors, and byte streams with a deadline.
//
// Everything here waits with poll() against an absolute deadline on a
// monotonic clock, resumes after EINTR and short reads or writes, and writes
// with MSG_NOSIGNAL, so a peer that vanishes gives EPIPE and never a signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bm::net {

using SteadyClock = std::chrono::steady_clock;

// An owned descriptor; closes on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// When a wait must give up: an absolute time and, optionally, a flag that
// another thread raises to cancel.
struct Deadline {
  SteadyClock::time_point at = SteadyClock::time_point::max();
  const std::atomic<bool>* cancel = nullptr;

  static Deadline After(std::chrono::nanoseconds d, const std::atomic<bool>* cancel = nullptr);
  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
};

// A reliable byte stream. ReadFull waits for exactly buf.size() bytes: a
// stream that ends before the first byte gives "EOF", one that ends later
// "unexpected EOF"; a deadline that passes gives "i/o timeout".
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status ReadFull(std::span<std::uint8_t> buf) = 0;
  virtual Status WriteAll(std::span<const std::uint8_t> data) = 0;
};

// A Stream over a socket descriptor that it does not own.
class FdStream : public Stream {
 public:
  FdStream(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}
  Status ReadFull(std::span<std::uint8_t> buf) override;
  Status WriteAll(std::span<const std::uint8_t> data) override;

 private:
  int fd_;
  Deadline deadline_;
};

// Waits until fd is ready for events (POLLIN or POLLOUT). Errors:
// "i/o timeout" at the deadline, "operation was canceled" on cancellation.
Status WaitReady(int fd, short events, const Deadline& deadline);

// Sets or clears O_NONBLOCK.
Status SetNonBlocking(int fd, bool on);

// The lower-case text of an errno value ("connection refused").
std::string ErrnoText(int err);

}  // namespace bm::net
