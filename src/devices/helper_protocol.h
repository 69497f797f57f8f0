// What the capture helper (bm-dump) and the agent agree on besides the
// capture stream itself.
//
// A capture stream carries no statistics, so the helper writes libpcap's
// counters to its standard error once a second, one line each time:
//
//   bm-dump: stats received=<n> dropped=<n> ifdropped=<n>
//
// with the cumulative ps_recv, ps_drop and ps_ifdrop counts in decimal.
// Every other line on the helper's standard error is a message for the log.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace bm::devices {

inline constexpr std::string_view kHelperStatsPrefix = "bm-dump: stats ";

struct HelperCounts {
  std::uint32_t Received = 0;
  std::uint32_t Dropped = 0;
  std::uint32_t IfDropped = 0;
  friend bool operator==(const HelperCounts&, const HelperCounts&) = default;
};

// The line without its newline.
inline std::string FormatHelperStats(const HelperCounts& c) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "bm-dump: stats received=%u dropped=%u ifdropped=%u", c.Received, c.Dropped,
                c.IfDropped);
  return buf;
}

// The counts of a statistics line (without its newline); nullopt for any
// other line.
inline std::optional<HelperCounts> ParseHelperStats(std::string_view line) {
  if (!line.starts_with(kHelperStatsPrefix)) return std::nullopt;
  line.remove_prefix(kHelperStatsPrefix.size());
  HelperCounts c;
  const auto field = [&line](std::string_view name, std::uint32_t& out) {
    if (!line.starts_with(name)) return false;
    line.remove_prefix(name.size());
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
    if (ec != std::errc() || end == line.data()) return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    return true;
  };
  if (!field("received=", c.Received) || !field(" dropped=", c.Dropped) ||
      !field(" ifdropped=", c.IfDropped) || !line.empty()) {
    return std::nullopt;
  }
  return c;
}

}  // namespace bm::devices
