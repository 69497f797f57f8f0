/*
 * Tests the option parser by its exact messages, then runs the real profilers for two short
 * intervals and looks at the start of each result. The send and sleep functions are lambdas that
 * record uploads, keep the process busy and decide when the loop ends.
 */
#include "prof/prof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace bm::prof {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ProfileOptionTest, ParsesTypeAndInterval) {
  auto ok = ParseProfileOption("cpu/30s");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->type, "cpu");
  EXPECT_EQ(ok->interval, 30s);
  struct {
    const char* option;
    const char* error;
  } bad[] = {
      {"heap", "prof: option 'heap' isn't type/duration"},
      {"heap/10s/x", "prof: option 'heap/10s/x' isn't type/duration"},
      {"cpu/soon", "prof: bad duration in option 'cpu/soon': time: invalid duration \"soon\""},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be above 0"},
      {"cpu/-5s", "prof: bad duration in option 'cpu/-5s': the interval must be above 0"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"block/30s", "prof: bad profile type in option 'block/30s'"},
      {"mutex/30s", "prof: bad profile type in option 'mutex/30s'"},
  };
  // Each row gets past the checks before the one it names: "cpu/-5s" is a valid duration that
  // fails only on its sign, and "disk/30s" reaches the type check because its duration is good.
  for (const auto& b : bad) {
    auto r = ParseProfileOption(b.option);
    ASSERT_FALSE(r.ok()) << b.option;
    EXPECT_EQ(r.error().message(), b.error);
  }
  // The empty functions would throw if called, so this also shows that a bad option returns before
  // any sleep or send.
  EXPECT_EQ(Profile("disk/30s", {}, {}).error().message(), "prof: bad profile type in option 'disk/30s'");
}

// Burns CPU for the "interval" instead of sleeping, so samples exist.
bool Busy(std::chrono::nanoseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  // Volatile keeps the compiler from removing a computation whose result is not used.
  volatile double x = 1;
  while (std::chrono::steady_clock::now() < end) x = x * 1.0000001 + 1e-9;
  return true;
}

TEST(ProfileTest, UploadsOneProfilePerInterval) {
  for (const char* type : {"cpu", "heap"}) {
    if (!Supported(type)) {
      std::cerr << type << " profiles are not collected in this build\n";
      continue;
    }
    std::vector<std::string> uploads;
    int intervals = 0;
    Status s = Profile(
        std::string(type) + "/200ms",
        [&](std::string_view t, const std::string& bytes) {
          EXPECT_EQ(t, type);
          uploads.push_back(bytes);
          // The first upload fails and the second succeeds; reaching a count of two proves that
          // the loop went on after the error.
          return uploads.size() == 1 ? Status(Err("HTTP Status Code: 503")) : Ok();  // errors do not stop it
        },
        [&](std::chrono::nanoseconds d) {
          std::vector<std::string> garbage(1000, std::string(100, 'x'));  // something on the heap
          Busy(d);
          // True after the first interval and false after the second. The second profile is still
          // uploaded, because the loop tests the stop flag only after sending.
          return ++intervals < 2;
        });
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& bytes : uploads) {
      // Must hold before the copy below, which reads two 8-byte words from the start of the bytes.
      ASSERT_GT(bytes.size(), 16u);
      if (std::string(type) == "cpu") {
        // gperftools' CPU profile header: words 0, 3, 0, period, 0.
        uint64_t words[2];
        std::memcpy(words, bytes.data(), sizeof words);
        EXPECT_EQ(words[0], 0u);
        EXPECT_EQ(words[1], 3u);
      } else {
        EXPECT_THAT(bytes, HasSubstr("heap profile: "));
      }
    }
  }
}

}  // namespace
}  // namespace bm::prof
