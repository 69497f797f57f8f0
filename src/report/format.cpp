#include "report/format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "text/text.h"
#include "digest/query_id.h"

namespace bm::report {
namespace {

// Three significant digits of v (v >= 1), then the unit.
std::string ThreeDigits(double v, std::string_view unit) {
  const char* f = v < 9.995 ? "%.2f%s" : v < 99.95 ? "%.1f%s" : "%.0f%s";
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v, std::string(unit).c_str());
  return buf;
}

// Characters (UTF-8 code points) in s.
std::size_t Width(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  uint32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

std::string UtcTime(std::chrono::nanoseconds t, bool withDate) {
  const std::time_t secs = static_cast<std::time_t>(t.count() / 1000000000);
  const int64_t ms = (t.count() / 1000000) % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, withDate ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &tm);
  return Sprintf("%s.%03d", buf, ms);
}

// A table whose columns are right-aligned unless marked left; the last
// column is never padded.
class Table {
 public:
  explicit Table(std::vector<bool> left) : left_(std::move(left)) {}
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::string Render(std::string_view indent) const {
    std::vector<std::size_t> w(left_.size(), 0);
    for (const auto& r : rows_) {
      for (std::size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], Width(r[i]));
    }
    std::string out;
    for (const auto& r : rows_) {
      std::string line(indent);
      for (std::size_t i = 0; i < r.size(); ++i) {
        const std::string pad(w[i] - Width(r[i]), ' ');
        if (i > 0) line += "  ";
        if (left_[i]) {
          line += r[i];
          if (i + 1 < r.size()) line += pad;
        } else {
          line += pad + r[i];
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
    return out;
  }

 private:
  std::vector<bool> left_;
  std::vector<std::vector<std::string>> rows_;
};

std::size_t Shown(const Summary& s, const FormatOptions& o) {
  return o.top == 0 ? s.queries.size() : std::min(o.top, s.queries.size());
}

}  // namespace

std::string HumanDuration(uint64_t ns) {
  if (ns < 1000) return Sprintf("%d ns", ns);
  if (ns < 999'500) return ThreeDigits(static_cast<double>(ns) / 1e3, " µs");
  if (ns < 999'500'000) return ThreeDigits(static_cast<double>(ns) / 1e6, " ms");
  return ThreeDigits(static_cast<double>(ns) / 1e9, " s");
}

std::string HumanCount(uint64_t n) {
  if (n < 1000) return Sprintf("%d", n);
  if (n < 999'500) return ThreeDigits(static_cast<double>(n) / 1e3, "k");
  if (n < 999'500'000) return ThreeDigits(static_cast<double>(n) / 1e6, "M");
  return ThreeDigits(static_cast<double>(n) / 1e9, "G");
}

std::string Printable(std::string_view text, std::size_t maxChars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (chars == maxChars) {
      out += "…";
      break;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += static_cast<char>(b);
      ++i;
    } else if (b == '\\') {
      out += "\\\\";
      ++i;
    } else if (b == '\n' || b == '\t' || b == '\r') {
      out += b == '\n' ? "\\n" : b == '\t' ? "\\t" : "\\r";
      ++i;
    } else if (const std::size_t n = b >= 0x80 ? Utf8Length(text, i) : 0; n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += Sprintf("\\x%02x", b);
      ++i;
    }
    ++chars;
  }
  return out;
}

std::string NotCountedLine(const Summary& s) {
  std::vector<std::string> parts;
  const NotCounted& n = s.notCounted;
  if (n.unknownTotal != 0) {
    std::vector<std::pair<std::string, uint64_t>> words(n.unknownCommands.begin(), n.unknownCommands.end());
    std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string list;
    for (std::size_t i = 0; i < words.size() && i < 5; ++i) {
      list += Sprintf("%s%s %s", i ? ", " : "", Printable(words[i].first, 32), HumanCount(words[i].second));
    }
    if (words.size() > 5) list += ", …";
    parts.push_back(Sprintf("%s unknown commands (%s)", HumanCount(n.unknownTotal), list));
  }
  if (n.corruptRequests != 0) parts.push_back(Sprintf("%s corrupt requests skipped", HumanCount(n.corruptRequests)));
  if (n.droppedRequests != 0) {
    parts.push_back(Sprintf("%s request losses to a gap or a limit", HumanCount(n.droppedRequests)));
  }
  std::string line;
  if (!parts.empty()) {
    line = "not counted: ";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "; " : "") + parts[i];
  }
  if (s.total.untimed != 0) {
    line += Sprintf("%snot timed: %s commands outside 1 µs to 1 s (counted, without a duration)",
                    line.empty() ? "" : "; ", HumanCount(s.total.untimed));
  }
  return line;
}

std::string TextReport(const Summary& s, const FormatOptions& o) {
  std::string out;
  std::string sources;
  for (const std::string& src : s.sources) sources += (sources.empty() ? "" : ", ") + Printable(src, 80);
  out += Sprintf("Redis workload of %s (server %s)\n", sources.empty() ? "nothing" : sources, o.binding);

  Table head({true, true});
  if (s.firstPacket.count() != 0) {
    const auto span = s.lastPacket - s.firstPacket;
    const bool sameDay =
        s.firstPacket.count() / 86'400'000'000'000 == s.lastPacket.count() / 86'400'000'000'000;
    head.Row(
        {"span", Sprintf("%s → %s UTC (%s)", UtcTime(s.firstPacket, true), UtcTime(s.lastPacket, !sameDay),
                         HumanDuration(static_cast<uint64_t>(span.count())))});
  }
  std::string commands = HumanCount(s.total.count);
  if (s.lastPacket > s.firstPacket && s.total.count > 0) {
    const double perSecond = static_cast<double>(s.total.count) * 1e9 /
                             static_cast<double>((s.lastPacket - s.firstPacket).count());
    commands += perSecond >= 1 ? ", " + HumanCount(static_cast<uint64_t>(perSecond)) + "/s" : "";
  }
  if (s.total.timed() > 0) {
    commands += Sprintf("; total time %s, mean %s", HumanDuration(s.total.timeNs), HumanDuration(s.total.meanNs()));
  }
  head.Row({"commands", commands});
  const std::size_t shown = Shown(s, o);
  head.Row({"digests", shown == s.queries.size()
                           ? Sprintf("%d", s.queries.size())
                           : Sprintf("%d (top %d by total time below)", s.queries.size(), shown)});
  out += head.Render("  ");

  if (shown > 0) {
    Table q({false, true, true, false, false, false, false, true});
    q.Row({"#", "QUERY ID", "VERB", "COUNT", "TOTAL", "MEAN", "P99", "DIGEST"});
    for (std::size_t i = 0; i < shown; ++i) {
      const QueryRow& r = s.queries[i];
      const bool other = r.id == 0 && r.digest.empty();
      q.Row({std::to_string(i + 1), other ? "-" : digest::QueryIdHex(r.id),
             other ? "-" : Printable(r.verb, 20), HumanCount(r.totals.count), HumanDuration(r.totals.timeNs),
             HumanDuration(r.totals.meanNs()),
             (r.p99Exact ? "" : "~") + HumanDuration(r.p99Ns),
             other ? "(other digests)" : Printable(r.digest, 100)});
    }
    out += "\n" + q.Render("  ");
  }

  if (!s.verbs.empty()) {
    std::vector<std::pair<std::string, Totals>> verbs(s.verbs.begin(), s.verbs.end());
    std::stable_sort(verbs.begin(), verbs.end(),
                     [](const auto& a, const auto& b) { return a.second.timeNs > b.second.timeNs; });
    Table v({true, false, false, false, false});
    v.Row({"VERB", "COUNT", "TOTAL", "MEAN", "SHARE"});
    for (const auto& [verb, t] : verbs) {
      v.Row({Printable(verb, 20), HumanCount(t.count), HumanDuration(t.timeNs),
             HumanDuration(t.meanNs()),
             Sprintf("%.1f%%", s.total.timeNs ? 100.0 * static_cast<double>(t.timeNs) /
                                                    static_cast<double>(s.total.timeNs)
                                              : 0.0)});
    }
    out += "\n" + v.Render("  ");
  }
  if (const std::string line = NotCountedLine(s); !line.empty()) out += "\n  " + line + "\n";

  const auto conn = [&s](const char* name) {
    auto it = s.connections.find(name);
    return it == s.connections.end() ? uint64_t{0} : it->second;
  };
  Table tail({true, true});
  tail.Row({"connections",
            Sprintf("opened %d (syn %d, mid-stream %d), closed %d (fin %d, rst %d, evicted %d), encrypted %d",
                    conn("open.syn") + conn("open.nosyn"), conn("open.syn"), conn("open.nosyn"),
                    conn("close.fin") + conn("close.rst") + conn("close.lru"), conn("close.fin"),
                    conn("close.rst"), conn("close.lru"), conn("encrypted"))});
  uint64_t errors = 0;
  std::string kinds;
  for (const auto& [name, n] : s.packets.decodeErrors) {
    errors += n;
    kinds += Sprintf("%s%s %d", kinds.empty() ? "" : ", ", name, n);
  }
  std::string packets = Sprintf("captured %s, decode errors %d", HumanCount(s.packets.captured), errors);
  if (!kinds.empty()) packets += " (" + kinds + ")";
  if (s.packets.dropped != 0 || s.packets.ifDropped != 0) {
    packets += Sprintf(", dropped %d (by the interface %d)", s.packets.dropped, s.packets.ifDropped);
  }
  tail.Row({"packets", packets});
  out += "\n" + tail.Render("  ");
  return out;
}

std::string JsonReport(const Summary& s, const FormatOptions& o) {
  using nlohmann::ordered_json;
  ordered_json j;
  j["total"] = {{"count", s.total.count}, {"time_ns", s.total.timeNs}, {"untimed", s.total.untimed}};
  ordered_json queries = ordered_json::array();
  const std::size_t shown = Shown(s, o);
  for (std::size_t i = 0; i < shown; ++i) {
    const QueryRow& r = s.queries[i];
    queries.push_back({{"id", digest::QueryIdHex(r.id)},
                       {"verb", r.verb},
                       {"digest", r.digest},
                       {"count", r.totals.count},
                       {"time_ns", r.totals.timeNs},
                       {"untimed", r.totals.untimed},
                       {"p99_ns", r.p99Ns},
                       {"p99_exact", r.p99Exact}});
  }
  j["queries"] = std::move(queries);
  ordered_json verbs = ordered_json::object();
  for (const auto& [verb, t] : s.verbs) {
    verbs[verb] = {{"count", t.count}, {"time_ns", t.timeNs}, {"untimed", t.untimed}};
  }
  j["verbs"] = std::move(verbs);
  ordered_json unknown = ordered_json::object();
  for (const auto& [word, n] : s.notCounted.unknownCommands) unknown[word] = n;
  j["not_counted"] = {{"unknown_commands", std::move(unknown)},
                      {"unknown_total", s.notCounted.unknownTotal},
                      {"corrupt_requests", s.notCounted.corruptRequests},
                      {"dropped_requests", s.notCounted.droppedRequests}};
  j["long_requests"] = s.notCounted.longRequests;
  ordered_json conns = ordered_json::object();
  for (const char* name : {"open.syn", "open.nosyn", "close.fin", "close.rst", "close.lru", "encrypted"}) {
    auto it = s.connections.find(name);
    conns[name] = it == s.connections.end() ? uint64_t{0} : it->second;
  }
  j["connections"] = std::move(conns);
  ordered_json errors = ordered_json::object();
  for (const auto& [name, n] : s.packets.decodeErrors) errors[name] = n;
  j["packets"] = {{"captured", s.packets.captured},
                  {"decode_errors", std::move(errors)},
                  {"dropped", s.packets.dropped},
                  {"if_dropped", s.packets.ifDropped}};
  j["capture"] = {{"sources", s.sources},
                  {"first_ns", s.firstPacket.count()},
                  {"last_ns", s.lastPacket.count()},
                  {"digests", s.queries.size()}};
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace bm::report
