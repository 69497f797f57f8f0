// The agent's run sequence: takes the instance lock, starts the ticker, the
// signal handler and every pipeline task with the queues that connect them,
// runs packet capture on the calling thread and, when capture has ended,
// drains the pipeline from the producers towards the consumers.
//
//   process::PrepareProcess();
//   agent::QueryEvents();                       // before the options
//   agent::ConfigInit(agent::Agent(), std::nullopt);
//   agent::RunSnifferAgent(false, redis::NewHandlerFactory(agent::QueryEvents()));
//   bm::ExitProcess(0);
//
// (agent::Main in entry.h does exactly this.)
//
// Queues (capacity; producer -> consumer):
//   query events       1024  Redis decoders -> fan-out
//   fan-out out 0/1    1024  fan-out -> metrics task / sampling task
//   stats              400   metric producers -> aggregator sender
//   samples            102   sampling task -> link to the metrics agent
//   digest states      digest-queue-size  sampling task -> digest tracking
//   query tags         4096  metrics task -> tag task
//   connection states  64    sniffers -> connection metrics
//   SYN responses      64    sniffers -> SYN-response metrics (SYN flag only)
//   login events       64    (none here) -> login-failure metrics
//
// Shutdown never hangs: a 10 s timer that ends the process with status 0 is
// armed as soon as capture has returned, and a second one 4 s after the
// ticker was stopped names the tasks that have not finished.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "devices/netdevice.h"
#include "devices/sniffers.h"
#include "query/query_event.h"
#include "tcp/handler.h"
#include "ticker/clock.h"

namespace bm::agent {

// Status when another instance holds the lock.
inline constexpr int kLockedStatus = 5;

// The process-wide query-event queue, created on the first call (the entry
// point calls it before the options are parsed). The handler factory and the
// run sequence refer to this one queue.
std::shared_ptr<query::QueryEventQueue> QueryEvents();

// What the run sequence takes from outside besides the options: the time
// source of its ticker and the pauses it makes. The agent program uses the
// defaults; its end-to-end tests run the same sequence on a faster clock and
// shorter pauses.
struct RunHooks {
  // The clock of the one-second ticker, and so of every ticked task (the
  // check-in's schedule among them); the system clock when null.
  std::shared_ptr<ticker::Clock> clock;
  // The pause before an agent without a usable capture device shuts down.
  std::chrono::nanoseconds no_device_pause = std::chrono::seconds(60);
  // The metrics task's least time between quantile insertions; its own
  // default when unset.
  std::optional<std::chrono::nanoseconds> quantile_spacing;
  // Consulted before a live device's sniffer is built: a failure it returns
  // stands for that sniffer's failure (a device that refuses IPv6 filters).
  std::function<std::optional<devices::SnifferResult>(const devices::Netdevice&, bool ipv6)>
      live_sniffer_check;
};

// Runs the agent with the options of Agent() (ConfigInit must have run) and
// returns once capture has ended and the pipeline has drained. With syn, the
// sniffers measure connection set-up times into a SYN-response task.
void RunSnifferAgent(bool syn, const tcp::TcpConnectionHandlerFactory& factory, const RunHooks& hooks = {});

}  // namespace bm::agent
