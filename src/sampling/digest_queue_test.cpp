/*
 * Checks the queue against a scripted uploader: which ids are accepted, how the batch size follows
 * successes and failures, and what closing sends. Most tests call OnTick themselves, so each
 * upload happens on the test's thread at a known point. The last one runs the real sender task on
 * a tick channel.
 */
#include "sampling/digest_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bm::sampling {
namespace {

// Records the batches and answers with the next scripted outcome (success
// when the script is empty).
struct FakeApi {
  std::vector<std::vector<api::Query>> batches;
  std::vector<long> script;  // 0 success, else a status (-1: no response)
  api::ApiReply operator()(const std::vector<api::Query>& list) {
    batches.push_back(list);
    api::ApiReply r;
    long s = 0;
    // Each call uses up one outcome, so a script of one entry fails the first upload and lets the
    // later ones succeed.
    if (!script.empty()) {
      s = script.front();
      script.erase(script.begin());
    }
    if (s != 0) {
      r.error = Error("refused");
      if (s > 0) r.response = api::ApiResponse{s, std::to_string(s), {}};
    }
    return r;
  }
};

struct Fixture {
  explicit Fixture(int size, int obfuscation = 0)
      : queue({size, 20000, obfuscation, &components}, [this](const auto& l) { return api(l); }) {}
  // The ids alone make the digests distinct, as the text is the same for all. from must be at
  // least 1, because id 0 is answered kKnown.
  void Fill(uint64_t from, uint64_t count) {
    for (uint64_t id = from; id < from + count; ++id)
      ASSERT_EQ(queue.QueueQueryDigest(id, 0, "", "GET ?"), QueueStatus::kQueued);
  }
  std::string State() {
    for (const auto& e : components.Snapshot()) {
      if (e.name == DigestQueue::kComponent) return e.status;
    }
    return "";
  }
  // Declared before queue, which holds references to both api and components, so that they are
  // built first and destroyed last.
  FakeApi api;
  api::ComponentTable components;
  DigestQueue queue;
};

TEST(DigestQueueTest, AcceptsNewIdsOnce) {
  // Room for two digests: ids 1 and 2 fill it, while the repeat, id 0 and the empty text take no
  // place. Id 3 then fits only after a tick has emptied the channel.
  Fixture f(2);
  EXPECT_EQ(f.queue.QueueQueryDigest(1, 0, "", "GET ?"), QueueStatus::kQueued);
  EXPECT_EQ(f.queue.QueueQueryDigest(1, 0, "", "GET ?"), QueueStatus::kKnown);
  EXPECT_EQ(f.queue.QueueQueryDigest(0, 0, "", "GET ?"), QueueStatus::kKnown);
  EXPECT_EQ(f.queue.QueueQueryDigest(5, 0, "", ""), QueueStatus::kKnown);
  EXPECT_EQ(f.queue.QueueQueryDigest(2, 0, "", "SET ? ?"), QueueStatus::kQueued);
  EXPECT_EQ(f.queue.QueueQueryDigest(3, 0, "", "DEL ?"), QueueStatus::kDiscarded);
  EXPECT_TRUE(f.queue.OnTick());
  EXPECT_EQ(f.queue.QueueQueryDigest(3, 0, "", "DEL ?"), QueueStatus::kQueued);  // offered again, accepted
  ASSERT_EQ(f.api.batches.size(), 1u);
  EXPECT_EQ(f.api.batches[0].size(), 2u);
  EXPECT_EQ(f.api.batches[0][0].digest, "GET ?");
  EXPECT_FALSE(f.api.batches[0][0].tags.has_value());
  EXPECT_EQ(f.State(), api::kStateOk);
}

TEST(DigestQueueTest, BatchSizeGrowsAfterThreeFullSuccesses) {
  Fixture f(500);
  f.Fill(1, 400);
  std::vector<std::size_t> sizes;
  // Three batches of 64 leave 208, the doubled batch of 128 leaves 80, and the sixth tick finds
  // nothing to send, hence five batches.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.queue.OnTick());
  for (const auto& b : f.api.batches) sizes.push_back(b.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 64, 128, 80}));
}

TEST(DigestQueueTest, FailuresHalveTheBatchAndDropLargeBacklogs) {
  Fixture keep(500);
  // 200 is not above half of 500, so the backlog stays and its ids remain known; the 300 below are
  // above it.
  keep.Fill(1, 200);
  keep.api.script = {503};
  ASSERT_TRUE(keep.queue.OnTick());
  EXPECT_EQ(keep.queue.pending(), 200u);
  EXPECT_EQ(keep.queue.batch_size(), 32u);
  EXPECT_EQ(keep.State(), api::kStateError);
  EXPECT_EQ(keep.queue.QueueQueryDigest(1, 0, "", "GET ?"), QueueStatus::kKnown);

  Fixture drop(500);
  drop.Fill(1, 300);
  drop.api.script = {-1};
  ASSERT_TRUE(drop.queue.OnTick());
  EXPECT_EQ(drop.queue.pending(), 0u);
  EXPECT_EQ(drop.queue.QueueQueryDigest(1, 0, "", "GET ?"), QueueStatus::kQueued);  // forgotten

  // A single digest refused with a 4xx does not block the queue.
  Fixture one(500);
  one.Fill(1, 1);
  one.api.script = {400};
  ASSERT_TRUE(one.queue.OnTick());
  EXPECT_EQ(one.queue.pending(), 0u);
  EXPECT_EQ(one.queue.QueueQueryDigest(1, 0, "", "GET ?"), QueueStatus::kKnown);
}

TEST(DigestQueueTest, ObfuscationAndClose) {
  Fixture f(1000, 2);
  // 700 is below the queue size of 1000, so a single tick drains the channel and reaches its
  // closed end.
  f.Fill(1, 700);
  f.queue.Close();
  EXPECT_FALSE(f.queue.OnTick());
  ASSERT_EQ(f.api.batches.size(), 1u);  // all pending, one call
  EXPECT_EQ(f.api.batches[0].size(), 700u);
  EXPECT_EQ(f.api.batches[0][0].digest, "");
  EXPECT_EQ(f.State(), api::kStateExitedOk);
}

TEST(DigestQueueTest, SenderTaskRunsOnTicks) {
  FakeApi fake;
  api::ComponentTable components;
  TickQueue ticks(4);
  bool quit = false;
  auto h = NewDigestQueue(
      {10, 100, 0, &components}, [&](const auto& l) { return fake(l); }, ticks, [&] { quit = true; });
  EXPECT_EQ(h.queue->QueueQueryDigest(9, 0, "", "PING"), QueueStatus::kQueued);
  ticks.Put(std::chrono::system_clock::now());
  ticks.Close();
  // fake and quit are written by the sender task, so they may be read only after the join.
  h.sender.Join();
  EXPECT_TRUE(quit);
  ASSERT_EQ(fake.batches.size(), 1u);
  EXPECT_EQ(fake.batches[0][0].id, 9u);
}

}  // namespace
}  // namespace bm::sampling
