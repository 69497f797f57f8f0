// What the collector reads from the agent's metric names, and the text
// forms it writes: query ids, verbs of digests, Prometheus label values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bm::collector {

enum class Series : uint8_t {
  kFamily,   // host.queries.<action>.<id16>.<field>
  kVerb,     // host.verbs.<verb>.<field>
  kTotal,    // host.totals.queries.<field>
  kOther,    // everything not under host.queries. or host.verbs.
  kIgnored,  // other names under host.queries. and host.verbs. (errors, rows...)
};
enum class Field : uint8_t { kCount, kTimeUs, kP99Us };

struct MetricName {
  Series series = Series::kIgnored;
  Field field = Field::kCount;
  uint64_t id = 0;        // kFamily
  std::string_view verb;  // kVerb, borrowed from the name
};

// kTotal names are also kept as kOther by the caller.
MetricName ClassifyMetric(std::string_view name);

// The verb of a digest: its first word, lower case ("SET ?" -> "set").
std::string VerbOfDigest(std::string_view digest);

// 16 lower-case hex digits, and back (exactly 16 hex digits, either case).
std::string HexId(uint64_t id);
bool ParseHexId(std::string_view text, uint64_t* id);

// A label value of the Prometheus text format from client-controlled text:
// invalid UTF-8 becomes U+FFFD, the text is cut at a character boundary to
// at most max_bytes (then "..." is appended), and backslash, double quote
// and line feed are escaped.
std::string PromLabelValue(std::string_view text, size_t max_bytes);

}  // namespace bm::collector
