/*
 * Turns the answers to the collector's queries into JSON values, with one ToJson overload per
 * answer type. Each builds its rows into an array and then moves that array into the enclosing
 * object. JsonNumber and Mean are shared so that counts, times and averages look alike across
 * answers. Family ids and hosts are written as strings, because a reader that holds JSON numbers
 * as doubles would round integers above 2^53.
 */
#include "collector/page_json.h"

#include <cmath>

#include "collector/names.h"

namespace bm::collector {

using nlohmann::json;

// Writes a whole value as an integer, so 120.0 appears as 120 and not 120.0, while 2.5 stays a
// double.
json JsonNumber(double v) {
  if (v == static_cast<double>(static_cast<int64_t>(v)) && std::abs(v) < 9e15)
    return json(static_cast<int64_t>(v));
  return json(v);
}

namespace {

// A cell without commands has mean 0 instead of a division by zero; 1500 us over 3 commands gives
// 500.
double Mean(const Cell& c) { return c.count > 0 ? c.time_us / c.count : 0.0; }

}  // namespace

json ToJson(const TopAnswer& a) {
  // Made as an array explicitly: a default json is null, and an answer without rows should give
  // [].
  json families = json::array();
  for (const TopFamily& f : a.families) {
    // The share is of the answer's total time, not of the sum of the listed rows: 300 us out of
    // 1200 gives 0.25, and a total of zero gives 0.
    families.push_back({{"id", HexId(f.id)},
                        {"verb", f.verb},
                        {"digest", f.digest},
                        {"count", JsonNumber(f.cell.count)},
                        {"time_us", JsonNumber(f.cell.time_us)},
                        {"mean_us", Mean(f.cell)},
                        {"p99_us", JsonNumber(f.cell.p99_us)},
                        {"share", a.total.time_us > 0 ? f.cell.time_us / a.total.time_us : 0.0},
                        {"errors", JsonNumber(f.errors)},
                        {"redirects", JsonNumber(f.redirects)}});
  }
  return json{{"from", a.range.from},
              {"to", a.range.to},
              {"total",
               {{"count", JsonNumber(a.total.count)},
                {"time_us", JsonNumber(a.total.time_us)},
                {"mean_us", Mean(a.total)},
                {"p99_us", JsonNumber(a.total.p99_us)}}},
              {"families", std::move(families)}};
}

json ToJson(const SeriesAnswer& a) {
  json points = json::array();
  for (const SeriesPoint& p : a.points) {
    // A point is a bare row of time, count, mean and p99, read by position, so reordering the
    // values changes their meaning for the reader.
    points.push_back(json::array({p.ts, JsonNumber(p.cell.count), Mean(p.cell), JsonNumber(p.cell.p99_us)}));
  }
  return json{{"step", a.step}, {"points", std::move(points)}};
}

json ToJson(const FamilyAnswer& a) {
  json list = json::array();
  for (const FamilySample& s : a.samples) {
    // The text goes in as it is held; quotes and control characters are escaped when the JSON is
    // serialized.
    list.push_back({{"ts", s.ts},
                    {"host", std::to_string(s.host)},
                    {"duration_us", JsonNumber(s.duration_us)},
                    {"text", s.text}});
  }
  json errors = json::array();
  for (const auto& [code, n] : a.errors) {
    // Redirections stay in the list with a flag, so a reader can tell them from failures.
    errors.push_back({{"code", code}, {"count", JsonNumber(n)}, {"redirect", IsRedirectCode(code)}});
  }
  return json{{"id", HexId(a.id)},
              {"verb", a.verb},
              {"digest", a.digest},
              {"samples", std::move(list)},
              {"errors", std::move(errors)}};
}

json ToJson(const CaptureAnswer& a) {
  json metrics = json::array();
  for (const CaptureMetric& m : a.metrics) {
    // The kind tells how the value was combined over the range, following the codes of StoredType:
    // 'g' the last level, 'd' an increase, anything else a sum.
    metrics.push_back({{"host", std::to_string(m.host)},
                       {"name", m.name},
                       {"kind", m.type == 'g'   ? "last"
                                : m.type == 'd' ? "increase"
                                                : "sum"},
                       {"value", JsonNumber(m.value)}});
  }
  return json{{"metrics", std::move(metrics)}};
}

// Unlike the TopAnswer form, the total is not written out; it serves as the divisor for the
// shares.
json ToJson(const VerbsAnswer& a) {
  json verbs = json::array();
  for (const VerbRowAnswer& v : a.verbs) {
    verbs.push_back({{"verb", v.verb},
                     {"count", JsonNumber(v.cell.count)},
                     {"time_us", JsonNumber(v.cell.time_us)},
                     {"mean_us", Mean(v.cell)},
                     {"p99_us", JsonNumber(v.cell.p99_us)},
                     {"share", a.total.time_us > 0 ? v.cell.time_us / a.total.time_us : 0.0}});
  }
  return json{{"from", a.range.from}, {"to", a.range.to}, {"verbs", std::move(verbs)}};
}

json ToJson(const MetricSeriesAnswer& a) {
  json series = json::array();
  for (const NamedSeries& s : a.series) {
    json points = json::array();
    for (const MetricPoint& p : s.points) points.push_back(json::array({p.ts, JsonNumber(p.value)}));
    // Uses the same words for the type codes as the CaptureAnswer form; a change to one mapping
    // has to be made in both.
    series.push_back({{"name", s.name},
                      {"kind", s.type == 'g'   ? "last"
                               : s.type == 'd' ? "increase"
                                               : "sum"},
                      {"points", std::move(points)}});
  }
  return json{{"step", a.step}, {"series", std::move(series)}};
}

// The host number goes out as a decimal string here too, so it can be compared directly with the
// host of samples and capture metrics.
json ToJson(const AgentsAnswer& a) {
  json agents = json::array();
  for (const AgentInfo& g : a.agents) {
    agents.push_back({{"host", std::to_string(g.host)},
                      {"hostname", g.hostname},
                      {"version", g.version},
                      {"first_seen", g.first_seen},
                      {"last_checkin", g.last_checkin},
                      {"checkins", g.checkins}});
  }
  return json{{"agents", std::move(agents)}};
}

}  // namespace bm::collector
