// Test support of this folder: sniffers run on a thread of their own.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "devices/netdevice.h"
#include "tcp/sniffer.h"
#include "tcp/testing/recording_handler.h"
#include "testsupport/log_capture.h"
#include "testsupport/netns.h"
#include "testsupport/wait.h"

namespace bm::devices::testing {

using LogRecorder = testsupport::LogCapture;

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

// Switches the calling thread into a named namespace and back.
using testsupport::EnterNamespace;

// Waits (bounded, 10 s) until the recorder has seen `n` commands.
inline void WaitCommands(tcp::testing::Recorder& rec, std::size_t n) {
  testsupport::Eventually([&] { return rec.Events().size() >= n; }, std::chrono::seconds(10),
                          std::chrono::milliseconds(10));
}

// The commands a recorder saw, without their times.
inline std::vector<std::string> Commands(tcp::testing::Recorder& rec) {
  std::vector<std::string> out;
  for (const std::string& ev : rec.Events()) out.push_back(ev.substr(0, ev.rfind(':')));
  return out;
}

}  // namespace bm::devices::testing
