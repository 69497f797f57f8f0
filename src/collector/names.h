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
  kOther,    // everything not under host.queries. or host.verbs., and a verb's errors.tput
  kIgnored,  // other names under host.queries. and host.verbs. (errors, rows...)
};
enum class Field : uint8_t { kCount, kTimeUs, kP99Us };

struct MetricName {
  Series series = Series::kIgnored;
  Field field = Field::kCount;
  uint64_t id = 0;        // kFamily
  std::string_view verb;  // kVerb, borrowed from the name
};

// kTotal names are also kept as kOther by the caller. The error counts of a
// family or verb (names below) are kOther too: they are stored as they
// come.
MetricName ClassifyMetric(std::string_view name);

// An error count per code: host.queries.<action>.<id16>.errors.<code>.tput
// (a family) or host.verbs.<verb>.errors.<code>.tput. The totals without a
// code and the engine's copies (errors.redis.<code>) are not.
struct ErrorMetric {
  bool family = false;
  uint64_t id = 0;
  std::string_view verb;  // borrowed from the name
  std::string_view code;  // borrowed from the name
};
bool ParseErrorMetric(std::string_view name, ErrorMetric* out);
// Cluster redirections ("moved", "ask"): not failures.
bool IsRedirectCode(std::string_view code);

// How a metric of the other series (connections, capture, the agent's own)
// adds up over a range of seconds.
enum class MetricKind : uint8_t {
  kCount,         // a count within its second: summed
  kRunningTotal,  // a total since its producer started: its increase
  kLevel,         // a level at its second: the last one
};
// By the metric's name where the agent's names are known (a per-second
// count some producers send with the level's type code, a running total,
// a level), else by its type code: 'd' a running total, 'g' a level, 'c'
// and 't' a count.
MetricKind KindOfMetric(std::string_view name, uint8_t type);
// The type code a row of that kind is stored with: 'c', 'd' or 'g'.
uint8_t StoredType(MetricKind kind);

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
