// Output sinks and the line writer that puts the header in front of every
// log line.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/source_location.h"

namespace bm::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Where log lines go. Every sink serialises its own writes, so lines from
// different threads never interleave, and raw bytes pass the same lock.
class Sink {
 public:
  virtual ~Sink() = default;

  // Writes one complete log line (ending in a newline) in one piece.
  virtual Status WriteLine(std::string_view line) = 0;

  // Writes bytes that come from outside the logger, such as a child
  // process's standard error, as they are.
  virtual Status WriteRaw(std::string_view bytes) { return WriteLine(bytes); }

  // Waits (briefly) for a write in progress to finish. Writes are not
  // buffered in the process, so nothing else is pending.
  virtual void Flush() {}
};

// Writes to an inherited descriptor (standard error).
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status WriteLine(std::string_view line) override;
  void Flush() override;

 private:
  std::timed_mutex mu_;
  int fd_;
};

// Writes all of data to fd, resuming after short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

// The text of an errno value, in the lower-case form error messages use
// ("no such file or directory").
std::string ErrnoText(int err);

// Which parts the header of a line has.
struct HeaderFlags {
  bool date = true;     // "2024/05/01 " (local)
  bool time = true;     // "13:07:55 " (local)
  bool source = false;  // "sniffer.cpp:120: "
};

// Composes lines (header, text, newline) and hands each to its sink in one
// write.
class LineWriter {
 public:
  explicit LineWriter(std::shared_ptr<Sink> sink, HeaderFlags flags = {}, Clock clock = {});

  // Writes header + text + a newline unless text already ends with one.
  Status Output(std::string_view text, const ::bm::SourceLocation& loc);

  // The full line Output would write at time now.
  std::string Compose(std::string_view text, const ::bm::SourceLocation& loc,
                      std::chrono::system_clock::time_point now) const;

  HeaderFlags flags() const;
  void set_source(bool on) { source_.store(on, std::memory_order_relaxed); }
  void set_date_time(bool on) {
    date_.store(on, std::memory_order_relaxed);
    time_.store(on, std::memory_order_relaxed);
  }

  Sink& sink() const { return *sink_; }

 private:
  std::shared_ptr<Sink> sink_;
  std::atomic<bool> date_, time_, source_;
  Clock clock_;
};

// The current line writer of the process, and its replacement (start-up and
// tests only).
std::shared_ptr<LineWriter> CurrentWriter();
void SetWriter(std::shared_ptr<LineWriter> writer);

}  // namespace bm::log
