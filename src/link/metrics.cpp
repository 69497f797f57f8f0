/*
 * Runs the link to the metrics agent: one function decodes the records that arrive, another
 * encodes queued samples onto the same connection. ConnectToMetrics hands both to ConnectAgents
 * and waits for the link to end. Each is called anew for a new connection and starts with a fresh
 * Decoder or Encoder, while an unsent sample is carried from one call to the next.
 */
#include "link/metrics.h"

#include <optional>
#include <utility>

#include "api/state.h"
#include "link/decoder.h"
#include "link/encoder.h"
#include "log/log.h"
#include "text/text.h"

namespace bm::link {

// With run_dir "/run/bm", name "agent" and host 7 this gives "/run/bm/agent_7/ipc"; an empty
// run_dir gives a relative path.
std::string MetricsSocketPath(const std::string& run_dir, const std::string& agent_name, uint64_t host_id) {
  std::string dir = run_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + Sprintf("%s_%d", agent_name, host_id) + "/ipc";
}

// The loop ends only when decoding fails, and a peer closing cleanly counts as that too, so the
// result is always kRestart.
CommFunc CollectServerVars(Channel<MetricAgentData>* received) {
  return [received](Conn& conn, CloseSignal&) {
    std::shared_ptr<api::State> state = api::StartWithTimeout("collectServerVars");
    state->Warn("");
    link::Decoder dec(conn);
    for (;;) {
      MetricAgentData d;
      Status st = dec.Decode(d);
      if (!st) {
        state->Error(st.error().message());
        log::Warnf("error reading server vars: %v", st.error());
        state->Exit();
        return CommFuncExitcode::kRestart;
      }
      // Records of type 0, or with no receiver, are read and discarded yet still mark the state
      // Ok. A full queue costs the record, not the connection.
      if (d.Type != 0 && received != nullptr && received->Offer(std::move(d)) == OfferResult::kFull) {
        log::Debugf("metric-agent data dropped: queue full");
      }
      state->Ok();
    }
  };
}

// The returned function keeps a reference to samples, so the queue must outlive it.
CommFunc ForwardSamples(SampleQueue& samples) {
  // A sample to send first on the next connection; `attempted` once a
  // write of it has failed, so it is not tried a third time.
  struct Carry {
    std::optional<QuerySample> sample;
    bool attempted = false;
  };
  auto carry = std::make_shared<Carry>();
  return [&samples, carry](Conn& conn, CloseSignal& restart) {
    std::shared_ptr<api::State> state = api::StartWithTimeout("forwardSamples");
    state->Warn("");
    link::Encoder enc;
    std::string buf;
    // A first failure stores the sample in carry, a second one drops it. On failure the state has
    // already exited, so callers return kRestart directly instead of going through leave.
    auto send = [&](QuerySample&& s, bool attempted) {
      buf.clear();
      enc.Encode(s, buf);
      Status st = conn.WriteAll(buf);
      if (st) {
        state->Ok();
        return true;
      }
      state->Error(st.error().message());
      log::Warnf("error encoding sample: %v", st.error());
      if (!attempted) {
        carry->sample = std::move(s);
        carry->attempted = true;
      }
      state->Exit();
      return false;
    };
    auto leave = [&](CommFuncExitcode code) {
      state->Exit();
      return code;
    };

    if (carry->sample) {
      QuerySample s = std::move(*carry->sample);
      const bool attempted = carry->attempted;
      // Emptied before sending, because a failing send may fill carry again.
      carry->sample.reset();
      carry->attempted = false;
      if (!send(std::move(s), attempted)) return CommFuncExitcode::kRestart;
    }
    for (;;) {
      std::optional<QuerySample> got;
      bool released = false;
      bool closed = false;
      Select sel;
      sel.Recv(restart.channel(), [&](auto) { released = true; })
          .Recv(samples, [&](std::optional<QuerySample> s) {
            if (s)
              got = std::move(s);
            else
              closed = true;
          });
      sel.Wait();
      if (released) return leave(CommFuncExitcode::kRestart);
      if (closed) return leave(CommFuncExitcode::kStop);
      // Both channels may have been ready and the sample chosen. It has already left the queue, so
      // it goes into carry, unattempted, and keeps both of its tries.
      if (restart.closed()) {
        // Never write on a connection that is being released.
        carry->sample = std::move(got);
        carry->attempted = false;
        return leave(CommFuncExitcode::kRestart);
      }
      if (!send(std::move(*got), false)) return CommFuncExitcode::kRestart;
    }
  };
}

void ConnectToMetrics(MetricsLinkOptions options, Channel<int>& done) {
  std::vector<CommFunc> funcs{CollectServerVars(options.received)};
  if (options.samples != nullptr) funcs.push_back(ForwardSamples(*options.samples));
  auto link = ConnectAgents(MetricsSocketPath(options.run_dir, options.agent_name, options.host_id),
                            "connectToMetrics", std::move(options.starter), std::move(funcs),
                            std::move(options.exit_request), std::move(options.on_state));
  link->exit_completed->Wait();
  // The link is released before done is signalled, so the receiver does not hear of the end while
  // it is still held here.
  link.reset();
  done.Put(1);
}

}  // namespace bm::link
