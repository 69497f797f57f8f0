/*
 * Wakes once per tick, compares the current device bindings with the first ones that resolved, and
 * checks whether the sniffers saw traffic. A change, a long unresolved spell or a long silence
 * arms a timed exit, stops the sniffers, waits for quit and parks the thread. A quit signal during
 * a sleep takes a shorter path to the same end. All outside effects go through the hooks, and the
 * counters are locals of the one loop, so they need no lock.
 */
#include "watchdog/watchdog.h"

#include <algorithm>

#include "base/exit.h"
#include "log/log.h"
#include "process/fatal.h"
#include "tcp/sniffer.h"
#include "text/text.h"

namespace bm::watchdog {
namespace {

void FillDefaults(Hooks& h) {
  if (!h.parse) h.parse = [](const std::string& text) { return bindings::ParseBindings(text, true); };
  if (!h.take_request_seen) h.take_request_seen = [] { return tcp::TakeRequestSeen(); };
  if (!h.take_response_seen) h.take_response_seen = [] { return tcp::TakeResponseSeen(); };
  if (!h.nuke_all_sniffers) h.nuke_all_sniffers = [] { tcp::nukeAllSniffers(); };
  if (!h.clock) h.clock = ticker::NewSystemClock();
  if (!h.arm_exit) h.arm_exit = [](int status, Duration delay) { process::ArmTimedExit(status, delay); };
  if (!h.exit_now) h.exit_now = [](int status) { ExitProcess(status); };
  // The signal is local and nothing closes it, so the default park never returns and the thread
  // stays blocked until the process ends.
  if (!h.park) {
    h.park = [] {
      CloseSignal never;
      never.Wait();
    };
  }
  BM_CHECK(h.list_devices && h.denormalize, "network watchdog without the capture-device hooks");
}

}  // namespace

// Builds one comparable string, such as "eth0-a1-a2-" for a device with addresses a1 and a2. An
// empty result means unresolved: the text did not parse, listing failed, or no device had an
// address.
std::string ComputeCurrentBindings(const std::vector<std::string>& devices, const std::string& binding_text,
                                   bool ipv6, const Hooks& hooks) {
  const auto parsed = hooks.parse ? hooks.parse(binding_text) : bindings::ParseBindings(binding_text, true);
  if (!parsed) return "";
  std::vector<std::string> names = devices;
  if (names.empty()) {
    auto all = hooks.list_devices();
    if (!all.ok()) {
      log::Debugf("Network watchdog: cannot list devices: %v", all.error());
      return "";
    }
    names = std::move(*all);
    // The result is compared as text, so a different listing order alone must not look like a
    // change.
    std::sort(names.begin(), names.end());
  }
  std::string out;
  for (const std::string& dev : names) {
    const std::vector<std::string> addrs = hooks.denormalize(dev, *parsed, ipv6);
    if (addrs.empty()) continue;
    out += dev + "-";
    for (const std::string& a : addrs) out += a + "-";
  }
  return out;
}

void Watchdog(std::vector<std::string> devices, const std::string& binding_text, bool ipv6, CloseSignal& quit,
              const std::shared_ptr<api::State>& state, const std::function<void()>& on_inactivity,
              Hooks hooks) {
  FillDefaults(hooks);
  // A configured device list of one empty name means no device.
  std::erase(devices, std::string());
  bool armed = false;
  try {
    std::string previous = ComputeCurrentBindings(devices, binding_text, ipv6, hooks);
    log::Debugln("Network watchdog started");
    int inactive = 0;
    int unresolved = 0;
    ticker::TimePoint next = hooks.clock->Now() + hooks.tick;
    for (;;) {
      if (!hooks.clock->SleepUntil(next, quit)) {
        log::Debugln("Network watchdog was asked to quit");
        hooks.arm_exit(0, hooks.quit_exit_delay);
        armed = true;
        hooks.nuke_all_sniffers();
        hooks.park();
        return;
      }
      next += hooks.tick;
      // Missed ticks are dropped, not replayed: with a 60 s tick, next at 160 s and the clock at
      // 400 s, the next wake-up is at 460 s.
      if (const auto now = hooks.clock->Now(); next <= now) next = now + hooks.tick;  // after a clock step

      const std::string current = ComputeCurrentBindings(devices, binding_text, ipv6, hooks);
      std::string message;
      const auto changed = [&](const std::string& to) {
        return Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices, binding_text, ipv6, previous,
                       to);
      };
      if (!previous.empty()) {
        if (current.empty()) {
          // The test comes before the increment, so with a limit of 5 the message is set on the
          // fifth unresolved tick in a row, when the counter is still 4.
          if (unresolved == hooks.unresolved_minutes - 1) message = changed("unresolvable");
          ++unresolved;
        } else if (current != previous) {
          message = changed(current);
        }
      } else if (current.empty()) {
        if (unresolved == hooks.unresolved_minutes - 1) message = "Could not resolve bindings";
        ++unresolved;
      } else {
        // Bindings that resolve for the first time become the baseline and cause no exit.
        previous = current;
      }
      // Only consecutive unresolved minutes count.
      if (!current.empty()) unresolved = 0;

      bool inactivity = false;
      // Both kinds of traffic are needed in the same tick. The request hook is called only if the
      // response hook returned true.
      if (hooks.take_response_seen() && hooks.take_request_seen()) {
        if (state) state->Ok();
        inactive = 0;
      } else {
        // The first silent tick leaves the state alone; the error is set from the second one on.
        if (inactive > 0 && state) state->Error("");
        ++inactive;
        if (inactive < hooks.inactivity_minutes) {
          log::Debugln("Network watchdog inactivityMinutes =", inactive);
        } else {
          // Replaces a bindings message set earlier in the same tick.
          message = Sprintf("No sniffer activity in %d minutes, forcing agent exit", inactive);
          inactivity = true;
        }
      }
      if (message.empty()) continue;

      log::Warn(message);
      // Armed before the steps below, which may block or throw.
      hooks.arm_exit(0, hooks.exit_delay);
      armed = true;
      if (inactivity && on_inactivity) on_inactivity();
      hooks.nuke_all_sniffers();
      quit.Wait();
      log::Debugln("BreakLoop worked");
      hooks.park();
      return;
    }
  } catch (...) {
    // The capture loops are being stopped: a fault here must not keep the
    // process alive until the timer.
    if (armed) hooks.exit_now(0);
    throw;
  }
}

}  // namespace bm::watchdog
