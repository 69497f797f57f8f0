// Hands the key statistics of the capture (hot keys and big values per
// server and minute) to the collector, when key-stats is on.
//
// Each tick, the windows whose minute has passed are redacted
// (key-stats-redact) and posted in one request to
// POST /v2/hosts/<host>/agents/<agent>/keystats, a path only the local
// collector serves. A peer that does not know the path (404, 405 or 501:
// the hosted API) gets no more of them: one warning, and the windows are
// dropped from then on while everything else goes on. Any other failure
// drops that minute's windows only (a debug line). Key names are never
// logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "api/client.h"
#include "keystats/keystats.h"
#include "keystats/redact.h"
#include "ticker/ticker.h"

namespace bm::agent {

// The path under the API's version prefix.
std::string KeyStatsPath(uint64_t host_id, std::string_view agent);

class KeyStatsSender {
 public:
  using Post = std::function<api::ApiReply(const api::Json& body)>;
  KeyStatsSender(keystats::KeyStats& stats, std::shared_ptr<const keystats::Redactor> redact, Post post);

  // Takes and sends the windows that ended before `now` (Unix seconds).
  void Tick(int64_t now);
  // True once the peer said it does not take key statistics.
  bool stopped() const { return stopped_; }
  uint64_t sent() const { return sent_; }

 private:
  keystats::KeyStats& stats_;
  std::shared_ptr<const keystats::Redactor> redact_;
  Post post_;
  bool stopped_ = false;
  uint64_t sent_ = 0;
};

// Ticks the sender until `ticks` closes.
void SendKeyStats(KeyStatsSender& sender, Channel<ticker::TimePoint>& ticks);

}  // namespace bm::agent
