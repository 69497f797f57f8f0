// Test support of this folder: log lines recorded in memory.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "log/writer.h"

namespace bm::devices::testing {

// Records every log line (header-less) while it lives, at the given level.
class LogRecorder {
 public:
  explicit LogRecorder(int level = log::kDebug)
      : sink_(std::make_shared<Sink>()), saved_(log::CurrentWriter()) {
    savedLevel_ = log::Level();
    log::SetWriter(std::make_shared<log::LineWriter>(sink_, log::HeaderFlags{false, false, false}));
    log::SetLevel(level);
  }
  ~LogRecorder() {
    log::SetWriter(saved_);
    log::SetLevel(savedLevel_);
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return sink_->lines;
  }
  // Whether a recorded line contains the text.
  bool Has(std::string_view text) const {
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink : log::Sink {
    std::mutex mu;
    std::vector<std::string> lines;
    Status WriteLine(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      if (line.ends_with('\n')) line.remove_suffix(1);
      lines.emplace_back(line);
      return Ok();
    }
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::LineWriter> saved_;
  int savedLevel_;
};

}  // namespace bm::devices::testing
