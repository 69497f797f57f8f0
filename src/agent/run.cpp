#include "agent/run.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/key_stats_sender.h"
#include "agent/options.h"
#include "aggregator/sender.h"
#include "api/checkin.h"
#include "api/client.h"
#include "api/features.h"
#include "api/state.h"
#include "api/traffic.h"
#include "base/channel.h"
#include "base/exit.h"
#include "base/signal.h"
#include "base/task.h"
#include "devices/netdevice.h"
#include "devices/sniffers.h"
#include "link/metrics.h"
#include "link/records.h"
#include "log/log.h"
#include "metrics/capture_metrics.h"
#include "metrics/fanout.h"
#include "metrics/query_metrics.h"
#include "net/url.h"
#include "process/fatal.h"
#include "process/lock.h"
#include "process/robust.h"
#include "process/signals.h"
#include "prof/prof.h"
#include "redis/decoder.h"
#include "sampling/digest_queue.h"
#include "sampling/query_log.h"
#include "sampling/sampler.h"
#include "tags/tags.h"
#include "tcp/sniffer.h"
#include "telemetry/names.h"
#include "text/text.h"
#include "ticker/ticker.h"
#include "watchdog/watchdog.h"

namespace bm::agent {

using namespace std::chrono_literals;

namespace {

constexpr size_t kStatsQueueCapacity = 400;
constexpr size_t kSampleQueueCapacity = 102;
constexpr size_t kConnStateQueueCapacity = 64;
constexpr size_t kSynQueueCapacity = 64;
constexpr size_t kLoginQueueCapacity = 64;
constexpr size_t kQueryTagQueueCapacity = 4096;
constexpr int kNoTrafficMinutes = 61;
// Bounds on shutdown: the whole of it, and the part after the ticker stopped.
constexpr auto kShutdownLimit = 10s;
constexpr auto kTickerShutdownLimit = 4s;
constexpr auto kOtherDeviceExitDelay = 10s;
// On a signal: how long capture goes on reading what it already captured,
// and how often the loops are broken again until shutdown has drained.
constexpr auto kCaptureStopGrace = 1s;
constexpr auto kCaptureQuiet = 100ms;
constexpr auto kCaptureStopPoll = 10ms;
constexpr auto kCaptureStopRetry = 100ms;

using TickQueue = Channel<ticker::TimePoint>;

// Marks a component "Started" now and "Exited" when the scope ends.
class ComponentLife {
 public:
  explicit ComponentLife(std::string name) : name_(std::move(name)) {
    api::Update(name_, api::kStateStarted, "");
  }
  // Runs on a normal return and on stack unwinding alike, so a task body that throws is also
  // reported as exited.
  ~ComponentLife() { api::Update(name_, api::kStateExited, ""); }
  // A copy would report "Exited" a second time, possibly while the component still runs.
  ComponentLife(const ComponentLife&) = delete;
  ComponentLife& operator=(const ComponentLife&) = delete;

 private:
  std::string name_;
};

// Everything the running agent holds. It is never destroyed: tasks that
// outlive the run sequence (the signal handler, the watchdogs) refer to it
// until the process ends through ExitProcess.
struct Pipeline {
  RunHooks hooks;
  std::shared_ptr<ticker::Ticker> ticker;
  std::vector<Task> tasks;  // plain and robust tasks, never joined here

  // The same object that QueryEvents() returns, so closing it in Shutdown closes it for every
  // holder.
  std::shared_ptr<query::QueryEventQueue> events;
  // The metrics task passes every batch of events on to sampling.
  std::unique_ptr<metrics::Forwarder> fanout;
  // Written by the metrics tasks and read by one consumer. It may close only after the ticker has
  // finished, when those writers are gone.
  std::shared_ptr<metrics::StatsQueue> stats;
  std::shared_ptr<link::SampleQueue> samples;  // null with disable-sampling
  std::shared_ptr<sampling::StateQueue> digest_states;
  std::shared_ptr<tags::QueryTagQueue> query_tags;  // null without query tags
  std::shared_ptr<Channel<tcp::ConnectionState>> conn_states;
  devices::SynQueue syn;  // null without the SYN flag
  std::shared_ptr<Channel<uint8_t>> logins;

  // One slot, so the sender can leave its completion value there before Shutdown comes to take it.
  Channel<int> aggregator_done{1};
  CloseSignal watchdog_stop;
  // Closed once sampling has returned and the digest sender has been joined; Shutdown relies on it
  // before closing the queues that sampling writes to.
  CloseSignal sampling_done;
  CloseSignal login_done;
  Channel<int> link_done{1};
  // True only when some task will put a value into link_done. A dry run with sampling disabled has
  // no such task, and taking from link_done would then block.
  bool link_started = false;
  std::shared_ptr<link::ExitRequest> link_exit;

  std::unique_ptr<sampling::QueryLog> query_log;
  // A signal asked capture to stop; the run sequence's shutdown then drains
  // the pipeline and closes `drained` at its end.
  CloseSignal capture_stop;
  CloseSignal drained;
  std::mutex sniffers_mu;
  std::vector<std::shared_ptr<tcp::TcpConnectionSniffer>> sniffers;  // every sniffer made, under sniffers_mu
  metrics::CheckPoint metrics_alive;
  std::shared_ptr<api::Feature> query_metrics_feature;
  // Null until the first live sniffer has been created; capture from a file or the helper leaves
  // it null.
  std::shared_ptr<api::State> pcap;
};

// Subscribes to the ticker on the start-up task, so the subscription exists
// (and holds the ticker's finish) before the task runs; the task body
// unsubscribes once its function has returned normally. A fault re-runs the
// function on the same subscription.
Task GoRobustTicked(Pipeline& p, const std::string& name, std::function<void(TickQueue&)> body) {
  std::shared_ptr<ticker::Subscriber> sub = p.ticker->Subscribe(name);
  return process::GoRobust(name, [sub, body = std::move(body)] {
    body(sub->C());
    // Until this call the ticker's finish stays pending, so a body that does not return holds up
    // Shutdown until the exit watchdog ends the process.
    sub->Unsubscribe();
  });
}

// The one-minute timer of the metrics task: a tick a minute into `minutes`
// until `stop` closes.
Task GoMinuteTimer(TickQueue& minutes, CloseSignal& stop) {
  // Both arguments are captured by reference, so the caller must keep them alive for as long as
  // the timer task runs. WaitFor returns false when a minute passed without `stop` closing, which
  // is what produces a tick.
  return Task::Go("minuteTimer", [&minutes, &stop] {
    while (!stop.WaitFor(1min)) (void)minutes.Offer(std::chrono::system_clock::now());
    minutes.Close();
  });
}

// With ipv6_auto and ipv6 both set the text is "auto->enabled"; with neither set it is "disabled".
std::string IPv6Text(const AgentSettings& s) {
  return Sprintf("%s%s", s.ipv6_auto ? "auto->" : "", s.ipv6 ? "enabled" : "disabled");
}

void TakeInstanceLock(const AgentOptions& o) {
  if (process::IsSupervisorChild()) return;
  // The lock name ends in the host id, so host 7 locks kName followed by "_7" and agents for
  // different host ids do not exclude each other.
  const Status locked = process::LockProcess(o.lock_dir, Sprintf("%s_%d", kName, o.host_id));
  if (locked.ok()) return;
  // Any failure to lock ends the process with kLockedStatus, whatever its cause; the cause itself
  // goes only to the debug log.
  log::Debugf("instance lock in %s: %s", o.lock_dir, locked.error().message());
  std::fputs("another instance appears to be running\n", stderr);
  ExitProcess(kLockedStatus);
}

void ReportConfig(const AgentConfig& cfg) {
  std::map<std::string, api::ConfigElem> report;
  for (const auto& [name, cur] : cfg.registry.CurrentConfig()) {
    report[name] = api::ConfigElem{cur.Value, cur.Source, cur.Sensitive};
  }
  const api::ApiReply r = cfg.client->Agents.ReportConfig(cfg.options.host_id, kName, report);
  // A failed report is only logged; start-up goes on without it.
  if (!r.ok()) log::Warnf("can't report config to API: %s", r.error->message());
}

api::Event NewEvent(uint64_t host, std::string type, std::string level, std::string message) {
  api::Event e;
  e.uuid = metrics::NewUuid();
  e.start = telemetry::Ts::Now().seconds();
  e.host = host;
  e.type = std::move(type);
  e.level = std::move(level);
  e.message = std::move(message);
  return e;
}

// Called by the network watchdog before it restarts capture for lack of
// traffic.
void ReportNoTraffic(Pipeline& p, const AgentConfig& cfg) {
  if (cfg.options.dry_run) return;
  api::Event e = NewEvent(
      cfg.options.host_id, "No TCP Captured", "info",
      Sprintf("%s has not sniffed traffic for the past %d minutes; restarting", kName, kNoTrafficMinutes));
  // Copied before the event is moved into Create, since the id is still needed afterwards.
  const std::string id = e.uuid;
  const api::ApiReply r = cfg.client->Events.Create(std::move(e));
  // The id is handed on only when the API accepted the event, so the state does not point to an
  // event that was never stored.
  if (p.pcap) p.pcap->Error(r.ok() ? id : "");
  // Sends the changed state at once instead of leaving it to the next round of SendLoop.
  api::DefaultCheckin().Send(cfg.options.host_id);
}

watchdog::Hooks WatchdogHooks() {
  watchdog::Hooks h;
  h.list_devices = []() -> Result<std::vector<std::string>> { return devices::NetworkDevices(); };
  h.denormalize = [](const std::string& device, const bindings::Bindings& b, bool ipv6) {
    std::string text;
    // Rebuilds the comma-separated form that DenormalizeBindings takes: the bindings x and y
    // become "x,y", with no leading comma.
    for (const std::string& s : b.bind) text += (text.empty() ? "" : ",") + s;
    const devices::Netdevice d = devices::DenormalizeBindings(text, ipv6, true, device);
    std::vector<std::string> addrs;
    for (const tcp::TcpAddr& a : d.Binds) addrs.push_back(devices::TcpAddrString(a));
    return addrs;
  };
  return h;
}

// The capture options of every sniffer of this run (the live ones take the
// IPv6 setting as it stands when each is built).
devices::CaptureOptions CaptureOptionsOf(const Pipeline& p, const AgentConfig& cfg,
                                         const tcp::TcpConnectionHandlerFactory& factory) {
  const AgentOptions& o = cfg.options;
  devices::CaptureOptions c;
  c.bufferSize = static_cast<int>(o.capture_buflen);
  c.snaplen = static_cast<int>(o.capture_snaplen);
  c.timeoutMs = static_cast<int>(o.capture_timeout);
  c.ipv6 = cfg.settings.ipv6;
  c.vlanLevel = static_cast<int>(o.vlan_level);
  c.vlanId = static_cast<int>(o.vlan_id);
  c.subsampling = static_cast<unsigned>(o.capture_subsampling);
  c.synQueue = p.syn;
  c.factory = factory;
  return c;
}

void ConfigureSniffer(tcp::TcpConnectionSniffer& s, Pipeline& p, const AgentSettings& settings) {
  {
    std::lock_guard<std::mutex> lock(p.sniffers_mu);
    p.sniffers.push_back(s.shared_from_this());
  }
  s.syncMode = settings.cap_sync_mode;
  s.streamLengthLimit = settings.stream_length_limit;
  s.ConnectionEvent = p.conn_states;
}

// Lets every sniffer read the packets its capture buffer already holds: the
// buffer hands a block over within its timeout (milliseconds), so once no
// sniffer has taken a packet for kCaptureQuiet what was captured before the
// stop has been read. Traffic that goes on ends the wait at kCaptureStopGrace.
void ReadWhatWasCaptured(Pipeline& p) {
  std::vector<std::shared_ptr<tcp::TcpConnectionSniffer>> sniffers;
  {
    std::lock_guard<std::mutex> lock(p.sniffers_mu);
    sniffers = p.sniffers;
  }
  auto captured = [&sniffers] {
    uint64_t n = 0;
    for (const auto& sniffer : sniffers) {
      if (const Result<capture::Stat> st = sniffer->GetPacketStats(); st.ok()) n += st->Captured;
    }
    return n;
  };
  const auto start = std::chrono::steady_clock::now();
  auto quiet_since = start;
  uint64_t last = captured();
  while (std::chrono::steady_clock::now() - start < kCaptureStopGrace) {
    std::this_thread::sleep_for(kCaptureStopPoll);
    const uint64_t n = captured();
    const auto now = std::chrono::steady_clock::now();
    if (n != last) {
      last = n;
      quiet_since = now;
    } else if (now - quiet_since >= kCaptureQuiet) {
      return;
    }
  }
}

// The drain of a termination signal: capture stops (the loops of every
// sniffer break, and a sniffer that starts afterwards is broken as soon as
// it runs), the run sequence's shutdown hands on what was measured, up to
// the metrics task's last partial second and the query log's last rows.
void DrainOnSignal(Pipeline& p) {
  p.capture_stop.Close();
  ReadWhatWasCaptured(p);
  do {
    tcp::nukeAllSniffers();
  } while (!p.drained.WaitFor(kCaptureStopRetry));
}

// ---- Start-up --------------------------------------------------------------

// Each stage of the running agent is started by a function of its own, in
// the order StartPipeline gives: the queues a stage reads or writes exist
// before its task starts.

// Signal handler: a signal stops capture and lets the shutdown run before
// the process ends.
void StartSignals(Pipeline& p, const AgentConfig& cfg) {
  p.tasks.push_back(Task::Go("signals", [&p, client = cfg.client, host = cfg.options.host_id] {
    process::HandleStandardSignals(
        [client](std::int64_t h, const std::string& text) {
          api::SendShutdownEvent(*client, static_cast<uint64_t>(h), text);
        },
        static_cast<std::int64_t>(host), kName, kVersion, [&p] { DrainOnSignal(p); });
  }));
}

// Query log, flushed on every tick by "CsvWriter".
void StartQueryLog(Pipeline& p, const AgentOptions& o) {
  if (o.query_log.empty()) return;
  p.query_log = sampling::OpenQueryLog(o.query_log, o.query_log_buffer_size);
  if (!p.query_log) return;
  p.tasks.push_back(sampling::StartQueryLogFlusher(*p.query_log, *p.ticker));
  // Every other way out (a forced exit, a fatal error) still writes the
  // buffered rows; the log is never destroyed.
  AddExitHook([log = p.query_log.get()] { (void)log->Flush(); });
}

void StartProfiling(Pipeline& p, const AgentConfig& cfg) {
  const AgentOptions& o = cfg.options;
  if (o.profiling.empty()) return;
  p.tasks.push_back(Task::Go("profiling", [client = cfg.client, host = o.host_id, option = o.profiling] {
    const Status st = prof::Profile(
        option,
        [&](std::string_view type, const std::string& bytes) -> Status {
          const api::ApiReply r = client->Agents.SendProfile(host, kName, type, bytes);
          if (!r.ok()) return Status(*r.error);
          return Status();
        },
        [](std::chrono::nanoseconds d) {
          std::this_thread::sleep_for(d);
          return true;
        });
    // The error names its origin ("prof: ..."): it is the whole line.
    log::Println(st.ok() ? std::string("<nil>") : st.error().message());
  }));
}

// Key statistics for the local collector (key-stats): counted by the
// decoders from their first command, sent each minute by "SendKeyStats".
void StartKeyStats(Pipeline& p, const AgentConfig& cfg) {
  const AgentOptions& o = cfg.options;
  if (!o.key_stats || o.dry_run) return;
  keystats::Options ko;
  ko.hotKeys = static_cast<size_t>(o.hot_keys);
  // Kept for the rest of the process: decoders hold pointers into it for
  // as long as they live; a later run replaces it once those have ended.
  static std::unique_ptr<keystats::KeyStats> kept;
  kept = std::make_unique<keystats::KeyStats>(ko);
  keystats::SetActive(kept.get());
  auto sender = std::make_shared<KeyStatsSender>(
      *kept, cfg.settings.key_stats_redactor,
      [client = cfg.client, path = KeyStatsPath(o.host_id, kName)](const api::Json& body) {
        api::Json answer;  // the collector answers {}
        return client->MakeRequest("POST", path, {}, &body, &answer);
      });
  p.tasks.push_back(GoRobustTicked(p, "SendKeyStats", [sender](TickQueue& t) { SendKeyStats(*sender, t); }));
}

// The sample queue (without disable-sampling; drained in a dry run) and the
// "Query Samples" feature. The feature tells whether the link is up (a
// socket it may not connect to says why), not only that sampling is on.
std::shared_ptr<api::Feature> StartSampleQueue(Pipeline& p, const AgentOptions& o) {
  if (!o.disable_sampling) {
    p.samples = std::make_shared<link::SampleQueue>(kSampleQueueCapacity);
    if (o.dry_run) {
      p.tasks.push_back(Task::Go("sampleDrain", [&p] {
        while (p.samples->Take()) {
        }
        (void)p.link_done.Put(1);
      }));
      p.link_started = true;
    }
  }
  std::shared_ptr<api::Feature> feature = api::Features().Register("Query Samples", "Query samples");
  if (o.disable_sampling) {
    feature->SetStateExtra(api::ServiceState::kDisabled, 1, "");
  } else if (o.dry_run) {
    feature->SetState(api::ServiceState::kOk);
  } else {
    feature->SetState(api::ServiceState::kInitializing);
  }
  return feature;
}

// Not in a dry run: the link to the metrics agent (its exit request is
// ours to close), the check-in loop and the API traffic metrics.
void StartServiceLinks(Pipeline& p, const AgentOptions& o, api::Checkin& checkin,
                       const std::shared_ptr<api::Feature>& samples_feature) {
  if (o.dry_run) return;
  p.link_exit = std::make_shared<link::ExitRequest>(1);
  link::MetricsLinkOptions lo;
  lo.run_dir = o.run_dir;
  lo.agent_name = o.metrics_agent_name;
  lo.host_id = o.host_id;
  lo.samples = p.samples.get();
  lo.exit_request = p.link_exit;
  if (!o.disable_sampling) {
    lo.on_state = [samples_feature](std::string_view state, std::string_view text) {
      samples_feature->FollowComponentState(state, text);
    };
  }
  p.tasks.push_back(
      process::GoRobust("ConnectToMetrics", [&p, lo] { link::ConnectToMetrics(lo, p.link_done); }));
  p.link_started = true;

  p.tasks.push_back(GoRobustTicked(
      p, "SendLoop",
      [&checkin, token = o.api_token, host = o.host_id](TickQueue& t) { checkin.SendLoop(token, host, t); }));
  p.tasks.push_back(GoRobustTicked(p, "GetApiTraffic", [&p, host = o.host_id](TickQueue& t) {
    std::shared_ptr<api::State> state = api::StartWithTimeout("GetApiTraffic");
    api::GetApiTraffic(*p.stats, host, kName, t, *state);
    state->Exit();
  }));
}

void StartFeatures(Pipeline& p, const AgentConfig& cfg) {
  p.query_metrics_feature = api::Features().Register("Query Metrics", "On-host query metrics");
  p.query_metrics_feature->SetState(api::ServiceState::kInitializing);
  p.tasks.push_back(
      GoRobustTicked(p, "FeatureSendLoop", [client = cfg.client, host = cfg.options.host_id](TickQueue& t) {
        api::Features().SendLoop(
            kName, host,
            [client](uint64_t h, std::string_view agent, const std::vector<api::AgentFeature>& f) {
              return client->Agents.PublishFeatures(h, agent, f);
            },
            t);
      }));
}

void StartQueryTags(Pipeline& p, const AgentConfig& cfg) {
  const AgentOptions& o = cfg.options;
  if (!o.enable_query_tags) return;
  p.query_tags = std::make_shared<tags::QueryTagQueue>(kQueryTagQueueCapacity);
  tags::TagOptions to;
  to.agent = kName;
  to.host_id = o.host_id;
  to.max_tag_slots = static_cast<uint32_t>(o.max_tag_slots);
  to.dry_run = o.dry_run;
  to.allow = cfg.settings.tag_allow;
  to.deny = cfg.settings.tag_deny;
  p.tasks.push_back(GoRobustTicked(p, "ProcessTags", [&p, client = cfg.client, to](TickQueue& t) {
    std::shared_ptr<api::State> state = api::StartWithTimeout("ProcessTags");
    tags::ProcessTags(
        *p.query_tags, t,
        [client](const std::vector<api::Query>& q) { return client->Queries.BulkCreate(q); }, *p.stats, to);
    state->Exit();
  }));
  log::Printf("Query Tags enabled");
}

// The metrics task, with its own one-minute timer. It reads the query-event
// queue itself and runs the fan-out: the metrics never lose an event;
// sampling does unless block-fanout.
void StartMetrics(Pipeline& p, const AgentOptions& o) {
  p.fanout = std::make_unique<metrics::Forwarder>(p.events->capacity(), o.block_fanout ? 1 : 0,
                                                  o.block_fanout ? 0 : 1);
  metrics::MetricsOptions mo;
  mo.host_id = o.host_id;
  mo.agent_name = kName;
  mo.caller_metrics = !o.disable_caller_metrics;
  mo.subsample_exponent = static_cast<uint32_t>(o.capture_subsampling);
  mo.subsample_scaling = o.subsample_scaling;
  mo.dry_run = o.dry_run;
  mo.engine = kEngine;
  if (p.hooks.quantile_spacing) mo.quantile_spacing = *p.hooks.quantile_spacing;
  p.tasks.push_back(GoRobustTicked(p, "SampleMetrics", [&p, mo](TickQueue& seconds) {
    std::shared_ptr<api::State> state = api::StartWithTimeout("SampleMetrics");
    TickQueue minutes(1);
    CloseSignal stop;
    Task timer = GoMinuteTimer(minutes, stop);
    struct StopTimer {
      CloseSignal& s;
      ~StopTimer() { s.Close(); }
    } stop_timer{stop};
    metrics::SampleMetrics(*p.events, *p.stats, seconds, minutes, mo, &p.metrics_alive, state.get(),
                           p.fanout.get());
    state->Exit();
  }));
}

// Digest tracking: the outcomes of sampling, counted each second.
void StartDigestTracking(Pipeline& p, const AgentConfig& cfg) {
  const AgentOptions& o = cfg.options;
  p.digest_states = std::make_shared<sampling::StateQueue>(static_cast<size_t>(o.digest_queue_size));
  metrics::TrackingOptions to;
  to.host_id = o.host_id;
  to.agent_name = kName;
  to.dry_run = o.dry_run;
  to.autolimit_digest_rate = o.autolimit_digest_rate;
  to.max_avg_digest_rate = o.max_avg_digest_rate;
  to.level = metrics::LevelForAgent(kName);
  auto poster = std::make_shared<api::ClientEventPoster>(cfg.client);
  p.tasks.push_back(GoRobustTicked(p, "TrackSamplesDigests", [&p, to, poster](TickQueue& t) {
    metrics::TrackSamplesDigests(poster.get(), *p.digest_states, t, *p.stats, to);
  }));
}

// Sampling, with the digest queue and its sender on the "DigestQueue" ticks.
void StartSampling(Pipeline& p, const AgentConfig& cfg) {
  const AgentOptions& o = cfg.options;
  sampling::DigestQueueOptions dqo;
  dqo.queue_size = static_cast<int>(o.digest_queue_size);
  dqo.slots = static_cast<uint32_t>(o.max_query_slots);
  dqo.obfuscation = static_cast<int>(o.query_obfuscation);
  sampling::SamplerLinks links;
  links.samples = p.samples.get();
  links.states = p.digest_states.get();
  links.query_log = p.query_log.get();
  links.host_id = o.host_id;
  links.dry_run = o.dry_run;
  const sampling::SamplingSetup* setup = &cfg.settings.sampling;
  p.tasks.push_back(
      GoRobustTicked(p, "DigestQueue", [&p, client = cfg.client, dqo, links, setup](TickQueue& t) mutable {
        ComponentLife life("SampleStats");
        sampling::DigestQueueHandle dq = sampling::NewDigestQueue(
            dqo, [client](const std::vector<api::Query>& q) { return client->Queries.BulkCreate(q); }, t);
        struct CloseQueue {
          sampling::DigestQueue& q;
          ~CloseQueue() { q.Close(); }
        } close_queue{*dq.queue};
        links.digests = dq.queue.get();
        sampling::SampleStats(p.fanout->output(0), *setup, links);
        // The sender uploads what it still holds on its next tick; the
        // ticker runs until sampling is done, so that tick comes.
        dq.queue->Close();
        dq.sender.Join();
        p.sampling_done.Close();
      }));
}

// Connection metrics, and the SYN-response and login metrics.
void StartConnectionMetrics(Pipeline& p, const AgentOptions& o, bool syn) {
  metrics::CaptureMetricsOptions co;
  co.host_id = o.host_id;
  co.agent_name = kName;
  co.dry_run = o.dry_run;
  p.conn_states = std::make_shared<Channel<tcp::ConnectionState>>(kConnStateQueueCapacity);
  p.tasks.push_back(GoRobustTicked(p, "SampleSnifferEvents", [&p, co](TickQueue& t) {
    ComponentLife life("SampleSnifferEvents");
    metrics::SampleSnifferEvents(*p.conn_states, t, *p.stats, co);
  }));
  if (syn) {
    p.syn = std::make_shared<Channel<tcp::TcpConnectionSniffer::Duration>>(kSynQueueCapacity);
    p.tasks.push_back(GoRobustTicked(p, "SampleSynResponseEvents", [&p, co](TickQueue& t) {
      ComponentLife life("SampleSynResponseEvents");
      metrics::SampleSynResponseEvents(*p.syn, t, *p.stats, co);
    }));
  }
  p.logins = std::make_shared<Channel<uint8_t>>(kLoginQueueCapacity);
  // AUTH and HELLO failures seen by the decoders.
  redis::SetLoginQueue(p.logins);
  p.tasks.push_back(GoRobustTicked(p, "SampleLoginFailureEvents", [&p, co](TickQueue& t) {
    ComponentLife life("SampleLoginFailureEvents");
    metrics::SampleLoginFailureEvents(*p.logins, t, *p.stats, co, &p.login_done);
  }));
}

// The stats queue's consumer: the aggregator sender, or a drain in a dry run.
void StartStatsSender(Pipeline& p, const AgentOptions& o) {
  if (o.dry_run) {
    p.tasks.push_back(Task::Go("statsDrain", [&p] {
      while (p.stats->Take()) {
      }
    }));
    return;
  }
  std::vector<std::string> aggr(o.aggr_uri.begin(), o.aggr_uri.end());
  p.tasks.push_back(process::GoRobust("SendToAggregator", [&p, aggr, binary = o.aggr_bin_proto] {
    aggregator::SendToAggregator(aggr, binary, kName, *p.stats, &p.aggregator_done);
  }));
}

void StartPipeline(Pipeline& p, AgentConfig& cfg, bool syn) {
  const AgentOptions& o = cfg.options;
  StartSignals(p, cfg);
  if (o.fetch_config && !o.dry_run) ReportConfig(cfg);
  StartQueryLog(p, o);
  StartProfiling(p, cfg);

  api::Checkin& checkin = api::DefaultCheckin();
  checkin.Setup(kName, kVersion, cfg.registry.BuildVersion, cfg.client);
  if (!o.dry_run) {
    checkin.Send(o.host_id);
    api::SendStartupEvent(*cfg.client, o.host_id, kName, kVersion);
  }
  StartKeyStats(p, cfg);

  p.stats = std::make_shared<metrics::StatsQueue>(kStatsQueueCapacity);
  const std::shared_ptr<api::Feature> samples_feature = StartSampleQueue(p, o);
  StartServiceLinks(p, o, checkin, samples_feature);
  StartFeatures(p, cfg);
  StartQueryTags(p, cfg);
  StartMetrics(p, o);
  StartDigestTracking(p, cfg);
  StartSampling(p, cfg);
  StartConnectionMetrics(p, o, syn);
  StartStatsSender(p, o);
}

// ---- Capture ----------------------------------------------------------------

// The capture statistics task of one device's sniffer, under
// "SamplePacketStats-<device>"; the first device's also sends the byte
// totals.
void StartPacketStats(Pipeline& p, const AgentConfig& cfg, std::shared_ptr<tcp::TcpConnectionSniffer> sniffer,
                      const std::string& device, bool first) {
  const AgentOptions& o = cfg.options;
  const std::string stats_name = "SamplePacketStats-" + telemetry::ScrubMetricNameComponent(device);
  metrics::PacketStatsSource source;
  source.stats = [sniffer = std::move(sniffer)] { return sniffer->GetPacketStats(); };
  source.bytes = [] { return tcp::GetGlobalStats(); };
  metrics::CaptureMetricsOptions co;
  co.host_id = o.host_id;
  co.agent_name = kName;
  co.dry_run = o.dry_run;
  p.tasks.push_back(GoRobustTicked(
      p, stats_name,
      [&p, stats_name, device, source, first, scale = cfg.settings.scale_factor, co](TickQueue& t) {
        ComponentLife life(stats_name);
        metrics::SamplePacketStats(device, source, t, *p.stats, first, &p.metrics_alive, scale, co);
      }));
}

// Runs a sniffer built over a file or the helper to its end. A helper's
// sniffer reports the helper's capture statistics under the device it
// captures on (`stats_device`).
void RunSingleSniffer(Pipeline& p, const AgentConfig& cfg, const devices::SnifferResult& made,
                      const char* failure, const std::string& stats_device = "") {
  if (!made.ok()) log::Fatalf("%s: %s", failure, made.error.message());
  tcp::TcpConnectionSniffer& sniffer = *made.sniffer;
  ConfigureSniffer(sniffer, p, cfg.settings);
  if (!stats_device.empty()) {
    // The helper's stream has begun: it writes the stream's header once its
    // capture is active and filtered, so every packet from now on arrives.
    log::Printf("capturing on device %s through the pcap helper", stats_device);
    StartPacketStats(p, cfg, made.sniffer, stats_device, true);
  }
  api::Update("sniffer.Run", api::kStateStarted, "");
  sniffer.Run(cfg.options.max_conn);
  api::Update("sniffer.Run", api::kStateExited, "");
  // Every event of the capture is on the query-event queue now (the sniffer
  // has waited for its connection workers); the shutdown drains the
  // pipeline behind it in order, with nothing left to wait for here.
}

bool CaptureOnDevices(Pipeline& p, AgentConfig& cfg, const tcp::TcpConnectionHandlerFactory& factory,
                      std::optional<Error>& ipv6_error);

// Live capture on every usable device; the last one runs on this thread.
void CaptureDevices(Pipeline& p, AgentConfig& cfg, const tcp::TcpConnectionHandlerFactory& factory) {
  // Kept outside the loop so that the second round can report the error met in the first.
  std::optional<Error> ipv6_error;

  // The device listing starts again once, with IPv6 off, when the first
  // device refuses IPv6 capture.
  for (;;) {
    // Two rounds at most: false is returned only while ipv6 is on, and that same path turns it
    // off.
    if (CaptureOnDevices(p, cfg, factory, ipv6_error)) return;
  }
}

// One round of the device listing; false when it must start again.
bool CaptureOnDevices(Pipeline& p, AgentConfig& cfg, const tcp::TcpConnectionHandlerFactory& factory,
                      std::optional<Error>& ipv6_error) {
  const AgentOptions& o = cfg.options;
  AgentSettings& s = cfg.settings;
  const std::vector<devices::Netdevice> listed =
      devices::GetCaptureDevices(o.capture_device, o.binding, s.ipv6, false);
  std::vector<std::string> names;
  for (const devices::Netdevice& d : listed) names.push_back(d.String());
  log::Printf("Capture devices (%d) can be: %v", listed.size(), names);

  std::vector<devices::Netdevice> kept;
  for (const devices::Netdevice& d : listed) {
    if (!d.Err && !d.Binds.empty()) kept.push_back(d);
  }
  if (kept.empty()) {
    // Without the pause a service manager would restart the agent at once,
    // over and over.
    if (!listed.empty()) log::Printf("No capture device matched binding=%s", o.binding);
    if (!o.dry_run) std::this_thread::sleep_for(p.hooks.no_device_pause);
    return true;
  }
  if (kept.size() != listed.size()) {
    names.clear();
    for (const devices::Netdevice& d : kept) names.push_back(d.String());
    log::Printf("Capture devices (%d) will be: %v", kept.size(), names);
  }

  const size_t n = kept.size();
  for (size_t k = 0; k < n; ++k) {
    const devices::Netdevice& dev = kept[k];
    log::Printf("creating %s sniffer agent for device %d of %d: %v", kName, k + 1, n, dev.String());
    std::optional<devices::SnifferResult> refused;
    if (p.hooks.live_sniffer_check) refused = p.hooks.live_sniffer_check(dev, s.ipv6);
    devices::SnifferResult made =
        refused ? std::move(*refused)
                : devices::NewTcpConnectionSniffer(dev, CaptureOptionsOf(p, cfg, factory));
    if (!made.ok()) {
      if (k == 0 && made.ipv6Issue && s.ipv6) {
        log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: %s",
                   made.error.message());
        s.ipv6 = false;
        ipv6_error = made.error;
        return false;
      }
      log::Fatalf("error creating sniffer: %s", made.error.message());
    }
    std::shared_ptr<tcp::TcpConnectionSniffer> sniffer = made.sniffer;
    // The capture is active and its filter installed: packets from now on
    // are kept in the capture buffer until the loop reads them.
    log::Printf("capturing on device %s", dev.Name);

    if (k == 0) {
      p.pcap = api::StartWithTimeout("Pcap");
      p.query_metrics_feature->MirrorCheckin(*p.pcap);
      std::vector<std::string> wd_devices;
      if (!o.capture_device.empty()) wd_devices.push_back(o.capture_device);
      p.tasks.push_back(
          Task::Go("netWatchdog", [&p, &cfg, wd_devices, text = s.banner_binding, ipv6 = s.ipv6] {
            watchdog::Watchdog(
                wd_devices, text, ipv6, p.watchdog_stop, p.pcap, [&p, &cfg] { ReportNoTraffic(p, cfg); },
                WatchdogHooks());
          }));
      if (ipv6_error) {
        p.tasks.push_back(Task::Go("ipv6Event", [client = cfg.client, host = o.host_id, err = *ipv6_error] {
          (void)client->Events.Create(
              NewEvent(host, "IPv6 capture failed", "warn",
                       Sprintf("could not sniff IPv6 traffic on %s: %s", kName, err.message())));
        }));
      }
    }

    ConfigureSniffer(*sniffer, p, s);
    StartPacketStats(p, cfg, sniffer, dev.Name, k == 0);
    if (k == 0) api::Update("sniffer.Run", api::kStateStarted, "");

    if (k + 1 < n) {
      // Any device's capture ending means the agent must start afresh.
      p.tasks.push_back(Task::Go("sniffer.Run", [&p, sniffer, max_conn = o.max_conn] {
        std::shared_ptr<ticker::Subscriber> dry = p.ticker->DrySubscribe("sniffer.Run." + sniffer->device());
        sniffer->Run(max_conn);
        dry->Unsubscribe();
        std::this_thread::sleep_for(kOtherDeviceExitDelay);
        log::Println("Forcing exit from", sniffer->device(), "sniffer");
        ExitProcess(0);
      }));
      continue;
    }
    std::shared_ptr<ticker::Subscriber> dry = p.ticker->DrySubscribe("sniffer.Run." + sniffer->device());
    sniffer->Run(o.max_conn);
    api::Update("sniffer.Run", api::kStateExited, "");
    dry->Unsubscribe();
  }
  return true;
}

void Capture(Pipeline& p, AgentConfig& cfg, const tcp::TcpConnectionHandlerFactory& factory) {
  const AgentOptions& o = cfg.options;
  if (!o.dump_file.empty()) {
    log::Printf("creating %s sniffer agent for file: %s", kName, o.dump_file);
    RunSingleSniffer(p, cfg,
                     devices::NewTcpDumpSniffer(o.dump_file, o.binding, CaptureOptionsOf(p, cfg, factory)),
                     "error creating sniffer");
    return;
  }
  if (!o.pcap_helper.empty()) {
    log::Printf("creating %s sniffer agent with pcap helper: %s", kName, o.pcap_helper);
    RunSingleSniffer(p, cfg,
                     devices::NewTcpDumpHelper(o.pcap_helper, o.binding, CaptureOptionsOf(p, cfg, factory)),
                     "error running helper", devices::kHelperDevice);
    return;
  }
  CaptureDevices(p, cfg, factory);
}

// ---- Shutdown ---------------------------------------------------------------

void Shutdown(Pipeline& p, const AgentConfig& cfg) {
  const AgentOptions& o = cfg.options;
  // Whatever happens below, the process ends.
  process::ArmTimedExit(0, kShutdownLimit);

  // Ends the metrics task's input. That in turn ends the forwarder's output, and so SampleStats.
  p.events->Close();
  // Closed early so that the quiet period during shutdown is not taken for missing traffic.
  p.watchdog_stop.Close();
  p.conn_states->Close();

  // The ticker must still be running during this wait. Only afterwards may the digest states and
  // samples close, because sampling writes to both.
  p.sampling_done.Wait();
  p.digest_states->Close();
  if (p.samples) p.samples->Close();
  if (p.link_exit) p.link_exit->Close();
  // Waits until the link, or the dry-run drain, is done with the samples; the close just above is
  // what lets it finish.
  if (p.link_started) (void)p.link_done.Take();

  p.logins->Close();
  // Waits for the login task to handle what was left in its queue while ticks are still coming.
  p.login_done.Wait();

  if (p.query_tags) p.query_tags->Close();
  p.ticker->Stop();
  // Covers the two waits below, for the ticker's subscribers and then for the aggregator. The
  // ticker's own entry is left out of the list, so an empty list means only the aggregator wait
  // can still be pending.
  p.tasks.push_back(Task::Go("exitWatchdog", [ticker = p.ticker] {
    std::this_thread::sleep_for(kTickerShutdownLimit);
    std::vector<std::string> left;
    for (const auto& [name, dropped] : ticker->DroppedDetails()) {
      if (name != "ticker") left.push_back(name);
    }
    if (!left.empty()) {
      log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", kName, kVersion, left);
    } else {
      log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", kName, kVersion);
    }
    ExitProcess(0);
  }));
  // Returns once the subscribers have let go, so the tasks that write stats are finished and the
  // queue can close without losing their last values.
  p.ticker->FinishCh().Wait();

  p.stats->Close();
  if (!o.dry_run) (void)p.aggregator_done.Take();

  log::Printf("%s version %s exiting main", kName, kVersion);

  if (p.syn) p.syn->Close();
  // Closed after sampling, which writes to it, and after the ticker that drives its flusher.
  if (p.query_log) {
    if (Status st = p.query_log->Close(); !st.ok())
      log::Warnf("closing the query log: %s", st.error().message());
  }
}

}  // namespace

std::shared_ptr<query::QueryEventQueue> QueryEvents() {
  // Created on the first call, with thread-safe initialisation. Shutdown closes this one queue for
  // good, so a process can run the agent only once.
  static const std::shared_ptr<query::QueryEventQueue> events =
      std::make_shared<query::QueryEventQueue>(query::kQueryEventQueueCapacity);
  return events;
}

void RunSnifferAgent(bool syn, const tcp::TcpConnectionHandlerFactory& factory, const RunHooks& hooks) {
  AgentConfig& cfg = Agent();
  const AgentOptions& o = cfg.options;
  const AgentSettings& s = cfg.settings;

  TakeInstanceLock(o);

  // Never destroyed: see Pipeline.
  auto* p = new Pipeline;
  p->hooks = hooks;
  p->events = QueryEvents();
  p->ticker = hooks.clock ? ticker::New(1s, 0s, hooks.clock) : ticker::New(1s, 0s);

  log::Printf(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, "
      "%ssending to %v and %s",
      kName, kVersion, s.capture_mode, o.num_procs, o.host_id, s.banner_binding, IPv6Text(s), o.max_conn,
      o.max_query_slots,
      o.capture_subsampling != 0 ? Sprintf("subsampling 2**%d, ", o.capture_subsampling) : std::string(),
      o.aggr_uri.items(), net::StripUserInfo(o.api_uri));

  StartPipeline(*p, cfg, syn);
  Capture(*p, cfg, factory);
  Shutdown(*p, cfg);
  p->drained.Close();
  // A signal's handler ends the process once the shutdown is done (with its
  // line naming the signal).
  if (p->capture_stop.closed()) CloseSignal().Wait();
}

}  // namespace bm::agent
