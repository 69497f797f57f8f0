// Rate detectors: a sustained-rate detector over 90-second buckets and a
// detector of floods of new (name, value) tags. One owner each; no locks.
#pragma once

#include <cstdint>
#include <string_view>

#include "stats/sketch.h"
#include "telemetry/sample.h"

namespace bm::stats {

class RateDetector {
 public:
  static constexpr int64_t kBucketWidth = 90;

  // now_unix is the creation time in Unix seconds (it starts the priming).
  RateDetector(double threshold, int64_t now_unix);
  explicit RateDetector(double threshold);

  void Inc(int64_t unix_second, double amount);

  bool HighRate() const { return iterations_over_threshold_ >= 3 && decay_ > -0.5; }
  // The last finished bucket's average; below the threshold unless HighRate.
  double Rate() const;
  double RealRate() const { return previous_avg_rate_; }
  bool Primed(int64_t now_unix) const;
  bool Primed() const;

 private:
  double threshold_;
  int64_t starting_time_;
  int64_t current_time_ = 0;
  double current_value_ = 0;
  double num_seconds_ = 0;
  double previous_avg_rate_ = 0;
  double decay_ = 0;
  int64_t iterations_over_threshold_ = 0;
};

// Counts distinct (name, value) pairs per second: a pair counts again only
// when it was last seen at least time_threshold seconds earlier.
class TagRateDetector {
 public:
  TagRateDetector(uint32_t size, uint32_t time_threshold, double rate_threshold, int64_t now_unix);
  TagRateDetector(uint32_t size, uint32_t time_threshold, double rate_threshold);

  void AddTag(std::string_view name, std::string_view value, telemetry::Ts t);

  const RateDetector& rate_detector() const { return rate_; }
  bool HighRate() const { return rate_.HighRate(); }
  bool Primed() const { return rate_.Primed(); }
  double RealRate() const { return rate_.RealRate(); }

 private:
  LastSeen32pSketch sketch_;
  RateDetector rate_;
  uint32_t time_threshold_;
};

}  // namespace bm::stats
