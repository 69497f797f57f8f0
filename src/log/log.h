// The process-wide logger.
//
// Every subsystem writes its messages through the operations below. Each one
// carries a level; a message is written only when its level does not exceed
// the configured level, and the level test comes before any formatting, so a
// suppressed message costs one integer comparison.
//
// Text forms (see text/text.h):
//   ...f   a Go-style format applied to the operands (bm::Sprintf);
//   ...ln  the operands' default forms separated by single spaces (bm::Sprintln);
//   plain  the operands' default forms, a space only between two adjacent
//          operands that are both not strings (bm::Sprint).
//
// A line reads, for example:
//   2024/05/01 13:07:55 [INFO] pid[4242] Disabling 'db' query tag metrics.
// The "pid[%d]" part appears when the configured level is INFO or more
// verbose. At level SOURCE the caller's file base name and line follow the
// time ("sniffer.cpp:120: "), and debug lines are tagged DEBUG.
//
// The output is standard error until UseLogfile or UseSyslog switches it,
// once, during start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/exit.h"
#include "base/result.h"
#include "base/source_location.h"
#include "text/text.h"

namespace bm::log {

// Severity levels. The name is printed in brackets on every line.
enum LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,  // DEBUG plus the caller's file and line on every line
};

// "DISABLED", "FATAL", ..., "SOURCE"; values outside 0..7 are clamped.
std::string_view LevelName(int level);

namespace detail {
// Constant-initialised, so usable from any static initialiser.
inline std::atomic<int> configured_level{kInfo};
}  // namespace detail

// The configured level (never SOURCE: SetLevel(kSource) stores DEBUG and
// switches the source position on).
inline int Level() { return detail::configured_level.load(std::memory_order_relaxed); }

// True when a message of this level would be written. Use it to skip building
// expensive texts for debug lines.
inline bool Enabled(int level) { return level <= Level(); }

// Clamps the level to 0..7 and makes it the configured level; 7 (SOURCE)
// stores 6 (DEBUG) and turns the source position on, any other value turns it
// off.
void SetLevel(int level);

// A format text together with the position of the code that passed it; the
// implicit constructor lets callers write Printf("x=%d", x).
struct Format {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Format(
      const S& s,  // NOLINT(google-explicit-constructor)
      ::bm::SourceLocation where = ::bm::SourceLocation::current())
      : text(s), loc(where) {}

  std::string_view text;
  ::bm::SourceLocation loc;
};

namespace detail {
// Prefixes the text with the level tag (and the pid when the configured
// level is INFO or more) and writes it through the current line writer.
void Emit(int level, const ::bm::SourceLocation& loc, std::string_view text);
// Starts the timer that ends the process with status 1 after the fatal-exit
// delay (5 seconds unless a test shortens it) even if writing the fatal line
// blocks.
void ArmFatalExit();
void SetFatalExitDelay(std::chrono::nanoseconds delay);
[[noreturn]] void FatalExit();
}  // namespace detail

// Writes text through the current line writer exactly as given (no level tag,
// no pid), with the header (date, time, source position) and a newline unless
// the text ends with one. For callers that compose their own tag.
void Output(std::string_view text, ::bm::SourceLocation loc = ::bm::SourceLocation::current());

// ---- Formatted operations --------------------------------------------------

template <class... Args>
void Debugf(Format f, const Args&... args) {
  if (Enabled(kDebug)) detail::Emit(kDebug, f.loc, ::bm::Sprintf(f.text, args...));
}
template <class... Args>
void Printf(Format f, const Args&... args) {
  if (Enabled(kInfo)) detail::Emit(kInfo, f.loc, ::bm::Sprintf(f.text, args...));
}
template <class... Args>
void Warnf(Format f, const Args&... args) {
  if (Enabled(kWarn)) detail::Emit(kWarn, f.loc, ::bm::Sprintf(f.text, args...));
}
template <class... Args>
void Writef(int level, Format f, const Args&... args) {
  if (Enabled(level)) detail::Emit(level, f.loc, ::bm::Sprintf(f.text, args...));
}
// Ends the process with status 1, also at level DISABLED (then silently).
template <class... Args>
[[noreturn]] void Fatalf(Format f, const Args&... args) {
  detail::ArmFatalExit();
  if (Enabled(kFatal)) detail::Emit(kFatal, f.loc, ::bm::Sprintf(f.text, args...));
  detail::FatalExit();
}

// ---- Plain and line-form operations ----------------------------------------
//
// These take up to ten operands; each arity is its own overload so that the
// caller's position can follow the operands as a defaulted parameter.
//   Debugln(ops...)  DEBUG, line form        Println(ops...)  INFO, line form
//   Print(ops...)    INFO, plain form        Warn(ops...)     WARN, plain form
//   Warnln(ops...)   WARN, line form         Writeln(level, ops...)
//   Fatal(ops...)    FATAL, plain form, then exit status 1
//   Fatalln(ops...)  FATAL, line form, then exit status 1

#define BM_LOG_STRIP(...) __VA_ARGS__
#define BM_LOG_LOC ::bm::SourceLocation loc = ::bm::SourceLocation::current()

#define BM_LOG_ARITIES(M)                                                                                  \
  M((), (), ())                                                                                            \
  M((template <class A1>), (const A1& a1, ), (a1))                                                         \
  M((template <class A1, class A2>), (const A1& a1, const A2& a2, ), (a1, a2))                             \
  M((template <class A1, class A2, class A3>), (const A1& a1, const A2& a2, const A3& a3, ), (a1, a2, a3)) \
  M((template <class A1, class A2, class A3, class A4>),                                                   \
    (const A1& a1, const A2& a2, const A3& a3, const A4& a4, ), (a1, a2, a3, a4))                          \
  M((template <class A1, class A2, class A3, class A4, class A5>),                                         \
    (const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5, ), (a1, a2, a3, a4, a5))        \
  M((template <class A1, class A2, class A3, class A4, class A5, class A6>),                               \
    (const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5, const A6& a6, ),                \
    (a1, a2, a3, a4, a5, a6))                                                                              \
  M((template <class A1, class A2, class A3, class A4, class A5, class A6, class A7>),                     \
    (const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5, const A6& a6, const A7& a7, ),  \
    (a1, a2, a3, a4, a5, a6, a7))                                                                          \
  M((template <class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8>),           \
    (const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5, const A6& a6, const A7& a7,     \
     const A8& a8, ),                                                                                      \
    (a1, a2, a3, a4, a5, a6, a7, a8))                                                                      \
  M((template <class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8, class A9>), \
    (const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5, const A6& a6, const A7& a7,     \
     const A8& a8, const A9& a9, ),                                                                        \
    (a1, a2, a3, a4, a5, a6, a7, a8, a9))                                                                  \
  M((template <class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8, class A9,   \
               class A10>                                                                                  \
     ),                                                                                                    \
    (const A1& a1, const A2& a2, const A3& a3, const A4& a4, const A5& a5, const A6& a6, const A7& a7,     \
     const A8& a8, const A9& a9, const A10& a10, ),                                                        \
    (a1, a2, a3, a4, a5, a6, a7, a8, a9, a10))

// QUAL is `inline` at namespace scope and `static` inside Logger.
#define BM_LOG_PLAIN_OPS(QUAL, TPL, PARAMS, ARGS)                                                          \
  BM_LOG_STRIP TPL QUAL void Debugln(BM_LOG_STRIP PARAMS BM_LOG_LOC) {                                     \
    if (::bm::log::Enabled(::bm::log::kDebug))                                                             \
      ::bm::log::detail::Emit(::bm::log::kDebug, loc, ::bm::Sprintln(BM_LOG_STRIP ARGS));                  \
  }                                                                                                        \
  BM_LOG_STRIP TPL QUAL void Println(BM_LOG_STRIP PARAMS BM_LOG_LOC) {                                     \
    if (::bm::log::Enabled(::bm::log::kInfo))                                                              \
      ::bm::log::detail::Emit(::bm::log::kInfo, loc, ::bm::Sprintln(BM_LOG_STRIP ARGS));                   \
  }                                                                                                        \
  BM_LOG_STRIP TPL QUAL void Print(BM_LOG_STRIP PARAMS BM_LOG_LOC) {                                       \
    if (::bm::log::Enabled(::bm::log::kInfo))                                                              \
      ::bm::log::detail::Emit(::bm::log::kInfo, loc, ::bm::Sprint(BM_LOG_STRIP ARGS));                     \
  }                                                                                                        \
  BM_LOG_STRIP TPL QUAL void Warn(BM_LOG_STRIP PARAMS BM_LOG_LOC) {                                        \
    if (::bm::log::Enabled(::bm::log::kWarn))                                                              \
      ::bm::log::detail::Emit(::bm::log::kWarn, loc, ::bm::Sprint(BM_LOG_STRIP ARGS));                     \
  }                                                                                                        \
  BM_LOG_STRIP TPL QUAL void Warnln(BM_LOG_STRIP PARAMS BM_LOG_LOC) {                                      \
    if (::bm::log::Enabled(::bm::log::kWarn))                                                              \
      ::bm::log::detail::Emit(::bm::log::kWarn, loc, ::bm::Sprintln(BM_LOG_STRIP ARGS));                   \
  }                                                                                                        \
  BM_LOG_STRIP TPL QUAL void Writeln(int level, BM_LOG_STRIP PARAMS BM_LOG_LOC) {                          \
    if (::bm::log::Enabled(level)) ::bm::log::detail::Emit(level, loc, ::bm::Sprintln(BM_LOG_STRIP ARGS)); \
  }                                                                                                        \
  BM_LOG_STRIP TPL [[noreturn]] QUAL void Fatal(BM_LOG_STRIP PARAMS BM_LOG_LOC) {                          \
    ::bm::log::detail::ArmFatalExit();                                                                     \
    if (::bm::log::Enabled(::bm::log::kFatal))                                                             \
      ::bm::log::detail::Emit(::bm::log::kFatal, loc, ::bm::Sprint(BM_LOG_STRIP ARGS));                    \
    ::bm::log::detail::FatalExit();                                                                        \
  }                                                                                                        \
  BM_LOG_STRIP TPL [[noreturn]] QUAL void Fatalln(BM_LOG_STRIP PARAMS BM_LOG_LOC) {                        \
    ::bm::log::detail::ArmFatalExit();                                                                     \
    if (::bm::log::Enabled(::bm::log::kFatal))                                                             \
      ::bm::log::detail::Emit(::bm::log::kFatal, loc, ::bm::Sprintln(BM_LOG_STRIP ARGS));                  \
    ::bm::log::detail::FatalExit();                                                                        \
  }

#define BM_LOG_FREE_OPS(TPL, PARAMS, ARGS) BM_LOG_PLAIN_OPS(inline, TPL, PARAMS, ARGS)
#define BM_LOG_MEMBER_OPS(TPL, PARAMS, ARGS) BM_LOG_PLAIN_OPS(static, TPL, PARAMS, ARGS)

BM_LOG_ARITIES(BM_LOG_FREE_OPS)

// A stateless handle whose methods are the printing operations, for code that
// is given a logger (the API client calls Warnf on one).
class Logger {
 public:
  template <class... Args>
  static void Debugf(Format f, const Args&... args) {
    ::bm::log::Debugf(f, args...);
  }
  template <class... Args>
  static void Printf(Format f, const Args&... args) {
    ::bm::log::Printf(f, args...);
  }
  template <class... Args>
  static void Warnf(Format f, const Args&... args) {
    ::bm::log::Warnf(f, args...);
  }
  template <class... Args>
  static void Writef(int level, Format f, const Args&... args) {
    ::bm::log::Writef(level, f, args...);
  }
  template <class... Args>
  [[noreturn]] static void Fatalf(Format f, const Args&... args) {
    ::bm::log::Fatalf(f, args...);
  }

  BM_LOG_ARITIES(BM_LOG_MEMBER_OPS)
};

#undef BM_LOG_MEMBER_OPS
#undef BM_LOG_FREE_OPS
#undef BM_LOG_PLAIN_OPS
#undef BM_LOG_ARITIES
#undef BM_LOG_LOC
#undef BM_LOG_STRIP

// ---- Outputs ---------------------------------------------------------------

// Log file writer options (see logfile.h).
struct Options {
  int64_t MaxSize = 0;         // bytes; 0 or less: no rotation
  int MaxBackups = 0;          // below 1: keep every backup
  bool CaptureStderr = false;  // make descriptor 2 the log file on every (re)open
  bool CaptureStdout = false;  // the same for descriptor 1
};

// "log-max-size" is given in decimal megabytes: mb x 1,000,000, saturating at
// the limits of int64_t instead of overflowing.
int64_t MegabytesToBytes(int64_t mb);

// Switches the output to a rotating log file at path. Returns the opening
// error and leaves the output unchanged if the file cannot be opened.
Status UseLogfile(const std::string& path, const Options& opts = {});

// Switches the output to the local syslog service under tag; lines then carry
// no date and time of their own. Returns "Unix syslog delivery error", output
// unchanged, when no syslog socket accepts a connection.
Status UseSyslog(const std::string& tag);
// The same with the socket paths to try (see syslog.h).
Status UseSyslog(const std::string& tag, const std::vector<std::string>& paths);

// Switches the output back to standard error (date and time on).
void UseStderr();

// Writes bytes to the current output as they are, without any header, under
// the output's own lock.
Status WriteRaw(std::string_view bytes);

// Creates a pipe whose read end a thread of its own copies to the current
// output (WriteRaw) until end of file. Returns the write end, close-on-exec:
// hand it to a child process as its standard error, then close it.
Result<int> OpenOutputPipe();

// Installs the task fault handler that logs unhandled faults, and the exit
// hook that flushes the log output (standard output and error buffers
// included) before the process ends. Call once, early in main.
void InstallHooks();

}  // namespace bm::log
