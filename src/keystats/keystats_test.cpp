/*
 * Feeds hand-made commands with fixed capture times to the per-server statistics and checks the
 * windows that come out. A window is read with Take, which hands over those whose time has passed
 * by the given second and keeps the rest, so the order of Observe and Take calls matters in these
 * tests. The later tests build windows by hand instead, to check redaction, the JSON form and its
 * error texts, and the merging of two windows.
 */
#include "keystats/keystats.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "keystats/json.h"
#include "keystats/redact.h"

namespace bm::keystats {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point At(int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

// The verbs as the decoder hands them: static texts.
constexpr std::string_view kSet = "set";
constexpr std::string_view kGet = "get";
constexpr std::string_view kMset = "mset";
constexpr std::string_view kRpush = "rpush";

// Gives the verb twice, once as the decoded name and once as the text of the command word. With
// `lengths` empty the sizes expected below are those of the argument texts.
void Observe(ServerStats& s, std::string_view verb, std::vector<std::string_view> args, int64_t t,
             std::vector<uint32_t> lengths = {}) {
  s.Observe(verb, verb, args, lengths, At(t));
}

TEST(KeyStats, BigValuesAreTheLargestPerKeyWithTrueLengths) {
  Options o;
  // Five keys with large values compete for three places, so keeping the largest and dropping the
  // rest are both exercised.
  o.bigValues = 3;
  ServerStats s("127.0.0.1:6379", o);
  const std::string v2k(2000, 'x'), v5k(5000, 'x'), v100(100, 'x');
  Observe(s, kSet, {"small", v100}, 60);  // below the floor
  Observe(s, kSet, {"a", v2k}, 61);
  Observe(s, kSet, {"a", v5k}, 62);                // the larger of a's values
  Observe(s, kRpush, {"list", v2k, v2k}, 63);      // the elements of one command add up
  Observe(s, kMset, {"m1", v100, "m2", v2k}, 64);  // each key its own value
  // A long message: the value is a stand-in, its true length comes beside it.
  Observe(s, kSet, {"huge", "?"}, 65, {4, 8u << 20});
  Observe(s, kSet, {"b", v2k}, 66);  // smaller than the three kept
  std::vector<Window> w;
  // The greatest possible time counts as past the end of any window, so the window still open is
  // handed over too.
  s.Take(std::numeric_limits<int64_t>::max(), w);
  // Seconds 60 to 66 all lie in the minute that starts at 60, hence one window.
  ASSERT_EQ(w.size(), 1u);
  ASSERT_EQ(w[0].bigValues.size(), 3u);
  EXPECT_EQ(w[0].bigValues[0].key, "huge");
  EXPECT_EQ(w[0].bigValues[0].bytes, 8u << 20);
  EXPECT_EQ(w[0].bigValues[0].direction, "request");
  EXPECT_EQ(w[0].bigValues[1].key, "a");
  EXPECT_EQ(w[0].bigValues[1].bytes, 5000u);
  EXPECT_EQ(w[0].bigValues[2].key, "list");
  EXPECT_EQ(w[0].bigValues[2].bytes, 4000u);
  EXPECT_EQ(w[0].bigValues[2].verb, "rpush");
  // Request bytes: the command word and every argument's length.
  EXPECT_EQ(w[0].families["set"].commands, 5u);
  // Five times the 3 bytes of "set", then key plus value for each command. For "huge" the given
  // length of 8 MiB counts, not the one byte of its text.
  EXPECT_EQ(w[0].families["set"].requestBytes,
            3 * 5 + (5 + 100) + (1 + 2000) + (1 + 5000) + (4 + (8u << 20)) + (1 + 2000));
  // The verb's 4 bytes, then both pairs: 4 + (2 + 100) + (2 + 2000) = 2108.
  EXPECT_EQ(w[0].families["mset"].requestBytes, 4 + 2 + 100 + 2 + 2000u);
}

TEST(KeyStats, WindowsFollowTheCaptureMinute) {
  Options o;
  KeyStats ks(o);
  ServerStats* s = ks.Server("10.0.0.1:6379");
  // Asking again for the same address must give the same object, or its counts would be split.
  EXPECT_EQ(ks.Server("10.0.0.1:6379"), s);
  Observe(*s, kGet, {"a"}, 120);
  // 179 is the last second of the window that starts at 120.
  Observe(*s, kGet, {"a"}, 179);
  // An inline command has no argument list: the key has to come out of the raw line, here past two
  // spaces.
  s->Observe(kGet, "GET  b", {}, {}, At(180));  // inline; the next minute closes the first
  // The window from 120 ends at 180, so it is due exactly now, while the one that holds "b" stays
  // open.
  std::vector<Window> w = ks.Take(180);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].start, 120);
  EXPECT_EQ(w[0].server, "10.0.0.1:6379");
  ASSERT_EQ(w[0].hotKeys.size(), 1u);
  EXPECT_EQ(w[0].hotKeys[0].key, "a");
  EXPECT_EQ(w[0].hotKeys[0].count, 2u);
  EXPECT_EQ(w[0].hotKeys[0].verbs.at("get"), 2u);
  // The current window is taken once its minute has passed, without traffic.
  EXPECT_TRUE(ks.Take(239).empty());
  w = ks.Take(240);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].start, 180);
  ASSERT_EQ(w[0].hotKeys.size(), 1u);
  EXPECT_EQ(w[0].hotKeys[0].key, "b");
  // A window is handed over once; nothing is left after the two takes.
  EXPECT_TRUE(ks.Take(std::numeric_limits<int64_t>::max()).empty());
}

TEST(KeyStats, OneWindowForAWholeCaptureAndServersBeyondTheLimitShareOne) {
  Options o;
  // A length of 0 switches the minutes off: commands an hour apart still fall into one window,
  // whose start is 0.
  o.windowSeconds = 0;
  KeyStats ks(o);
  for (std::size_t i = 0; i < kMaxServers + 3; ++i) {
    ServerStats* s = ks.Server("10.0.0." + std::to_string(i) + ":6379");
    Observe(*s, kGet, {"k"}, static_cast<int64_t>(i) * 3600);
  }
  const std::vector<Window> w = ks.Take(std::numeric_limits<int64_t>::max());
  // The first kMaxServers addresses have a window each, and the three after them share "other".
  ASSERT_EQ(w.size(), kMaxServers + 1);
  for (const Window& x : w) EXPECT_EQ(x.start, 0);
  const auto other = std::find_if(w.begin(), w.end(), [](const Window& x) { return x.server == "other"; });
  ASSERT_NE(other, w.end());
  // One command from each of the three servers beyond the limit, all on key "k".
  EXPECT_EQ(other->hotKeys[0].count, 3u);
}

TEST(Redact, ShapesAndMergesMatchingKeys) {
  // The last two cases fix the edges: an empty segment gets no "?", and neither does the end after
  // a trailing separator.
  const struct {
    const char* key;
    const char* shape;
  } shapes[] = {{"user:4711", "user:?"}, {"user:4711:name", "user:?:?"}, {"session", "?"},
                {"a.b/c", "a.?/?"},      {"user::x", "user::?"},         {"x:", "x:"}};
  for (const auto& c : shapes) EXPECT_EQ(KeyShape(c.key), c.shape) << c.key;

  Result<std::shared_ptr<const Redactor>> bad = Redactor::New("user:(");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("invalid key-stats-redact pattern \"user:(\""), std::string::npos);

  Result<std::shared_ptr<const Redactor>> r = Redactor::New("^user:");
  ASSERT_TRUE(r.ok());
  Window w;
  // user:1 and user:2 become one entry with count 5 + 3 = 8 and error 1 + 1 = 2, while cart:9 does
  // not match and keeps its name.
  w.hotKeys = {HotKey{"user:1", 5, 1, {{"get", 5}}}, HotKey{"cart:9", 4, 0, {{"get", 4}}},
               HotKey{"user:2", 3, 1, {{"set", 3}}}};
  w.bigValues = {BigValue{"user:3", "set", 5000, "request"}};
  (*r)->Apply(w);
  ASSERT_EQ(w.hotKeys.size(), 2u);
  EXPECT_EQ(w.hotKeys[0].key, "user:?");
  EXPECT_EQ(w.hotKeys[0].count, 8u);
  EXPECT_EQ(w.hotKeys[0].error, 2u);
  EXPECT_EQ(w.hotKeys[0].verbs.at("set"), 3u);
  EXPECT_EQ(w.hotKeys[1].key, "cart:9");
  EXPECT_EQ(w.bigValues[0].key, "user:?");
}

TEST(KeyStatsJson, RoundTripShapeErrorsAndMerge) {
  Window a;
  a.server = "s:1";
  a.start = 60;
  a.keysCounted = 10;
  a.errorBound = 1;
  a.hotKeys = {HotKey{"k", 6, 1, {{"get", 6}}}, HotKey{"<b>", 4, 0, {{"set", 4}}}};
  a.bigValues = {BigValue{"blob", "set", 5000, "request"}};
  a.families["get"] = FamilyBytes{6, 60, 0};
  // The windows are compared through their JSON, so a field that the reader lost would show up as
  // a difference in the second text.
  Result<Window> back = WindowFromJson(ToJson(a));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(ToJson(*back), ToJson(a));

  const struct {
    const char* patch;
    const char* error;
  } bad[] = {
      {R"([{"op":"replace","path":"/hot_keys/1/count","value":-1}])", "hot_keys[1].count: not a count"},
      {R"([{"op":"remove","path":"/server"}])", "server: not a text"},
      {R"([{"op":"replace","path":"/big_values/0/direction","value":"up"}])",
       "big_values[0].direction: not request or reply"},
      {R"([{"op":"replace","path":"/hot_keys","value":{}}])", "hot_keys: not a list"},
  };
  for (const auto& c : bad) {
    // The patch is applied to a fresh copy of the valid JSON, so a case has one fault and the
    // message must name its path.
    Result<Window> w = WindowFromJson(ToJson(a).patch(nlohmann::json::parse(c.patch)));
    ASSERT_FALSE(w.ok()) << c.patch;
    EXPECT_EQ(w.error().message(), c.error);
  }

  Window b = a;
  b.start = 120;
  // "<b>" is in both windows: 4 + 5 = 9 lifts it above "k", and its errors add up to 0 + 2.
  b.hotKeys = {HotKey{"<b>", 5, 2, {{"get", 5}}}};
  b.bigValues = {BigValue{"blob", "append", 7000, "request"}, BigValue{"x", "set", 2000, "request"}};
  // The limits are 10 hot keys and 1 big value. "blob" keeps the larger of 5000 and 7000 instead
  // of their sum, and "x" falls to the limit.
  const Window m = Merge({a, b}, 10, 1);
  EXPECT_EQ(m.start, 60);
  EXPECT_EQ(m.errorBound, 2u);
  ASSERT_EQ(m.hotKeys.size(), 2u);
  EXPECT_EQ(m.hotKeys[0].key, "<b>");
  EXPECT_EQ(m.hotKeys[0].count, 9u);
  EXPECT_EQ(m.hotKeys[0].error, 2u);
  EXPECT_EQ(m.hotKeys[0].verbs.at("set"), 4u);
  ASSERT_EQ(m.bigValues.size(), 1u);
  EXPECT_EQ(m.bigValues[0].bytes, 7000u);
  // b is a copy of a, so its 6 get commands are counted a second time.
  EXPECT_EQ(m.families.at("get").commands, 12u);
}

}  // namespace
}  // namespace bm::keystats
