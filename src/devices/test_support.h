// Test support of this folder: log lines recorded in memory.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "devices/netdevice.h"
#include "log/log.h"
#include "log/writer.h"
#include "tcp/sniffer.h"
#include "tcp/testing/recording_handler.h"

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

// Runs a sniffer on a thread of its own with a connection-event queue and a
// recording handler factory (set the factory when building the sniffer).
class SnifferRun {
 public:
  explicit SnifferRun(std::shared_ptr<tcp::TcpConnectionSniffer> sniffer)
      : sniffer_(std::move(sniffer)), events_(std::make_shared<Channel<tcp::ConnectionState>>(64)) {
    sniffer_->ConnectionEvent = events_;
    thread_ = std::thread([this] { sniffer_->Run(100); });
  }
  ~SnifferRun() { Stop(); }

  // Switches the calling thread into the named namespace; the returned
  // function switches it back.
  NetNamespaceHook EnterNamespace(const std::string& ns) {
    return [ns]() -> std::function<void()> {
      const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (setns(target, CLONE_NEWNET) != 0) std::abort();
      close(target);
      return [self] {
        if (setns(self, CLONE_NEWNET) != 0) std::abort();
        close(self);
      };
    };
  }

  // Waits (bounded, 10 s) until the given number of close events arrived;
  // returns every event seen.
  std::vector<tcp::ConnectionState> WaitCloses(int closes) {
    for (int i = 0; i < 1000; ++i) {
      int seen = 0;
      for (tcp::ConnectionState e : seen_)
        seen += (e == tcp::ConnectionState::kCloseFin || e == tcp::ConnectionState::kCloseRst);
      if (seen >= closes) break;
      tcp::ConnectionState e;
      if (events_->TakeFor(e, std::chrono::milliseconds(10)) == TakeStatus::kValue) seen_.push_back(e);
    }
    return seen_;
  }
  // Ends the capture (all sniffers) and waits for Run.
  void Stop() {
    if (!thread_.joinable()) return;
    tcp::nukeAllSniffers();
    thread_.join();
  }
  // Waits for Run to end by itself (the end of a file or a stream).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<tcp::ConnectionState> Drain() {
    tcp::ConnectionState e;
    while (events_->TryTake(e) == TakeStatus::kValue) seen_.push_back(e);
    return seen_;
  }

 private:
  std::shared_ptr<tcp::TcpConnectionSniffer> sniffer_;
  std::shared_ptr<Channel<tcp::ConnectionState>> events_;
  std::vector<tcp::ConnectionState> seen_;
  std::thread thread_;
};

// Switches the calling thread into the named namespace; the returned
// function switches it back.
NetNamespaceHook EnterNamespace(const std::string& ns) {
  return [ns]() -> std::function<void()> {
    const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (setns(target, CLONE_NEWNET) != 0) std::abort();
    close(target);
    return [self] {
      if (setns(self, CLONE_NEWNET) != 0) std::abort();
      close(self);
    };
  };
}

// Waits (bounded, 10 s) until the recorder has seen `n` commands.
inline void WaitCommands(tcp::testing::Recorder& rec, std::size_t n) {
  for (int i = 0; i < 1000 && rec.Events().size() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The commands a recorder saw, without their times.
inline std::vector<std::string> Commands(tcp::testing::Recorder& rec) {
  std::vector<std::string> out;
  for (const std::string& ev : rec.Events()) out.push_back(ev.substr(0, ev.rfind(':')));
  return out;
}

}  // namespace bm::devices::testing
