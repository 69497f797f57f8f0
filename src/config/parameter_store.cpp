/*
 * Splits the prefix list at its commas, queries the store for one path after another and flattens
 * the answers into one list, using a set of seen keys to settle duplicates across prefixes.
 */
#include "config/parameter_store.h"

#include <set>

namespace bm::config {

Result<std::vector<std::pair<std::string, std::string>>> ReadParameterStore(ParameterStore& store,
                                                                            std::string_view prefixes) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string, std::less<>> seen;
  while (!prefixes.empty()) {
    std::size_t comma = prefixes.find(',');
    std::string path(prefixes.substr(0, comma));
    prefixes = comma == std::string_view::npos ? std::string_view() : prefixes.substr(comma + 1);
    // An empty piece (a stray comma) would read the root of the store.
    if (path.empty()) continue;
    if (path.back() != '/') path += '/';

    auto params = store.GetParametersByPath(path);
    // One failing path fails the whole call, and pairs gathered from earlier prefixes are dropped.
    if (!params.ok()) return params.error();
    for (auto& p : *params) {
      if (p.name.size() <= path.size()) continue;
      std::string key = p.name.starts_with(path) ? p.name.substr(path.size()) : p.name;
      // The set takes a copy of the key, because the key itself is moved into out next.
      if (!seen.insert(key).second) continue;
      out.emplace_back(std::move(key), std::move(p.value));
    }
  }
  return out;
}

}  // namespace bm::config
