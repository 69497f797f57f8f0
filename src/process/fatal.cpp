/*
 * Ends the process with a chosen status and a last log line, even when the log output blocks. The
 * fatal paths first have ArmTimedExit start a task that calls ExitProcess after FatalExitDelay,
 * then write the line, then call ExitProcess themselves, so whichever gets there first ends the
 * process. CatchPanic reports a fault with the stack recorded at its throw, while OnTerminate goes
 * through DieOfFault, which shows the current stack. The armed tasks and the delay are
 * process-wide, guarded by a mutex and an atomic.
 */
#include "process/fatal.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/exit.h"
#include "base/task.h"
#include "process/throw_trace.h"

namespace bm::process {
namespace {

std::mutex g_timers_mu;
// Timed-exit tasks never end before the process does.
std::vector<Task>& Timers() {
  // Allocated once and never deleted, so no static destructor touches a task that is still
  // sleeping.
  static auto* timers = new std::vector<Task>;
  return *timers;
}

void WriteFatalLine(std::string_view message, const ::bm::SourceLocation& loc) {
  if (log::Level() == log::kDisabled) return;
  log::Output(Sprintf("[%s] pid[%d] %s", log::LevelName(log::kFatal), ::getpid(), message), loc);
}

std::string CurrentExceptionText() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "terminate called without an active exception";
  try {
    // Rethrowing is how the type behind the exception_ptr is recovered; the text is copied into
    // the result before the handler ends.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// "prog(_ZN2bm3RunEv+0x1f) [0x55d0]" with the function name demangled.
std::string DemangleFrame(const char* frame) {
  std::string text = frame;
  const std::size_t open = text.find('(');
  const std::size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  // Without a name between '(' and '+', as in "prog(+0x1f)", the frame is returned as it came. In
  // the example above, open is 4 and plus is 17, so the 12 characters between them are demangled
  // to "bm::Run()".
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

[[noreturn]] void OnTerminate() {
  static std::atomic<bool> entered{false};
  // A second entry, from another thread or from a failure while reporting the first, exits at once
  // instead of reporting again.
  if (entered.exchange(true)) ExitProcess(kCrashStatus);
  DieOfFault(CurrentExceptionText());
}

}  // namespace

namespace {
std::atomic<int64_t> g_fatal_exit_delay_ns{std::chrono::nanoseconds(kFatalExitDelay).count()};
}  // namespace

std::chrono::nanoseconds FatalExitDelay() { return std::chrono::nanoseconds(g_fatal_exit_delay_ns.load()); }
void SetFatalExitDelay(std::chrono::nanoseconds delay) { g_fatal_exit_delay_ns.store(delay.count()); }

void ArmTimedExit(int status, std::chrono::nanoseconds delay) {
  try {
    // The countdown starts here, before the lock is taken, so waiting for the mutex does not
    // postpone the exit.
    Task t = Task::Go("timedExit", [status, delay] {
      std::this_thread::sleep_for(delay);
      ExitProcess(status);
    });
    std::lock_guard<std::mutex> lock(g_timers_mu);
    Timers().push_back(std::move(t));
  } catch (const std::exception&) {
    // No thread to be had: the caller's own exit still follows.
  }
}

namespace detail {

void FatalExit(int status, std::string_view message, const ::bm::SourceLocation& loc) {
  ArmTimedExit(status, FatalExitDelay());
  WriteFatalLine(message, loc);
  ExitProcess(status);
}

}  // namespace detail

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // The array and its strings are one malloc block, so a single free releases both. A null result
  // makes the loop print raw addresses.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    if (!out.empty()) out += '\n';
    out += symbols ? DemangleFrame(symbols.get()[i])
                   : Sprintf("0x%x", reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  return out;
}

std::string ThrowTrace() {
  detail::ThrowFrames& f = detail::LastThrowFrames();
  // A count of 1 holds just the hook's own frame, which says nothing about the thrower.
  if (f.count <= 1) return StackTrace();
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(f.frames, f.count), &std::free);
  std::string out;
  for (int i = 1; i < f.count; ++i) {  // frame 0 is the throw hook
    if (!out.empty()) out += '\n';
    out += symbols ? DemangleFrame(symbols.get()[i])
                   : Sprintf("0x%x", reinterpret_cast<std::uintptr_t>(f.frames[i]));
  }
  // Marks the record as used, so a later call without a new throw falls back to StackTrace.
  f.count = 0;
  return out;
}

void CatchPanic(const std::function<void()>& body) {
  std::string what;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  ArmTimedExit(kPanicStatus, FatalExitDelay());
  WriteFatalLine(Sprintln("PANIC:", what, ThrowTrace()), ::bm::SourceLocation::current());
  ExitProcess(kPanicStatus);
}

void DieOfFault(std::string_view what) {
  ArmTimedExit(kCrashStatus, FatalExitDelay());
  WriteFatalLine(Sprintf("panic: %s\n%s", what, StackTrace()), ::bm::SourceLocation::current());
  ExitProcess(kCrashStatus);
}

void InstallTerminateHandler() { std::set_terminate(OnTerminate); }

bool IsSupervisorChild() {
  static const bool child = [] {
    const char* v = std::getenv("__BM_SUPERVISOR");
    const bool set = v != nullptr && *v != '\0';
    log::Debugf("IsSupervisorChild %v", set);
    return set;
  }();
  return child;
}

}  // namespace bm::process
