// Test support: collects the log lines written while it lives, at the given
// level, without date, time and process id: "[WARN] text\n".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"
#include "log/writer.h"

namespace bm::bindings::testing {

// The constructor stores the current writer and level before replacing both, and the destructor
// puts them back. Nested captures must therefore end in reverse order of creation, or an older
// one's settings come back too early.
class LogCapture {
 public:
  explicit LogCapture(int level) : saved_(log::CurrentWriter()), saved_level_(log::Level()) {
    log::SetWriter(std::make_shared<log::LineWriter>(sink_, log::HeaderFlags{false, false, false}));
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::SetLevel(saved_level_);
    log::SetWriter(saved_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return sink_->text(); }
  bool Has(std::string_view part) const { return text().find(part) != std::string::npos; }

 private:
  class Sink : public log::Sink {
   public:
    Status WriteLine(std::string_view line) override {
      std::string l(line);
      // Cuts the process id field. In "[WARN] pid[12] text" p is 5 and e is 13, so the 8
      // characters " pid[12]" go and "[WARN] text" stays. A line without that field is stored
      // unchanged.
      if (const std::size_t p = l.find("] pid["); p != std::string::npos) {
        const std::size_t e = l.find("] ", p + 6);
        if (e != std::string::npos) l.erase(p + 1, e + 1 - (p + 1));
      }
      // Editing the local copy needs no lock; the mutex guards text_ against concurrent writers
      // and readers.
      std::lock_guard<std::mutex> lock(mu_);
      text_ += l;
      return Ok();
    }
    std::string text() {
      std::lock_guard<std::mutex> lock(mu_);
      return text_;
    }

   private:
    std::mutex mu_;
    std::string text_;
  };

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<log::LineWriter> saved_;
  int saved_level_;
};

}  // namespace bm::bindings::testing
