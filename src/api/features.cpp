/*
 * Keeps the state of registered features and publishes the whole list to the API when a report
 * differs. Setters, called directly or from a check-in callback, write under the table's one mutex
 * and raise changed_. SendLoop passes ticks to a FeaturePublisher, which lowers the flag, copies
 * the features and compares them with the last list the API accepted. The publisher's own fields
 * have no lock, so OnTick must stay on one thread. A Feature holds a raw pointer to its table,
 * which must outlive it.
 */
#include "api/features.h"

#include "base/fault.h"
#include "log/log.h"

namespace bm::api {

std::string_view StateText(uint8_t s) {
  // Indexed by the numeric value of ServiceState, so the order must follow the enum: 6 gives "Ok",
  // 9 gives "Failed". Index 0 has no enumerator.
  static constexpr std::string_view kTexts[] = {
      "?",  "Uninitialized", "Unsupported",      "Disabled", "Initializing", "Cancelled",
      "Ok", "SetupRequired", "TemporaryFailure", "Failed"};
  return s < std::size(kTexts) ? kTexts[s] : "?";
}

std::string_view SeverityText(uint8_t v) {
  switch (v) {
    case 1:
      return "info";
    case 2:
      return "warn";
    case 3:
      return "error";
    default:
      return "?";
  }
}

Severity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::kSetupRequired:
    case ServiceState::kTemporaryFailure:
      return 2;
    case ServiceState::kFailed:
      return 3;
    default:
      return 1;
  }
}

Feature::Feature(FeatureTable* table, std::string name, std::string description)
    : table_(table), name_(std::move(name)), description_(std::move(description)) {}

void Feature::SetStateExtra(ServiceState s, Severity severity, std::string_view extra) {
  std::lock_guard<std::mutex> lock(table_->mu_);
  auto code = static_cast<uint8_t>(s);
  if (code < 2 || code > 9 || severity > 3) Panic("invalid state");
  std::string text(extra);
  // A feature with its own ok_state_ reports that state in place of kOk. This comes before the
  // default severity is chosen, so the severity fits the substituted state.
  if (s == ServiceState::kOk && ok_state_ != ServiceState::kUninitialized) s = ok_state_;
  if (severity == 0) severity = DefaultSeverity(s);
  const uint32_t now = table_->now_().seconds();
  // A repeat of the same state and severity leaves extra_ and starting_ts_ alone and does not
  // raise changed_; it only moves last_ts_ and the count.
  if (s != state_ || severity != severity_) {
    table_->changed_ = true;
    state_ = s;
    severity_ = severity;
    extra_ = s == ServiceState::kOk ? std::string() : std::move(text);
    starting_ts_ = now;
  }
  last_ts_ = now;
  ++total_reports_;
}

Feature::Snapshot Feature::Get() const {
  std::lock_guard<std::mutex> lock(table_->mu_);
  return {state_, severity_, extra_, starting_ts_, last_ts_, total_reports_};
}

void Feature::MirrorCheckin(State& handle) {
  // The callback captures a raw this, so the feature must live as long as the handle can call it.
  // It takes the table's mutex through SetState, so the handle must not be used while that mutex
  // is held.
  handle.Subscribe([this](const std::string& st) {
    using S = ServiceState;
    if (st == kStateStarted) return SetState(S::kInitializing);
    if (st == kStateOk) return SetState(S::kOk);
    if (st == kStateWarn || st == kStateError) return SetState(S::kTemporaryFailure);
    if (st == "Timeout") return SetStateExtra(S::kTemporaryFailure, 0, "timeout");
    if (st == "Unfinished")
      return SetStateExtra(S::kTemporaryFailure, 0, "incorrect or missing db credentials");
    if (st == kStateExitedOk) return SetState(S::kCancelled);
    if (st == kStateExitedWarn || st == kStateExited) return SetState(S::kFailed);
    log::Warnln("MirrorCheckin: unknown checkin state", st);
  });
}

void Feature::FollowComponentState(std::string_view st, std::string_view text) {
  using S = ServiceState;
  if (st == kStateStarted) return SetState(S::kInitializing);
  if (st == kStateOk) return SetState(S::kOk);
  if (st == kStateWarn || st == kStateError) return SetStateExtra(S::kTemporaryFailure, 0, text);
  if (st == kStateExitedOk) return SetState(S::kCancelled);
  if (st == kStateExitedWarn || st == kStateExited) return SetStateExtra(S::kFailed, 0, text);
  log::Warnln("FollowComponentState: unknown component state", st);
}

FeatureTable::FeatureTable(std::function<telemetry::Ts()> now)
    : now_(now ? std::move(now) : std::function<telemetry::Ts()>([] { return telemetry::Ts::Now(); })) {}

std::shared_ptr<Feature> FeatureTable::Register(std::string_view name, std::string_view description) {
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  std::shared_ptr<Feature> f(new Feature(this, std::string(name), std::string(description)));
  std::lock_guard<std::mutex> lock(mu_);
  f->starting_ts_ = f->last_ts_ = now_().seconds();
  // Registering a name again replaces the entry: the earlier object still accepts states, but only
  // the new one is published.
  features_[std::string(name)] = f;
  changed_ = true;
  return f;
}

namespace {

// Leaves out ts, which moves with every report; comparing it would make a mere repeat count as a
// change.
bool SameReport(const AgentFeature& a, const AgentFeature& b) {
  return a.state == b.state && a.severity == b.severity && a.state_extra == b.state_extra &&
         a.attributes == b.attributes;
}

std::string Describe(const std::vector<AgentFeature>& list) {
  Json j = Json::array();
  for (const auto& f : list) j.push_back(ToJson(f));
  // The replace handler substitutes invalid UTF-8 in a feature's text; the default handler would
  // throw from dump.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

FeaturePublisher::FeaturePublisher(FeatureTable& table, std::string_view agent, uint64_t host_id,
                                   PublishFn publish)
    : table_(table),
      agent_(agent),
      host_id_(host_id),
      publish_(std::move(publish)),
      next_(table.now_().seconds() + FeatureTable::kFirst) {}

// Sends at most one list per call, paced by next_. Example: with settled_ true, a change seen at
// t=100 sets next_ to 103; the tick at 103 sends and sets next_ to 118, or to 140 if the send
// fails.
void FeaturePublisher::OnTick(uint32_t t) {
  if (t < next_) return;
  std::vector<AgentFeature> list, changed;
  {
    std::lock_guard<std::mutex> lock(table_.mu_);
    if (!table_.changed_) {
      // next_ is not moved here, so after a quiet check each later tick looks at changed_ again.
      settled_ = true;
      return;
    }
    if (settled_) {
      // Let related changes settle.
      next_ = t + FeatureTable::kSettle;
      settled_ = false;
      return;
    }
    // Lowered under the same lock that covers the copy, so a state set during the send raises it
    // again and is picked up next time.
    table_.changed_ = false;
    for (const auto& [name, f] : table_.features_) {
      AgentFeature a{name,
                     f->description_,
                     std::string(StateText(static_cast<uint8_t>(f->state_))),
                     std::string(SeverityText(f->severity_)),
                     f->extra_,
                     f->attributes_,
                     f->last_ts_};
      auto it = published_.find(name);
      if (it == published_.end() || !SameReport(it->second, a)) changed.push_back(a);
      list.push_back(std::move(a));
    }
  }
  // Reached when a feature changed and returned to its published state before this tick.
  if (changed.empty()) {
    next_ = t + FeatureTable::kAgain;
    return;
  }
  if (changed.size() == list.size()) {
    log::Printf("features.SendLoop: %s", Describe(list));
  } else {
    log::Printf("features.SendLoop changed: %s", Describe(changed));
  }
  if (!publish_) {
    next_ = t + FeatureTable::kAgain;
    return;
  }
  // Called without the table's mutex, so setters do not wait for the request. The full list goes
  // out, not just the changed entries.
  ApiReply r = publish_(host_id_, agent_, list);
  if (r.error) {
    log::Warnln("SendLoop error:", r.error->message());
    std::lock_guard<std::mutex> lock(table_.mu_);
    table_.changed_ = true;
    published_.clear();  // the next attempt sends whatever the API may have missed
    next_ = t + FeatureTable::kAfterFailure;
    return;
  }
  published_.clear();
  // std::move is only a cast, so a.name is still intact when the key is looked up.
  for (auto& a : list) published_[a.name] = std::move(a);
  next_ = t + FeatureTable::kAgain;
}

void FeatureTable::SendLoop(std::string_view agent, uint64_t host_id, PublishFn publish, TickQueue& ticks) {
  FeaturePublisher p(*this, agent, host_id, std::move(publish));
  // Runs until Take yields an empty value; the publisher, with its memory of what was sent, ends
  // with the loop.
  while (auto tick = ticks.Take())
    p.OnTick(static_cast<uint32_t>(std::chrono::system_clock::to_time_t(*tick)));
}

FeatureTable& Features() {
  // Allocated once and never deleted, so raw table pointers in features stay valid during static
  // destruction.
  static FeatureTable* table = new FeatureTable();
  return *table;
}

}  // namespace bm::api
