// Collects the log lines written while it lives, without date, time and
// process id ("[WARN] text\n"), at the level given (debug by default), and
// puts the previous writer and level back when it ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace bm::log {
class LineWriter;
}

namespace bm::testsupport {

class LogCapture {
 public:
  explicit LogCapture(int level = log::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, line after line.
  std::string text() const;
  // The lines written so far, one per write, each without its line feed.
  std::vector<std::string> lines() const;
  // Whether some line contains `part`.
  bool Has(std::string_view part) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::LineWriter> saved_;
  int saved_level_;
};

}  // namespace bm::testsupport
