/*
 * Builds log lines and writes them to a descriptor, and holds the writer the process currently
 * uses. Output takes the time, lets Compose build the whole line, and passes it to the sink, whose
 * lock covers only the write. The header flags are atomics, so they can change while other threads
 * log. CurrentWriter and SetWriter share one slot under its own mutex.
 */
#include "log/writer.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace bm::log {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("write: " + ErrnoText(errno));
    }
    // Without this check, a write that accepts nothing would repeat forever.
    if (n == 0) return Err("write: short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  // A number with no description gives text such as "errno 9999".
  std::string s = desc != nullptr ? desc : "errno " + std::to_string(err);
  // Only a lone capital is lowered: "No such file" becomes "no such file", while a word starting
  // with two capitals, such as an acronym, stays as it is.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Status FdSink::WriteLine(std::string_view line) {
  // Held across the whole WriteAll, so a line that needs several writes is not split by another
  // thread's line.
  std::lock_guard<std::timed_mutex> lock(mu_);
  return WriteAll(fd_, line);
}

void FdSink::Flush() {
  // Taking the lock proves that no write is running; after one second the wait is given up, so a
  // stuck write cannot block the caller for good.
  if (mu_.try_lock_for(std::chrono::seconds(1))) mu_.unlock();
}

LineWriter::LineWriter(std::shared_ptr<Sink> sink, HeaderFlags flags, Clock clock)
    : sink_(std::move(sink)),
      date_(flags.date),
      time_(flags.time),
      source_(flags.source),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

HeaderFlags LineWriter::flags() const {
  return HeaderFlags{date_.load(std::memory_order_relaxed), time_.load(std::memory_order_relaxed),
                     source_.load(std::memory_order_relaxed)};
}

namespace {

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string LineWriter::Compose(std::string_view text, const ::bm::SourceLocation& loc,
                                std::chrono::system_clock::time_point now) const {
  // Read once, so a flag changed meanwhile cannot affect a line halfway through.
  HeaderFlags f = flags();
  std::string line;
  // Date and time take 11 + 9 = 20 bytes, leaving 28 of the 48 for the source and newline; a
  // longer header only costs a reallocation.
  line.reserve(text.size() + 48);
  if (f.date || f.time) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    if (f.date) {
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      line += buf;
    }
    if (f.time) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
      line += buf;
    }
  }
  if (f.source) {
    line += BaseName(loc.file_name());
    line += ':';
    line += std::to_string(loc.line());
    line += ": ";
  }
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  return line;
}

Status LineWriter::Output(std::string_view text, const ::bm::SourceLocation& loc) {
  return sink_->WriteLine(Compose(text, loc, clock_()));
}

namespace {

struct Current {
  std::mutex mu;
  std::shared_ptr<LineWriter> writer;
};

Current& TheCurrent() {
  // Never destroyed: logging must work until the process ends.
  static auto* c = [] {
    auto* cur = new Current;
    cur->writer = std::make_shared<LineWriter>(std::make_shared<FdSink>(STDERR_FILENO));
    return cur;
  }();
  return *c;
}

}  // namespace

std::shared_ptr<LineWriter> CurrentWriter() {
  Current& c = TheCurrent();
  std::lock_guard<std::mutex> lock(c.mu);
  // Returns a shared owner, so a caller can finish its line even if SetWriter replaces the writer
  // meanwhile.
  return c.writer;
}

void SetWriter(std::shared_ptr<LineWriter> writer) {
  Current& c = TheCurrent();
  std::lock_guard<std::mutex> lock(c.mu);
  // If the slot was the last owner, the old writer is destroyed here with the mutex held, so a
  // sink's destructor must not log through CurrentWriter.
  c.writer = std::move(writer);
}

}  // namespace bm::log
