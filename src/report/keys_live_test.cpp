// Hot keys and big values of a live capture on "lo": a Python client with a
// known key distribution (a Zipf mix over 100,000 keys, and 10 values of 1
// to 8 MiB); the report's hot keys must match the client's exact counts
// within the summary's error bound, and its big values must be exactly the
// ten written, with their sizes.
//
// Needs root (live capture), redis-server and python3-redis; skips
// otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "report/format.h"
#include "report/options.h"
#include "report/reporter.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/sanitizer.h"
#include "testsupport/wait.h"

namespace bm::report {
namespace {

using namespace std::chrono_literals;
namespace rt = testsupport;

// The workload; prints the exact count of every key it used, its command
// counts and the big values it wrote, as one JSON object.
constexpr const char* kClient = R"PY(
import bisect, json, random, sys, redis
r = redis.Redis(port=int(sys.argv[1]))
rng = random.Random(7)
n_keys, s = 100000, 1.0
cdf, acc = [], 0.0
for i in range(n_keys):
    acc += 1.0 / (i + 1) ** s
    cdf.append(acc)
counts, gets, sets = {}, 0, 0
p = r.pipeline(transaction=False)
for i in range(200000):
    k = 'user:%d' % bisect.bisect_left(cdf, rng.random() * acc)
    counts[k] = counts.get(k, 0) + 1
    if i % 5 == 0:
        p.set(k, 'v' * 16); sets += 1
    else:
        p.get(k); gets += 1
    if i % 1000 == 999:
        p.execute()
p.execute()
big = {}
for i in range(10):
    k, n = 'blob:%d' % i, (1 << 20) + i * 777777
    r.set(k, b'x' * n); sets += 1
    counts[k] = counts.get(k, 0) + 1
    big[k] = n
print(json.dumps({'counts': counts, 'gets': gets, 'sets': sets, 'big': big}))
)PY";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(KeyStatsLiveTest, ZipfWorkloadWithinTheBoundAndBigValuesExact) {
  // Exact counts of this workload (values of up to 8 MiB at full speed) need
  // a capture built for speed: a sanitized build drops packets under it.
  // The key statistics run sanitized in their own tests.
  if (rt::kSanitized) GTEST_SKIP() << "exact counts under full-speed load need an optimised build";
  if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  if (rt::FindProgram("redis-server").empty()) GTEST_SKIP() << "redis-server is not installed";
  if (std::system("/usr/bin/python3 -c 'import redis' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-redis is not installed";
  }
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready()) << "redis-server did not start";
  const std::string port = std::to_string(server.port());

  Result<Options> o = ParseArgs({"--binding", "127.0.0.1:" + port, "--device", "lo", "--key-stats"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  // The capture handle is active, its filter set, once New returns: the
  // kernel keeps what comes from here on.
  Result<std::unique_ptr<Reporter>> made = Reporter::New(*o);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Reporter& reporter = **made;
  struct Capture {
    explicit Capture(Reporter& reporter) : r(reporter) {}
    Reporter& r;
    std::thread t{[this] { EXPECT_TRUE(r.Run().ok()); }};
    ~Capture() {
      r.Stop();
      t.join();
    }
  };
  std::optional<Capture> capture{std::in_place, reporter};

  char dir[] = "/tmp/keys_live.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/client.py", out = std::string(dir) + "/out.json";
  {
    std::ofstream f(script);
    f << kClient;
  }
  const int ran = std::system(("/usr/bin/python3 " + script + " " + port + " > " + out).c_str());
  const nlohmann::json truth = nlohmann::json::parse(ReadAll(out), nullptr, false);
  unlink(script.c_str());
  unlink(out.c_str());
  rmdir(dir);
  ASSERT_EQ(ran, 0) << "the Python client failed";
  ASSERT_FALSE(truth.is_discarded());
  const uint64_t gets = truth["gets"], sets = truth["sets"];

  // Until every command has reached the report (bounded), then stop.
  EXPECT_TRUE(rt::Eventually(
      [&] {
        const std::map<std::string, uint64_t> v = reporter.workload().VerbCounts();
        return v.count("get") && v.at("get") >= gets && v.count("set") && v.at("set") >= sets;
      },
      120s, 50ms));
  capture.reset();

  const Summary s = reporter.Snapshot();
  ASSERT_EQ(s.packets.dropped, 0u) << "the kernel dropped packets: counts cannot match";
  const nlohmann::json j = nlohmann::json::parse(JsonReport(s, FormatOptions{}));
  const nlohmann::json& hot = j["hot_keys"];
  ASSERT_EQ(hot.size(), 100u);
  const uint64_t bound = j["hot_keys_error_bound"];
  // The bound is at most the keys counted over the slots behind the list.
  EXPECT_LE(bound, (gets + sets) / keystats::SlotsFor(100));
  std::map<std::string, uint64_t> listed;
  for (const nlohmann::json& k : hot) {
    const std::string key = k["key"];
    const uint64_t count = k["count"], error = k["error"];
    const uint64_t exact = truth["counts"].value(key, uint64_t{0});
    EXPECT_LE(error, bound) << key;
    EXPECT_GE(count, exact) << key;
    EXPECT_LE(count - error, exact) << key;
    uint64_t byVerb = 0;
    for (const auto& [verb, n] : k["verbs"].items()) byVerb += n.get<uint64_t>();
    EXPECT_LE(byVerb, count) << key;
    listed[key] = count;
  }
  // Every key whose exact count lies above the 100th listed count plus the
  // bound is listed; with this skew that is the head of the distribution.
  const uint64_t last = hot.back()["count"];
  std::size_t heavy = 0;
  for (const auto& [key, n] : truth["counts"].items()) {
    if (n.get<uint64_t>() > last + bound) {
      ++heavy;
      EXPECT_TRUE(listed.count(key)) << key << " occurred " << n << " times";
    }
  }
  EXPECT_GE(heavy, 20u) << "the workload's head";
  EXPECT_EQ(hot[0]["key"], "user:0");

  std::map<std::string, uint64_t> big, written;
  for (const nlohmann::json& b : j["big_values"]) {
    EXPECT_EQ(b["verb"], "set");
    EXPECT_EQ(b["direction"], "request");
    big[b["key"]] = b["bytes"];
  }
  for (const auto& [key, n] : truth["big"].items()) written[key] = n;
  EXPECT_EQ(big, written);
}

}  // namespace
}  // namespace bm::report
