// Query tags: (name, value) pairs attached to a query id (database, user,
// caller). The tag task filters them through the allow and deny lists,
// drops pairs already sent (a membership sketch), groups the rest by query
// id and sends them to the API about once a minute, one send at a time.
// This agent emits no tags, so the task idles; the deny list's effect on
// the per-database, per-user and per-caller metric families applies always.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/task.h"
#include "stats/sketch.h"
#include "telemetry/sample.h"

namespace bm::tags {

struct QueryTag {
  uint64_t query = 0;
  std::string key;
  std::string value;
};
using QueryTagQueue = Channel<QueryTag>;
using TickQueue = Channel<std::chrono::system_clock::time_point>;
using StatsQueue = Channel<telemetry::Sample>;
using Uploader = std::function<api::ApiReply(const std::vector<api::Query>&)>;

// A comma-separated option as a set of names (blank items skipped).
std::set<std::string> ParseTagList(std::string_view list);

// The metric families that a deny list switches off; logs
// "Disabling 'db' query tag metrics" (and user, origin) for each.
struct DisabledFamilies {
  bool db = false;
  bool user = false;
  bool origin = false;
};
DisabledFamilies ApplyDenyList(const std::set<std::string>& deny);

// tag-delimiters: 0, 1, 2 or 4 characters; one character is completed with
// a space. Anything else: "invalid number of delimiters".
Result<std::string> ParseTagDelimiters(std::string_view text);

struct TagOptions {
  std::string agent = "bm-redis-query";
  uint64_t host_id = 0;
  uint32_t max_tag_slots = 1'000'000;
  bool dry_run = false;
  std::set<std::string> allow, deny;
  std::function<double()> uniform;  // [0, 1); a seeded generator when empty
};

class TagProcessor {
 public:
  static constexpr uint32_t kFirstLimit = 300, kMaxLimit = 3000, kLimitStep = (3000 - 300) / 60;

  // upload may be empty (nothing is sent); report receives every batch.
  TagProcessor(TagOptions options, Uploader upload,
               std::function<void(const std::vector<api::Query>&)> report = {});
  ~TagProcessor();

  void OnTag(const QueryTag& tag);
  // Sends the batch when due and returns the counters' sample (empty when
  // there is nothing to report).
  telemetry::Sample OnTick(std::chrono::system_clock::time_point t);

  uint32_t limit() const { return limit_; }

 private:
  TagOptions options_;
  Uploader upload_;
  std::function<void(const std::vector<api::Query>&)> report_;
  // Made at the first tag: max-tag-slots slots are tens of megabytes, and
  // an agent whose producers emit no tags never needs them.
  std::optional<stats::SetByteSketch> sketch_;
  std::map<uint64_t, std::vector<QueryTag>> batch_;
  std::size_t batch_size_ = 0;
  uint32_t limit_ = kFirstLimit;
  std::chrono::system_clock::time_point deadline_{};
  bool started_ = false;
  std::shared_ptr<std::atomic<bool>> sending_ = std::make_shared<std::atomic<bool>>(false);
  Task sender_;
  std::mt19937_64 rng_{std::random_device{}()};
  uint64_t definitely_ = 0, perhaps_ = 0, never_ = 0, discarded_ = 0;
};

// The tag task: runs until either queue closes.
void ProcessTags(QueryTagQueue& tags, TickQueue& ticks, Uploader upload, StatsQueue& stats,
                 TagOptions options);

}  // namespace bm::tags
