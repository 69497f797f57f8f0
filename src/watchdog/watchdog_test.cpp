/*
 * Runs the real watchdog in a task of its own against a manual clock and fake hooks, so an hour of
 * minutes passes without real waiting. A typical test lets the watchdog fall asleep, changes the
 * faked addresses or traffic, advances the clock, and then waits for the next sleep or for the
 * capture loops to be broken. The hooks record exits and breaks under a mutex, and tests compare
 * the final records after joining the task, when the watchdog adds nothing more.
 */
#include "watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/fault.h"
#include "base/task.h"
#include "testsupport/log_capture.h"

namespace bm::watchdog {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// Records state reports as text in the order they arrive, under a lock because the watchdog's task
// writes them while the test may read.
class FakeState : public api::State {
 public:
  void Ok() override { Add("OK"); }
  void Warn(std::string_view text) override { Add("Warn:" + std::string(text)); }
  void Error(std::string_view text) override { Add("Error:" + std::string(text)); }
  void Exit() override { Add("Exited"); }
  const std::string& Name() const override { return name_; }
  void Subscribe(std::function<void(const std::string&)>) override {}
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string name_ = "Pcap";
};

// Drives one watchdog: its devices, bindings and traffic are set by the
// test, its minutes pass on a manual clock, its exits are recorded.
class Rig {
 public:
  Rig() { addrs_["eth0"] = {"10.0.0.5:6379"}; }
  ~Rig() {
    // The watchdog runs until quit_ closes, so without this the join would not return.
    quit_.Close();
    task_.Join();
  }

  void Start(std::vector<std::string> devices, std::string text = "10.0.0.5:6379") {
    started_ = true;
    task_ = Task::Go("watchdog", [this, devices, text] {
      ended_cleanly_ = RunCatchingFaults("watchdog", [&] {
        Watchdog(
            devices, text, false, quit_, state_, [this] { ++inactivity_calls_; }, MakeHooks());
      });
    });
  }

  // The hooks capture this rig, so they must not be used after it is gone.
  watchdog::Hooks MakeHooks() {
    watchdog::Hooks h;
    h.parse = [this](const std::string& text) -> std::optional<bindings::Bindings> {
      std::lock_guard<std::mutex> lock(mu_);
      if (!resolvable_) return std::nullopt;
      return bindings::Bindings{{text}, ""};
    };
    h.list_devices = []() -> Result<std::vector<std::string>> {
      // Out of name order, so that the sort in ComputeCurrentBindings shows in the summary.
      return std::vector<std::string>{"lo", "eth0"};
    };
    h.denormalize = [this](const std::string& dev, const bindings::Bindings&, bool) {
      std::lock_guard<std::mutex> lock(mu_);
      // A device the test has not set gets an empty address list, as lo does when only eth0 is
      // set.
      return addrs_[dev];
    };
    h.take_request_seen = [this] { return request_.exchange(false); };
    h.take_response_seen = [this] { return response_.exchange(false); };
    h.nuke_all_sniffers = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted and announced before the panic, so AwaitNuke returns in the fault test too.
      ++nukes_;
      cv_.notify_all();
      if (nuke_throws_) Panic("nuke failed");
    };
    h.clock = clock_;
    h.arm_exit = [this](int status, Duration d) {
      std::lock_guard<std::mutex> lock(mu_);
      armed_.push_back(Sprintf("%d after %v", status, d));
    };
    h.exit_now = [this](int status) {
      std::lock_guard<std::mutex> lock(mu_);
      // Returns instead of ending the process, so the watchdog goes on to rethrow its fault.
      exits_.push_back(status);
    };
    h.park = [] {};
    return h;
  }

  // One minute passes once the watchdog sleeps, with traffic as given.
  void Minute(bool requests = true, bool responses = true) {
    // Waiting first means the previous minute has been handled. The flags are set before the clock
    // moves because the watchdog reads them once it wakes. Minute returns without waiting for
    // that, so checks on its outcome need Settle or AwaitNuke first.
    clock_->AwaitSleeper();
    request_ = requests;
    response_ = responses;
    clock_->Advance(1min);
  }
  // Waits until the minute that just passed has been handled.
  void Settle() { clock_->AwaitSleeper(); }
  // Waits until the watchdog broke the capture loops.
  void AwaitNuke() {
    // The predicate also covers a break that happened before this call. Settle would not do here:
    // after the break the watchdog does not sleep on the clock again.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return nukes_ > 0; });
  }
  void Finish() {
    // Closing quit_ ends either the minute's sleep or the wait after a break; after the join the
    // records are final.
    quit_.Close();
    task_.Join();
  }

  // Changes take effect from the next minute on: once started, they wait
  // until the watchdog has handled the minute that passed.
  void SetAddrs(const std::string& dev, std::vector<std::string> a) {
    // Must come before the lock: the hooks need mu_ to finish the minute, so waiting with it held
    // would deadlock.
    if (started_) Settle();
    std::lock_guard<std::mutex> lock(mu_);
    addrs_[dev] = std::move(a);
  }
  void SetResolvable(bool r) {
    if (started_) Settle();
    std::lock_guard<std::mutex> lock(mu_);
    resolvable_ = r;
  }
  std::vector<std::string> armed() {
    std::lock_guard<std::mutex> lock(mu_);
    return armed_;
  }
  int nukes() {
    std::lock_guard<std::mutex> lock(mu_);
    return nukes_;
  }
  std::vector<int> exits() {
    std::lock_guard<std::mutex> lock(mu_);
    return exits_;
  }

  std::shared_ptr<ticker::ManualClock> clock_ =
      std::make_shared<ticker::ManualClock>(ticker::TimePoint{} + std::chrono::hours(500000));
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  std::atomic<int> inactivity_calls_{0};
  std::atomic<bool> ended_cleanly_{true};
  bool nuke_throws_ = false;
  bool started_ = false;
  CloseSignal quit_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> addrs_;
  bool resolvable_ = true;
  std::atomic<bool> request_{false}, response_{false};
  std::vector<std::string> armed_;
  std::vector<int> exits_;
  int nukes_ = 0;
  Task task_;
};

TEST(Summary, DevicesAndAddresses) {
  Rig rig;
  rig.SetAddrs("lo", {"127.0.0.1:6379", "[::1]:6379"});
  rig.SetAddrs("eth1", {});
  const Hooks h = rig.MakeHooks();
  EXPECT_EQ(ComputeCurrentBindings({"eth0", "eth1", "lo"}, "x", false, h),
            "eth0-10.0.0.5:6379-lo-127.0.0.1:6379-[::1]:6379-");
  EXPECT_EQ(ComputeCurrentBindings({"lo"}, "x", false, h), "lo-127.0.0.1:6379-[::1]:6379-");
  // No device configured: every device, sorted by name.
  EXPECT_EQ(ComputeCurrentBindings({}, "x", false, h), "eth0-10.0.0.5:6379-lo-127.0.0.1:6379-[::1]:6379-");
  EXPECT_EQ(ComputeCurrentBindings({"eth1"}, "x", false, h), "");
  rig.SetResolvable(false);
  EXPECT_EQ(ComputeCurrentBindings({"eth0"}, "x", false, h), "");

  Hooks failing = h;
  failing.list_devices = []() -> Result<std::vector<std::string>> { return Err("no devices"); };
  rig.SetResolvable(true);
  EXPECT_EQ(ComputeCurrentBindings({}, "x", false, failing), "");
  // Without a parse hook the text is resolved for real.
  failing.parse = nullptr;
  // eth0 has an address here, so the empty summary can only come from the failed parse.
  EXPECT_EQ(ComputeCurrentBindings({"eth0"}, "not a binding", false, failing), "");
}

TEST(Watchdog, ChangedBindingsStopTheCaptureWithoutTheInactivityReport) {
  LogCapture logs(log::kDebug);
  Rig rig;
  // The empty name is erased, so the watchdog covers lo and eth0, and the log shows the devices as
  // [].
  rig.Start({""});  // no device configured
  rig.Minute();
  rig.Settle();
  EXPECT_EQ(rig.nukes(), 0);
  rig.SetAddrs("eth0", {"10.0.0.6:6379"});
  rig.Minute();
  rig.AwaitNuke();
  rig.Finish();
  EXPECT_TRUE(logs.Has("[DEBUG] Network watchdog started\n"));
  EXPECT_TRUE(
      logs.Has("[WARN] Bindings ([]/10.0.0.5:6379/false) changed from {eth0-10.0.0.5:6379-} to "
               "{eth0-10.0.0.6:6379-}\n"))
      << logs.text();
  EXPECT_TRUE(logs.Has("[DEBUG] BreakLoop worked\n"));
  EXPECT_EQ(rig.armed(), (std::vector<std::string>{"0 after 20s"}));
  EXPECT_EQ(rig.inactivity_calls_, 0);
  // Both minutes had two-way traffic, the one that found the change included.
  EXPECT_EQ(rig.state_->calls(), (std::vector<std::string>{"OK", "OK"}));
  EXPECT_TRUE(rig.exits().empty());
}

TEST(Watchdog, OneWayTrafficFor61MinutesEndsTheAgent) {
  LogCapture logs(log::kDebug);
  Rig rig;
  rig.Start({"eth0"});
  // Requests without responses count as inactivity; 60 such minutes stay one short of the limit of
  // 61.
  for (int i = 1; i <= 60; ++i) rig.Minute(true, false);
  rig.Settle();
  EXPECT_EQ(rig.nukes(), 0);
  EXPECT_TRUE(logs.Has("[DEBUG] Network watchdog inactivityMinutes = 60\n"));
  rig.Minute(true, false);
  rig.AwaitNuke();
  rig.Finish();
  EXPECT_TRUE(logs.Has("[WARN] No sniffer activity in 61 minutes, forcing agent exit\n")) << logs.text();
  EXPECT_EQ(rig.inactivity_calls_, 1);
  EXPECT_EQ(rig.armed(), (std::vector<std::string>{"0 after 20s"}));
  // The first quiet minute is not yet an error.
  const auto calls = rig.state_->calls();
  EXPECT_EQ(calls.size(), 60u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Error:"), 60);
}

TEST(Watchdog, TrafficResetsTheInactivityCount) {
  Rig rig;
  rig.Start({"eth0"});
  // The 60 + 60 quiet minutes pass the limit of 61 in total, but the busy minute between them
  // restarts the count.
  for (int i = 0; i < 60; ++i) rig.Minute(false, true);
  rig.Minute();  // both directions
  for (int i = 0; i < 60; ++i) rig.Minute(false, false);
  rig.Settle();
  EXPECT_EQ(rig.nukes(), 0);
  rig.Finish();
  EXPECT_EQ(rig.armed(), (std::vector<std::string>{"0 after 10s"}));  // the quit
}

TEST(Watchdog, UnresolvedMinutesCountOnlyInARow) {
  LogCapture logs(log::kWarn);
  Rig rig;
  rig.Start({"eth0"});
  for (int spell = 0; spell < 2; ++spell) {
    rig.SetResolvable(false);
    // Two spells of 14 make 28 unresolved minutes, yet neither reaches 15 in a row.
    for (int i = 0; i < 14; ++i) rig.Minute();
    rig.SetResolvable(true);  // back, to the same summary
    rig.Minute();
  }
  rig.Settle();
  EXPECT_EQ(rig.nukes(), 0);
  EXPECT_EQ(logs.text(), "");
  rig.SetResolvable(false);
  for (int i = 0; i < 15; ++i) rig.Minute();
  rig.AwaitNuke();
  rig.Finish();
  EXPECT_EQ(
      logs.text(),
      "[WARN] Bindings ([eth0]/10.0.0.5:6379/false) changed from {eth0-10.0.0.5:6379-} to {unresolvable}\n");
}

TEST(Watchdog, BindingsThatNeverResolve) {
  LogCapture logs(log::kWarn);
  Rig rig;
  // Set before Start, so the reference begins empty and the watchdog takes the branch with the
  // other message.
  rig.SetResolvable(false);
  rig.Start({"eth0"});
  for (int i = 0; i < 14; ++i) rig.Minute();
  rig.Settle();
  EXPECT_EQ(rig.nukes(), 0);
  rig.Minute();
  rig.AwaitNuke();
  rig.Finish();
  EXPECT_EQ(logs.text(), "[WARN] Could not resolve bindings\n");
}

TEST(Watchdog, LateResolutionBecomesTheReference) {
  LogCapture logs(log::kWarn);
  Rig rig;
  rig.SetResolvable(false);
  rig.Start({"eth0"});
  // 10 + 14 would pass the limit of 15; the resolved minute between them sets the count to zero
  // and stores the first reference.
  for (int i = 0; i < 10; ++i) rig.Minute();
  rig.SetResolvable(true);
  rig.Minute();
  rig.SetResolvable(false);
  for (int i = 0; i < 14; ++i) rig.Minute();  // a fresh count of its own
  rig.Settle();
  EXPECT_EQ(rig.nukes(), 0);
  rig.SetResolvable(true);
  // Both setters act before the next minute, which compares the new address with the reference
  // kept through the unresolved spell.
  rig.SetAddrs("eth0", {"10.0.0.7:6379"});
  rig.Minute();
  rig.AwaitNuke();
  rig.Finish();
  EXPECT_EQ(logs.text(),
            "[WARN] Bindings ([eth0]/10.0.0.5:6379/false) changed from {eth0-10.0.0.5:6379-} to "
            "{eth0-10.0.0.7:6379-}\n");
}

TEST(Watchdog, QuitStopsTheCaptureWithATenSecondTimer) {
  LogCapture logs(log::kDebug);
  Rig rig;
  rig.Start({"eth0"});
  rig.Settle();
  rig.Finish();
  EXPECT_TRUE(logs.Has("[DEBUG] Network watchdog was asked to quit\n"));
  EXPECT_EQ(rig.armed(), (std::vector<std::string>{"0 after 10s"}));
  EXPECT_EQ(rig.nukes(), 1);
  EXPECT_TRUE(rig.ended_cleanly_);
}

TEST(Watchdog, AFaultAfterTheTimerEndsTheProcessAtOnce) {
  Rig rig;
  rig.nuke_throws_ = true;
  rig.Start({"eth0"});
  // Waits for the first sleep, by which time the old address is the reference; changed earlier,
  // the new one could become the reference itself.
  rig.SetAddrs("eth0", {"10.0.0.6:6379"});
  rig.Minute();
  rig.AwaitNuke();
  rig.Finish();
  EXPECT_FALSE(rig.ended_cleanly_);
  EXPECT_EQ(rig.exits(), (std::vector<int>{0}));
}

}  // namespace
}  // namespace bm::watchdog
