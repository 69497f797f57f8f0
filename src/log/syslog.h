// Output to the local syslog service.
//
// Each line becomes one message "<6>May  1 13:07:55 tag[4242]: text\n"
// (priority 6: severity informational, facility 0; local time). The writer
// connects to the first socket that accepts: datagram sockets at each of the
// paths in order, then stream sockets at the same paths.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/writer.h"

namespace bm::log {

// "/dev/log", "/var/run/syslog", "/var/run/log".
std::vector<std::string> DefaultSyslogPaths();

class SyslogWriter : public Sink {
 public:
  // Connects; "Unix syslog delivery error" when no socket accepts.
  static Result<std::shared_ptr<SyslogWriter>> Dial(std::string tag,
                                                    std::vector<std::string> paths = DefaultSyslogPaths(),
                                                    Clock clock = {});
  ~SyslogWriter() override;

  // Sends the line as one message. When sending fails, connects again once
  // and repeats; if that fails too, the line is lost and the error returned.
  Status WriteLine(std::string_view line) override;

  // Sends every line of bytes as a message of its own.
  Status WriteRaw(std::string_view bytes) override;

  void Flush() override;

  // The message for line at the writer's current time.
  std::string Message(std::string_view line) const;

 private:
  SyslogWriter(std::string tag, std::vector<std::string> paths, Clock clock);

  Status connect();                   // mu_ held
  Status send(std::string_view msg);  // mu_ held

  std::timed_mutex mu_;
  const std::string tag_;
  const std::vector<std::string> paths_;
  const Clock clock_;
  int fd_ = -1;
  bool stream_ = false;
};

}  // namespace bm::log
