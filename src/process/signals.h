// Process start-up and termination signals.
//
// main calls PrepareProcess before anything else, while the process has one
// thread: hang-up, interrupt and termination are then blocked in every
// thread and are taken only by the signal handler's own thread (sigwaitinfo),
// which puts them into a one-slot queue. HandleStandardSignals takes the
// first one from that queue and ends the process:
//
//   process::PrepareProcess();
//   ...
//   Task signals = Task::Go("signals", [&] {
//     process::HandleStandardSignals(send_shutdown_event, host_id, kName, kVersion);
//   });
#pragma once

#include <spawn.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bm::process {

// Run first thing in main, before any thread starts: opens /dev/null on
// standard input, output and error if they are closed; ignores SIGPIPE
// (writes to a vanished peer fail with EPIPE instead); blocks SIGHUP, SIGINT
// and SIGTERM, a mask every later thread inherits; and installs the handler
// of uncaught exceptions.
void PrepareProcess();

// Sends the shutdown event for the host with the given text; returns once
// it was sent (or given up).
using ShutdownEventSender = std::function<void(std::int64_t host_id, const std::string& text)>;

// Stops what the process measures and hands on what it has measured; returns
// once that is done.
using ShutdownDrain = std::function<void()>;

// Takes termination signals and never returns. On the first signal: sends
// the shutdown event "<program> <version> stopped: signal received (<name>)"
// from a task of its own and, at the same time, runs `drain` (when given) on
// a task of its own; waits up to kSignalDrainLimit for the drain (a warning
// when it did not finish) and up to 5.5 seconds from the signal for the
// event; logs "<program> version <version> exiting on <name> [event:sent] "
// (or [event:timeout]) at INFO and ends the process with status 0. Calling
// it twice is a fault.
[[noreturn]] void HandleStandardSignals(const ShutdownEventSender& send, std::int64_t host_id,
                                        const std::string& program, const std::string& version,
                                        const ShutdownDrain& drain = {});

// How long a signal's drain may take: kSignalDrainLimit unless a test
// shortens it.
inline constexpr std::chrono::seconds kSignalDrainLimit{10};
void SetSignalDrainLimit(std::chrono::nanoseconds limit);

// How long the shutdown event may take: kShutdownEventTimeout unless a test
// shortens it.
inline constexpr std::chrono::milliseconds kShutdownEventTimeout{5500};
void SetShutdownEventTimeout(std::chrono::nanoseconds limit);

// Queues an interrupt for the signal handler without waiting. False when
// the handler is not installed or a signal is already queued.
bool SelfInterrupt();

// "hangup", "interrupt", "terminated", or "signal <n>".
std::string SignalName(int sig);

// For a child process between fork and exec: default dispositions for every
// signal and an empty signal mask. Async-signal-safe.
void ResetSignalsInChild();

// The same for posix_spawn: sets the attributes' default-signal set and
// empty mask.
Status SetChildSignalAttributes(posix_spawnattr_t* attr);

namespace detail {
// Creates the signal queue and starts the thread that feeds it (step one of
// HandleStandardSignals). A second call is the fault "HandleStandardSignals
// called twice".
void InstallSignalQueue();
}  // namespace detail

}  // namespace bm::process
