/*
 * Termination signals stay blocked and are collected by one waiter thread, which offers them to a
 * one-slot channel; the thread inside HandleStandardSignals takes from that channel and runs the
 * exit sequence. PrepareProcess has to come first, because a mask set later does not reach threads
 * that already run. The queue pointer is shared under a mutex, so SelfInterrupt can feed the same
 * path as a real signal. ResetSignalsInChild and SetChildSignalAttributes undo the blocked mask
 * and ignored SIGPIPE, which a started program would otherwise inherit.
 */
#include "process/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/exit.h"
#include "base/fault.h"
#include "base/signal.h"
#include "base/task.h"
#include "log/log.h"
#include "log/writer.h"
#include "process/fatal.h"
#include "text/text.h"

namespace bm::process {
namespace {

// Both limits are atomic counts, so a setter on one thread cannot tear the value that the exit
// path reads on another.
std::atomic<int64_t> g_shutdown_event_timeout_ns{std::chrono::nanoseconds(kShutdownEventTimeout).count()};
std::atomic<int64_t> g_drain_limit_ns{std::chrono::nanoseconds(kSignalDrainLimit).count()};

std::mutex g_signal_mu;
Channel<int>* g_signal_queue = nullptr;  // guarded by g_signal_mu; lives until exit

// The blocked mask and the set given to sigwaitinfo both come from here and must agree: a signal
// waited for but left unblocked could still kill the process by its default action.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Keeps descriptors 0-2 taken, so that no file opened later lands on them
// and receives stray output.
void OpenNullOnClosedStandardDescriptors() {
  // Going upwards matters: open returns the lowest free number, so once the lower descriptors are
  // taken it normally returns fd itself, and closing it then would undo the work.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);  // inherited by children on purpose
    if (null_fd < 0) return;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

// The event and the drain overlap, but are waited for in turn. The event's limit counts from the
// start: with the default 5.5 s, a drain of 3 s leaves 2.5 s for the event, and a drain of 6 s
// leaves a wait of zero.
[[noreturn]] void ExitOnSignal(int sig, const ShutdownEventSender& send, std::int64_t host_id,
                               const std::string& program, const std::string& version,
                               const ShutdownDrain& drain) {
  const auto start = std::chrono::steady_clock::now();
  const std::string name = SignalName(sig);
  const std::string text = Sprintf("%s %s stopped: signal received (%s)", program, version, name);
  auto done = std::make_shared<CloseSignal>();
  // The task captures copies and shares ownership of done, so it needs nothing from this frame. It
  // is held by pointer so that a task still running can be released without its destructor being
  // run.
  auto event_task = std::make_unique<Task>(Task::Go("shutdownEvent", [send, host_id, text, done] {
    if (send) send(host_id, text);
    done->Close();
  }));
  if (drain) {
    // What was measured goes out before the process ends, within a bound:
    // a drain that hangs is left behind.
    auto drained = std::make_shared<CloseSignal>();
    auto drain_task = std::make_unique<Task>(Task::Go("signalDrain", [drain, drained] {
      drain();
      drained->Close();
    }));
    const auto limit = std::chrono::nanoseconds(g_drain_limit_ns.load());
    if (drained->WaitFor(limit)) {
      drain_task->Join();
    } else {
      (void)drain_task.release();
      log::Warnf("the pipeline did not drain within %v of the signal", limit);
    }
  }
  const auto left = std::chrono::nanoseconds(g_shutdown_event_timeout_ns.load()) -
                    (std::chrono::steady_clock::now() - start);
  // The remainder is negative when the drain outlasted the event's limit, hence the floor of zero.
  const bool sent = done->WaitFor(std::max(left, std::chrono::nanoseconds(0)));
  if (sent) {
    event_task->Join();
  } else {
    (void)event_task.release();  // still sending: the process ends without it
  }
  const char* outcome = sent ? "[event:sent]" : "[event:timeout]";
  ArmTimedExit(0, FatalExitDelay());
  // The empty last operand produces the space after the outcome, which is part of the expected log
  // line.
  log::Println(program, "version", version, "exiting on", name, outcome, "");
  ExitProcess(0);
}

}  // namespace

void SetShutdownEventTimeout(std::chrono::nanoseconds limit) {
  g_shutdown_event_timeout_ns.store(limit.count());
}

void SetSignalDrainLimit(std::chrono::nanoseconds limit) { g_drain_limit_ns.store(limit.count()); }

void PrepareProcess() {
  OpenNullOnClosedStandardDescriptors();
  // An ignored disposition survives exec, unlike a handler, so programs started from here need it
  // reset.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  const sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  InstallTerminateHandler();
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

namespace detail {

void InstallSignalQueue() {
  // Check and creation happen under one lock, so two callers cannot both install a queue.
  std::lock_guard<std::mutex> lock(g_signal_mu);
  if (g_signal_queue != nullptr) Panic("HandleStandardSignals called twice");
  g_signal_queue = new Channel<int>(1);
  Channel<int>* queue = g_signal_queue;
  // Normally blocked since PrepareProcess; blocked here too so that this
  // thread and the waiter never take them the default way.
  const sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The task is never deleted, since its thread serves until the process ends; it captures by
  // value because this function returns long before that.
  auto* waiter = new Task(Task::Go("signalWaiter", [queue, set] {
    for (;;) {
      siginfo_t info;
      const int sig = ::sigwaitinfo(&set, &info);
      if (sig < 0) {
        if (errno == EINTR) continue;
        log::Warnf("sigwaitinfo: %s", log::ErrnoText(errno));
        return;
      }
      (void)queue->Offer(sig);  // a signal already queued wins
    }
  }));
  (void)waiter;
}

}  // namespace detail

void HandleStandardSignals(const ShutdownEventSender& send, std::int64_t host_id, const std::string& program,
                           const std::string& version, const ShutdownDrain& drain) {
  detail::InstallSignalQueue();
  Channel<int>* queue;
  {
    // Only the pointer is read under the lock. Take blocks, and holding the mutex across it would
    // stall SelfInterrupt.
    std::lock_guard<std::mutex> lock(g_signal_mu);
    queue = g_signal_queue;
  }
  for (;;) {
    const std::optional<int> sig = queue->Take();
    if (sig) ExitOnSignal(*sig, send, host_id, program, version, drain);
  }
}

// SIGINT goes straight into the channel and is not raised, so the exit reads "interrupt" just as
// for a real one.
bool SelfInterrupt() {
  std::lock_guard<std::mutex> lock(g_signal_mu);
  return g_signal_queue != nullptr && g_signal_queue->Offer(SIGINT) == OfferResult::kOk;
}

void ResetSignalsInChild() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for numbers the kernel reserves
  }
  // The mask is cleared last, so a signal let through here already meets its default action.
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

// These calls return the error number instead of setting errno. Each step runs only while err is
// 0, so the first failure is the one reported.
Status SetChildSignalAttributes(posix_spawnattr_t* attr) {
  sigset_t all;
  sigfillset(&all);
  sigset_t empty;
  sigemptyset(&empty);
  short flags = 0;
  int err = ::posix_spawnattr_getflags(attr, &flags);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(attr, &all);
  if (err == 0) err = ::posix_spawnattr_setsigmask(attr, &empty);
  if (err == 0) {
    // The existing flags are kept by OR-ing. Without the two added flags, posix_spawn would ignore
    // the sets stored above.
    err = ::posix_spawnattr_setflags(
        attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  if (err != 0) return Err("posix_spawnattr: " + log::ErrnoText(err));
  return Ok();
}

}  // namespace bm::process
