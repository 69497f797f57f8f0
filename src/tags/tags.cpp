/*
 * Gathers query tags between clock ticks and hands them, grouped by query id, to an uploader that
 * runs on its own task. ProcessTags drives one TagProcessor from a single loop: each tick first
 * drains the waiting tags through OnTag, then calls OnTick, which may start a send and turns the
 * counters into a sample. The batch, limit and counters belong to that loop; the send task works
 * on its own copies and shares only the sending_ flag, which it clears when the upload returns.
 * The parsers before the class stand alone and turn option text into sets, flags and delimiters.
 */
#include "tags/tags.h"

#include "log/log.h"
#include "telemetry/names.h"

namespace bm::tags {

std::set<std::string> ParseTagList(std::string_view list) {
  std::set<std::string> out;
  std::size_t pos = 0;
  // The bound includes size() because a trailing comma leaves pos there: for "a," the second pass
  // starts at 2, gets an empty item and stops.
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    std::string_view item =
        list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace(item);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

DisabledFamilies ApplyDenyList(const std::set<std::string>& deny) {
  DisabledFamilies d;
  for (auto [name, flag] :
       {std::pair<const char*, bool*>{"db", &d.db}, {"user", &d.user}, {"origin", &d.origin}}) {
    if (deny.count(name)) {
      *flag = true;
      log::Printf("Disabling '%s' query tag metrics", name);
    }
  }
  return d;
}

Result<std::string> ParseTagDelimiters(std::string_view text) {
  switch (text.size()) {
    case 0:
    case 2:
    case 4:
      return std::string(text);
    case 1:
      return std::string(text) + " ";
    default:
      return Err("invalid number of delimiters");
  }
}

TagProcessor::TagProcessor(TagOptions options, Uploader upload,
                           std::function<void(const std::vector<api::Query>&)> report)
    : options_(std::move(options)), upload_(std::move(upload)), report_(std::move(report)) {
  // The default generator captures this to reach rng_, so the processor must stay at one address.
  if (!options_.uniform) {
    options_.uniform = [this] { return std::uniform_real_distribution<double>(0, 1)(rng_); };
  }
}

TagProcessor::~TagProcessor() { sender_.Join(); }

void TagProcessor::OnTag(const QueryTag& tag) {
  // A non-empty allow list decides alone; the deny list is consulted only when allow is empty.
  if (!options_.allow.empty() ? !options_.allow.count(tag.key) : options_.deny.count(tag.key) != 0) return;
  // This comes before the sketch update, so a discarded tag is not marked as seen and can still be
  // accepted later.
  if (batch_size_ >= limit_) {
    ++discarded_;
    return;
  }
  if (!sketch_) sketch_.emplace(options_.max_tag_slots);
  int seen = sketch_->Update(std::to_string(tag.query) + ":" + tag.key + ":" + tag.value);
  // Only 2 drops the tag. A result of 1 is counted apart but still batched, so doubt costs a
  // repeated send, not a lost tag.
  if (seen == 2) {
    ++definitely_;
    return;
  }
  ++(seen == 1 ? perhaps_ : never_);
  batch_[tag.query].push_back(tag);
  ++batch_size_;
}

telemetry::Sample TagProcessor::OnTick(std::chrono::system_clock::time_point t) {
  using telemetry::MetricType;
  if (!started_) {
    started_ = true;
    deadline_ = t + std::chrono::minutes(1);
  }
  const std::string p = "agents." + telemetry::ScrubMetricNameComponent(options_.agent) + ".querytag.";
  telemetry::Sample sample;
  // An empty batch leaves a passed deadline in place, so the next tick that finds tags sends at
  // once.
  if (t >= deadline_ && batch_size_ > 0) {
    // While a send runs, batch and deadline stay as they are and the next tick tries again.
    if (sending_->load()) {
      sample.Set(p + "send_wait.tput", 1, MetricType::kGauge);
    } else {
      sending_->store(true);
      // The wait runs from this tick: 54 s for a draw of 0, 60 s for 0.5, just under 66 s near 1.
      deadline_ = t + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::duration<double>(60 * (0.9 + options_.uniform() / 5)));
      // Steps of 45 take the limit from 300 to exactly 3000 after 60 batches.
      if (limit_ < kMaxLimit) limit_ += kLimitStep;
      std::vector<api::Query> list;
      for (auto& [id, tags] : batch_) {
        if (id == 0) continue;
        api::Query q{id, 0, "", "", std::map<std::string, std::vector<std::string>>{}};
        for (const auto& tag : tags) (*q.tags)[tag.key].push_back(tag.value);
        list.push_back(std::move(q));
      }
      sample.Set(p + "new.tput", static_cast<double>(batch_size_), MetricType::kGauge);
      batch_.clear();
      batch_size_ = 0;
      if (report_) report_(list);
      log::Debugf("Sent tags for %d queries", list.size());
      // No task will clear the flag on this path; left set, it would block each later batch.
      if (options_.dry_run || list.empty() || !upload_) {
        sending_->store(false);
      } else {
        sender_.Join();
        auto flag = sending_;
        sender_ = Task::Go("sendTags", [upload = upload_, list = std::move(list), flag] {
          api::ApiReply r = upload(list);
          // An error that carries a status above 299, such as 503, falls through to be logged by
          // its status.
          if (r.error && !(r.response && r.response->status > 299)) {
            log::Warnln("can't update tags:", r.error->message());
          } else if (r.response && r.response->status != 200) {
            log::Warnln("can't update tags: HTTP", r.response->status);
          }
          flag->store(false);
        });
      }
    }
  }
  // Resetting after each tick makes these counts per tick, and zero counts are left out of the
  // sample.
  for (auto [name, value] : {std::pair<const char*, uint64_t*>{"sketch.definitely_seen.tput", &definitely_},
                             {"sketch.perhaps_seen.tput", &perhaps_},
                             {"sketch.never_seen.tput", &never_},
                             {"discarded.tput", &discarded_}}) {
    if (*value != 0) sample.Set(p + name, static_cast<double>(*value), MetricType::kGauge);
    *value = 0;
  }
  if (sample.GetNumMetrics() > 0) {
    sample.Host = options_.host_id;
    sample.Timestamp = telemetry::Ts(static_cast<uint32_t>(std::chrono::system_clock::to_time_t(t)));
  }
  return sample;
}

void ProcessTags(QueryTagQueue& tags, TickQueue& ticks, Uploader upload, StatsQueue& stats,
                 TagOptions options) {
  TagProcessor p(std::move(options), std::move(upload));
  while (auto tick = ticks.Take()) {
    QueryTag tag;
    TakeStatus st;
    while ((st = tags.TryTake(tag)) == TakeStatus::kValue) p.OnTag(tag);
    if (st == TakeStatus::kClosed) return;
    telemetry::Sample s = p.OnTick(*tick);
    if (s.GetNumMetrics() > 0 && !stats.Put(std::move(s))) return;
  }
}

}  // namespace bm::tags
