// Component states: the table of what every long-running task is doing, as
// the check-in reports it, and the per-component state handle.
//
// A task records "Started", "OK", "Warn", "Error" and finally "Exited";
// an exit is recorded as "ExitedOK" after OK or Started, "ExitedWarn" after
// Warn, and plain "Exited" after Error. Entries are never removed.
// Header-light on purpose: any task may report without pulling in HTTP.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "telemetry/sample.h"

namespace bm::api {

inline constexpr char kStateStarted[] = "Started";
inline constexpr char kStateOk[] = "OK";
inline constexpr char kStateWarn[] = "Warn";
inline constexpr char kStateError[] = "Error";
inline constexpr char kStateExited[] = "Exited";
inline constexpr char kStateExitedOk[] = "ExitedOK";
inline constexpr char kStateExitedWarn[] = "ExitedWarn";

class ComponentTable {
 public:
  using Clock = std::function<telemetry::Ts()>;
  explicit ComponentTable(Clock now = {});

  // Records a component's state and returns the effective one.
  std::string Update(std::string_view component, std::string_view state, std::string_view text);
  // Every entry, in name order.
  std::vector<AgentTaskStatus> Snapshot() const;
  telemetry::Ts Now() const { return now_(); }

 private:
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, AgentTaskStatus, std::less<>> entries_;
};

// The process-wide table.
ComponentTable& Components();
// Update on the process-wide table.
std::string Update(std::string_view component, std::string_view state, std::string_view text);

// The state handle of one component. Setting a state after Exit is a
// programming error (a fault "checkin OK for exited <name>").
class State {
 public:
  virtual ~State() = default;
  virtual void Ok() = 0;
  virtual void Warn(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
  // Records "Exited"; while the calling thread unwinds from a fault it
  // records "Error" first, so the effective state is "Exited".
  virtual void Exit() = 0;
  virtual const std::string& Name() const = 0;
  // Receives every effective state, under the handle's lock (so it must not
  // set states on the same handle). Replaces an earlier subscriber.
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
};

// Creates the handle of a component and records "Started". A limit other
// than 0 is not supported by this agent and is ignored.
std::shared_ptr<State> StartWithTimeout(std::string_view name, int64_t inactivity_limit_seconds = 0,
                                        ComponentTable* table = nullptr);

// n bytes from the system's cryptographic source, as lower-case hex.
std::string Rand(std::size_t n = 16);

}  // namespace bm::api
