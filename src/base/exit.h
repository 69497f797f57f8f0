// The one way out of the process.
//
// Returning from main or calling exit() runs static destructors while other
// threads still run. Every exit path (orderly end, fatal errors, signals,
// watchdogs) ends in ExitProcess instead: it runs the registered flush hooks
// once, in registration order, and calls _exit(status).
#pragma once

#include <functional>

namespace bm {

// Registers a hook that flushes what must not be lost (log file, query log).
// Hooks must not block for long and must not call ExitProcess.
void AddExitHook(std::function<void()> hook);

// Runs the hooks (only the first caller runs them; a concurrent second caller
// waits for them to finish) and ends the process with the given status. The
// hooks get five seconds in all; then the process ends regardless.
[[noreturn]] void ExitProcess(int status);

}  // namespace bm
