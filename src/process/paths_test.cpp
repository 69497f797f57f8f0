/*
 * Runs tables of inputs and expected results through the path helpers, covering replacement and
 * cleaning separately. No files are touched, so the paths need not exist.
 */
#include "process/paths.h"

#include <gtest/gtest.h>

namespace bm::process {
namespace {

TEST(Paths, ReplacePathPart) {
  struct Case {
    const char* path;
    const char* marker;
    const char* replacement;
    const char* want;
  };
  // The last row combines both steps: the pieces "rel/", ".." and "/.." join to "rel//..//..",
  // where the first ".." removes "rel" and the second remains.
  const Case cases[] = {
      {"{RUNDIR}/brindlemoss/bm-aggregator/agg.sock", "{RUNDIR}", "/var/run/brindlemoss",
       "/var/run/brindlemoss/brindlemoss/bm-aggregator/agg.sock"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run/brindlemoss", "127.0.0.1:8034"},
      {"/a//b/./c/", "{RUNDIR}", "/x", "/a//b/./c/"},  // no marker: not cleaned
      {"/a//b/{RUNDIR}", "", "/x", "/a//b/{RUNDIR}"},  // empty marker
      {"{RUNDIR}", "{RUNDIR}", "/run/", "/run"},
      {"{RUNDIR}/../sock", "{RUNDIR}", "/run/bm", "/run/sock"},
      {"/pre/{RUNDIR}/{RUNDIR}", "{RUNDIR}", "x", "/pre/x/{RUNDIR}"},  // first occurrence only
      {"{RUNDIR}/sock", "{RUNDIR}", "", "/sock"},
      {"{RUNDIR}", "{RUNDIR}", "", ""},
      {"rel/{RUNDIR}/..", "{RUNDIR}", "..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReplacePathPart(c.path, c.marker, c.replacement), c.want);
  }
  EXPECT_EQ(ReplacePathPartSlice({"{RUNDIR}/a.sock", "127.0.0.1:8034"}, "{RUNDIR}", "/run"),
            (std::vector<std::string>{"/run/a.sock", "127.0.0.1:8034"}));
  EXPECT_TRUE(ReplacePathPartSlice({}, "{RUNDIR}", "/run").empty());
}

TEST(Paths, CleanPath) {
  // The rows cover empty input, repeated slashes, and ".." both at the root, where it vanishes,
  // and in relative paths, where it can stay.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},      {"//a//b//", "/a/b"},
      {"a/./b/..", "a"}, {"/../a", "/a"}, {"../../a", "../../a"},
      {"a/../..", ".."}, {"./", "."},     {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace bm::process
