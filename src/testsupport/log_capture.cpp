/*
 * Swaps the process's log writer for one that stores lines in memory, and swaps it back on
 * destruction. Captures can nest if they end in reverse order, since each one restores what it
 * found.
 */
#include "testsupport/log_capture.h"

#include <mutex>

#include "log/log.h"
#include "log/writer.h"

namespace bm::testsupport {

struct LogCapture::Sink : log::Sink {
  Status WriteLine(std::string_view line) override {
    // Warnings and errors carry the process id even without a header.
    std::string l(line);
    if (const size_t p = l.find("] pid["); p != std::string::npos) {
      // Erases from after the first bracket through the one closing the id: "[WARN] pid[12] text"
      // becomes "[WARN] text".
      if (const size_t e = l.find("] ", p + 6); e != std::string::npos) l.erase(p + 1, e + 1 - (p + 1));
    }
    std::lock_guard<std::mutex> lock(mu);
    text.append(l);
    line = l;
    if (line.ends_with('\n')) line.remove_suffix(1);
    lines.emplace_back(line);
    return Ok();
  }
  // Guards text and lines, which grow together under one lock while other threads may log or read.
  mutable std::mutex mu;
  std::string text;
  std::vector<std::string> lines;
};

// The initialisers save the current writer and level before the body replaces them.
LogCapture::LogCapture(int level)
    : sink_(std::make_shared<Sink>()), saved_(log::CurrentWriter()), saved_level_(log::Level()) {
  log::SetWriter(std::make_shared<log::LineWriter>(sink_, log::HeaderFlags{false, false, false}));
  log::SetLevel(level);
}

LogCapture::~LogCapture() {
  log::SetLevel(saved_level_);
  log::SetWriter(saved_);
}

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->text;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->lines;
}

bool LogCapture::Has(std::string_view part) const { return text().find(part) != std::string::npos; }

}  // namespace bm::testsupport
