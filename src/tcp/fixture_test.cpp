// The scenario captures of testdata/, read through the capture handle into a
// sniffer: what each must give is in NAME.expected beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "capture/pcap.h"
#include "tcp/sniffer.h"
#include "tcp/testing/recording_handler.h"

namespace bm::tcp {
namespace {

// Replays each recorded capture through a complete sniffer on the test thread and compares a text
// report with the stored expectation. Run comes first, then the wait for the worker pool, and only
// then are the two channels and the recorder read into the report. Both sync modes are checked
// against the same expected file, so the report must not depend on how connections interleave.
struct Fixture {
  const char* name;
  const char* server;
  int64_t maxConn;
};

// A file that cannot be opened reads as an empty string, which fails the comparison because the
// report starts with "events:".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FixtureTest : public ::testing::TestWithParam<std::tuple<Fixture, CapSyncMode>> {};

TEST_P(FixtureTest, MatchesExpected) {
  const auto [fx, mode] = GetParam();
  const std::string base = std::string("testdata/") + fx.name;
  Result<std::shared_ptr<capture::Pcap>> pcap = capture::Pcap::OpenOffline(base + ".pcap");
  ASSERT_TRUE(pcap.ok()) << pcap.error().message();
  auto rec = std::make_shared<testing::Recorder>();
  rec->prefixIds = true;
  WorkerPool pool(2, /*manualTime=*/true);  // no timeouts while a file is read
  auto sniffer = TcpConnectionSniffer::New(std::make_shared<LibpcapTcpPacketGenerator>(*pcap), fx.name,
                                           {TcpAddr{capture::IpAddr::Parse(fx.server), 6379}},
                                           testing::RecordingFactory(rec));
  sniffer->syncMode = mode;
  // The sniffer gets a bare pointer; the pool is declared before it and so is destroyed after it.
  sniffer->pool = &pool;
  // Nothing drains this channel until Run has returned, and a send waits while it is full, so a
  // capture may raise at most 64 connection events.
  sniffer->ConnectionEvent = std::make_shared<Channel<ConnectionState>>(64);
  sniffer->synResponseChan = std::make_shared<Channel<std::chrono::nanoseconds>>(64);
  sniffer->Run(fx.maxConn);
  // Connections handled by workers may still be finishing after Run returns.
  pool.WaitIdle();

  std::ostringstream out;
  out << "events:";
  ConnectionState e;
  while (sniffer->ConnectionEvent->TryTake(e) == TakeStatus::kValue) out << ' ' << ConnectionStateName(e);
  out << "\nsyn-times:";
  // Whole microseconds, truncated: 1999 ns prints as 1.
  std::chrono::nanoseconds t;
  while (sniffer->synResponseChan->TryTake(t) == TakeStatus::kValue) out << ' ' << t.count() / 1000;
  out << '\n';
  std::vector<std::string> events = rec->Events();
  // Groups events by the text before the first colon; stability keeps the recorded order within a
  // group. Keys compare as text, so "10" comes before "2".
  std::stable_sort(events.begin(), events.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find(':')) < b.substr(0, b.find(':'));
  });
  for (const std::string& ev : events) out << ev << '\n';
  EXPECT_EQ(out.str(), ReadFile(base + ".expected"));
}

std::string Name(const ::testing::TestParamInfo<FixtureTest::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == CapSyncMode::kSync ? "_sync" : "_auto");
}

// Five captures times two modes give ten tests, named like pipelined_split_sync.
INSTANTIATE_TEST_SUITE_P(Captures, FixtureTest,
                         ::testing::Combine(::testing::Values(Fixture{"pipelined_split", "10.0.0.2", 100},
                                                              Fixture{"server_greets_first_ipv6_vlan",
                                                                      "fd00::2", 100},
                                                              Fixture{"sequence_wrap", "10.0.0.2", 100},
                                                              Fixture{"retransmit_reorder", "10.0.0.2", 100},
                                                              Fixture{"three_clients_evict", "10.0.0.2", 2}),
                                            ::testing::Values(CapSyncMode::kSync, CapSyncMode::kAuto)),
                         Name);

}  // namespace
}  // namespace bm::tcp
