/*
 * Holds the process-wide log output and level. Emit adds the level tag and Output does not; both
 * write through whichever line writer is current at that moment, while WriteRaw goes straight to
 * that writer's sink. The functions that switch to a file or syslog install the new writer only
 * after it has opened. Fatal operations arm a timer before they write, then leave through the exit
 * hooks.
 */
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "log/logfile.h"
#include "log/syslog.h"
#include "log/writer.h"

namespace bm::log {
namespace {

// Indexed by level, so the order must match LogLevel.
constexpr std::string_view kLevelNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                            "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

int Clamp(int level) { return level < kDisabled ? kDisabled : (level > kSource ? kSource : level); }

std::mutex& LevelMutex() {
  // Never deleted, so the mutex stays usable while static objects are being destroyed.
  static auto* mu = new std::mutex;
  return *mu;
}

void RegisterExitHook() {
  static std::once_flag once;
  // Registers one hook however often the output is switched; the hook looks up the writer at exit,
  // so it flushes the latest one.
  std::call_once(once, [] {
    AddExitHook([] {
      std::fflush(stdout);
      std::fflush(stderr);
      CurrentWriter()->sink().Flush();
    });
  });
}

}  // namespace

std::string_view LevelName(int level) { return kLevelNames[Clamp(level)]; }

void SetLevel(int level) {
  level = Clamp(level);
  // Keeps the source flag and the stored level in step when two threads set the level at once.
  std::lock_guard<std::mutex> lock(LevelMutex());
  CurrentWriter()->set_source(level == kSource);
  if (level == kSource) level = kDebug;
  detail::configured_level.store(level, std::memory_order_relaxed);
}

namespace detail {

void Emit(int level, const ::bm::SourceLocation& loc, std::string_view text) {
  std::string msg;
  msg.reserve(text.size() + 32);
  msg += '[';
  msg += LevelName(level);
  msg += "] ";
  // Tests the configured level, not the message's: an error reads "[ERROR] pid[42] text" at INFO
  // but "[ERROR] text" at WARN.
  if (Level() >= kInfo) {
    msg += "pid[";
    msg += std::to_string(::getpid());
    msg += "] ";
  }
  msg += text;
  (void)CurrentWriter()->Output(msg, loc);
}

namespace {
std::atomic<int64_t> g_fatal_exit_delay_ns{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};
}  // namespace

void SetFatalExitDelay(std::chrono::nanoseconds delay) { g_fatal_exit_delay_ns.store(delay.count()); }

void ArmFatalExit() {
  // If writing the fatal line or running the exit hooks blocks (a hung log
  // file system, a full syslog queue), the process still ends. This timer
  // calls _exit itself: ExitProcess would wait for the blocked hooks.
  try {
    std::thread([delay = std::chrono::nanoseconds(g_fatal_exit_delay_ns.load())] {
      std::this_thread::sleep_for(delay);
      ::_exit(1);
    }).detach();
  } catch (...) {
    // No thread: go on without the timer.
  }
}

void FatalExit() { ExitProcess(1); }

}  // namespace detail

void Output(std::string_view text, ::bm::SourceLocation loc) { (void)CurrentWriter()->Output(text, loc); }

int64_t MegabytesToBytes(int64_t mb) {
  constexpr int64_t kMega = 1000000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limit is 9223372036854: that many megabytes still fit after multiplying, one more returns
  // kMax. Testing before the multiplication avoids signed overflow.
  if (mb > kMax / kMega) return kMax;
  if (mb < kMin / kMega) return kMin;
  return mb * kMega;
}

Status UseLogfile(const std::string& path, const Options& opts) {
  auto w = logFileWriter::New(path, opts.MaxSize, opts.MaxBackups, opts.CaptureStderr, opts.CaptureStdout);
  if (!w.ok()) return w.error();
  // Takes over the current header flags, so a source position switched on earlier stays on.
  SetWriter(std::make_shared<LineWriter>(*w, CurrentWriter()->flags()));
  RegisterExitHook();
  return Ok();
}

Status UseSyslog(const std::string& tag) { return UseSyslog(tag, DefaultSyslogPaths()); }

Status UseSyslog(const std::string& tag, const std::vector<std::string>& paths) {
  auto w = SyslogWriter::Dial(tag, paths);
  if (!w.ok()) return w.error();
  auto lw = std::make_shared<LineWriter>(*w, CurrentWriter()->flags());
  // Set before the writer is installed, so no line goes out with a second time stamp.
  lw->set_date_time(false);  // syslog stamps messages itself
  SetWriter(std::move(lw));
  RegisterExitHook();
  return Ok();
}

void UseStderr() {
  HeaderFlags f = CurrentWriter()->flags();
  // Switched on again because the flags may come from a syslog writer, which has them off.
  f.date = f.time = true;
  SetWriter(std::make_shared<LineWriter>(std::make_shared<FdSink>(STDERR_FILENO), f));
}

Status WriteRaw(std::string_view bytes) { return CurrentWriter()->sink().WriteRaw(bytes); }

Result<int> OpenOutputPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err("pipe: " + ErrnoText(errno));
  const int rd = fds[0];
  try {
    // The thread owns the read end and closes it after end of file, which comes once every copy of
    // the write end is closed. Chunks of up to 4096 bytes are passed on as read, so a long line
    // may arrive in pieces.
    std::thread([rd] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(rd, buf, sizeof buf);
        // A signal interrupting the read is not the end of the stream.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        (void)WriteRaw(std::string_view(buf, static_cast<size_t>(n)));
      }
      ::close(rd);
    }).detach();
  } catch (const std::exception& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Err(std::string("log pipe: ") + e.what());
  }
  return fds[1];
}

void InstallHooks() {
  SetFaultHandler([](std::string_view task, std::string_view what) {
    try {
      Writef(kError, "task %s: unhandled fault: %s", task, what);
    } catch (...) {
      // Nothing more can be done about a fault while logging a fault.
    }
  });
  RegisterExitHook();
}

}  // namespace bm::log
