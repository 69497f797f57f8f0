/*
 * Turns finished windows of key statistics into one JSON request per tick and posts it through a
 * callable given by the owner. SendKeyStats drives Tick from a channel, so the sender's state
 * changes on the thread that runs that loop.
 */
#include "agent/key_stats_sender.h"

#include "keystats/json.h"
#include "log/log.h"

namespace bm::agent {

std::string KeyStatsPath(uint64_t host_id, std::string_view agent) {
  return "/hosts/" + std::to_string(host_id) + "/agents/" + std::string(agent) + "/keystats";
}

// The statistics are held by reference, so they must outlive the sender.
KeyStatsSender::KeyStatsSender(keystats::KeyStats& stats, std::shared_ptr<const keystats::Redactor> redact,
                               Post post)
    : stats_(stats), redact_(std::move(redact)), post_(std::move(post)) {}

void KeyStatsSender::Tick(int64_t now) {
  std::vector<keystats::Window> windows = stats_.Take(now);
  // Take runs before this test, so windows are still taken out once sending has stopped.
  if (windows.empty() || stopped_) return;
  api::Json body = {{"windows", api::Json::array()}};
  for (keystats::Window& w : windows) {
    // Redaction must precede ToJson, or the body would carry the original key names.
    if (redact_) redact_->Apply(w);
    body["windows"].push_back(keystats::ToJson(w));
  }
  const api::ApiReply r = post_(body);
  if (r.ok()) {
    sent_ += windows.size();
    return;
  }
  // A failure may come without a response, hence the test before its status is read.
  if (r.response && (r.response->status == 404 || r.response->status == 405 || r.response->status == 501)) {
    log::Warnf(
        "key statistics: the API answered %q to them; they are no longer sent (key-stats needs the local "
        "collector as api-uri)",
        r.response->status_text);
    stopped_ = true;
    return;
  }
  log::Debugf("key statistics: sending %d windows failed: %s", windows.size(),
              r.error ? r.error->message() : std::string("?"));
}

void SendKeyStats(KeyStatsSender& sender, Channel<ticker::TimePoint>& ticks) {
  while (auto tick = ticks.Take()) {
    sender.Tick(std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count());
  }
}

}  // namespace bm::agent
