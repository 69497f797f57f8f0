// The exposition's cap on families per host: which families keep series of
// their own as the busiest change, and that no counter falls and no command
// is lost or counted twice on the way.
#include "collector/live.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "collector/names.h"

namespace bm::collector {
namespace {

// bm_family_queries_total by its label set.
std::map<std::string, double> Queries(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  const std::regex line(R"(^bm_family_queries_total(\{[^}]*\}) (\S+)$)");
  std::smatch m;
  for (std::string l; std::getline(in, l);) {
    if (std::regex_match(l, m, line)) out[m[1]] = std::stod(m[2]);
  }
  return out;
}

std::string Labels(uint64_t host, const std::string& family, const std::string& verb,
                   const std::string& digest) {
  return "{host=\"" + std::to_string(host) + "\",family=\"" + family + "\",verb=\"" + verb + "\",digest=\"" +
         digest + "\"}";
}

class LiveCapTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kStart = 1'800'000'000;

  // One second of one host: each family's count, its time 10 us a command
  // times its weight.
  void Second(uint64_t host, const std::vector<std::tuple<uint64_t, double, double>>& families) {
    Batch b;
    for (const auto& [id, count, weight] : families) {
      b.families.push_back({ts_, host, id, Cell{count, count * 10 * weight, 50}});
      total_[host] += count;
    }
    live_.Apply(b);
    ++ts_;
  }

  std::map<std::string, double> Scrape() {
    Complaints complaints;
    text_ = live_.Render(ts_, 600, complaints, StoreStats{}, kStart);
    return Queries(text_);
  }

  double Sum(const std::map<std::string, double>& q, uint64_t host) {
    double s = 0;
    for (const auto& [labels, v] : q) {
      if (labels.starts_with("{host=\"" + std::to_string(host) + "\"")) s += v;
    }
    return s;
  }

  Live live_;
  uint32_t ts_ = kStart;
  std::map<uint64_t, double> total_;
  std::string text_;
};

TEST_F(LiveCapTest, TheBusiestKeepTheirSeriesAndNothingIsLostOrFalls) {
  live_.set_max_families(2);
  for (uint64_t id : {1, 2, 3, 4}) {
    Batch b;
    b.digests.push_back({id, id == 4 ? "SET k ?" : "GET k", 0});
    live_.Apply(b);
  }
  // Families 1 and 2 come first and get the room; 3 and 4 do not, and are
  // summed per verb, their error replies too.
  Second(7, {{1, 100, 3}, {2, 100, 2}, {3, 100, 1}, {4, 5, 1}});
  {
    Batch b;
    for (const auto& [id, n] : std::vector<std::pair<uint64_t, double>>{{1, 2}, {3, 5}}) {
      b.others.push_back({ts_ - 1, 7, "host.queries.q." + HexId(id) + ".errors.wrongtype.tput", 'c', n});
    }
    live_.Apply(b);
  }
  // A second host has room of its own.
  Second(8, {{3, 40, 1}});
  std::map<std::string, double> before = Scrape();
  const std::map<std::string, double> want{{Labels(7, HexId(1), "get", "GET k"), 100},
                                           {Labels(7, HexId(2), "get", "GET k"), 100},
                                           {Labels(7, "other", "get", ""), 100},
                                           {Labels(7, "other", "set", ""), 5},
                                           {Labels(8, HexId(3), "get", "GET k"), 40}};
  EXPECT_EQ(before, want) << text_;
  EXPECT_NE(
      text_.find("# HELP bm_family_queries_total Commands per query family since the collector started. "
                 "Past the 2 busiest families of a host by time, the rest are summed per verb into "
                 "family=\"other\""),
      std::string::npos)
      << text_;
  std::string one = Labels(7, HexId(1), "get", "GET k");
  one.pop_back();  // the code and kind go before the closing brace
  EXPECT_NE(text_.find("bm_family_errors_total" + one + ",code=\"wrongtype\",kind=\"failure\"} 2\n"),
            std::string::npos)
      << text_;
  EXPECT_NE(
      text_.find(
          "bm_family_errors_total{host=\"7\",family=\"other\",verb=\"get\",digest=\"\",code=\"wrongtype\","
          "kind=\"failure\"} 5\n"),
      std::string::npos)
      << text_;

  // Family 3 becomes the busiest, 2 the least busy of the three: 3 gets a
  // series (counting from now), 2 loses its own, and what either counted
  // before stays where it was counted.
  // What a scraper holds: the last value read of every series.
  std::map<std::string, double> seen = before;
  std::vector<size_t> series;
  for (int i = 0; i < 3; ++i) {
    Second(7, {{1, 10, 3}, {2, 10, 2}, {3, 100, 2}});
    const std::map<std::string, double> after = Scrape();
    series.push_back(after.size());
    for (const auto& [labels, v] : after) {
      if (seen.count(labels)) {
        EXPECT_GE(v, seen[labels]) << labels << " fell in scrape " << i;
      }
      seen[labels] = v;
    }
    EXPECT_EQ(Sum(seen, 7), total_[7]) << "scrape " << i << ":\n" << text_;
    EXPECT_EQ(Sum(seen, 8), total_[8]);
  }
  const std::string two = Labels(7, HexId(2), "get", "GET k");
  const std::string three = Labels(7, HexId(3), "get", "GET k");
  // 2's series is read once more with all it counted, then goes.
  EXPECT_EQ(seen[two], 110);
  EXPECT_EQ(series, (std::vector<size_t>{6, 5, 5})) << text_;
  EXPECT_EQ(Queries(text_).count(two), 0u) << text_;
  EXPECT_EQ(seen[Labels(7, HexId(1), "get", "GET k")], 130);
  // 3's first 200 (before the ranking gave it a series) are in "other",
  // with what 2 counted after it lost its own.
  EXPECT_EQ(seen[three], 200);
  EXPECT_EQ(seen[Labels(7, "other", "get", "")], 200 + 20);
  EXPECT_EQ(seen[Labels(7, "other", "set", "")], 5);
}

}  // namespace
}  // namespace bm::collector
