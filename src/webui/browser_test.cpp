// The page in headless Chromium against a stand-in collector that serves
// the embedded files and canned API answers; the rendered document is read
// back and checked. Each scenario starts the browser once.
#include "testsupport/browser.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "webui/assets.h"

namespace bm::webui {
namespace {

using nlohmann::json;

constexpr char kTopId[] = "1f2e3d4c5b6a7988";
constexpr char kImgId[] = "badbadbadbad0001";
constexpr char kScriptId[] = "badbadbadbad0002";
constexpr char kUnknownId[] = "00000000000000ff";
constexpr char kNoP99Id[] = "00000000000000ee";

// Client-controlled texts that run script when a page writes them as markup.
// Each one marks the document when it runs, which the dump shows.
constexpr char kImgDigest[] =
    R"x(<img src=x onerror="document.documentElement.setAttribute('data-pwned','img')">)x";
constexpr char kScriptDigest[] =
    R"x("</script><script>document.documentElement.setAttribute('data-pwned','script')</script>)x";
constexpr char kSvgText[] = R"x(<svg onload="document.documentElement.setAttribute('data-pwned','svg')">)x";
constexpr char kIframeText[] =
    R"x(<iframe src="javascript:parent.document.documentElement.setAttribute('data-pwned','iframe')"></iframe>)x";

constexpr int kServerPoints = 30;
constexpr int kFamilyPoints = 12;

// The canned answers of one scenario, following the collector's contract.
struct Answers {
  int top_status = 200;
  int family_status = 200;
};

// Stands in for the collector's HTTP server: the page's files from
// FindAsset, canned JSON under /api, and a record of what was asked.
class FakeCollector {
 public:
  FakeCollector(bool policy, Answers answers) : policy_(policy), answers_(answers) {
    server_.Get("/api/top",
                Api([this](const httplib::Request& req, httplib::Response& res) { Top(req, res); }));
    server_.Get("/api/series",
                Api([this](const httplib::Request& req, httplib::Response& res) { Series(req, res); }));
    server_.Get("/api/family",
                Api([this](const httplib::Request& req, httplib::Response& res) { Family(req, res); }));
    server_.Get("/api/capture",
                Api([this](const httplib::Request& req, httplib::Response& res) { Capture(req, res); }));
    server_.Get("/api/agents",
                Api([this](const httplib::Request& req, httplib::Response& res) { Agents(req, res); }));
    server_.Get("/api/keys",
                Api([this](const httplib::Request& req, httplib::Response& res) { Keys(req, res); }));
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { File(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeCollector() {
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& fragment) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + fragment;
  }

  int Requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_[path];
  }
  int MostInFlight(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return most_in_flight_[path];
  }
  std::vector<std::string> Queries(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_[path];
  }
  std::vector<std::string> Unknown() {
    std::lock_guard<std::mutex> lock(mu_);
    return unknown_;
  }

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Counts requests, the most at once per path, and their query strings.
  Handler Api(Handler h) {
    return [this, h](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++requests_[req.path];
        const int now = ++in_flight_[req.path];
        if (now > most_in_flight_[req.path]) most_in_flight_[req.path] = now;
        std::string q;
        for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
        queries_[req.path].push_back(q);
      }
      if (const auto since = req.get_param_value("since");
          req.path != "/api/agents" && req.path != "/api/family" && since.empty()) {
        Json(res, 400, {{"error", "since is missing"}});
      } else {
        h(req, res);
      }
      std::lock_guard<std::mutex> lock(mu_);
      --in_flight_[req.path];
    };
  }

  static void Json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  static int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

  void Top(const httplib::Request& req, httplib::Response& res) {
    if (answers_.top_status != 200) return Json(res, answers_.top_status, {{"error", "bad since"}});
    const int64_t since = std::stoll(req.get_param_value("since"));
    auto family = [](const char* id, const char* verb, const char* digest, int64_t count, double time_us,
                     double mean_us, double p99_us, double share) {
      return json{{"id", id},           {"verb", verb},       {"digest", digest}, {"count", count},
                  {"time_us", time_us}, {"mean_us", mean_us}, {"p99_us", p99_us}, {"share", share}};
    };
    Json(res, 200,
         {{"from", Now() - since + 1},
          {"to", Now()},
          {"total", {{"count", 200456}, {"time_us", 16190000.0}, {"mean_us", 80.8}, {"p99_us", 950.0}}},
          {"families",
           {family(kTopId, "get", "get ?", 123456, 9876543.0, 80.0, 450.5, 0.61),
            family(kImgId, "set", kImgDigest, 50000, 4000000.0, 80.0, 900.0, 0.247),
            family(kScriptId, kSvgText, kScriptDigest, 27000, 2300000.0, 85.2, 1200.0, 0.142),
            family(kUnknownId, "hgetall", "", 0, 13457.0, 0.0, 0.0, 0.001),
            // Its seconds fed no quantile: no p99 was sent.
            family(kNoP99Id, "get", "get ?", 3, 117.0, 39.0, 0.0, 0.0005)}}});
  }

  void Series(const httplib::Request& req, httplib::Response& res) {
    const bool family = req.has_param("id");
    const int n = family ? kFamilyPoints : kServerPoints;
    json points = json::array();
    // The newest seconds, one of them missing: a gap the charts must take.
    for (int i = n; i >= 0; --i) {
      if (i == 5) continue;
      const int64_t ts = Now() - i;
      points.push_back(
          {ts, family ? 700 + 40 * (i % 5) : 4000 + 300 * (i % 7), 70.0 + i, 400.0 + 25 * (i % 4)});
    }
    Json(res, 200, {{"step", 1}, {"points", points}});
  }

  void Family(const httplib::Request& req, httplib::Response& res) {
    if (answers_.family_status != 200)
      return Json(res, answers_.family_status, {{"error", "unknown family"}});
    const std::string id = req.get_param_value("id");
    json samples = json::array();
    samples.push_back(
        {{"ts", Now() - 1}, {"host", kSvgText}, {"duration_us", 812.0}, {"text", kScriptDigest}});
    samples.push_back(
        {{"ts", Now() - 2}, {"host", "cache-01:6379"}, {"duration_us", 95.0}, {"text", kImgDigest}});
    samples.push_back(
        {{"ts", Now() - 9}, {"host", "cache-01:6379"}, {"duration_us", 64.0}, {"text", "set k v"}});
    Json(res, 200, {{"id", id}, {"verb", "set"}, {"digest", kImgDigest}, {"samples", samples}});
  }

  void Capture(const httplib::Request&, httplib::Response& res) {
    Json(res, 200,
         {{"metrics",
           {{{"host", "cache-01:6379"},
             {"name", "agents.x.connections.opened.tput"},
             {"kind", "increase"},
             {"value", 12.5}},
            {{"host", "cache-01:6379"}, {"name", "agents.x.packets.dropped.tput"}, {"value", 0}},
            {{"host", kSvgText}, {"name", kIframeText}, {"value", 3}}}}});
  }

  void Agents(const httplib::Request&, httplib::Response& res) {
    Json(res, 200,
         {{"agents",
           {{{"host", "cache-01:6379"},
             {"hostname", "cache-01"},
             {"version", "1.4.2"},
             {"first_seen", Now() - 7200},
             {"last_checkin", Now() - 12},
             {"checkins", 121}},
            {{"host", kSvgText},
             {"hostname", kImgDigest},
             {"version", kIframeText},
             {"first_seen", Now() - 600},
             {"last_checkin", Now() - 400},
             {"checkins", 4}}}}});
  }

  // Key names are the clients' texts: hostile ones among them.
  void Keys(const httplib::Request&, httplib::Response& res) {
    Json(res, 200,
         {{"hot_keys",
           {{{"key", "user:1"}, {"count", 120}, {"verbs", {{"get", 100}, {"set", 20}}}, {"error", 0},
             {"server", "127.0.0.1:6379"}, {"host", "7"}},
            {{"key", kImgDigest}, {"count", 3}, {"verbs", {{"get", 3}}}, {"error", 1},
             {"server", "127.0.0.1:6379"}, {"host", "7"}}}},
          {"hot_keys_error_bound", 1},
          {"big_values",
           {{{"key", kSvgText}, {"verb", "set"}, {"bytes", 8388608}, {"direction", "request"},
             {"server", "127.0.0.1:6379"}, {"host", "7"}}}}});
  }

  void File(const httplib::Request& req, httplib::Response& res) {
    const Asset* a = FindAsset(req.path);
    if (a == nullptr) {
      std::lock_guard<std::mutex> lock(mu_);
      if (req.path != "/favicon.ico") unknown_.push_back(req.path);
      res.status = 404;
      return;
    }
    if (policy_) res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::string(a->body), std::string(a->content_type));
  }

  const bool policy_;
  const Answers answers_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> requests_;
  std::map<std::string, int> in_flight_;
  std::map<std::string, int> most_in_flight_;
  std::map<std::string, std::vector<std::string>> queries_;
  std::vector<std::string> unknown_;
};

// ---- reading the rendered document -----------------------------------------

// The start tag of the element with this id ("" when absent).
std::string StartTag(const std::string& dom, const std::string& id) {
  const std::size_t at = dom.find(" id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const std::size_t open = dom.rfind('<', at);
  const std::size_t close = dom.find('>', at);
  return dom.substr(open, close - open + 1);
}

std::string Attr(const std::string& tag, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(tag, m, std::regex("\\s" + name + "=\"([^\"]*)\""))) return "";
  return m[1];
}

// The text of an element holding text only (its markup ends at the next '<').
std::string Text(const std::string& dom, const std::string& id) {
  const std::size_t at = dom.find(" id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const std::size_t start = dom.find('>', at) + 1;
  return dom.substr(start, dom.find('<', start) - start);
}

// The body of an element up to its closing tag (no nesting of the same tag).
std::string Inner(const std::string& dom, const std::string& id, const std::string& tag) {
  const std::size_t at = dom.find(" id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const std::size_t start = dom.find('>', at) + 1;
  return dom.substr(start, dom.find("</" + tag + ">", start) - start);
}

// The ids of the top table's rows, in order.
std::vector<std::string> TopIds(const std::string& dom) {
  std::vector<std::string> ids;
  const std::string table = Inner(dom, "top-families", "table");
  const std::regex row("<tr data-id=\"([0-9a-f]{16})\"");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

// The text of a cell (by class) in the top table's row of this family.
std::string TopCell(const std::string& dom, const std::string& id, const std::string& cls) {
  const std::size_t at = dom.find("data-id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const std::string row = dom.substr(at, dom.find("</tr>", at) - at);
  std::smatch m;
  if (!std::regex_search(row, m, std::regex("<td class=\"" + cls + "( [^\"]*)?\"[^>]*>([^<]*)<"))) return "";
  return m[2];
}

int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The document's markup with every attribute value emptied: what is left
// are the elements themselves.
std::string Markup(const std::string& dom) {
  return std::regex_replace(dom, std::regex("\"[^\"]*\""), "\"\"");
}

std::string Escaped(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::FindBrowser().empty())
      GTEST_SKIP() << "chromium is not installed: the page is not tested";
  }

  // Loads the page once; the screenshot is kept under the build directory.
  // The page's console must stay quiet: a script error or anything the
  // policy refused shows there.
  std::string Render(FakeCollector& collector, const std::string& fragment, const std::string& name) {
    std::filesystem::create_directories(BM_TEST_ARTIFACT_DIR);
    const std::string shot = std::string(BM_TEST_ARTIFACT_DIR) + "/webui-" + name + ".png";
    std::filesystem::remove(shot);
    testsupport::BrowserRun run;
    run.url = collector.Url(fragment);
    run.screenshot_path = shot;
    run.height = 1700;  // the whole page
    Result<testsupport::RenderedPage> page = testsupport::RenderPage(run);
    if (!page.ok()) {
      ADD_FAILURE() << page.error().message();
      return "";
    }
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 10000u) << shot;
    EXPECT_EQ(page.value().console, std::vector<std::string>{});
    return page.value().dom;
  }
};

// The same page with and without the policy header: with it, the page must
// still work (nothing inline, no eval); without it, the page's own escaping
// is all that stands between a digest and the document.
TEST_F(PageTest, ShowsTheCollectorsAnswersAndKeepsClientTextAsText) {
  for (const bool policy : {true, false}) {
    SCOPED_TRACE(policy ? "with the policy" : "without the policy");
    FakeCollector collector(policy, Answers{});
    const std::string dom =
        Render(collector, std::string("#since=300&family=") + kImgId, policy ? "live" : "live-no-policy");
    ASSERT_FALSE(dom.empty());

    // The top table in the answer's order, its counts as plain integers.
    EXPECT_EQ(TopIds(dom), (std::vector<std::string>{kTopId, kImgId, kScriptId, kUnknownId, kNoP99Id}));
    EXPECT_EQ(TopCell(dom, kTopId, "count"), "123456");
    EXPECT_EQ(TopCell(dom, kTopId, "verb"), "get");
    EXPECT_EQ(TopCell(dom, kTopId, "share"), "61.0 %");
    EXPECT_EQ(TopCell(dom, kUnknownId, "count"), "0");
    // No p99 reads as none, not as zero; nor does the mean of no command.
    EXPECT_EQ(TopCell(dom, kNoP99Id, "mean"), "39 µs");
    EXPECT_EQ(TopCell(dom, kNoP99Id, "p99"), "–");
    EXPECT_EQ(TopCell(dom, kUnknownId, "mean"), "–");
    EXPECT_EQ(TopCell(dom, kTopId, "p99"), "451 µs");
    EXPECT_EQ(TopCell(dom, kImgId, "digest"), Escaped(kImgDigest));
    EXPECT_EQ(TopCell(dom, kScriptId, "digest"), Escaped(kScriptDigest));
    EXPECT_EQ(StartTag(dom, "family").find(" hidden"), std::string::npos) << "the chosen family is not shown";

    // Every chart draws what its series answered.
    for (const auto& [id, n] :
         std::vector<std::pair<std::string, int>>{{"chart-server-tput", kServerPoints},
                                                  {"chart-server-latency", kServerPoints},
                                                  {"chart-family-tput", kFamilyPoints},
                                                  {"chart-family-latency", kFamilyPoints}}) {
      EXPECT_EQ(Attr(StartTag(dom, id), "data-points"), std::to_string(n)) << id;
    }

    // Over 300 s the time axis has a tick every whole minute of the local
    // clock, each labelled with its own time.
    for (const char* id : {"chart-server-tput", "chart-family-latency"}) {
      SCOPED_TRACE(id);
      const std::string ticks = Attr(StartTag(dom, id), "data-ticks");
      int n = 0;
      const std::regex tick("(\\d+)=([0-9:]+)");
      for (auto it = std::sregex_iterator(ticks.begin(), ticks.end(), tick); it != std::sregex_iterator();
           ++it) {
        const time_t t = std::stoll((*it)[1]);
        std::tm local{};
        localtime_r(&t, &local);
        char want[8];
        std::strftime(want, sizeof want, "%H:%M", &local);
        EXPECT_EQ(local.tm_sec, 0) << ticks;
        EXPECT_EQ((*it)[2].str(), want) << ticks;
        ++n;
      }
      EXPECT_GE(n, 4) << ticks;
    }

    // The chosen family, its samples, the metrics and the agents.
    EXPECT_EQ(Text(dom, "family-digest"), Escaped(kImgDigest));
    EXPECT_EQ(Text(dom, "family-id"), kImgId);
    const std::string samples = Inner(dom, "family-samples", "table");
    EXPECT_EQ(Count(samples, "<td class=\"text\">"), 3);
    EXPECT_NE(samples.find(Escaped(kScriptDigest)), std::string::npos);
    const std::string metrics = Inner(dom, "capture-metrics", "table");
    EXPECT_NE(metrics.find("agents.x.connections.opened.tput</td><td class=\"kind\">increase<"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find(Escaped(kIframeText)), std::string::npos);
    const std::string agents = Inner(dom, "agents", "table");
    EXPECT_NE(agents.find(">cache-01<"), std::string::npos);
    EXPECT_NE(agents.find(">1.4.2<"), std::string::npos);
    EXPECT_TRUE(std::regex_search(agents, std::regex(">1[123] s ago<"))) << "last check-in as its age";
    EXPECT_NE(agents.find(Escaped(kImgDigest)), std::string::npos);
    EXPECT_NE(Inner(dom, "host", "select").find(">cache-01:6379<"), std::string::npos);
    EXPECT_EQ(Attr(StartTag(dom, "status"), "class"), "status ok") << Text(dom, "status");

    // The hot keys and big values, hostile key names as text.
    const std::string hot = Inner(dom, "hot-keys", "table");
    EXPECT_NE(hot.find("<td class=\"key\">user:1</td><td class=\"count num\">120</td>"
                       "<td class=\"verbs\">get 100, set 20</td>"),
              std::string::npos)
        << hot;
    EXPECT_NE(hot.find(Escaped(kImgDigest)), std::string::npos);
    EXPECT_EQ(Text(dom, "hot-keys-bound"), "(counts exceed the true count by at most 1)");
    const std::string big = Inner(dom, "big-values", "table");
    EXPECT_NE(big.find(Escaped(kSvgText)), std::string::npos) << big;
    EXPECT_NE(big.find("<td class=\"bytes num\">8388608</td>"), std::string::npos) << big;

    // No client text became markup or ran.
    const std::string markup = Markup(dom);
    EXPECT_EQ(markup.find(" data-pwned="), std::string::npos);
    for (const char* element : {"<img", "<svg", "<iframe"}) {
      EXPECT_EQ(markup.find(element), std::string::npos) << element;
    }
    EXPECT_EQ(Count(markup, "<script"), 2);

    // It refreshed by itself, one refresh at a time, over relative /api URLs.
    EXPECT_GE(collector.Requests("/api/top"), 3);
    for (const char* path : {"/api/top", "/api/series", "/api/family", "/api/capture", "/api/agents"}) {
      // A refresh asks for the server's and the family's series at once.
      EXPECT_LE(collector.MostInFlight(path), path == std::string("/api/series") ? 2 : 1) << path;
    }
    const std::vector<std::string> top = collector.Queries("/api/top");
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.front(), "limit=20&since=300");
    const std::vector<std::string> family = collector.Queries("/api/family");
    ASSERT_FALSE(family.empty());
    EXPECT_EQ(family.front(), std::string("id=") + kImgId);
    EXPECT_EQ(collector.Unknown(), std::vector<std::string>{});
  }
}

// Failed answers name their endpoint and reason in the status line; what
// did answer is still drawn. The range and host chosen in the URL reach
// every ranged request.
TEST_F(PageTest, ShowsFailedAnswersInTheStatus) {
  FakeCollector collector(true, Answers{.top_status = 400, .family_status = 404});
  const std::string dom =
      Render(collector, std::string("#since=60&host=cache-01:6379&family=") + kTopId, "errors");
  ASSERT_FALSE(dom.empty());
  const std::string status = Text(dom, "status");
  EXPECT_EQ(Attr(StartTag(dom, "status"), "class"), "status error");
  EXPECT_NE(status.find("top: HTTP 400: bad since"), std::string::npos) << status;
  EXPECT_NE(status.find("family: HTTP 404: unknown family"), std::string::npos) << status;
  EXPECT_EQ(Text(dom, "family-digest"), "(no details: HTTP 404: unknown family)");
  EXPECT_EQ(TopIds(dom), std::vector<std::string>{});
  EXPECT_EQ(Attr(StartTag(dom, "chart-server-tput"), "data-points"), std::to_string(kServerPoints));
  EXPECT_NE(Inner(dom, "agents", "table").find(">cache-01<"), std::string::npos);
  EXPECT_GE(collector.Requests("/api/top"), 3) << "a failed refresh stops the page";

  const std::string range = "host=cache-01:6379&since=60";
  ASSERT_FALSE(collector.Queries("/api/top").empty());
  EXPECT_EQ(collector.Queries("/api/top").front(), "host=cache-01:6379&limit=20&since=60");
  EXPECT_EQ(collector.Queries("/api/capture").front(), range);
  std::vector<std::string> series = collector.Queries("/api/series");
  ASSERT_GE(series.size(), 2u);
  series.resize(2);  // the first refresh: the server's and the family's
  std::sort(series.begin(), series.end());
  EXPECT_EQ(series,
            (std::vector<std::string>{std::string("host=cache-01:6379&id=") + kTopId + "&since=60", range}));
  EXPECT_NE(Inner(dom, "host", "select").find("<option value=\"cache-01:6379\">"), std::string::npos);
}

}  // namespace
}  // namespace bm::webui
