// Live capture on "lo" of a real redis-server started by the test. Needs root
// and redis-server on the PATH; skips otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "capture/pcap.h"
#include "tcp/sniffer.h"
#include "tcp/testing/recording_handler.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"

namespace bm::tcp {
namespace {

using namespace std::chrono_literals;

// Sends real commands through a live capture and checks both the connection events and the
// requests that the decoder side recorded.
TEST(LiveTest, RedisConversationOnLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  const std::string program = testsupport::FindProgram("redis-server");
  if (program.empty()) GTEST_SKIP() << "redis-server is not installed";
  testsupport::RedisServer server(program);
  ASSERT_TRUE(server.ready()) << "redis-server did not start";

  Result<std::shared_ptr<capture::Pcap>> pcap = capture::Pcap::Create("lo");
  ASSERT_TRUE(pcap.ok()) << pcap.error().message();
  // libpcap takes the snapshot length and timeout only before activation, and a filter only after
  // it.
  ASSERT_TRUE((*pcap)->SetSnaplen(65535).ok());
  ASSERT_TRUE((*pcap)->SetTimeout(10).ok());
  ASSERT_TRUE((*pcap)->Activate().ok());
  Result<uint32_t> filter = (*pcap)->Setfilter("tcp port " + std::to_string(server.port()));
  ASSERT_TRUE(filter.ok()) << filter.error().message();

  auto rec = std::make_shared<testing::Recorder>();
  auto events = std::make_shared<Channel<ConnectionState>>(64);
  auto sniffer = TcpConnectionSniffer::New(std::make_shared<LibpcapTcpPacketGenerator>(*pcap), "lo",
                                           {TcpAddr{capture::IpAddr::Parse("127.0.0.1"), server.port()}},
                                           testing::RecordingFactory(rec));
  // The queue and the mode are set before the thread starts, so Run sees them from its first
  // packet.
  sniffer->ConnectionEvent = events;
  sniffer->syncMode = CapSyncMode::kAuto;
  std::thread run([&] { sniffer->Run(100); });

  // The capture is already active here, so the client's SYN is captured and the connection opens
  // as kOpenSyn.
  const int fd = testsupport::Connect(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testsupport::SendAll(fd, "PING\r\n"));
  EXPECT_EQ(testsupport::RecvBytes(fd, 7), "+PONG\r\n");
  ASSERT_TRUE(testsupport::SendAll(fd, "SET k v\r\n"));
  EXPECT_EQ(testsupport::RecvBytes(fd, 5), "+OK\r\n");
  ASSERT_TRUE(testsupport::SendAll(fd, "GET k\r\nGET k\r\n"));  // pipelined
  // Two replies of 7 bytes each; reading both before closing lets the whole exchange finish ahead
  // of the FIN.
  EXPECT_EQ(testsupport::RecvBytes(fd, 14), "$1\r\nv\r\n$1\r\nv\r\n");
  close(fd);

  // Wait (bounded) for the close to be seen, then stop the capture.
  std::vector<ConnectionState> seen;
  // At most 1000 waits of 10 ms, so a missing close ends the loop after about 10 seconds.
  for (int i = 0; i < 1000 && (seen.empty() || seen.back() != ConnectionState::kCloseFin); ++i) {
    ConnectionState e;
    if (events->TakeFor(e, 10ms) == TakeStatus::kValue) seen.push_back(e);
  }
  // Run has to return before join can; after the join the recorder is no longer being written by
  // that thread.
  nukeAllSniffers();
  run.join();

  EXPECT_THAT(seen, ::testing::ElementsAre(ConnectionState::kOpenSyn, ConnectionState::kCloseFin));
  std::vector<std::string> cmds;
  for (const std::string& ev : rec->Events()) {
    // An event ends in a colon and a number; searching from the right keeps colons inside the
    // command text.
    const std::size_t colon = ev.rfind(':');
    cmds.push_back(ev.substr(0, colon));
    EXPECT_GT(std::stol(ev.substr(colon + 1)), 0) << ev;
  }
  // The carriage return stays in the recorded text, and the pipelined pair must appear as two
  // requests.
  EXPECT_THAT(cmds, ::testing::ElementsAre("PING\r", "SET k v\r", "GET k\r", "GET k\r"));
}

}  // namespace
}  // namespace bm::tcp
