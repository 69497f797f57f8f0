// The capture helper process: an unprivileged agent's packet capture.
//
// The helper (bm-dump) runs with the raw-network capability as a file
// capability, captures on a device with the filter it is given and writes
// the capture stream to its standard output, which the agent reads from a
// pipe; its standard error carries its messages and a statistics line once
// a second (helper_protocol.h).
//
// Life of a HelperProcess:
//  - Start forks and execs the helper by its absolute path and argument
//    vector from the supervising task's own thread, so that the helper's
//    parent-death signal (SIGKILL) is tied to a thread that lives exactly as
//    long as the helper (the exec of a program with file capabilities
//    clears that signal: bm-dump sets its own and also ends when its output
//    pipe or its parent goes). The child starts with an empty signal mask,
//    default dispositions, /dev/null as standard input and no other
//    inherited descriptor. The parent closes both write ends right after the spawn.
//  - The supervising task reads the helper's standard error (statistics and
//    log lines; message lines go to the log output as they are) until it
//    ends, then reaps the helper, logs "bm-dump finished with exit code: %v"
//    and, when the helper ended on its own (did not die of the signal of
//    Kill) and was armed (its sniffer is complete), calls the exit callback;
//    the agent passes the one that shuts it down. A helper that ends while
//    its sniffer is still being built only fails the build. The fork happens
//    inside the server's network namespace when a namespace hook is set.
//  - Guard starts the second task: when the given exit notification closes
//    (the sniffer has exited) it logs "sniffer exited, killing helper" and
//    kills the helper.
//  - Kill and the reaping are serialised under one lock, so a reaped (and
//    possibly reused) process id is never signalled.
// The tasks keep the object alive until the helper is reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "base/task.h"
#include "capture/pcap.h"
#include "devices/helper_protocol.h"
#include "tcp/sniffer.h"

namespace bm::devices {

class HelperProcess : public std::enable_shared_from_this<HelperProcess> {
 public:
  using ExitCallback = std::function<void()>;

  // Starts `path` (absolute) with the arguments after argv[0]. The error is
  // "error creating pipe: %s" when the pipes cannot be made, otherwise the
  // reason the program could not be started (the exec failure of the child
  // included).
  static Result<std::shared_ptr<HelperProcess>> Start(const std::string& path,
                                                      const std::vector<std::string>& args,
                                                      ExitCallback onExit);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Waits until the helper's output has data or has ended, for at most
  // `limit`.
  Status WaitOutput(std::chrono::milliseconds limit);
  // Hands over the read end of the helper's standard output (once; -1
  // afterwards). The taker closes it.
  int TakeOutput();

  // Starts the guarding task (once).
  void Guard(std::shared_ptr<CloseSignal> snifferExited);
  // Kills the helper unless it was already reaped.
  void Kill();
  // From now on the helper's own end calls the exit callback (at once if it
  // has already ended on its own).
  void Arm();
  // Waits until the helper has been reaped.
  void WaitEnded() { ended_.Wait(); }
  bool ended() const { return ended_.closed(); }
  // "exit status 3", "signal: killed"; empty until reaped.
  std::string ExitText() const;
  // The last line the helper wrote to standard error other than its
  // statistics (empty if none).
  std::string LastMessage() const;

  pid_t pid() const { return pid_; }
  // The last statistics line's counts (zeros before the first).
  HelperCounts Counts() const;

 private:
  HelperProcess() = default;
  void supervise(std::vector<std::string> argv, std::promise<Status>* started);
  void readErrors();

  std::string path_;
  ExitCallback onExit_;
  int outRead_ = -1, outWrite_ = -1, errRead_ = -1, errWrite_ = -1;
  pid_t pid_ = -1;

  mutable std::mutex mu_;  // guards the fields below and the kill/reap order
  bool reaped_ = false;
  bool killed_ = false;      // Kill has signalled the helper
  bool killedByUs_ = false;  // and it died of that signal
  bool armed_ = false;
  std::string exitText_;
  std::string lastMessage_;
  HelperCounts counts_;
  bool outTaken_ = false;

  CloseSignal ended_;
  Task waiter_;
  Task guard_;
};

// The capture source of a helper-backed sniffer: the capture stream of the
// helper's output, with the helper's own libpcap counts (received, dropped,
// dropped by the interface) as the statistics a stream cannot carry.
class HelperPacketGenerator final : public tcp::TcpPacketGenerator {
 public:
  HelperPacketGenerator(std::shared_ptr<capture::Pcap> pcap, std::shared_ptr<HelperProcess> helper)
      : pcap_(std::move(pcap)), helper_(std::move(helper)) {}
  // A sniffer that is dropped without having run still ends its helper.
  ~HelperPacketGenerator() override { helper_->Kill(); }
  // A loop blocked in a read of the pipe only returns when the stream ends:
  // breaking it ends the helper too (a sniffer that ends ends its helper).
  void BreakLoop() override {
    pcap_->BreakLoop();
    helper_->Kill();
  }
  void Close() override { pcap_->Close(); }
  int32_t Datalink() override { return pcap_->Datalink(); }
  Result<capture::Stat> GetStats() override;
  void LoopWithCallbackAllocless(int count, capture::PacketFunc fn) override {
    pcap_->LoopWithCallbackAllocless(count, std::move(fn));
  }
  Result<uint32_t> Setfilter(std::string_view expression) override { return pcap_->Setfilter(expression); }
  const std::shared_ptr<HelperProcess>& helper() const { return helper_; }

 private:
  std::shared_ptr<capture::Pcap> pcap_;
  std::shared_ptr<HelperProcess> helper_;
};

}  // namespace bm::devices
