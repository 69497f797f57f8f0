// The link keeper: one UNIX stream connection to a peer agent, shared by a
// set of communication functions that are restarted together.
//
//   auto link = ConnectAgents(path, "connectToMetrics", {}, {reader, writer});
//   ...
//   link->exit_request->Close();   // or send a value
//   link->exit_completed->Wait();
//
// The keeper dials `path` (a non-blocking connect, outside the link lock),
// accepts the peer only when it runs as root or as our own user, and starts
// every function on a task of its own with the connection and a restart
// signal. A function answers:
//   kRestart   the connection is broken: every function is released (the
//              restart signal closes and the socket is shut down, which wakes
//              blocked reads and writes), the keeper closes the socket and
//              dials again, and all remaining functions run on the new one;
//   kFinished  this function is done for good; the others keep running;
//   kStop      the whole link ends.
// Between two dials the keeper always waits 250 ms, so a peer that accepts
// and closes at once cannot make it spin. While dialling fails the check-in
// component shows "Error" with the dial's error (and a warning every 240th
// failure; a socket this agent's user may not connect to is warned about
// at once, naming the socket, once until a dial succeeds), while connected
// "OK"; an observer, when given, sees every state with its text. Only the
// keeper closes a socket, once, after every function that used it has
// returned.
//
// Functions must return once the restart signal is closed, or once a read
// or write on the connection fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task.h"
#include "link/decoder.h"

namespace bm::link {

enum class CommFuncExitcode : uint8_t { kRestart = 0, kFinished = 1, kStop = 2 };

// One connected socket. Reads and writes may run on two threads at once;
// Shutdown may be called from any thread while they block.
class Conn : public link::ByteSource {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // 0 at the end of data (including after Shutdown).
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status WriteAll(std::string_view data);
  void Shutdown();
  int fd() const { return fd_; }

 private:
  int fd_;
};

using CommFunc = std::function<CommFuncExitcode(Conn& conn, CloseSignal& restart)>;
// Sending a value or closing it asks the link to end.
using ExitRequest = Channel<bool>;
// Runs the keeper as a task; the default is process::GoRobust.
using Starter = std::function<Task(std::string name, std::function<void()> fn)>;
// Sees the link's component state ("Started", "OK", "Error", "Exited") and
// its text.
using StateObserver = std::function<void(std::string_view state, std::string_view text)>;

// A running link. Destroying it asks the link to end and waits for it.
class AgentLink {
 public:
  ~AgentLink();
  std::shared_ptr<ExitRequest> exit_request;
  std::shared_ptr<CloseSignal> exit_completed;

 private:
  friend std::unique_ptr<AgentLink> ConnectAgents(std::string, std::string, Starter, std::vector<CommFunc>,
                                                  std::shared_ptr<ExitRequest>, StateObserver);
  std::vector<Task> tasks_;
};

// Starts the link (the connecting side). With no functions nothing starts
// and exit_completed is closed at once. `exit_request` may be given by the
// caller; absent, a fresh one is made.
std::unique_ptr<AgentLink> ConnectAgents(std::string socket_path, std::string checkin_name, Starter starter,
                                         std::vector<CommFunc> funcs,
                                         std::shared_ptr<ExitRequest> exit_request = nullptr,
                                         StateObserver observer = {});

// Dials a UNIX stream socket without blocking and checks the peer's user.
Result<std::unique_ptr<Conn>> DialUnix(const std::string& path);

}  // namespace bm::link
