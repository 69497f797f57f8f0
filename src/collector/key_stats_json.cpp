/*
 * Moves key statistics between the agents' JSON and the stored rows. On the way in each window is
 * parsed, checked and written out again as the text of one row; on the way out that text is parsed
 * once more, grouped by host and server, merged and ranked across all servers. Both directions go
 * through the same window parser, so a change to its format also affects rows already stored.
 */
#include "collector/key_stats_json.h"

#include <algorithm>
#include <map>
#include <regex>

#include "keystats/json.h"

namespace bm::collector {

using nlohmann::json;

bool IsKeyStatsPath(const std::string& path) {
  static const std::regex re("^/v2/hosts/[0-9]+/agents/[^/]+/keystats$");
  // The whole path has to match, so a trailing slash or a query string makes it false.
  return std::regex_match(path, re);
}

Result<std::vector<KeyStatsRow>> KeyStatsRows(uint64_t host, const json& body) {
  if (!body.is_object() || !body.contains("windows") || !body["windows"].is_array())
    return Err("the body is not an object with a list of windows");
  std::vector<KeyStatsRow> rows;
  for (std::size_t i = 0; i < body["windows"].size(); ++i) {
    const json& w = body["windows"][i];
    Result<keystats::Window> parsed = keystats::WindowFromJson(w);
    // One bad window refuses the whole post; the rows built before it are discarded.
    if (!parsed.ok()) return Err("windows[" + std::to_string(i) + "]: " + parsed.error().message());
    // The start is narrowed to 32 bits below, where 4294967296 would wrap to 0.
    if (parsed->start < 0 || parsed->start > 0xffffffffll)
      return Err("windows[" + std::to_string(i) + "]: start out of range");
    // Invalid UTF-8 is replaced in the dump, which would otherwise throw.
    rows.push_back({static_cast<uint32_t>(parsed->start), host, parsed->server,
                    keystats::ToJson(*parsed).dump(-1, ' ', false, json::error_handler_t::replace)});
  }
  return rows;
}

json KeysAnswer(const std::vector<KeyStatsRow>& rows, std::size_t limit) {
  std::map<std::pair<uint64_t, std::string>, std::vector<keystats::Window>> byServer;
  for (const KeyStatsRow& r : rows) {
    // Without exceptions, broken text gives a discarded value that can be skipped.
    const json j = json::parse(r.body, nullptr, false);
    if (j.is_discarded()) continue;
    Result<keystats::Window> w = keystats::WindowFromJson(j);
    if (w.ok()) byServer[{r.host, r.server}].push_back(std::move(*w));
  }
  struct Hot {
    uint64_t host;
    std::string server;
    keystats::HotKey key;
  };
  struct Big {
    uint64_t host;
    std::string server;
    keystats::BigValue value;
  };
  std::vector<Hot> hot;
  std::vector<Big> big;
  uint64_t bound = 0;
  for (const auto& [id, windows] : byServer) {
    const keystats::Window m = keystats::Merge(windows, limit, limit);
    // Servers are merged separately, so their bounds do not add up: 3 and 7 give 7.
    bound = std::max(bound, m.errorBound);
    for (const keystats::HotKey& k : m.hotKeys) hot.push_back({id.first, id.second, k});
    for (const keystats::BigValue& v : m.bigValues) big.push_back({id.first, id.second, v});
  }
  // Equal counts keep the map's order, by host and then server.
  std::stable_sort(hot.begin(), hot.end(),
                   [](const Hot& a, const Hot& b) { return a.key.count > b.key.count; });
  if (hot.size() > limit) hot.resize(limit);
  std::stable_sort(big.begin(), big.end(),
                   [](const Big& a, const Big& b) { return a.value.bytes > b.value.bytes; });
  if (big.size() > limit) big.resize(limit);
  json hotJson = json::array(), bigJson = json::array();
  for (const Hot& h : hot) {
    json verbs = json::object();
    for (const auto& [verb, n] : h.key.verbs) verbs[verb] = n;
    // The host goes out as a string because readers that hold numbers as doubles lose digits above
    // 2^53.
    hotJson.push_back({{"key", h.key.key},
                       {"count", h.key.count},
                       {"verbs", std::move(verbs)},
                       {"error", h.key.error},
                       {"server", h.server},
                       {"host", std::to_string(h.host)}});
  }
  for (const Big& b : big) {
    bigJson.push_back({{"key", b.value.key},
                       {"verb", b.value.verb},
                       {"bytes", b.value.bytes},
                       {"direction", b.value.direction},
                       {"server", b.server},
                       {"host", std::to_string(b.host)}});
  }
  return {
      {"hot_keys", std::move(hotJson)}, {"hot_keys_error_bound", bound}, {"big_values", std::move(bigJson)}};
}

}  // namespace bm::collector
