// The network watchdog: once a minute during live capture it checks that
// the server's bindings still resolve to the same capture addresses on the
// same devices, and that traffic is seen in both directions. It stops every
// capture loop (so that the run sequence shuts the agent down and the
// supervisor starts it afresh) when
//   - the bindings change,
//   - they stay unresolvable for 15 minutes in a row, or
//   - no two-way traffic was seen for 61 minutes,
// and when the run sequence asks it to quit. Every exit it starts is an
// orderly one with status 0, guaranteed by a timer (20 s, or 10 s on quit).
//
//   Task t = Task::Go("netWatchdog", [&] {
//     watchdog::Watchdog({device}, binding_text, ipv6, quit, pcap_state, report_inactivity, hooks);
//   });
//
// The capture-device side (device listing and the capture addresses of the
// bindings on a device) comes in through Hooks, as do the clock, the
// intervals and the exits, so tests can drive every path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/state.h"
#include "base/result.h"
#include "base/signal.h"
#include "bindings/bindings.h"
#include "ticker/clock.h"

namespace bm::watchdog {

using Duration = std::chrono::nanoseconds;

struct Hooks {
  // The resolved bindings of a binding text; ParseBindings(text, true) when
  // absent.
  std::function<std::optional<bindings::Bindings>(const std::string& text)> parse;
  // The names of all network devices, used when no device is configured.
  std::function<Result<std::vector<std::string>>()> list_devices;
  // The capture addresses ("10.0.0.5:6379") of the bindings on a device.
  std::function<std::vector<std::string>(const std::string& device, const bindings::Bindings& b, bool ipv6)>
      denormalize;
  // Take (test and clear) the traffic flags; the sniffers' flags when absent.
  std::function<bool()> take_request_seen;
  std::function<bool()> take_response_seen;
  // Breaks every capture loop; the sniffer table's when absent.
  std::function<void()> nuke_all_sniffers;

  // The wall clock the minute ticks follow; the system clock when absent.
  std::shared_ptr<ticker::Clock> clock;
  Duration tick = std::chrono::minutes(1);
  Duration exit_delay = std::chrono::seconds(20);
  Duration quit_exit_delay = std::chrono::seconds(10);
  int unresolved_minutes = 15;
  int inactivity_minutes = 61;
  // Arms the timer that ends the process; process::ArmTimedExit when absent.
  std::function<void(int status, Duration delay)> arm_exit;
  // Ends the process at once; bm::ExitProcess when absent.
  std::function<void(int status)> exit_now;
  // Waits for the end of the process once the watchdog has done its part;
  // forever when absent (tests return instead).
  std::function<void()> park;
};

// The summary of the current bindings on the devices (all devices, sorted
// by name, when the list is empty): for each device with capture addresses,
// "<device>-" and then "<address>-" for each, as in
// "eth0-10.0.0.5:6379-lo-127.0.0.1:6379-". Empty when the bindings do not
// resolve or no device has an address.
std::string ComputeCurrentBindings(const std::vector<std::string>& devices, const std::string& binding_text,
                                   bool ipv6, const Hooks& hooks);

// Runs the watchdog until it has stopped the capture loops (then parks) or,
// with park returning, until it is done. state is the "Pcap" component
// (may be null); on_inactivity reports missing traffic before the exit. An
// empty device name in devices means no device.
void Watchdog(std::vector<std::string> devices, const std::string& binding_text, bool ipv6, CloseSignal& quit,
              const std::shared_ptr<api::State>& state, const std::function<void()>& on_inactivity,
              Hooks hooks = {});

}  // namespace bm::watchdog
