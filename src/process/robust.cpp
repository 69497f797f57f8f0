#include "process/robust.h"

#include <unistd.h>

#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "base/fault.h"
#include "log/log.h"
#include "process/fatal.h"
#include "text/text.h"

namespace bm::process {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A wall-clock time as "2006-01-02 15:04:05.999999999 -0700 MST" (local).
std::string FormatWallTime(std::chrono::system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  // floor keeps the remainder non-negative before the epoch too: -0.5 s becomes second -1 plus
  // 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros, so 120000000 ns becomes ".12" and 5000000 ns
    // becomes ".005".
    std::string frac = Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  char zone[32];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

void LogToStderr(const std::string& text) {
  std::string line = text + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  // write may accept part of the line, so the loop continues from where it stopped; an error drops
  // the rest.
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::mutex g_agent_options_mu;
RunOptions& AgentOptionsLocked() {
  static auto* options = new RunOptions{
      .RateLimit = 1,
      .Timeout = std::chrono::seconds(5),
      .RetryDelay = {},
      .PrintStack = true,
      .Logger = [](const std::string& text) { log::Warnln(text); },
      .Now = {},
  };
  return *options;
}

}  // namespace

void SimpleEWMA::Add(double x) {
  static constexpr double kDecay = 2.0 / 31.0;
  // Zero means no sample yet, so the first one is taken whole. After 10, a sample of 41 gives 41 *
  // 2/31 + 10 * 29/31 = 12.
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double x) {
  // During warm-up value_ is a plain sum. The first sample after it turns the sum into a mean and
  // blends itself in; from then on value_ is the average.
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += x;
  } else if (count_ == kWarmupSamples) {
    ++count_;
    value_ = (value_ / kWarmupSamples) * (1 - decay_) + x * decay_;
  } else {
    value_ = (1 - decay_) * value_ + x * decay_;
  }
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age_seconds) {
  if (age_seconds == 30) return std::make_unique<SimpleEWMA>();
  // A timeout of 5 s gives a decay of 2/6, so the newest sample weighs one third.
  return std::make_unique<VariableEWMA>(2 / (age_seconds + 1));
}

int Run(const std::function<void()>& fn, RunOptions options) {
  if (options.RateLimit <= 0) options.RateLimit = 1;
  if (options.Timeout <= std::chrono::nanoseconds::zero()) options.Timeout = std::chrono::seconds(1);
  if (!options.Logger) options.Logger = LogToStderr;
  if (!options.Now) options.Now = [] { return std::chrono::steady_clock::now(); };

  const std::unique_ptr<MovingAverage> rate =
      NewMovingAverage(std::chrono::duration<double>(options.Timeout).count());
  SteadyTime last_fault = options.Now();
  SteadyTime exceeded_since{};
  int faults = 0;
  bool under_limit = true;
  bool within_time = true;

  for (;;) {
    std::string what;
    try {
      fn();
      return faults;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    // Taken before the logger or other code runs, while the recorded throw is still this fault's.
    const std::string trace = options.PrintStack ? ThrowTrace() : std::string();

    ++faults;
    const SteadyTime now = options.Now();
    const double elapsed = std::chrono::duration<double>(now - last_fault).count();
    // A zero interval has no finite rate, so it leaves the average and the limit state as they
    // were. Faults 0.5 s apart add samples of 2 per second.
    if (elapsed > 0) {
      rate->Add(1 / elapsed);
      if (rate->Value() > options.RateLimit) {
        // Set just on crossing the limit, so the period runs from the first excess. With a 5 s
        // Timeout and a crossing at 10 s, a fault at 15 s or later gives up if the rate never
        // dropped back in between.
        if (under_limit) exceeded_since = now;
        within_time = now < exceeded_since + options.Timeout;
        under_limit = false;
      } else {
        under_limit = true;
      }
    }
    last_fault = now;

    if (!under_limit && !within_time) {
      // Steady-clock times have no calendar date, so the elapsed span is subtracted from the
      // current wall time.
      const auto wall_since =
          std::chrono::system_clock::now() -
          std::chrono::duration_cast<std::chrono::system_clock::duration>(now - exceeded_since);
      // Thrown outside the try block, so it leaves Run instead of being retried.
      Panic(Sprintf("giving up after %d errors at %.2f/sec since %s", faults, rate->Value(),
                    FormatWallTime(wall_since)));
    }
    if (options.PrintStack) options.Logger(Sprintf("[steadfix] %v\n%s", what, trace));
    // The pause counts towards the next interval: after a 2 s delay the next sample is at most 0.5
    // per second.
    if (options.RetryDelay > std::chrono::nanoseconds::zero())
      std::this_thread::sleep_for(options.RetryDelay);
  }
}

void SetAgentRunOptions(RunOptions options) {
  std::lock_guard<std::mutex> lock(g_agent_options_mu);
  AgentOptionsLocked() = std::move(options);
}

RunOptions AgentRunOptions() {
  std::lock_guard<std::mutex> lock(g_agent_options_mu);
  return AgentOptionsLocked();
}

Task GoRobust(std::string name, std::function<void()> fn) {
  // Copied on the calling thread, so a later SetAgentRunOptions does not affect this task.
  RunOptions options = AgentRunOptions();
  return Task::Go(std::move(name), [fn = std::move(fn), options = std::move(options)] {
    try {
      Run(fn, options);
    } catch (const std::exception& e) {
      DieOfFault(e.what());
    }
  });
}

}  // namespace bm::process
