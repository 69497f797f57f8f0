/*
 * Carries new digests from the threads that see queries to one sender that uploads them.
 * QueueQueryDigest checks the id dictionary and offers to a bounded channel; OnTick, driven by
 * Run, moves the channel's content to pending_ and uploads a prefix of it. The outcome sets the
 * next batch size and whether the backlog is kept. Both sides use the dictionary under dict_mu_,
 * while pending_, batch_ and streak_ have no lock and belong to the sender.
 */
#include "sampling/digest_queue.h"

#include "log/log.h"
#include "text/text.h"

namespace bm::sampling {

DigestQueue::DigestQueue(DigestQueueOptions options, Uploader upload)
    : options_(options),
      upload_(std::move(upload)),
      components_(options.components ? *options.components : api::Components()),
      chan_(static_cast<std::size_t>(std::max(1, options.queue_size))),
      dict_(options.slots) {}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type,
                                          std::string_view digest) {
  if (id == 0 || digest.empty()) return QueueStatus::kKnown;
  // One lock over the look-up and the offer: an id is remembered exactly
  // when its digest is in the queue.
  std::lock_guard<std::mutex> lock(dict_mu_);
  if (dict_.Contains(id)) {
    dict_.Refresh(id);
    return QueueStatus::kKnown;
  }
  // The texts are copied only for a digest not seen before.
  api::Query q{id, created, std::string(type), std::string(digest), std::nullopt};
  // Push comes only after a successful offer; the other way round, a refused digest would count as
  // known and its text would not be sent.
  if (chan_.Offer(std::move(q)) != OfferResult::kOk) return QueueStatus::kDiscarded;
  dict_.Push(id);
  return QueueStatus::kQueued;
}

int DigestQueue::Send(const std::vector<api::Query>& list) {
  if (list.empty()) return 0;
  if (log::Enabled(log::kDebug)) {
    std::string ids = "[";
    for (std::size_t i = 0; i < list.size() && i < 6; ++i) {
      if (i > 0) ids += " ";
      ids += Sprintf("%016x", list[i].id);
    }
    ids += "]";
    if (list.size() > 6) ids += Sprintf("...(%d more)", list.size() - 6);
    log::Debugf("-> QueryAPI: %s", ids);
  }
  api::ApiReply r = upload_(list);
  if (r.error) {
    log::Warnf("error sending %d digests to the API: %v", list.size(), r.error->message());
    return r.response ? static_cast<int>(r.response->status) : -1;
  }
  log::Debugf("Sent %d Digests to the API without error", list.size());
  return 0;
}

// Run calls this again after OnTick has ended, so ended_ keeps the exit from being reported twice.
void DigestQueue::Finish() {
  if (ended_) return;
  ended_ = true;
  components_.Update(kComponent, api::kStateExited, "");
}

bool DigestQueue::OnTick() {
  if (ended_) return false;
  if (!started_) {
    started_ = true;
    components_.Update(kComponent, api::kStateStarted, "");
  }
  const std::size_t cap = static_cast<std::size_t>(std::max(1, options_.queue_size));
  bool closed = false;
  while (pending_.size() < cap) {
    api::Query q;
    TakeStatus st = chan_.TryTake(q);
    if (st == TakeStatus::kClosed) {
      closed = true;
      break;
    }
    if (st != TakeStatus::kValue) break;
    // Cleared here and not in QueueQueryDigest, which answers kKnown for an empty text and would
    // not queue the id.
    if (options_.obfuscation >= 2) q.digest.clear();
    pending_.push_back(std::move(q));
  }
  if (closed) {
    // Everything pending, in one call.
    (void)Send(std::vector<api::Query>(pending_.begin(), pending_.end()));
    pending_.clear();
    Finish();
    return false;
  }
  if (pending_.empty()) return true;
  const std::size_t n = std::min<std::size_t>(batch_, pending_.size());
  // Copied, not moved: after a failure the same digests must still be in pending_ for the next
  // tick.
  std::vector<api::Query> batch(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  const int failed = Send(batch);
  if (failed == 0) {
    components_.Update(kComponent, api::kStateOk, "");
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    // A batch that is not full shows there is no backlog to catch up on. With 400 pending, three
    // batches of 64 leave 208, more than 64, so the next batch is 128.
    if (n < batch_) {
      streak_ = 0;
    } else if (++streak_ > 2 && pending_.size() > batch_) {
      batch_ *= 2;
      streak_ = 0;
    }
    return true;
  }
  components_.Update(kComponent, api::kStateError, "");
  // Halving isolates a refused digest at the front of a kept backlog: batches of 64, 32, 16, 8, 4,
  // 2, then 1.
  if (n == 1 && failed >= 400 && failed <= 499) {
    // A single digest the API refuses (say, 400 for a text it cannot
    // store) must not block every digest behind it: drop it, keep its id.
    log::Warnf("dropping digest %016x that the API refused", batch[0].id);
    pending_.pop_front();
  } else if (pending_.size() > cap / 2) {
    // Digests still in the channel keep their ids. With a cap of 500, a backlog of 251 is dropped
    // and one of 250 is kept.
    std::lock_guard<std::mutex> lock(dict_mu_);
    for (const auto& q : pending_) dict_.Evict(q.id);
    pending_.clear();
  }
  // With a batch of 0, Send would report success for an empty list and pending_ would never
  // shrink.
  batch_ = std::max<uint32_t>(1, batch_ / 2);
  streak_ = 0;
  return true;
}

void DigestQueue::Run(TickQueue& ticks, const std::function<void()>& quit) {
  while (ticks.Take()) {
    if (!OnTick()) break;
  }
  if (quit) quit();
  Finish();
}

DigestQueueHandle NewDigestQueue(DigestQueueOptions options, Uploader upload, TickQueue& ticks,
                                 const std::function<void()>& quit) {
  DigestQueueHandle h;
  h.queue = std::make_shared<DigestQueue>(options, std::move(upload));
  auto q = h.queue;
  // The lambda's own shared_ptr keeps the queue alive for as long as the task runs.
  h.sender = Task::Go("DigestQueue", [q, &ticks, quit] { q->Run(ticks, quit); });
  return h;
}

}  // namespace bm::sampling
