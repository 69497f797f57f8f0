/*
 * Formats log lines as syslog messages and sends them over a Unix socket held open between lines.
 * A line goes through Message, then send, and on failure through connect and one more send with
 * the same text. The descriptor and the flag telling stream from datagram change together in
 * connect, so the mutex must be held around both connect and send. Message reads only constant
 * members and runs before the lock is taken.
 */
#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace bm::log {
namespace {

constexpr int kPriority = 6;  // severity informational, facility 0

// Connects a socket of the given type to path; -1 on failure.
int ConnectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte stays spare: addr starts zeroed, so a path shorter than sun_path keeps a terminating
  // NUL after the copy. A longer path counts as a failed connect, not as a truncated name.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<std::string> DefaultSyslogPaths() { return {"/dev/log", "/var/run/syslog", "/var/run/log"}; }

SyslogWriter::SyslogWriter(std::string tag, std::vector<std::string> paths, Clock clock)
    : tag_(std::move(tag)),
      paths_(std::move(paths)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<SyslogWriter>> SyslogWriter::Dial(std::string tag, std::vector<std::string> paths,
                                                         Clock clock) {
  std::shared_ptr<SyslogWriter> w(new SyslogWriter(std::move(tag), std::move(paths), std::move(clock)));
  // Declared after w, so on the error return the mutex is unlocked before w destroys it.
  std::lock_guard<std::timed_mutex> lock(w->mu_);
  if (Status s = w->connect(); !s.ok()) return s.error();
  return w;
}

Status SyslogWriter::connect() {
  if (fd_ >= 0) ::close(fd_);
  // Cleared before the search: if no socket accepts, send reports "not connected" and the next
  // WriteLine searches again.
  fd_ = -1;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : paths_) {
      int fd = ConnectUnix(path, type);
      if (fd >= 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        return Ok();
      }
    }
  }
  return Err("Unix syslog delivery error");
}

std::string SyslogWriter::Message(std::string_view line) const {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(clock_());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  // %2d pads the day with a space, so the stamp keeps its width: May 1 has tm_mon 4 and gives "May
  // 1".
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string msg =
      "<" + std::to_string(kPriority) + ">" + stamp + " " + tag_ + "[" + std::to_string(::getpid()) + "]: ";
  msg += line;
  if (line.empty() || line.back() != '\n') msg += '\n';
  return msg;
}

Status SyslogWriter::send(std::string_view msg) {
  if (fd_ < 0) return Err("syslog: not connected");
  while (!msg.empty()) {
    // MSG_NOSIGNAL turns a stream closed by its peer into an EPIPE error, which WriteLine can
    // answer by reconnecting; otherwise SIGPIPE would by default end the process.
    ssize_t n = ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("syslog: " + ErrnoText(errno));
    }
    if (!stream_) return Ok();  // a datagram goes whole or not at all
    msg.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SyslogWriter::WriteLine(std::string_view line) {
  const std::string msg = Message(line);
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (send(msg).ok()) return Ok();
  if (Status s = connect(); !s.ok()) return s;
  return send(msg);
}

Status SyslogWriter::WriteRaw(std::string_view bytes) {
  Status result;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    // The newline stays with its line: "a\nbc" is cut into "a\n" (nl 1, len 2) and "bc" (no
    // newline, len 2), to which Message adds one.
    size_t len = nl == std::string_view::npos ? bytes.size() : nl + 1;
    // A failed line does not stop the rest; the last error is the one returned.
    if (Status s = WriteLine(bytes.substr(0, len)); !s.ok()) result = s;
    bytes.remove_prefix(len);
  }
  return result;
}

void SyslogWriter::Flush() {
  if (mu_.try_lock_for(std::chrono::seconds(1))) mu_.unlock();
}

}  // namespace bm::log
