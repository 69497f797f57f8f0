#include "api/checkin.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <ctime>

#include "log/log.h"

namespace bm::api {

void Checkin::Setup(std::string_view agent, std::string_view version, std::string_view build_version,
                    std::shared_ptr<Client> client) {
  std::lock_guard<std::mutex> lock(mu_);
  agent_ = std::string(agent);
  client_ = std::move(client);
  status_ = AgentStatus{};
  status_.pid = getpid();
  status_.version = std::string(version);
  std::size_t space = build_version.rfind(' ');
  if (space != std::string_view::npos && space != 0)
    status_.sha = std::string(build_version.substr(space + 1));
  status_.started = status_.ts = table_.Now().seconds();
}

AgentStatus Checkin::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

ApiReply Checkin::Send(uint64_t host_id, std::optional<telemetry::Ts> at) {
  AgentStatus s;
  std::string agent;
  std::shared_ptr<Client> client;
  {
    // Held only for copying, so a slow request does not block status() or Setup. The copied
    // pointer keeps the client alive if Setup replaces it meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    status_.ts = (at ? *at : table_.Now()).seconds();
    s = status_;
    agent = agent_;
    client = client_;
  }
  s.tasks = table_.Snapshot();
  if (!client) {
    ApiReply none;
    none.error = Error("no API client");
    log::Warnln("checkin failed:", none.error->message());
    return none;
  }
  ApiReply r = client->Agents.CheckIn(host_id, agent, s.pid, s.version, s.started, s.sha, s.ts, s.tasks);
  if (r.error) {
    log::Warnln("checkin failed:", r.error->message());
  } else if (r.response && r.response->status != 200) {
    log::Warnln("checkin failed with http status", r.response->status, r.response->status_text);
  } else {
    log::Println("checkin OK");
  }
  return r;
}

// The same key and host give the same salt, across restarts too. Digest bytes 4 to 7 are read with
// the highest first: 01 02 03 04 becomes 0x01020304.
uint32_t Checkin::Salt(std::string_view key, uint64_t host_id) {
  std::string text = std::string(key) + ":" + std::to_string(host_id);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  return (uint32_t{md[4]} << 24) | (uint32_t{md[5]} << 16) | (uint32_t{md[6]} << 8) | md[7];
}

telemetry::Ts Checkin::Plan(telemetry::Ts now, uint32_t salt) {
  // Rounds up to a whole minute: 61 becomes 120, and 120 stays 120.
  uint32_t b = (now.seconds() + 59) / 60 * 60;
  telemetry::Ts next = telemetry::Ts(b).RandomlyWithinNext(60, {salt});
  // A whole minute with offset 0 plans the current second: take the next
  // minute's second instead, so a check-in is never planned for now.
  if (next <= now) next = telemetry::Ts(b + 60).RandomlyWithinNext(60, {salt});
  return next;
}

void Checkin::SendLoop(std::string_view key, uint64_t host_id, TickQueue& ticks) {
  const uint32_t salt = Salt(key, host_id);
  // 0 means that nothing is planned yet, so the first tick sends.
  uint32_t next = 0;
  while (auto tick = ticks.Take()) {
    uint32_t t = static_cast<uint32_t>(std::chrono::system_clock::to_time_t(*tick));
    // A plan far ahead means the clock stepped back: it is due now.
    if (next != 0 && t < next && next - t <= 120) continue;
    Send(host_id, telemetry::Ts(t));
    // A plan lies at most 119 seconds after its tick, so a gap of more than 120 cannot come from
    // planning. It is made after a failed check-in too, which therefore waits for the next minute.
    next = Plan(telemetry::Ts(t), salt).seconds();
    log::Debugln("\tCheckin done! Go again at", TimeText(telemetry::Ts(next)));
  }
}

Checkin& DefaultCheckin() {
  // Never deleted, so it can still be used while static objects are destroyed at exit.
  static Checkin* c = new Checkin();
  return *c;
}

std::string TimeText(telemetry::Ts t) {
  std::time_t secs = t.seconds();
  std::tm tm{};
  // Converts to UTC, as the fixed suffix below requires.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

void SendStartupEvent(Client& client, uint64_t host_id, std::string_view agent, std::string_view version,
                      telemetry::Ts now) {
  Event e;
  e.start = now.seconds();
  e.uuid = Rand();
  e.host = host_id;
  e.type = "Agent Startup";
  e.level = "info";
  e.message = std::string(agent) + " starting version " + std::string(version);
  ApiReply r = client.Events.Create(std::move(e));
  if (r.error) {
    log::Warnln("could not send agent startup event to API", r.error->message());
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(Client& client, uint64_t host_id, std::string_view message, telemetry::Ts now) {
  log::Println("sending shutdown event");
  Event e;
  e.start = now.seconds();
  e.uuid = Rand();
  e.host = host_id;
  e.type = "Agent Shutdown";
  e.level = "info";
  e.message = std::string(message);
  ApiReply r = client.Events.Create(std::move(e));
  if (r.error) log::Warnln("could not send shutdown event:", r.error->message());
}

}  // namespace bm::api
