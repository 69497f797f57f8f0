// Digest and query id per command over a mix of common commands.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "digest/command_table.h"
#include "digest/command_text.h"
#include "digest/digest.h"
#include "digest/query_id.h"

namespace {

using bm::digest::Digest;
using bm::digest::PrefixTable;

// The views point into the strings of args, so a Command's views hold only while its own args stay
// unchanged. A copied Command has views into the source's strings, not its own, so copy args first
// and fill the views afterwards.
struct Command {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string_view> views;
};

std::vector<Command> Mix() {
  std::vector<Command> mix = {
      {"GET", {"user:10432:profile"}, {}},
      {"GET", {"session:9f86d081884c7d65"}, {}},
      {"SET", {"user:10432:profile", "{\"name\":\"ada\",\"plan\":\"pro\"}", "EX", "3600"}, {}},
      {"SET", {"cache:page:/index.html", "<html>...</html>"}, {}},
      {"HGETALL", {"acct:ab12cd"}, {}},
      {"HSET", {"acct:ab12cd", "balance", "1200"}, {}},
      {"ZADD", {"leaderboard:2024", "1532", "player:77", "1490", "player:12"}, {}},
      {"ZRANGEBYSCORE", {"leaderboard:2024", "1000", "+inf", "WITHSCORES", "LIMIT", "0", "10"}, {}},
      {"EVALSHA", {"e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "1", "rate:10.0.0.7", "100", "60"}, {}},
      {"MULTI", {}, {}},
      {"INCR", {"counter:requests"}, {}},
      {"EXPIRE", {"session:9f86d081884c7d65", "1800"}, {}},
      {"EXEC", {}, {}},
      {"MGET", {"k:1", "k:2", "k:3", "k:4", "k:5"}, {}},
      {"LPUSH", {"queue:jobs", "job-4711"}, {}},
      {"DEL", {"tmp:1", "tmp:2"}, {}},
      {"PING", {}, {}},
  };
  // The views are filled only once the commands sit in the vector: the braced list is copied into
  // it, and views made earlier would point at the list's temporary strings. Returning the vector
  // is fine, because a move hands over the same elements.
  for (Command& c : mix) c.views.assign(c.args.begin(), c.args.end());
  return mix;
}

void DigestAndQueryId(benchmark::State& state, uint32_t flags) {
  // Built before the timed loop, so the strings and vectors of the mix cost nothing in the result.
  const std::vector<Command> mix = Mix();
  const PrefixTable prefixes;
  size_t i = 0;
  for (auto _ : state) {
    const Command& c = mix[i];
    // Steps through the 17 commands in turn, going from index 16 back to 0, with a compare instead
    // of a division inside the timed loop.
    i = i + 1 == mix.size() ? 0 : i + 1;
    const auto d = Digest(c.name, c.views, flags, prefixes);
    benchmark::DoNotOptimize(bm::digest::QueryId(d.digest));
  }
  state.SetItemsProcessed(state.iterations());
}

void DigestOnly(benchmark::State& state) {
  const std::vector<Command> mix = Mix();
  const PrefixTable prefixes;
  size_t i = 0;
  for (auto _ : state) {
    const Command& c = mix[i];
    i = i + 1 == mix.size() ? 0 : i + 1;
    benchmark::DoNotOptimize(Digest(c.name, c.views, bm::digest::kAggressive, prefixes));
  }
  state.SetItemsProcessed(state.iterations());
}

// The table lookup alone, over the mix's command names in upper case.
void FindCommandOnly(benchmark::State& state) {
  const std::vector<Command> mix = Mix();
  size_t i = 0;
  for (auto _ : state) {
    const Command& c = mix[i];
    i = i + 1 == mix.size() ? 0 : i + 1;
    benchmark::DoNotOptimize(bm::digest::FindCommand(c.name));
  }
  state.SetItemsProcessed(state.iterations());
}

void QueryIdOnly(benchmark::State& state) {
  // One fixed digest, so the time is that of QueryId alone and does not vary with the mix.
  const std::string digest = "zrangebyscore leaderboard:? ? ? withscores limit ?";
  for (auto _ : state) benchmark::DoNotOptimize(bm::digest::QueryId(digest));
}

void CommandTextOnly(benchmark::State& state) {
  const std::vector<Command> mix = Mix();
  size_t i = 0;
  for (auto _ : state) {
    const Command& c = mix[i];
    i = i + 1 == mix.size() ? 0 : i + 1;
    benchmark::DoNotOptimize(bm::digest::CommandText(c.name, c.views));
  }
  state.SetItemsProcessed(state.iterations());
}

// The second argument becomes the suffix of the reported name and the third is passed as flags, so
// the three runs differ in the digest mode alone.
BENCHMARK_CAPTURE(DigestAndQueryId, aggressive, bm::digest::kAggressive);
BENCHMARK_CAPTURE(DigestAndQueryId, hexterminator, bm::digest::kHexTerminator);
BENCHMARK_CAPTURE(DigestAndQueryId, cmdonly, bm::digest::kCommandOnly);
BENCHMARK(DigestOnly);
BENCHMARK(FindCommandOnly);
BENCHMARK(QueryIdOnly);
BENCHMARK(CommandTextOnly);

}  // namespace

BENCHMARK_MAIN();
