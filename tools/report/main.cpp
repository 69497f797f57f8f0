// bm-redis-report: the Redis workload of capture files or of a live capture.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "report/format.h"
#include "report/options.h"
#include "report/reporter.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "bm-redis-report: %s\n", message.c_str());
  return 2;
}

// Writes the text to standard output; a failure (a full disk, a pipe whose
// reader has gone) is reported and gives status 1.
int Print(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "bm-redis-report: writing to standard output: %s\n",
                   n < 0 ? std::strerror(errno) : "nothing written");
      return 1;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bm;
  signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::kWarn);

  const Result<report::Options> parsed = report::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) return Fail(parsed.error().message() + " (see --help)");
  const report::Options& o = *parsed;
  if (o.help) return Print(report::Usage());
  if (o.version) return Print(std::string("bm-redis-report version ") + BM_VERSION + "\n");

  // A live capture ends on SIGINT, SIGTERM or SIGHUP (a closed terminal) and
  // still prints its report. The signals are taken by one thread; every
  // other thread keeps them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  const bool live = !o.device.empty();
  if (live) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Result<std::unique_ptr<report::Reporter>> r = report::Reporter::New(o);
  if (!r.ok()) return Fail(r.error().message());
  report::Reporter& reporter = **r;

  std::atomic<bool> done{false};
  std::thread signals;
  if (live) {
    signals = std::thread([&] {
      const timespec tick{0, 100'000'000};
      while (!done.load()) {
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
          reporter.Stop();
          return;
        }
      }
    });
    std::fprintf(stderr, "bm-redis-report: capturing on %s; interrupt to stop\n", o.device.c_str());
  }
  const Status ran = reporter.Run();
  done = true;
  if (signals.joinable()) signals.join();
  for (const std::string& w : reporter.warnings())
    std::fprintf(stderr, "bm-redis-report: warning: %s\n", w.c_str());
  if (!ran.ok()) return Fail(ran.error().message());

  report::FormatOptions f;
  f.binding = o.binding;
  f.top = o.top >= 0 ? static_cast<std::size_t>(o.top) : o.json ? 0 : 20;
  const report::Summary s = reporter.workload().Snapshot();
  return Print(o.json ? report::JsonReport(s, f) : report::TextReport(s, f));
}
