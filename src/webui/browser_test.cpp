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

#include "testsupport/page_driver.h"
#include "testsupport/wait.h"
#include "webui/assets.h"

namespace bm::webui {
namespace {

using nlohmann::json;

// A Status that failed shows its message.
#define ASSERT_OK(status)                     \
  if (const Status st_ = (status); !st_.ok()) \
  return GTEST_FAIL_AT(__FILE__, __LINE__) << st_.error().message()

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
// A caller's name has no dots (the agent makes them underscores).
constexpr char kCallerText[] =
    R"x(<img src=x onerror="document['documentElement']['setAttribute']('data-pwned','caller')">)x";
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
    server_.Get("/api/verbs",
                Api([this](const httplib::Request& req, httplib::Response& res) { Verbs(req, res); }));
    server_.Get("/api/metric-series",
                Api([this](const httplib::Request& req, httplib::Response& res) { MetricSeries(req, res); }));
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
  Handler Api(const Handler& h) {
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
      if (const auto since = req.get_param_value("since"); req.path != "/api/agents" &&
                                                           req.path != "/api/family" && since.empty() &&
                                                           (!req.has_param("from") || !req.has_param("to"))) {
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

  // The range asked for: since=S, or from=F&to=T.
  static std::pair<int64_t, int64_t> RangeOf(const httplib::Request& req) {
    if (req.has_param("from"))
      return {std::stoll(req.get_param_value("from")), std::stoll(req.get_param_value("to"))};
    return {Now() - std::stoll(req.get_param_value("since")) + 1, Now()};
  }

  void Top(const httplib::Request& req, httplib::Response& res) {
    if (answers_.top_status != 200) return Json(res, answers_.top_status, {{"error", "bad since"}});
    // Plain variables: lambdas below use them (clang 14 cannot capture bindings).
    const std::pair<int64_t, int64_t> range = RangeOf(req);
    const int64_t from = range.first, to = range.second;
    const bool sparks = req.get_param_value("sparks") == "1";
    auto family = [&](const char* id, const char* verb, const char* digest, int64_t count, double time_us,
                      double mean_us, double p99_us, double share) {
      json f{{"id", id},           {"verb", verb},       {"digest", digest}, {"count", count},
             {"time_us", time_us}, {"mean_us", mean_us}, {"p99_us", p99_us}, {"share", share}};
      if (std::string(id) == kTopId) f["errors"] = 3, f["redirects"] = 2;
      if (sparks && count > 0) {
        // The family's busiest second last but one: a peak the line shows.
        json points = json::array();
        for (int i = kFamilyPoints; i >= 1; --i) points.push_back({to - i, i == 2 ? 90 : 10});
        f["spark"] = {{"step", 1}, {"points", points}};
      }
      return f;
    };
    Json(res, 200,
         {{"from", from},
          {"to", to},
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
    const auto [from, to] = RangeOf(req);
    // Past an hour only minutes remain, as in the collector.
    const int step = to - from >= 3600 ? 60 : 1;
    json points = json::array();
    // The newest seconds, one of them missing: a gap the charts must take.
    for (int i = n; i >= 0; --i) {
      if (i == 5) continue;
      const int64_t ts = (to - i * step) / step * step;
      points.push_back(
          {ts, family ? 700 + 40 * (i % 5) : 4000 + 300 * (i % 7), 70.0 + i, 400.0 + 25 * (i % 4)});
    }
    Json(res, 200, {{"step", step}, {"points", points}});
  }

  void Verbs(const httplib::Request& req, httplib::Response& res) {
    const auto [from, to] = RangeOf(req);
    auto verb = [](const char* v, int64_t count, double time_us, double p99_us, double share) {
      return json{{"verb", v},        {"count", count}, {"time_us", time_us}, {"mean_us", time_us / count},
                  {"p99_us", p99_us}, {"share", share}};
    };
    Json(res, 200,
         {{"from", from},
          {"to", to},
          {"verbs",
           {verb("get", 123459, 9876660.0, 450.5, 0.61), verb("set", 50000, 4000000.0, 900.0, 0.247),
            verb(kSvgText, 27000, 2300000.0, 1200.0, 0.142)}}});
  }

  // Per-second points of the chart's metrics over the newest kServerPoints
  // seconds.
  void MetricSeries(const httplib::Request& req, httplib::Response& res) {
    const int64_t to = RangeOf(req).second;
    const std::string group = req.get_param_value("group");
    auto series = [&](const std::string& name, const char* kind, auto value) {
      json points = json::array();
      for (int i = kServerPoints; i >= 1; --i) points.push_back({to - i, value(i)});
      return json{{"name", name}, {"kind", kind}, {"points", points}};
    };
    json out = json::array();
    if (group == "connections") {
      out.push_back(series("agents.x.connections.close.fin.tput", "increase", [](int i) { return i % 3; }));
      out.push_back(
          series("agents.x.connections.open.syn.tput", "increase", [](int i) { return 2 + i % 4; }));
      out.push_back(series("agents.x.connections.tracked.count", "last", [](int i) { return 40 + i; }));
    } else if (group == "capture") {
      out.push_back(
          series("agents.all.libpcap.lo.packets_captured.tput", "increase", [](int) { return 9000; }));
      // Two seconds with drops: 7 and 5 packets.
      out.push_back(series("agents.all.libpcap.lo.packets_dropped.tput", "increase", [](int i) {
        return i == 4 ? 7 : i == 9 ? 5 : 0;
      }));
    } else if (group == "latency") {
      // Out of order on purpose: the chart stacks the fastest band first.
      out.push_back(series("host.totals.queries.latency.band_0000500us_0001000us.count", "sum",
                           [](int) { return 30; }));
      out.push_back(series("host.totals.queries.latency.band_0000000us_0000100us.count", "sum",
                           [](int) { return 3000; }));
      out.push_back(series("host.totals.queries.latency.band_0000100us_0000500us.count", "sum",
                           [](int) { return 900; }));
    } else {
      return Json(res, 400, {{"error", "group is connections, capture or latency"}});
    }
    Json(res, 200, {{"step", 1}, {"series", out}});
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
    Json(
        res, 200,
        {{"metrics",
          {{{"host", "cache-01:6379"},
            {"name", "agents.x.connections.opened.tput"},
            {"kind", "increase"},
            {"value", 12.5}},
           {{"host", "cache-01:6379"}, {"name", "agents.x.packets.dropped.tput"}, {"value", 0}},
           {{"host", kSvgText}, {"name", kIframeText}, {"value", 3}},
           // The agent's per-caller figures (the busiest clients) and a
           // latency band: shown in their own panels, not in the table.
           {{"host", "cache-01:6379"},
            {"name", "host.callers.10_0_0_7.tput"},
            {"kind", "sum"},
            {"value", 300}},
           {{"host", "cache-01:6379"},
            {"name", "host.callers.10_0_0_7.time_us"},
            {"kind", "sum"},
            {"value", 6000}},
           {{"host", "cache-02:6379"},
            {"name", "host.callers.10_0_0_7.tput"},
            {"kind", "sum"},
            {"value", 100}},
           {{"host", "cache-02:6379"},
            {"name", "host.callers.10_0_0_7.time_us"},
            {"kind", "sum"},
            {"value", 2000}},
           {{"host", "cache-01:6379"},
            {"name", "host.callers.192_168_1_20.tput"},
            {"kind", "sum"},
            {"value", 5000}},
           {{"host", "cache-01:6379"},
            {"name", "host.callers.192_168_1_20.time_us"},
            {"kind", "sum"},
            {"value", 2000}},
           {{"host", "cache-01:6379"},
            {"name", std::string("host.callers.") + kCallerText + ".tput"},
            {"kind", "sum"},
            {"value", 1}},
           {{"host", "cache-01:6379"},
            {"name", std::string("host.callers.") + kCallerText + ".time_us"},
            {"kind", "sum"},
            {"value", 0}},
           {{"host", "cache-01:6379"},
            {"name", "host.totals.queries.latency.band_0000000us_0000100us.count"},
            {"kind", "sum"},
            {"value", 10}},
           // Error replies of a verb (two hosts) and of a caller.
           // The totals over every code (left aside), the engine's copies
           // (left aside) and the redirections (not failures).
           {{"host", "cache-01:6379"},
            {"name", "host.totals.queries.errors.tput"},
            {"kind", "sum"},
            {"value", 9}},
           {{"host", "cache-01:6379"},
            {"name", "host.totals.queries.errors.wrongtype.tput"},
            {"kind", "sum"},
            {"value", 4}},
           {{"host", "cache-02:6379"},
            {"name", "host.totals.queries.errors.wrongtype.tput"},
            {"kind", "sum"},
            {"value", 3}},
           {{"host", "cache-01:6379"},
            {"name", "host.totals.queries.errors.redis.wrongtype.tput"},
            {"kind", "sum"},
            {"value", 4}},
           {{"host", "cache-01:6379"},
            {"name", "host.totals.queries.errors.moved.tput"},
            {"kind", "sum"},
            {"value", 2}},
           {{"host", "cache-01:6379"}, {"name", "host.verbs.set.errors.tput"}, {"kind", "sum"}, {"value", 6}},
           {{"host", "cache-01:6379"},
            {"name", "host.verbs.set.errors.wrongtype.tput"},
            {"kind", "sum"},
            {"value", 4}},
           {{"host", "cache-02:6379"},
            {"name", "host.verbs.set.errors.oom.tput"},
            {"kind", "sum"},
            {"value", 3}},
           {{"host", "cache-01:6379"},
            {"name", "host.verbs.set.errors.moved.tput"},
            {"kind", "sum"},
            {"value", 2}},
           {{"host", "cache-01:6379"},
            {"name", "host.callers.10_0_0_7.errors.tput"},
            {"kind", "sum"},
            {"value", 9}},
           {{"host", "cache-01:6379"},
            {"name", "host.callers.10_0_0_7.errors.wrongtype.tput"},
            {"kind", "sum"},
            {"value", 7}},
           {{"host", "cache-01:6379"},
            {"name", "host.callers.10_0_0_7.errors.ask.tput"},
            {"kind", "sum"},
            {"value", 2}},
           // A family's error replies: in the top list's column, not in this table.
           {{"host", "cache-01:6379"},
            {"name", std::string("host.queries.q.") + kTopId + ".errors.wrongtype.tput"},
            {"kind", "sum"},
            {"value", 1}}}}});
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
           {{{"key", "user:1"},
             {"count", 120},
             {"verbs", {{"get", 100}, {"set", 20}}},
             {"error", 0},
             {"server", "127.0.0.1:6379"},
             {"host", "7"}},
            {{"key", kImgDigest},
             {"count", 3},
             {"verbs", {{"get", 3}}},
             {"error", 1},
             {"server", "127.0.0.1:6379"},
             {"host", "7"}}}},
          {"hot_keys_error_bound", 1},
          {"big_values",
           {{{"key", kSvgText},
             {"verb", "set"},
             {"bytes", 8388608},
             {"direction", "request"},
             {"server", "127.0.0.1:6379"},
             {"host", "7"}}}}});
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

std::string Escaped(const std::string& text) {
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
    for (const char* element : {"<img", "<iframe"}) {
      EXPECT_EQ(markup.find(element), std::string::npos) << element;
    }
    // (The page draws sparklines as <svg> of its own: that no client text
    // became one is checked in the live document, by the clicking test.)
    EXPECT_EQ(Count(markup, "<script"), 2);

    // It refreshed by itself, one refresh at a time, over relative /api URLs.
    EXPECT_GE(collector.Requests("/api/top"), 3);
    for (const char* path :
         {"/api/top", "/api/series", "/api/family", "/api/capture", "/api/agents", "/api/verbs"}) {
      // A refresh asks for the server's and the family's series at once.
      EXPECT_LE(collector.MostInFlight(path), path == std::string("/api/series") ? 2 : 1) << path;
    }
    // ... and the three charts of other metrics.
    EXPECT_LE(collector.MostInFlight("/api/metric-series"), 3);
    const std::vector<std::string> top = collector.Queries("/api/top");
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.front(), "limit=20&since=300&sparks=1");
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
  EXPECT_EQ(collector.Queries("/api/top").front(), "host=cache-01:6379&limit=20&since=60&sparks=1");
  EXPECT_EQ(collector.Queries("/api/capture").front(), range);
  std::vector<std::string> series = collector.Queries("/api/series");
  ASSERT_GE(series.size(), 2u);
  series.resize(2);  // the first refresh: the server's and the family's
  std::sort(series.begin(), series.end());
  EXPECT_EQ(series,
            (std::vector<std::string>{std::string("host=cache-01:6379&id=") + kTopId + "&since=60", range}));
  EXPECT_NE(Inner(dom, "host", "select").find("<option value=\"cache-01:6379\">"), std::string::npos);
}

// The page as an operator uses it, with real clicks: the verb and client
// tables sort by the heading clicked, a family's row opens its details and
// the close button shuts them, a drag across the throughput chart chooses a
// range that every request then asks for, and the range list changes it
// again. Drops show in red, the latency bands stack fastest first, every
// family has its sparkline, and a p99 over a range says it is the largest
// per-second one.
TEST_F(PageTest, ClicksSortOpenAndChooseARange) {
  FakeCollector collector(true, Answers{});
  Result<std::unique_ptr<testsupport::PageDriver>> started = testsupport::PageDriver::Start({.height = 1200});
  ASSERT_TRUE(started.ok()) << started.error().message();
  testsupport::PageDriver& page = *started.value();
  ASSERT_OK(page.Load(collector.Url("#since=300")));
  auto js = [&](const std::string& expression) {
    Result<json> v = page.Evaluate(expression);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? v.value() : json();
  };
  auto column = [&](const std::string& table, int n) {
    return js("[...document.querySelectorAll('#" + table + " tbody tr')].map(tr => tr.cells[" +
              std::to_string(n) + "].textContent)");
  };
  auto shot = [&](const std::string& name) {
    Status st = page.Screenshot(testsupport::ArtifactPath("webui-" + name + ".png"));
    EXPECT_TRUE(st.ok()) << st.error().message();
  };
  ASSERT_OK(
      page.WaitFor("document.querySelectorAll('#top-families tbody tr[data-id]').length === 5 && "
                   "document.querySelectorAll('#verbs tbody tr[data-verb]').length === 3 && "
                   "document.querySelectorAll('#callers tbody tr').length === 3 && "
                   "document.getElementById('chart-bands').dataset.bands === '0,100,500'",
                   {}, "document.getElementById('status').textContent"));
  shot("operator");

  // Tables in the answers' order by time; a heading sorts, a second click
  // turns the order round, a figure's heading starts from the largest.
  EXPECT_EQ(column("verbs", 0), json({"get", "set", kSvgText}));
  EXPECT_EQ(column("verbs", 7), json({"–", "7", "–"}));
  EXPECT_EQ(js("[...document.querySelectorAll('#top-families td.errors')].map(td => td.textContent)"),
            json({"3 (+2 redirects)", "–", "–", "–", "–"}));
  EXPECT_EQ(page.Text("#total-errors").value(), "7");
  EXPECT_EQ(js("document.getElementById('total-errors').classList.contains('bad')"), true);
  EXPECT_EQ(
      js("document.querySelector('#verbs tbody tr[data-verb=set] td.errors').classList.contains('bad')"),
      true);
  ASSERT_OK(page.Click("#verbs th[data-key=verb]"));
  EXPECT_EQ(column("verbs", 0), json({kSvgText, "get", "set"}));  // '<' sorts before letters
  EXPECT_EQ(js("document.querySelector('#verbs th[data-key=verb]').getAttribute('aria-sort')"), "ascending");
  ASSERT_OK(page.Click("#verbs th[data-key=verb]"));
  EXPECT_EQ(column("verbs", 0), json({"set", "get", kSvgText}));
  ASSERT_OK(page.Click("#verbs th[data-key=p99_us]"));
  EXPECT_EQ(column("verbs", 5), json({"1.20 ms", "900 µs", "451 µs"}));
  EXPECT_EQ(js("document.querySelector('#verbs thead').textContent.includes('peak 1 s p99')"), true);

  // The busiest clients: one caller of two hosts summed, its address as
  // dots again, its share of the callers' time.
  EXPECT_EQ(column("callers", 0), json({"10.0.0.7", "192.168.1.20", kCallerText}));
  EXPECT_EQ(column("callers", 1), json({"400", "5000", "1"}));
  EXPECT_EQ(column("callers", 3), json({"80.0 %", "20.0 %", "0.0 %"}));
  EXPECT_EQ(column("callers", 4), json({"7", "–", "–"}));
  ASSERT_OK(page.Click("#callers th[data-key=count]"));
  EXPECT_EQ(column("callers", 0), json({"192.168.1.20", "10.0.0.7", kCallerText}));
  // The other metrics' table leaves out what has a panel of its own.
  EXPECT_EQ(js("[...document.querySelectorAll('#capture-metrics td.name')].some(td => "
               "/^host\\.(callers|verbs|queries|totals\\.queries\\.latency)\\./.test(td.textContent))"),
            false);

  // Drops in red, with their count; the charts have their points.
  EXPECT_EQ(page.Text("#capture-drops").value(), "12 dropped in the range");
  EXPECT_EQ(js("document.getElementById('capture-drops').classList.contains('bad')"), true);
  for (const char* id : {"chart-connections", "chart-capture", "chart-bands"}) {
    EXPECT_GT(
        std::stoi(js(std::string("document.getElementById('") + id + "').dataset.points").get<std::string>()),
        0)
        << id;
  }
  // Sparklines: one per family with commands, its peak in its title.
  EXPECT_EQ(js("[...document.querySelectorAll('#top-families td.spark')].map(td => td.dataset.points)"),
            json({"12", "12", "12", "0", "12"}));
  EXPECT_EQ(js("document.querySelector('#top-families td.spark').title"),
            "queries/s over the range; peak 90.0 /s");
  // No client text became an element: the only <svg> are the sparklines.
  EXPECT_EQ(
      js("document.querySelectorAll('svg').length === document.querySelectorAll('td.spark > svg').length"),
      true);
  EXPECT_EQ(js("document.documentElement.hasAttribute('data-pwned')"), false);

  // A family's details open on a click of its row and close on the button.
  ASSERT_OK(page.Click(std::string("#top-families tr[data-id='") + kImgId + "'] td.count"));
  ASSERT_OK(
      page.WaitFor("!document.getElementById('family').hidden && "
                   "document.getElementById('family-samples').tBodies[0].rows.length === 3",
                   {},
                   "[location.hash, window.scrollY, document.getElementById('family').hidden, "
                   "document.getElementById('family-samples').tBodies[0].rows.length, "
                   "document.getElementById('status').textContent]"));
  EXPECT_EQ(page.Text("#family-id").value(), kImgId);
  EXPECT_NE(js("location.hash").get<std::string>().find(std::string("family=") + kImgId), std::string::npos);
  shot("operator-family");
  ASSERT_OK(page.Click("#family-close"));
  ASSERT_OK(page.WaitFor("document.getElementById('family').hidden"));

  // A drag across the throughput chart chooses that part of the range.
  const size_t asked = collector.Queries("/api/top").size();
  ASSERT_OK(page.Drag("#chart-server-tput canvas", 0.4, 0.8));
  ASSERT_OK(page.WaitFor("/from=\\d+&to=\\d+/.test(location.hash)", {}, "location.hash"));
  EXPECT_EQ(js("document.getElementById('range').value"), "custom");
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const auto q = collector.Queries("/api/top");
        return q.size() > asked && q.back().find("from=") != std::string::npos;
      },
      std::chrono::seconds(10)));
  {
    std::smatch m;
    const std::string q = collector.Queries("/api/top").back();
    ASSERT_TRUE(std::regex_search(q, m, std::regex("from=(\\d+).*to=(\\d+)"))) << q;
    const int64_t from = std::stoll(m[1]), to = std::stoll(m[2]), now = std::time(nullptr);
    // Within the 300 s shown, about its 4th to 8th tenth.
    EXPECT_GT(from, now - 300);
    EXPECT_LT(to, now);
    EXPECT_GT(to - from, 60) << q;
    EXPECT_LT(to - from, 180) << q;
    for (const char* path : {"/api/series", "/api/verbs", "/api/capture", "/api/metric-series"}) {
      ASSERT_TRUE(testsupport::Eventually(
          [&] { return collector.Queries(path).back().find(m[1].str()) != std::string::npos; },
          std::chrono::seconds(10)))
          << path << ": " << collector.Queries(path).back();
    }
  }
  ASSERT_OK(page.WaitFor("document.getElementById('range-text').textContent.includes('chosen on a chart')",
                         {}, "document.getElementById('range-text').textContent"));

  // The range list again: a day, where only minutes remain and the latency
  // chart says its p99 is each minute's largest per-second one.
  ASSERT_OK(page.Choose("#range", "86400"));
  ASSERT_OK(
      page.WaitFor("location.hash.includes('since=86400') && "
                   "document.getElementById('server-latency-unit').textContent.includes('largest')",
                   {}, "document.getElementById('server-latency-unit').textContent"));
  EXPECT_EQ(page.Text("#server-latency-unit").value(), "mean and the largest per-second p99 of each minute");
  EXPECT_EQ(js("location.hash.includes('from=')"), false);
  // Rates follow the range's length: the same counts over a day.
  ASSERT_OK(page.WaitFor(
      "document.querySelector('#verbs tbody tr[data-verb=get] td.tput').textContent === '1.43 /s'", {},
      "document.querySelector('#verbs tbody tr[data-verb=get] td.tput').textContent"));
  shot("operator-day");
  EXPECT_EQ(page.Console(), std::vector<std::string>{});
  EXPECT_EQ(collector.Unknown(), std::vector<std::string>{});
}

}  // namespace
}  // namespace bm::webui
