// The fleet engine against a real clickhouse-server started by the test on
// loopback, with its own configuration and data in a temporary directory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "collector/clickhouse_store.h"
#include "collector/page_json.h"
#include "net/testing/peers.h"
#include "testsupport/clickhouse_server.h"
#include "testsupport/ports.h"
#include "testsupport/wait.h"

namespace bm::collector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ClickHouseServer;
using testsupport::Eventually;

struct TempDir {
  fs::path dir;
  TempDir() {
    dir = fs::temp_directory_path() /
          ("bm-clickhouse-test-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Forwards connections to a port. Once armed, the answer to the next INSERT
// is taken from the server and the client's connection closed without it,
// and so is every answer after it: the collector sent its rows and never
// heard back, as when it dies or times out right after sending.
class LossyProxy {
 public:
  explicit LossyProxy(uint16_t upstream) : upstream_(upstream), port_(testsupport::FreeTcpPort()) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0) port_ = 0;
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~LossyProxy() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }
  std::atomic<bool> armed{false};
  std::atomic<bool> dead{false};

 private:
  void AcceptLoop() {
    for (;;) {
      const int c = accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      if (stop_) {
        close(c);
        return;
      }
      conns_.emplace_back([this, c] { Relay(c); });
    }
  }
  void Relay(int client) {
    const int up = testsupport::Connect(upstream_);
    char buf[65536];
    pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    bool insert = false;  // the request being answered is an INSERT
    while (up >= 0 && !stop_) {
      if (poll(p, 2, 200) < 0) break;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) break;
        const std::string_view data(buf, static_cast<size_t>(n));
        if (data.substr(0, 5) == "POST ") insert = data.find("query=INSERT") != std::string_view::npos;
        if (!testsupport::SendAll(up, data)) break;
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(up, buf, sizeof buf);
        if (n <= 0) break;
        const bool interim = std::string_view(buf, static_cast<size_t>(n)).substr(0, 12) == "HTTP/1.1 100";
        if (!interim && (dead || (armed && insert))) {
          dead = true;
          break;
        }
        if (!testsupport::SendAll(client, std::string_view(buf, static_cast<size_t>(n)))) break;
      }
    }
    if (up >= 0) close(up);
    close(client);
  }
  uint16_t upstream_;
  uint16_t port_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

class ClickHouseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/clickhouse-server")) GTEST_SKIP() << "clickhouse-server is not installed";
    server_ = std::make_unique<ClickHouseServer>((tmp_.dir / "ch").string());
    ASSERT_TRUE(server_->Start()) << "clickhouse-server did not answer";
    std::ofstream(tmp_.dir / "credentials") << "bm:bm-pass\n";
  }
  std::unique_ptr<Store> Open(const std::string& spool, uint16_t port = 0, uint64_t max_bytes = 64u << 20) {
    StoreOptions o;
    o.path = (tmp_.dir / spool).string();
    o.clickhouse = "clickhouse://127.0.0.1:" + std::to_string(port ? port : server_->http_port()) + "/fleet";
    o.clickhouse_credentials_file = (tmp_.dir / "credentials").string();
    o.max_bytes = max_bytes;
    o.ship_every = 200ms;
    o.now = [this] { return now_.load(); };
    auto s = Store::Open(o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // Waits until the spool is empty and every row handed over was written.
  static bool Shipped(Store& s) {
    return Eventually([&] { return s.stats().spooled_rows == 0; }, 60s, 20ms);
  }
  // seconds [t0, t0 + n) of `families` families and the server for one host.
  static Batch Seconds(uint64_t host, uint32_t t0, int n, int families, double count) {
    Batch b;
    for (int i = 0; i < n; ++i) {
      const uint32_t ts = t0 + static_cast<uint32_t>(i);
      for (int f = 1; f <= families; ++f)
        b.families.push_back({ts, host, static_cast<uint64_t>(f), {count, count * 10, 7}});
      b.totals.push_back({ts, host, {count * families, count * families * 10, 7}});
    }
    return b;
  }
  TempDir tmp_;
  std::unique_ptr<ClickHouseServer> server_;
  std::atomic<uint32_t> now_{1'700'000'000};
};

// Two collectors (one per host) write to one database; either answers for
// the fleet and for each host, and lists both hosts.
TEST_F(ClickHouseStoreTest, TwoCollectorsOneFleet) {
  auto a = Open("a.db");
  auto b = Open("b.db");
  ASSERT_TRUE(a && b);
  const uint32_t t0 = 1'699'999'700;  // minutes and seconds at both ends of the range
  Batch ba = Seconds(11, t0, 250, 3, 2);
  ba.digests.push_back({1, "GET ?", t0});
  ba.checkins.push_back({t0, 11, "1.9.124", "{}"});
  Batch bb = Seconds(22, t0, 250, 2, 5);
  bb.digests.push_back({2, "SET ? ?", t0});
  for (uint32_t i = 0; i < 250; ++i) {
    ba.verbs.push_back({t0 + i, 11, "get", {2, 20, 7}});
    bb.verbs.push_back({t0 + i, 22, "get", {5, 50, 7}});
    ba.others.push_back({t0 + i, 11, "agents.x.connections.opened.tput", 'd', 1});
    bb.others.push_back({t0 + i, 22, "agents.x.connections.opened.tput", 'd', 2});
    ba.others.push_back({t0 + i, 11, "agents.x.connections.open_now", 'g', static_cast<double>(i)});
    bb.others.push_back({t0 + i, 22, "other.name_x", 'g', 1});
  }
  ASSERT_TRUE(a->Write(std::move(ba)));
  ASSERT_TRUE(b->Write(std::move(bb)));
  ASSERT_TRUE(Shipped(*a) && Shipped(*b));

  const Range all{t0 + 10, t0 + 239};  // 230 s: partial first and last minutes
  for (Store* s : {a.get(), b.get()}) {
    auto fleet = s->Top(all, 10, std::nullopt);
    ASSERT_TRUE(fleet.ok()) << fleet.error().message();
    EXPECT_EQ(fleet->total.count, 230.0 * (3 * 2 + 2 * 5));
    ASSERT_EQ(fleet->families.size(), 3u);
    // Family 1 and 2 are on both hosts: 230 * (2 + 5) each; 3 on host 11 only.
    EXPECT_EQ(fleet->families[0].cell.count, 230.0 * 7);
    EXPECT_EQ(fleet->families[0].id, 1u);
    EXPECT_EQ(fleet->families[0].digest, "GET ?");
    EXPECT_EQ(fleet->families[1].digest, "SET ? ?");
    EXPECT_EQ(fleet->families[2].cell.count, 230.0 * 2);
    auto one = s->Top(all, 10, std::optional<uint64_t>(22));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->total.count, 230.0 * 10);
    EXPECT_EQ(one->families.size(), 2u);
    auto series = s->Series(all, std::optional<uint64_t>(1), std::optional<uint64_t>(11));
    ASSERT_TRUE(series.ok());
    double sum = 0;
    for (const SeriesPoint& p : series->points) sum += p.cell.count;
    EXPECT_EQ(sum, 230.0 * 2);
    EXPECT_EQ(series->step, 1);
    auto verbs = s->Verbs(all, std::nullopt);
    ASSERT_TRUE(verbs.ok()) << verbs.error().message();
    ASSERT_EQ(verbs->verbs.size(), 1u);
    EXPECT_EQ(verbs->verbs[0].cell.count, 230.0 * 7);
    EXPECT_EQ(verbs->total.count, fleet->total.count);
    auto conns = s->OtherSeries(all, "agents.*.connections.*", std::nullopt);
    ASSERT_TRUE(conns.ok()) << conns.error().message();
    ASSERT_EQ(conns->series.size(), 2u);  // "other.name_x" does not match
    EXPECT_EQ(conns->series[0].name, "agents.x.connections.open_now");
    EXPECT_EQ(conns->series[1].points.size(), 230u);
    EXPECT_EQ(conns->series[1].points[0].value, 3);  // both hosts' increases
    // Minutes: a level's minute is its largest value; counts are summed.
    now_ = t0 + 7200;
    auto minutes = s->OtherSeries({t0, t0 + 239}, "agents.*.connections.*", std::nullopt);
    now_ = 1'700'000'000;
    ASSERT_TRUE(minutes.ok()) << minutes.error().message();
    EXPECT_EQ(minutes->step, 60);
    ASSERT_EQ(minutes->series.size(), 2u);
    const auto& level = minutes->series[0].points;
    ASSERT_FALSE(level.empty());
    EXPECT_EQ(level[0].ts, t0 / 60 * 60);
    EXPECT_EQ(level[0].value, (t0 / 60 * 60 + 59 - t0));  // the largest i of the first minute
    double opened = 0;
    for (const MetricPoint& pt : minutes->series[1].points) opened += pt.value;
    EXPECT_EQ(opened, 250.0 * 3);  // whole minutes: the last one holds the seconds after the range
    EXPECT_FALSE(s->OtherSeries(all, "a'b", std::nullopt).ok());
    auto agents = s->Agents();
    ASSERT_TRUE(agents.ok());
    ASSERT_EQ(agents->agents.size(), 2u);
    EXPECT_EQ(agents->agents[0].host, 11u);
    EXPECT_EQ(agents->agents[0].version, "1.9.124");
    EXPECT_EQ(agents->agents[0].checkins, 1);
    EXPECT_EQ(agents->agents[1].host, 22u);
    EXPECT_FALSE(agents->agents[1].hostname.empty());
  }
}

// Values go as RowBinary, never in SQL text: quotes, backslashes, NUL,
// invalid UTF-8 and SQL reach the table byte for byte and come back so.
TEST_F(ClickHouseStoreTest, HostileValuesComeBackByteForByte) {
  auto s = Open("a.db");
  ASSERT_TRUE(s);
  const std::vector<std::string> hostile = {
      std::string("GET 'k' \"q\" \\ \\' `x`"),
      std::string("SET \0 nul\0", 10),
      std::string("\xff\xfe\xc3 invalid \x80 utf-8"),
      std::string("'); DROP TABLE fleet.families; --"),
      std::string("tab\tnew\nline\r\\N"),
  };
  Batch b;
  for (size_t i = 0; i < hostile.size(); ++i) {
    b.digests.push_back({100 + i, hostile[i], now_});
    b.samples.push_back({100 + i, now_, 5, 1.5, hostile[i]});
    b.families.push_back({now_, 5, 100 + i, {1, 1, 1}});
  }
  b.events.push_back({now_, 5, hostile[0], hostile[1], hostile[2], hostile[3]});
  ASSERT_TRUE(s->Write(std::move(b)));
  ASSERT_TRUE(Shipped(*s));
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string id = std::to_string(100 + i);
    EXPECT_EQ(server_->Query("SELECT hex(digest) FROM fleet.families WHERE id = " + id),
              Hex(hostile[i]) + "\n");
    EXPECT_EQ(server_->Query("SELECT hex(text) FROM fleet.samples WHERE id = " + id), Hex(hostile[i]) + "\n");
    auto fam = s->Family(100 + i);
    ASSERT_TRUE(fam.ok()) << fam.error().message();
    ASSERT_TRUE(fam->has_value());
    EXPECT_EQ((*fam)->digest, hostile[i]);
    ASSERT_EQ((*fam)->samples.size(), 1u);
    EXPECT_EQ((*fam)->samples[0].text, hostile[i]);
  }
  EXPECT_EQ(server_->Query("SELECT hex(message), hex(body) FROM fleet.events"),
            Hex(hostile[2]) + "\t" + Hex(hostile[3]) + "\n");
  auto top = s->Top({now_ - 5, now_ + 5}, 10, std::nullopt);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->families.size(), hostile.size());
  for (const TopFamily& f : top->families) EXPECT_EQ(f.digest, hostile[f.id - 100]);
  EXPECT_EQ(server_->Query("EXISTS TABLE fleet.families"), "1\n");
}

// An INSERT that reached the database without its answer coming back
// (the collector timed out, or died and restarted) is not written again.
TEST_F(ClickHouseStoreTest, AnInsertWhoseAnswerWasLostIsNotCountedTwice) {
  LossyProxy proxy(server_->http_port());
  ASSERT_NE(proxy.port(), 0);
  proxy.armed = true;
  auto a = Open("a.db", proxy.port());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Write(Seconds(7, now_ - 100, 30, 4, 3)));
  // The rows arrive; their collector does not learn it.
  ASSERT_TRUE(Eventually(
      [&] { return server_->Query("SELECT count() >= 120 FROM fleet.fam_sec WHERE host = 7") == "1\n"; }, 30s,
      20ms));
  ASSERT_TRUE(Eventually([&] { return a->stats().ship_errors >= 2; }, 30s, 20ms));
  ASSERT_TRUE(proxy.dead);
  EXPECT_GT(a->stats().spooled_rows, 0u);
  a->Close();
  a.reset();
  // The same spool, started again with the database answering.
  auto again = Open("a.db");
  ASSERT_TRUE(again);
  ASSERT_TRUE(Shipped(*again));
  EXPECT_EQ(server_->Query("SELECT count(), sum(count) FROM fleet.fam_sec WHERE host = 7"), "120\t360\n")
      << server_->Query(
             "SELECT collector, seq, count(), min(_part) FROM fleet.fam_sec WHERE host = 7 GROUP BY "
             "collector, seq");
  auto top = again->Top({now_ - 100, now_ - 71}, 10, std::optional<uint64_t>(7));
  ASSERT_TRUE(top.ok()) << top.error().message();
  EXPECT_EQ(top->total.count, 30.0 * 4 * 3);
  EXPECT_EQ(server_->Query("SELECT sumMerge(count) FROM fleet.fam_min WHERE host = 7"), "360\n");
}

// While the database is down, hand-overs wait in the spool (across a
// restart of the collector too) and all of them arrive once it is back;
// past the spool's cap, rows are lost and counted.
TEST_F(ClickHouseStoreTest, AnOutageLosesNothingWithinTheSpool) {
  auto s = Open("a.db");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Write(Seconds(3, now_ - 50, 1, 100, 1)));
  ASSERT_TRUE(Shipped(*s));
  server_->Stop();
  for (int i = 1; i < 20; ++i)
    ASSERT_TRUE(s->Write(Seconds(3, now_ - 50 + static_cast<uint32_t>(i), 1, 100, 1)));
  EXPECT_EQ(s->stats().spooled_rows, 19u * 101);
  s->Close();
  s.reset();
  s = Open("a.db");  // restarted while the database is still down
  ASSERT_TRUE(s);
  for (int i = 20; i < 40; ++i)
    ASSERT_TRUE(s->Write(Seconds(3, now_ - 50 + static_cast<uint32_t>(i), 1, 100, 1)));
  EXPECT_EQ(s->stats().spooled_rows, 39u * 101);
  EXPECT_EQ(s->stats().overflow_rows, 0u);
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(Shipped(*s));
  EXPECT_EQ(server_->Query("SELECT count(), sum(count) FROM fleet.fam_sec WHERE host = 3"), "4000\t4000\n");
  EXPECT_EQ(server_->Query("SELECT count() FROM fleet.total_sec WHERE host = 3"), "40\n");

  // A spool of 1 MiB holds about 16,000 rows of families.
  auto small = Open("small.db", 0, 1u << 20);
  ASSERT_TRUE(small);
  server_->Stop();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(small->Write(Seconds(4, now_ - 30 + static_cast<uint32_t>(i), 1, 5000, 1)));
  const StoreStats st = small->stats();
  EXPECT_GT(st.overflow_rows, 0u);
  EXPECT_EQ(st.overflow_rows + st.spooled_rows, 10u * 5001);
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(Shipped(*small));
  EXPECT_EQ(server_->Query("SELECT count() FROM fleet.fam_sec WHERE host = 4"),
            std::to_string(st.spooled_rows / 5001 * 5000) + "\n");
}

// Retention drops whole partitions: seconds past seconds_retention (their
// minutes stay), minutes past retention.
TEST_F(ClickHouseStoreTest, RetentionDropsPartitionsPastTheirTime) {
  auto s = Open("a.db");
  ASSERT_TRUE(s);
  Batch b = Seconds(6, now_ - 7200, 3, 1, 1);  // two hours old: past the seconds' hour
  Batch recent = Seconds(6, now_ - 10, 3, 1, 1);
  Batch ancient = Seconds(6, now_ - 8 * 86400, 3, 1, 1);  // past the 7 days of minutes
  for (Batch* x : {&recent, &ancient}) {
    b.families.insert(b.families.end(), x->families.begin(), x->families.end());
  }
  ASSERT_TRUE(s->Write(std::move(b)));
  ASSERT_TRUE(Shipped(*s));
  const std::string old_sec = "SELECT count() FROM fleet.fam_sec WHERE ts < " + std::to_string(now_ - 3600);
  ASSERT_TRUE(Eventually([&] { return server_->Query(old_sec) == "0\n"; }, 30s, 50ms))
      << server_->Query(old_sec);
  EXPECT_EQ(server_->Query("SELECT count() FROM fleet.fam_sec"), "3\n");
  const std::string minutes =
      "SELECT sumMerge(count) FROM fleet.fam_min WHERE minute < " + std::to_string(now_ - 86400);
  ASSERT_TRUE(Eventually([&] { return server_->Query(minutes) == "0\n"; }, 30s, 50ms))
      << server_->Query(minutes);
  EXPECT_EQ(server_->Query("SELECT sumMerge(count) FROM fleet.fam_min"), "6\n");  // two hours old and recent
}

// An https:// store speaks TLS and checks the server's certificate: with
// the CA that signed it the rows arrive, with the system's roots none do.
TEST(ClickHouseTlsTest, HttpsIsTlsWithTheServersCertificateChecked) {
  if (!fs::exists("/usr/sbin/clickhouse-server")) GTEST_SKIP() << "clickhouse-server is not installed";
  std::string why;
  auto pki = net::testing::MakeTestPki(&why);
  if (!pki) GTEST_SKIP() << why;
  TempDir tmp;
  const fs::path ca = pki->ca;
  ClickHouseServer server((tmp.dir / "ch").string(), "bm", "bm-pass", pki->cert, pki->key);
  ASSERT_TRUE(server.Start());
  std::ofstream(tmp.dir / "credentials") << "bm:bm-pass\n";
  auto open = [&](const std::string& spool, const std::string& ca_file) {
    StoreOptions o;
    o.path = (tmp.dir / spool).string();
    o.clickhouse = "https://127.0.0.1:" + std::to_string(server.https_port()) + "/fleet";
    o.clickhouse_credentials_file = (tmp.dir / "credentials").string();
    o.clickhouse_ca_file = ca_file;
    o.ship_every = 200ms;
    return Store::Open(o);
  };
  Batch b;
  b.totals.push_back({static_cast<uint32_t>(time(nullptr)), 3, {4, 40, 1}});
  auto trusted = open("a.db", ca.string());
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  ASSERT_TRUE((*trusted)->Write(b));
  ASSERT_TRUE(Eventually([&] { return (*trusted)->stats().spooled_rows == 0; }, 30s, 20ms));
  EXPECT_EQ(server.Query("SELECT sum(count) FROM fleet.total_sec"), "4\n");
  auto untrusted = open("b.db", "");
  ASSERT_TRUE(untrusted.ok());
  ASSERT_TRUE((*untrusted)->Write(b));
  ASSERT_TRUE(Eventually([&] { return (*untrusted)->stats().ship_errors >= 1; }, 30s, 20ms));
  EXPECT_EQ((*untrusted)->stats().spooled_rows, 1u);
  EXPECT_EQ(server.Query("SELECT sum(count) FROM fleet.total_sec"), "4\n");
}

TEST(ClickHouseUrlTest, SchemesDatabaseNamesAndCredentials) {
  struct Case {
    std::string url;
    bool ok;
    std::string base, db;
  } cases[] = {
      {"clickhouse://10.0.0.5:8123/fleet", true, "http://10.0.0.5:8123/", "fleet"},
      {"https://ch.example:8443/bm_1", true, "https://ch.example:8443/", "bm_1"},
      {"http://ch:8123/x", true, "http://ch:8123/", "x"},
      {"clickhouse://u:p@ch:8123/fleet", false, "", ""},  // no secrets on the command line
      {"clickhouse://ch:8123/", false, "", ""},
      {"clickhouse://ch:8123/a`b", false, "", ""},
      {"clickhouse://ch:8123/a;DROP", false, "", ""},
      {"mysql://ch/x", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = ParseClickHouseUrl(c.url);
    ASSERT_EQ(t.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(t->base_url, c.base);
      EXPECT_EQ(t->database, c.db);
    }
  }
  TempDir tmp;
  auto env = [](const char* n) -> const char* {
    if (std::string(n) == "BM_CLICKHOUSE_USER") return "envuser";
    if (std::string(n) == "BM_CLICKHOUSE_PASSWORD") return "env:pw";
    return nullptr;
  };
  std::ofstream(tmp.dir / "colon") << "u1:p:w\n";
  std::ofstream(tmp.dir / "lines") << "u2\npass word\n";
  auto a = ReadClickHouseCredentials((tmp.dir / "colon").string(), env);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->user, "u1");
  EXPECT_EQ(a->password, "p:w");
  auto b = ReadClickHouseCredentials((tmp.dir / "lines").string(), env);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->user, "u2");
  EXPECT_EQ(b->password, "pass word");
  auto c = ReadClickHouseCredentials("", env);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->user, "envuser");
  EXPECT_EQ(c->password, "env:pw");
  EXPECT_FALSE(ReadClickHouseCredentials((tmp.dir / "missing").string(), env).ok());
}

}  // namespace
}  // namespace bm::collector
