// Exits that cannot hang: coded fatal exits, the catcher of faults on the
// start-up task, the handler of uncaught exceptions, and the supervisor
// marker.
//
// Every path arms a timed exit before it writes its log line, so that a
// blocked log output delays the exit by at most five seconds, and every path
// ends in bm::ExitProcess.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/source_location.h"
#include "log/log.h"
#include "text/text.h"

namespace bm::process {

// Starts a task that ends the process with the status after the delay.
void ArmTimedExit(int status, std::chrono::nanoseconds delay);

// The delay of the timed exit armed by the fatal paths: kFatalExitDelay
// unless a test shortens it.
inline constexpr std::chrono::seconds kFatalExitDelay{5};
std::chrono::nanoseconds FatalExitDelay();
void SetFatalExitDelay(std::chrono::nanoseconds delay);

// Status of an unhandled fault on the start-up task.
inline constexpr int kPanicStatus = 125;
// Status of an uncaught exception anywhere else, and of a robust task that
// gives up.
inline constexpr int kCrashStatus = 2;

namespace detail {
// Arms the timed exit, writes "[FATAL] pid[<pid>] <message>" unless the log
// level is DISABLED, and ends the process with the status.
[[noreturn]] void FatalExit(int status, std::string_view message, const ::bm::SourceLocation& loc);
}  // namespace detail

// Coded fatal exit with a formatted message:
//   process::Fatalf(3, "missing API token in %s", where);
// Unlike the logging operations, the line always carries the process id.
template <class... Args>
[[noreturn]] void Fatalf(int status, log::Format f, const Args&... args) {
  detail::FatalExit(status, ::bm::Sprintf(f.text, args...), f.loc);
}

// Coded fatal exit with a line-form message: process::Fatalln(4, "bad proxy:", err);
template <class... Args>
struct Fatalln {
  [[noreturn]] explicit Fatalln(int status, const Args&... args,
                                ::bm::SourceLocation loc = ::bm::SourceLocation::current()) {
    detail::FatalExit(status, ::bm::Sprintln(args...), loc);
  }
};
template <class... Args>
Fatalln(int, const Args&...) -> Fatalln<Args...>;

// Runs the start-up task's body. If it ends with an unhandled fault, writes
// the FATAL line "PANIC: <fault> <trace>" and ends the process with status
// 125 (with the timed exit armed first); otherwise returns.
void CatchPanic(const std::function<void()>& body);

// Ends the process with status 2 after writing the FATAL line
// "panic: <what>" followed by the trace of the calling thread.
[[noreturn]] void DieOfFault(std::string_view what);

// Installs the handler through which an uncaught exception (or any other
// call of std::terminate) ends the process: DieOfFault with the exception's
// text.
void InstallTerminateHandler();

// The calling thread's stack, one frame a line (no trailing newline).
std::string StackTrace();

// For a catch block: the stack where the exception being handled was
// thrown, in the form of StackTrace, when the runtime recorded it;
// otherwise the current stack.
std::string ThrowTrace();

// True when the environment variable "__BM_SUPERVISOR" is set and not
// empty. Read once; the first call logs the answer at DEBUG.
bool IsSupervisorChild();

}  // namespace bm::process
