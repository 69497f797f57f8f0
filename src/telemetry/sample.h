// Per-second metric samples: the records every metric producer fills and the
// aggregator sender flattens and encodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace bm::telemetry {

// Whole seconds since the Unix epoch, 32 bits; arithmetic wraps.
class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : s_(seconds) {}

  // The current wall-clock second, truncated to 32 bits.
  static Ts Now();

  constexpr uint32_t seconds() const { return s_; }
  std::chrono::system_clock::time_point Time() const;

  // A second in [t, t + window - 1], the same for the same t and first salt:
  // t + (first 4 bytes of MD5(big-endian t + salt[0]) mod window).
  // window must be at least 1.
  Ts RandomlyWithinNext(uint32_t window, std::initializer_list<uint32_t> salts = {}) const;

  friend constexpr bool operator==(Ts a, Ts b) { return a.s_ == b.s_; }
  friend constexpr auto operator<=>(Ts a, Ts b) { return a.s_ <=> b.s_; }

 private:
  uint32_t s_ = 0;
};

// Type codes of a metric value, as the aggregator receives them.
enum class MetricType : uint8_t {
  kCount = 'c',     // events within the sample's own second
  kDelta = 'd',     // running total since the producer started
  kGauge = 'g',     // a level at the sample's time
  kDuration = 't',  // nanoseconds; only the text encoding knows it
};
bool IsValidMetricType(uint8_t code);

struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = static_cast<uint8_t>(MetricType::kGauge);
};

// All metrics of one host for one second. Handed over by value; Points is
// keyed by Specimen::Name.
struct Sample {
  uint64_t Host = 0;
  Ts Timestamp;
  std::unordered_map<std::string, Specimen> Points;

  size_t GetNumMetrics() const { return Points.size(); }
  bool Has(std::string_view name) const { return Points.find(std::string(name)) != Points.end(); }

  // Adds or replaces one point.
  void Set(std::string name, double value, MetricType type);
};

// One metric in flattened form, the unit of the wire encodings.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp;
  double Rate = 0;  // always 0 here; no encoding carries it
};

}  // namespace bm::telemetry
