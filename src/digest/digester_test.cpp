#include "digest/digester.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/query_id.h"

extern thread_local bool t_counting;
extern thread_local int t_allocations;

namespace bm::digest {
namespace {

// Commands of `families` digests, each in three shapes (keys that differ in
// their digits share a digest), and of as many digests of commands without
// a shape (a subcommand). Shaped commands come first.
struct Workload {
  std::vector<std::vector<std::string>> commands;  // command word, then arguments
  explicit Workload(int families) {
    for (int f = 0; f < families; ++f) {
      std::string key = "k";
      for (int n = f; n > 0 || key.size() == 1; n /= 26) key += static_cast<char>('a' + n % 26);
      for (int shape = 0; shape < 3; ++shape) {
        commands.push_back({"SET", key + ":" + std::string(shape + 1, '7'), "value"});
      }
    }
    shaped = commands.size();
    for (int f = 0; f < families; ++f) commands.push_back({"OBJECT", "ENCODING", commands[3 * f][1]});
  }
  std::size_t shaped = 0;
};

const Family* FindIn(Digester& d, const std::vector<std::string>& c) {
  std::vector<std::string_view> args(c.begin() + 1, c.end());
  return d.Find(c[0], args);
}

// Every family found through the tables, as they grow past thousands of
// families, is the one the digest itself gives; once seen, a shaped
// command costs no allocation (no digest is made again), and a table bounded below the
// families seen starts again without giving a wrong answer.
TEST(Digester, GrowsWithTheFamiliesSeenAndStaysRight) {
  const Workload w(10000);
  for (const std::size_t bound : {std::size_t{1} << 16, std::size_t{1000}}) {
    SCOPED_TRACE(bound);
    Digester d(DigestOptions{.max_families = bound});
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& c : w.commands) {
        std::vector<std::string_view> args(c.begin() + 1, c.end());
        const Digested want = Digest(c[0], args);
        const Family* f = FindIn(d, c);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->digest, want.digest);
        ASSERT_EQ(f->verb, want.verb);
        ASSERT_EQ(f->id, QueryId(want.digest));
      }
      EXPECT_LE(d.families(), bound);
    }
    if (bound < 20000) continue;
    EXPECT_EQ(d.families(), 20000u);  // a set digest and an object digest per family
    std::vector<std::vector<std::string_view>> args;
    for (std::size_t i = 0; i < w.shaped; ++i)
      args.emplace_back(w.commands[i].begin() + 1, w.commands[i].end());
    t_allocations = 0;
    t_counting = true;
    for (std::size_t i = 0; i < w.shaped; ++i) d.Find(w.commands[i][0], args[i]);
    t_counting = false;
    EXPECT_EQ(t_allocations, 0);
  }
}

// The shapes carry the flags: a raised digest level gives the new digest at
// once, and unknown commands are told apart from other non-queries.
TEST(Digester, FollowsTheFlagsAndTellsUnknownCommands) {
  std::atomic<uint32_t> flags{kAggressive};
  Digester d(DigestOptions{.flags = &flags});
  const std::vector<std::string> set = {"SET", "user:1", "v"};
  EXPECT_EQ(FindIn(d, set)->digest, "set user:? ?");
  flags = kCommandOnly;
  EXPECT_EQ(FindIn(d, set)->digest, "set ?");
  bool unknown = false;
  const std::vector<std::string_view> none;
  EXPECT_EQ(d.Find("NOSUCHCOMMAND", none, &unknown), nullptr);
  EXPECT_TRUE(unknown);
  EXPECT_EQ(d.Find("", none, &unknown), nullptr);
  EXPECT_FALSE(unknown);
}

}  // namespace
}  // namespace bm::digest
