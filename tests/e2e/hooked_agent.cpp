// The agent program with the run sequence's hooks taken from the
// environment, for the end-to-end tests: everything else is the agent as
// shipped. Unset variables leave the agent's defaults.
//
//   BM_E2E_CLOCK=START:SPEED        the ticker's clock starts at START (Unix
//                                   seconds) and runs SPEED times as fast
//   BM_E2E_NO_DEVICE_PAUSE_MS=N     the pause when no capture device is usable
//   BM_E2E_QUANTILE_SPACING_NS=N    the metrics task's quantile spacing
//   BM_E2E_REFUSE_IPV6=1            a device with an IPv6 endpoint refuses
//                                   the capture filter while IPv6 is on
#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/entry.h"
#include "base/result.h"
#include "ticker/clock.h"

namespace {

using namespace std::chrono;

// A wall clock that starts at a chosen time and runs `speed` times as fast
// as the system's.
class FastClock : public bm::ticker::Clock {
 public:
  FastClock(bm::ticker::TimePoint start, double speed)
      : start_(start), real_start_(steady_clock::now()), speed_(speed) {}

  bm::ticker::TimePoint Now() override {
    const auto real = duration<double>(steady_clock::now() - real_start_).count();
    return start_ + duration_cast<system_clock::duration>(duration<double>(real * speed_));
  }

  bool SleepUntil(bm::ticker::TimePoint deadline, bm::CloseSignal& stop) override {
    for (;;) {
      const auto left = deadline - Now();
      if (left <= system_clock::duration::zero()) return true;
      const auto real = duration_cast<nanoseconds>(duration<double>(duration<double>(left).count() / speed_));
      if (stop.WaitFor(real + 100us)) return false;
    }
  }

 private:
  bm::ticker::TimePoint start_;
  steady_clock::time_point real_start_;
  double speed_;
};

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bm::agent::RunHooks hooks;
  if (const char* v = Env("BM_E2E_CLOCK")) {
    const std::string text(v);
    const size_t colon = text.find(':');
    const long long start = std::stoll(text.substr(0, colon));
    const double speed = colon == std::string::npos ? 1.0 : std::stod(text.substr(colon + 1));
    hooks.clock = std::make_shared<FastClock>(system_clock::time_point(seconds(start)), speed);
  }
  if (const char* v = Env("BM_E2E_NO_DEVICE_PAUSE_MS")) hooks.no_device_pause = milliseconds(std::stoll(v));
  if (const char* v = Env("BM_E2E_QUANTILE_SPACING_NS")) hooks.quantile_spacing = nanoseconds(std::stoll(v));
  if (Env("BM_E2E_REFUSE_IPV6")) {
    hooks.live_sniffer_check = [](const bm::devices::Netdevice& d,
                                  bool ipv6) -> std::optional<bm::devices::SnifferResult> {
      bool v6 = false;
      for (const auto& b : d.Binds) v6 = v6 || b.IP.size == 16;
      if (!ipv6 || !v6) return std::nullopt;
      return bm::devices::SnifferResult::Failure(
          bm::Error("Error: setting filter [ip6] on " + d.Name + " failed: refused by the test"), true);
    };
  }
  bm::agent::Main(argc, argv, hooks);
}
