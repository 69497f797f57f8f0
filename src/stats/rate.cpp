/*
 * Averages amounts per second over 90-second buckets and tracks how long the average stays high.
 * Inc closes a bucket only when a call lands in a different one, so readers see the last closed
 * bucket and nothing changes while calls stop. The tag detector passes one unit to Inc when its
 * sketch reports a pair as new or long unseen.
 */
#include "stats/rate.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace bm::stats {
namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RateDetector::RateDetector(double threshold, int64_t now_unix)
    : threshold_(threshold), starting_time_(now_unix) {}
RateDetector::RateDetector(double threshold) : RateDetector(threshold, NowUnix()) {}

void RateDetector::Inc(int64_t s, double amount) {
  if (s / kBucketWidth != current_time_ / kBucketWidth) {
    // Tests the bucket before the one now closing, so the count lags: at a steady 20 against
    // threshold 10, one close sets the average and the next three raise the count to 3.
    if (previous_avg_rate_ >= threshold_) {
      ++iterations_over_threshold_;
    } else {
      iterations_over_threshold_ = 0;
    }
    // The divisor is the seconds that had calls, not 90: 3 units over 2 such seconds give 1.5.
    const double avg = num_seconds_ == 0 ? 0 : current_value_ / num_seconds_;
    decay_ = avg - previous_avg_rate_;
    previous_avg_rate_ = avg;
    current_value_ = 0;
    num_seconds_ = 0;
  }
  current_value_ += amount;
  if (current_time_ < s) num_seconds_ += 1;
  current_time_ = s;
}

double RateDetector::Rate() const {
  if (!HighRate() && previous_avg_rate_ >= threshold_) return threshold_ - 1;
  return previous_avg_rate_;
}

bool RateDetector::Primed(int64_t now_unix) const {
  const int64_t e = (now_unix - starting_time_) / kBucketWidth;
  return e >= 2 && (e >= 4 || iterations_over_threshold_ == 0);
}

bool RateDetector::Primed() const { return Primed(NowUnix()); }

namespace {

uint32_t TagSketchSize(uint32_t size, uint32_t time_threshold, double rate_threshold) {
  const double want = 2.0 * rate_threshold * static_cast<double>(time_threshold);
  // Capped before the cast, since converting an out-of-range double is undefined.
  const auto derived = want >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(want);
  return std::max(size, derived);
}

}  // namespace

TagRateDetector::TagRateDetector(uint32_t size, uint32_t time_threshold, double rate_threshold,
                                 int64_t now_unix)
    : sketch_(TagSketchSize(size, time_threshold, rate_threshold)),
      rate_(rate_threshold, now_unix),
      time_threshold_(time_threshold) {}

TagRateDetector::TagRateDetector(uint32_t size, uint32_t time_threshold, double rate_threshold)
    : TagRateDetector(size, time_threshold, rate_threshold, NowUnix()) {}

void TagRateDetector::AddTag(std::string_view name, std::string_view value, telemetry::Ts t) {
  std::string pair;
  pair.reserve(name.size() + 1 + value.size());
  pair.append(name).append("=").append(value);
  const auto seen = sketch_.LookupAndUpdate(Crc64(pair), t.seconds());
  // The lookup also stores the new time, so sightings closer than the threshold keep postponing
  // the next count. With threshold 10, sightings at 0, 5 and 15 count at 0 and 15.
  if (seen.state != 2 || t.seconds() - time_threshold_ >= seen.last) {
    rate_.Inc(static_cast<int64_t>(t.seconds()), 1);
  }
}

}  // namespace bm::stats
