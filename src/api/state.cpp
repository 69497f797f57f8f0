/*
 * Records the latest state of each component in a mutex-guarded table and hands out check-in
 * handles that write to it. A handle passes each state to ComponentTable::Update, which turns a
 * plain exit into a more exact one, and gives the result to its subscriber. After its exit a
 * handle accepts no more states. Rand, which makes random hex text, stands apart from this.
 */
#include "api/state.h"

#include <sys/random.h>

#include <cerrno>
#include <exception>

#include "base/fault.h"
#include "log/log.h"

namespace bm::api {

ComponentTable::ComponentTable(Clock now)
    : now_(now ? std::move(now) : Clock([] { return telemetry::Ts::Now(); })) {}

std::string ComponentTable::Update(std::string_view component, std::string_view state,
                                   std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(component);
  std::string effective(state);
  // An exit takes its meaning from the state before it: none, ok or started gives kStateExitedOk,
  // a warning gives kStateExitedWarn, and an error stays kStateExited. Exiting again keeps the
  // earlier result.
  if (state == kStateExited) {
    std::string current = it == entries_.end() ? "" : it->second.status;
    if (current.empty() || current == kStateOk || current == kStateStarted || current == kStateExitedOk) {
      effective = kStateExitedOk;
    } else if (current == kStateWarn || current == kStateExitedWarn) {
      effective = kStateExitedWarn;
    } else {
      effective = kStateExited;
    }
  }
  if (it == entries_.end()) it = entries_.emplace(std::string(component), AgentTaskStatus{}).first;
  it->second = AgentTaskStatus{std::string(component), effective, std::string(text), now_().seconds()};
  return effective;
}

std::vector<AgentTaskStatus> ComponentTable::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AgentTaskStatus> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_) out.push_back(e);
  return out;
}

ComponentTable& Components() {
  static ComponentTable* table = new ComponentTable();  // lives for the whole process
  return *table;
}

std::string Update(std::string_view component, std::string_view state, std::string_view text) {
  return Components().Update(component, state, text);
}

namespace {

// Holds a raw table pointer, so the table must outlive the handle.
class CheckinState : public State {
 public:
  CheckinState(std::string name, ComponentTable* table) : name_(std::move(name)), table_(table) {}

  void Ok() override { Set(kStateOk, ""); }
  void Warn(std::string_view text) override { Set(kStateWarn, text); }
  void Error(std::string_view text) override { Set(kStateError, text); }
  void Exit() override {
    if (std::uncaught_exceptions() > 0) {
      // Recording an error first makes the exit below resolve to kStateExited even if the last
      // state was ok. The lock ends with this block because Set takes the same non-recursive
      // mutex. The subscriber is told only of the exit.
      std::lock_guard<std::mutex> lock(mu_);
      if (!exited_) table_->Update(name_, kStateError, "unhandled fault");
    }
    Set(kStateExited, "");
  }
  const std::string& Name() const override { return name_; }
  void Subscribe(std::function<void(const std::string&)> cb) override {
    std::lock_guard<std::mutex> lock(mu_);
    cb_ = std::move(cb);
  }

 private:
  void Set(std::string_view state, std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (exited_) {
      // Not thrown while unwinding: that would end the process.
      if (std::uncaught_exceptions() > 0) return;
      Panic("checkin " + std::string(state) + " for exited " + name_);
    }
    // mu_ stays held through the callback, so subscribers see states in the order they were
    // recorded; a callback that calls back into this handle would deadlock.
    std::string effective = table_->Update(name_, state, text);
    // Tests the requested state, since the effective one may be kStateExitedOk or
    // kStateExitedWarn.
    if (state == kStateExited) exited_ = true;
    if (cb_) cb_(effective);
  }

  std::string name_;
  ComponentTable* table_;
  std::mutex mu_;
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
};

}  // namespace

std::shared_ptr<State> StartWithTimeout(std::string_view name, int64_t, ComponentTable* table) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<CheckinState>(std::string(name), table ? table : &Components());
  s->Subscribe(nullptr);
  // Recorded through the handle's path so a later subscriber sees the same
  // sequence of states.
  (table ? table : &Components())->Update(name, kStateStarted, "");
  return s;
}

std::string Rand(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from got until n bytes are there.
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      Panic("no random source");
    }
    got += static_cast<std::size_t>(r);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // Each byte becomes two digits, high half first: 0xAF gives "af", so the result has 2 * n
  // characters.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace bm::api
