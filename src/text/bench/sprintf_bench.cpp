// Formatting costs of a typical log line and of single operands.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "text/strconv.h"
#include "text/text.h"

namespace bm {
namespace {

const std::string kHost = "10.1.2.3";
const Error kError("read tcp 10.1.2.3:6379: connection reset by peer");

void BM_SprintfLogLine(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) {
    // Duration(1534000) counts nanoseconds, so it is the 1.534 ms that the C version passes as
    // ready text; ++n changes one operand on each pass.
    std::string line = Sprintf("connection %s:%d closed after %v: %d commands, %.2f%% dropped, err=%v", kHost,
                               6379, Duration(1534000), ++n, 0.125, kError);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_SprintfLogLine);

// The same line with the C library, for scale (no duration text, no error
// object).
void BM_SnprintfLogLine(benchmark::State& state) {
  long long n = 0;
  for (auto _ : state) {
    char buf[256];
    const int len = std::snprintf(buf, sizeof buf,
                                  "connection %s:%d closed after %s: %lld commands, %.2f%% dropped, err=%s",
                                  kHost.c_str(), 6379, "1.534ms", ++n, 0.125, kError.message().c_str());
    // snprintf returns the length the full text needs, so len is the byte count in buf only while
    // the line stays under 256 bytes. This line stays under 150 even with a 19-digit counter.
    std::string line(buf, static_cast<std::size_t>(len));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_SnprintfLogLine);

void BM_SprintfQueryId(benchmark::State& state) {
  // The start value fills all sixteen hexadecimal digits, so %016x has no zeros to pad.
  std::uint64_t id = 0x9e3779b97f4a7c15ULL;
  for (auto _ : state) {
    std::string name = Sprintf("agents.queries.%016x.tput", id++);
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_SprintfQueryId);

void BM_SprintfFloat(benchmark::State& state) {
  double v = 0.1;
  for (auto _ : state) {
    std::string s = Sprintf("%v", v);
    // Stepping v gives the next pass a different number to turn into digits.
    v += 1.25;
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfFloat);

void BM_Quote(benchmark::State& state) {
  // Mixes plain text, quotes, a newline, a byte that is not valid UTF-8 and a character of more
  // than one byte.
  const std::string text = "GET user:1000 \"name\"\n\xff tail é";
  for (auto _ : state) {
    std::string q = Quote(text);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_Quote);

void BM_ParseDuration(benchmark::State& state) {
  for (auto _ : state) {
    // Two components take the parser's loop round twice, the second time with a fraction.
    auto d = ParseDuration("1m30.5s");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ParseDuration);

}  // namespace
}  // namespace bm

BENCHMARK_MAIN();
