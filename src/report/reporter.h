// Runs captures through the agent's own path (capture handle, connection
// table and reassembly, Redis decoder, digest) into a Workload.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/pcap.h"
#include "keystats/keystats.h"
#include "keystats/redact.h"
#include "redis/decoder.h"
#include "report/options.h"
#include "report/workload.h"

namespace bm::report {

class Reporter {
 public:
  // Applies the process-wide settings of the options (digest mode and
  // prefixes, stream length limit; text capture off, as the report shows no
  // texts) and opens every capture file, or the live device. The error names
  // the file or device that could not be opened, or whose link type the
  // decoder does not take ("a.pcap: link type PPP (9) is not supported ...").
  static Result<std::unique_ptr<Reporter>> New(const Options& o);

  // Stops taking the decoders' unknown commands into this report's workload.
  ~Reporter();

  // Reads every file to its end, or captures live until Stop. Returns when
  // every event has reached the workload; an error when a capture ended on
  // a fault instead ("a.pcap: the capture ended on a fault: ..."), after
  // the remaining captures have run.
  Status Run();

  // Ends a live capture (from any thread, also before Run). Files are read
  // to their end regardless.
  void Stop();

  // True once the live capture is running (always true for files).
  bool capturing() const { return capturing_.load(); }

  Workload& workload() { return workload_; }

  // The summary of the workload, with the key statistics of each server
  // (redacted as the options say) when they were asked for.
  Summary Snapshot();
  // The counters of this report's decoders.

  const redis::DecoderCounters& counters() const { return *counters_; }

  // What the reader of the report should know besides it, one line each:
  // a capture file none of whose packets matched the filter (so an empty
  // report does not pass for an idle server), a VLAN level that could not be
  // applied. Filled by New and Run.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  struct Source {
    std::string name;
    std::shared_ptr<capture::Pcap> pcap;
    std::string filter;
    bool file = true;
  };
  explicit Reporter(const Options& o) : options_(o) {}
  Status runSource(const Source& src);

  Options options_;
  // The counters of this report's decoders.
  std::shared_ptr<redis::DecoderCounters> counters_ = std::make_shared<redis::DecoderCounters>();
  std::vector<Source> sources_;
  std::vector<std::string> warnings_;
  Workload workload_;
  std::unique_ptr<keystats::KeyStats> keyStats_;
  std::shared_ptr<const keystats::Redactor> redactor_;
  std::atomic<bool> capturing_{false};
  std::atomic<bool> stopped_{false};
  std::mutex liveMu_;  // guards live_
  std::shared_ptr<capture::Pcap> live_;
};

}  // namespace bm::report
