// The collector's side of the key statistics: the agents' posts of
// POST /v2/hosts/<host>/agents/<agent>/keystats read into rows, and the
// page's answer of GET /api/keys made from the stored minutes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "collector/store.h"

namespace bm::collector {

// True for the path of the agents' key statistics.
bool IsKeyStatsPath(const std::string& path);

// The rows of a post's body ({"windows": [...]}, each window checked); the
// error says which window is wrong and how ("windows[2]: hot_keys[0].count:
// not a count").
Result<std::vector<KeyStatsRow>> KeyStatsRows(uint64_t host, const nlohmann::json& body);

// The stored minutes of a range summed per host and server: the hot keys
// (at most `limit` in all, by count) with their host and server, the error
// bound (the largest of the servers' summed bounds), the big values (by
// bytes). Rows that no longer parse are skipped.
nlohmann::json KeysAnswer(const std::vector<KeyStatsRow>& rows, std::size_t limit);

}  // namespace bm::collector
