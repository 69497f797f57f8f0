// Network namespaces: finding the container that holds the server's
// bindings, joining its namespace, and watching that it stays.
//
//   EnableNamespaces();                        // once, at start
//   if (!SetupNetNamespace(bindings)) ...      // during option processing
//   auto release = SetDefaultNetNamespace();   // around namespace-bound work
//   ... list devices, open a capture ...
//   release();
//
// A namespace switch applies to the calling thread only, and threads that
// thread creates later inherit it. The agent itself stays in its own
// namespace: SetupNetNamespace checks the join on a short-lived thread of
// its own, and SetDefaultNetNamespace switches the calling thread into the
// server's namespace until its release function switches it back. Between
// the two the caller must not create threads (they would start inside).
//
// The descriptors of both namespaces are kept open from the join on, and
// the namespace's inode is checked when it is opened, so a process id that
// was reused by another process is never mistaken for the server. The PID
// watchdog ends the process (status 0) when the server's process is gone or
// its namespace changed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "base/task.h"
#include "bindings/bindings.h"
#include "bindings/procfs.h"

namespace bm::bindings {

struct NamespaceOptions {
  // Where the processes are read.
  std::string proc_root = "/proc";
  // The process whose network namespace counts as the host's.
  int host_pid = 1;
  // The running kernel's release.
  std::function<Result<std::string>()> os_release;
  // The PID watchdog's period and its delay before the exit.
  std::chrono::nanoseconds watch_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds exit_delay = std::chrono::seconds(10);
  // Ends the process; bm::ExitProcess when absent.
  std::function<void(int)> exit;
};

class Namespaces {
 public:
  explicit Namespaces(NamespaceOptions options = {});
  ~Namespaces();  // stops the PID watchdog, closes the descriptors
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  // Turns namespace support on (kernel 3.0 or later) by recording the host
  // namespace's inode. Does nothing once on.
  void Enable();
  // 0 while namespace support is off.
  std::uint64_t HostInode() const { return host_inode_.load(); }
  // The process whose namespace was joined; 0 when none.
  int JoinedPid() const { return joined_pid_.load(); }

  const ProcFs& proc() const { return proc_; }

  // The container name of a process; "no NS support" while support is off.
  Result<std::string> ContainerName(int pid) const;
  // The bindings of a process in another namespace than the host's, under
  // its container name; none when support is off, the process shares the
  // host's namespace, has no container name or no listening socket.
  std::optional<Bindings> BindingsOfPid(int pid) const;

  // Joins the namespace of the one process whose bindings contain b (by
  // namespace inode: processes that share one namespace are one match).
  // Without a namespace in b: true unless another namespace was joined.
  bool Setup(const std::optional<Bindings>& b);

  // Switches the calling thread into the joined namespace and returns the
  // function that switches it back; a function that does nothing when no
  // namespace was joined or the switch failed. A failure to switch back is a
  // fault (the thread would stay inside).
  std::function<void()> SetDefault();

  // Starts the PID watchdog on a process and the namespace inode it must
  // keep. Setup starts it after a join; tests call it directly.
  void WatchPid(int pid, std::uint64_t inode);

 private:
  bool Join(int pid, std::uint64_t inode);
  void WatchLoop(int pid, std::uint64_t inode);

  NamespaceOptions options_;
  ProcFs proc_;
  std::atomic<std::uint64_t> host_inode_{0};
  std::atomic<int> joined_pid_{0};
  std::uint64_t joined_inode_ = 0;
  int target_fd_ = -1;  // the joined namespace
  int home_fd_ = -1;    // the namespace of the agent itself
  std::mutex mu_;       // serialises Enable, Setup and WatchPid
  CloseSignal stop_;
  Task watchdog_;
};

// The process-wide instance, on /proc.
Namespaces& ProcessNamespaces();

void EnableNamespaces();
bool SetupNetNamespace(const std::optional<Bindings>& b);
std::function<void()> SetDefaultNetNamespace();
std::vector<SocketRow> GetProcessSocketData(int pid);

}  // namespace bm::bindings
