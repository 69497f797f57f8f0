// bm-redis-report: the Redis workload of capture files or of a live capture.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

bool WriteAll(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bm;
  signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::kWarn);

  const Result<report::Options> parsed = report::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) return Fail(parsed.error().message() + " (see -help)");
  const report::Options& o = *parsed;
  if (o.help) return WriteAll(report::Usage()) ? 0 : 1;

  // A live capture ends on SIGINT or SIGTERM and still prints its report.
  // The signals are taken by one thread; every other thread keeps them
  // blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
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
  reporter.Run();
  done = true;
  if (signals.joinable()) signals.join();

  report::FormatOptions f;
  f.binding = o.binding;
  f.top = o.top >= 0 ? static_cast<std::size_t>(o.top) : o.json ? 0 : 20;
  const report::Summary s = reporter.workload().Snapshot();
  return WriteAll(o.json ? report::JsonReport(s, f) : report::TextReport(s, f)) ? 0 : 1;
}
