// Metric-name components taken from outside text.
#pragma once

#include <string>
#include <string_view>

namespace bm::telemetry {

// Lower-cases ASCII letters, keeps digits and '?', and turns every run of any
// other bytes into one '_' (never a leading one). Works on bytes, not
// characters: "bm-redis-query" -> "bm_redis_query", "--x" -> "x".
std::string ScrubMetricNameComponent(std::string_view in);

// Replaces every maximal run of ASCII digits by one '?': "db123x45" -> "db?x?".
std::string DigestNumbers(std::string_view in);

}  // namespace bm::telemetry
