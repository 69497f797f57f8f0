// The digest queue: hands the text of every newly seen query digest to the
// API once. Accepting never blocks the sampling task; a sender task uploads
// batches once a second, growing the batch after repeated successes and
// halving it after a failure. After a failure with a large backlog the
// backlog is dropped and its ids forgotten, so those digests are queued
// again when their queries are seen next.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/state.h"
#include "base/channel.h"
#include "base/lru.h"
#include "base/task.h"

namespace bm::sampling {

enum class QueueStatus : uint8_t { kQueued = 1, kKnown = 2, kDiscarded = 3 };

using Uploader = std::function<api::ApiReply(const std::vector<api::Query>&)>;
using TickQueue = Channel<std::chrono::system_clock::time_point>;

struct DigestQueueOptions {
  int queue_size = 500;                       // digest-queue-size, at least 1
  uint32_t slots = 20000;                     // max-query-slots, at least 1
  int obfuscation = 0;                        // query-obfuscation: 2 or more sends ids without texts
  api::ComponentTable* components = nullptr;  // none: the process-wide table
};

class DigestQueue {
 public:
  static constexpr uint32_t kFirstBatch = 64;
  static constexpr char kComponent[] = "SendDigestsToAPI";

  DigestQueue(DigestQueueOptions options, Uploader upload);

  // Accepts a digest when its id is new: kQueued; kKnown when the id was
  // already accepted (or id 0, or an empty text); kDiscarded when the queue
  // is full (the id is not remembered, so it is offered again later).
  QueueStatus QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type, std::string_view digest);
  // The sender sends what it holds at its next tick and ends.
  void Close() { chan_.Close(); }

  // One tick of the sender; false once it has ended.
  bool OnTick();
  // The sender task's body: OnTick for every tick; ends when the queue or
  // the ticks close. quit (if any) is called once at the end.
  void Run(TickQueue& ticks, const std::function<void()>& quit = {});

  uint32_t batch_size() const { return batch_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  // 0 on success, else the refusing status (-1 without a response).
  int Send(const std::vector<api::Query>& list);
  void Finish();

  DigestQueueOptions options_;
  Uploader upload_;
  api::ComponentTable& components_;
  Channel<api::Query> chan_;
  std::mutex dict_mu_;
  Lru dict_;
  std::deque<api::Query> pending_;
  uint32_t batch_ = kFirstBatch;
  uint32_t streak_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

// Creates the queue and starts its sender on ticks (which must outlive it).
struct DigestQueueHandle {
  std::shared_ptr<DigestQueue> queue;
  Task sender;
};
DigestQueueHandle NewDigestQueue(DigestQueueOptions options, Uploader upload, TickQueue& ticks,
                                 const std::function<void()>& quit = {});

}  // namespace bm::sampling
