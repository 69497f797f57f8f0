/*
 * Exercises the aggregator path from observations to bytes and back: encoders are checked against
 * literal output and against the decoders, and senders are run over real loopback UDP and UNIX
 * sockets. The sender tests put samples in a stats queue, close it so that the sender can finish,
 * and then read what arrived at the far end. Most of these samples come from MakeSample, and the
 * datagrams are received by UdpPeer. A done queue, where a test passes one, must yield 1 after the
 * sender is through. The in-memory sink and the check-in registry are process-wide state that the
 * tests also read.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "aggregator/client.h"
#include "aggregator/decode.h"
#include "aggregator/encoding.h"
#include "aggregator/sender.h"
#include "api/state.h"
#include "base/fault.h"
#include "base/task.h"

namespace bm::aggregator {
namespace {

using telemetry::MetricType;
using telemetry::Sample;
using telemetry::Ts;

// The defaults matter: host 0 makes the text encoder leave out the host field, and the binary
// encoder writes the timestamp into the record header.
Observation Obs(std::string name, double v, char type, uint64_t host = 0, uint32_t ts = 0) {
  return Observation{host, std::move(name), v, static_cast<uint8_t>(type), Ts(ts), 0};
}

std::string Line(const Observation& o) {
  std::string s;
  EXPECT_TRUE(AppendTextLine(s, o));
  return s;
}

TEST(TextEncoding, Lines) {
  EXPECT_EQ(Line(Obs("host.connections.tput", 3, 'g', 42)), "42 host.connections.tput 3 g");
  EXPECT_EQ(Line(Obs("a.b", 0.25, 'c')), "a.b 0.25 c");
  // Durations are held in units a thousand times smaller than the printed one, so 12500 is written
  // as 12.5us.
  EXPECT_EQ(Line(Obs("a.b", 12500, 't')), "a.b 12.5us t");
  EXPECT_EQ(Line(Obs("a.b", 1e21, 'd')), "a.b 1000000000000000000000 d");
  std::string s;
  EXPECT_FALSE(AppendTextLine(s, Obs("nan", std::nan(""), 'g')));
  EXPECT_FALSE(AppendTextLine(s, Obs("inf", INFINITY, 'g')));
  // A refused value must leave the output untouched, so a caller can go on appending to the same
  // buffer.
  EXPECT_TRUE(s.empty());
  EXPECT_THROW(AppendTextLine(s, Obs("x", 1, 'q')), Fault);
}

TEST(BinaryEncoding, ExampleRecordAndRoundTrip) {
  std::vector<Observation> one = {Obs("ab", 1.0, 'c', 1, 2)};
  std::vector<uint8_t> rec;
  auto r = EncodeObservationsBinbuf(one, 508, rec);
  EXPECT_EQ(r.encoded, 1u);
  // The first two bytes are the length, 0x1C = 28: a 16-byte header, 10 fixed bytes for the
  // observation and 2 for its name. Then come count 1, host 1 in eight bytes and timestamp 2 in
  // four. 0x3FF0 followed by zeros is 1.0 as a big-endian double, 0x63 is 'c' and 0x02 is the name
  // length.
  const std::vector<uint8_t> want = {0x00, 0x1C, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0,    1,    0,   0,
                                     0,    2,    0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x63, 0x02, 'a', 'b'};
  EXPECT_EQ(rec, want);
  auto d = DecodeBinaryRecord(rec);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->at(0).obs.Name, "ab");
  EXPECT_EQ(d->at(0).obs.Timestamp, Ts(2));
}

TEST(BinaryEncoding, SplitsSkipsAndNeverOverflows) {
  std::vector<Observation> obs;
  for (int i = 0; i < 65; ++i)
    obs.push_back(Obs(std::string(20, static_cast<char>('a' + i % 26)), i, 'g', 7, 9));
  std::vector<uint8_t> rec;
  auto r = EncodeObservationsBinbuf(obs, 7735, rec);
  EXPECT_EQ(r.encoded, 65u);
  // A 20-byte name makes an observation 30 bytes, so all 65 fit in 1966 bytes, well within the
  // capacity of 7735.
  EXPECT_EQ(rec.size(), 16u + 65 * 30);

  size_t at = 0, records = 0, decoded = 0;
  while (at < obs.size()) {
    r = EncodeObservationsBinbuf(std::span(obs).subspan(at), 508, rec);
    // Progress is asserted before advancing: with taken at 0 the loop would never end.
    ASSERT_GT(r.taken, 0u);
    EXPECT_LE(rec.size(), 508u);
    decoded += DecodeBinaryRecord(rec)->size();
    at += r.taken;
    ++records;
  }
  EXPECT_EQ(decoded, 65u);
  // A seventeenth observation would need 526 bytes, over the 508 allowed, so 65 observations make
  // four full records and one with a single observation.
  EXPECT_EQ(records, 5u);  // 16 + 16 * 30 = 496 bytes per datagram

  // A 256-byte name cannot be described by the one-byte length, and NaN is not encodable. Both are
  // counted as taken as well as skipped, so that a caller moving on by taken does not meet them
  // again.
  std::vector<Observation> bad = {Obs(std::string(256, 'x'), 1, 'g'), Obs("ok", std::nan(""), 'g'),
                                  Obs("ok", 2, 'g')};
  r = EncodeObservationsBinbuf(bad, 508, rec);
  EXPECT_EQ(r.taken, 3u);
  EXPECT_EQ(r.skipped, 2u);
  EXPECT_EQ(r.encoded, 1u);
  EXPECT_TRUE(DecodeBinaryRecord(rec));
}

TEST(Decode, MalformedInputIsAnError) {
  EXPECT_FALSE(DecodeTextDatagram(""));
  EXPECT_FALSE(DecodeTextDatagram("only two"));
  EXPECT_FALSE(DecodeTextDatagram("a 1 z"));
  // Values must be in plain decimal notation: parsing stops at the 'e', and the leftover
  // characters make the line an error.
  EXPECT_FALSE(DecodeTextDatagram("a 1e5 g"));
  EXPECT_FALSE(DecodeTextDatagram("a 12.5 t"));
  auto ok = DecodeTextDatagram("42 a.b 12.5us t\nc 3 g\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // The us suffix is removed and the number multiplied by 1000, which undoes what the text encoder
  // does.
  EXPECT_EQ(ok->at(0).obs.Value, 12500);
  EXPECT_EQ(ok->at(0).obs.Host, 42u);

  std::vector<uint8_t> rec;
  std::vector<Observation> obs = {Obs("ab", 1, 'c')};
  (void)EncodeObservationsBinbuf(obs, 508, rec);
  // No proper prefix of the 28-byte record may decode: below 16 bytes the header is incomplete,
  // and from there on the length field disagrees with the size.
  for (size_t cut = 0; cut < rec.size(); ++cut) {
    EXPECT_FALSE(DecodeBinaryRecord(std::span(rec).subspan(0, cut)));
  }
  RecordStream stream;
  // Five bytes are enough to read the length field but not to complete the record, so the stream
  // must ask for more instead of reporting an error.
  stream.Feed(std::span(rec).subspan(0, 5));
  EXPECT_FALSE(stream.Next().has_value());
  stream.Feed(std::span(rec).subspan(5));
  stream.Feed(rec);
  EXPECT_TRUE(stream.Next()->ok());
  EXPECT_TRUE(stream.Next()->ok());
  EXPECT_FALSE(stream.Next().has_value());
  // The length field reads 3, less than the header itself, so no record boundary can be derived
  // from it.
  const uint8_t garbage[] = {0, 3, 0, 0};
  stream.Feed(garbage);
  EXPECT_FALSE(stream.Next()->ok());
}

// Values no agent sends are left out and counted; the other observations
// of the datagram, record or stream still count, and the stream stays in
// step.
TEST(Decode, NonFiniteAndHugeValuesAreRefusedOneByOne) {
  // The last entry, about 1e20, parses as an ordinary number but lies beyond kMaxValue, about
  // 9.22e18.
  for (const char* bad : {"nan", "NaN", "inf", "-inf", "infinity", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    Refused refused;
    auto d = DecodeTextDatagram(std::string("a 1 c\nb ") + bad + " g\nc 2 c\n", &refused);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 2u);
    EXPECT_EQ(d->at(1).obs.Name, "c");
    EXPECT_EQ(refused.count, 1u);
    EXPECT_EQ(refused.first.rfind("b: the value is ", 0), 0u) << refused.first;
  }
  // A duration in range before its unit is applied is out of range after it.
  Refused refused;
  // Multiplied by 1000 this is about 9.223372036854778e18, just above the limit of
  // 9.223372036854775808e18.
  auto d = DecodeTextDatagram("a 9223372036854778us t", &refused);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  EXPECT_EQ(refused.count, 1u);

  const std::vector<Observation> obs = {Obs("a", std::nan(""), 'c', 1, 2), Obs("b", 1, 'c', 1, 2),
                                        Obs("c", INFINITY, 'd', 1, 2), Obs("d", -1e300, 'g', 1, 2),
                                        Obs("e", kMaxValue, 'd', 1, 2)};
  // The encoder skips these values: the record is built by hand.
  std::vector<uint8_t> rec;
  (void)EncodeObservationsBinbuf(std::vector<Observation>(obs.size(), Obs("x", 0, 'c', 1, 2)), 508, rec);
  // Patches the placeholder observations in place. They start after the 16-byte header and are 11
  // bytes long: eight of value, the type, the name length and a one-byte name at offset 10. The
  // type bytes stay 'c' from the placeholder, whatever obs says.
  for (size_t i = 0, at = 16; i < obs.size(); ++i, at += 11) {
    const uint64_t bits = std::bit_cast<uint64_t>(obs[i].Value);
    for (int b = 0; b < 8; ++b) rec[at + static_cast<size_t>(b)] = static_cast<uint8_t>(bits >> (56 - 8 * b));
    rec[at + 10] = static_cast<uint8_t>(obs[i].Name[0]);
  }
  RecordStream stream;
  stream.Feed(rec);
  stream.Feed(rec);
  // Two copies of the record were fed, so a second good round shows that refused observations do
  // not shift the position of the next record.
  for (int round = 0; round < 2; ++round) {
    Refused r;
    auto got = stream.Next(&r);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->ok());
    ASSERT_EQ((*got)->size(), 2u);
    EXPECT_EQ((**got)[0].obs.Name, "b");
    // The limit itself is accepted; a magnitude has to exceed it to be refused.
    EXPECT_EQ((**got)[1].obs.Value, kMaxValue);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.first, "a: the value is not a number");
  }
  EXPECT_FALSE(stream.Next().has_value());
}

// A datagram socket on a free loopback port.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in sa is still zero here, which lets the kernel pick a free one; getsockname then
    // reads back which it chose.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits up to 10 s for one datagram.
  std::optional<std::string> Recv() {
    pollfd p{fd_, POLLIN, 0};
    // The timeout turns a datagram that never arrives into nullopt, so a failing test ends instead
    // of hanging.
    if (::poll(&p, 1, 10'000) != 1) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Builds a gauge sample whose values are the metric indexes. Names are padded with 'x' or cut to
// name_len, so name_len must leave room for the whole index, or names would collide and the sample
// would hold fewer points.
Sample MakeSample(int metrics, uint32_t ts, size_t name_len = 10) {
  Sample s;
  s.Host = 42;
  s.Timestamp = Ts(ts);
  for (int i = 0; i < metrics; ++i) {
    std::string name = "m." + std::to_string(i);
    name.resize(name_len, 'x');
    s.Set(name, i, MetricType::kGauge);
  }
  return s;
}

TEST(TextSender, DatagramsHoldWholeLines) {
  UdpPeer peer;
  StatsQueue stats(4);
  DoneQueue done(1);
  // "42 " + 93-byte name + " 1 g": 100-byte lines.
  Sample s = MakeSample(8, Ts::Now().seconds(), 93);
  for (auto& [k, v] : s.Points) v.Value = 1;
  stats.Put(std::move(s));
  // The sender runs on this same thread, so the queue has to be filled and closed beforehand or
  // the call would wait for more samples.
  stats.Close();
  SendToAggregator(stats, SenderOptions{peer.addr(), "", false, &done});
  EXPECT_EQ(done.Take(), 1);
  auto first = peer.Recv();
  ASSERT_TRUE(first);
  // Six 100-byte lines and the five line feeds between them make 605 bytes; this datagram has no
  // line feed at its end.
  EXPECT_EQ(first->size(), 605u);
  EXPECT_EQ(std::count(first->begin(), first->end(), '\n'), 5);
  auto second = peer.Recv();
  ASSERT_TRUE(second);
  // The remaining two lines take 200 bytes, plus one line feed between them and one at the end.
  EXPECT_EQ(second->size(), 202u);
  EXPECT_EQ(second->back(), '\n');
  // The added line feed keeps the last line of the first datagram apart from the first line of the
  // second.
  auto lines = DecodeTextDatagram(*first + "\n" + *second);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(lines->size(), 8u);
}

TEST(TextSender, AddsMetricsSentCount) {
  // With an agent name, one more line reports how many metrics the sample had: 3, not counting the
  // added line itself. The dashes of the name become underscores in the metric. Without a name
  // nothing is added.
  for (const std::string agent : {"bm-redis-query", ""}) {
    UdpPeer peer;
    StatsQueue stats(4);
    stats.Put(MakeSample(3, 7));
    stats.Close();
    SendToAggregator(stats, SenderOptions{peer.addr(), agent, false, nullptr});
    auto d = peer.Recv();
    ASSERT_TRUE(d);
    auto lines = DecodeTextDatagram(*d);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), agent.empty() ? 3u : 4u);
    for (const auto& l : *lines) {
      if (l.obs.Name == "agents.bm_redis_query.metrics_sent.count") {
        EXPECT_EQ(l.obs.Value, 3);
        EXPECT_EQ(l.obs.Type, 'c');
      }
    }
  }
}

TEST(TextSender, RefusesStreamSocket) {
  StatsQueue stats(1);
  // A path address means a byte stream, which has no datagram boundaries, and the text sender is
  // expected to throw instead of writing to it.
  EXPECT_THROW(SendToAggregator(stats, SenderOptions{"/nonexistent/aggr.sock", "", false, nullptr}), Fault);
}

TEST(BinarySender, StreamOverUnixSocket) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("aggr-" + std::to_string(getpid()))).string();
  ::unlink(path.c_str());
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copying at most one byte less than the array into the zeroed structure keeps the path
  // null-terminated.
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // Listening starts before the sender task does, so its connect can succeed even before accept is
  // called.
  ASSERT_EQ(::listen(lfd, 4), 0);

  StatsQueue stats(4);
  DoneQueue done(1);
  stats.Put(MakeSample(3, 100));
  stats.Put(Sample{});  // empty: nothing on the wire
  stats.Put(MakeSample(400, 101));
  stats.Close();
  Task sender = Task::Go("sender", [&] {
    SendBinaryToAggregator(stats, SenderOptions{path, "a", false, &done});
  });
  const int cfd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(cfd, 0);
  // The sender finishes before anything is read, so its output, a little over 8 KB, has to fit in
  // the socket buffers.
  sender.Join();
  EXPECT_EQ(done.Take(), 1);
  RecordStream rs;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(cfd, buf, sizeof(buf));
    // The loop ends when the sender's side of the connection is closed; were it still open, read
    // would block.
    if (n <= 0) break;
    rs.Feed(std::span(buf, static_cast<size_t>(n)));
  }
  size_t total = 0, records = 0;
  while (auto r = rs.Next()) {
    ASSERT_TRUE(r->ok()) << r->error().message();
    total += (*r)->size();
    ++records;
  }
  // The agent name adds one metric to each non-empty sample: 3 + 1 and 400 + 1.
  EXPECT_EQ(total, 4u + 401u);
  // The small sample gives one record, and the large one is expected to be split over at least
  // two.
  EXPECT_GE(records, 3u);
  ::close(cfd);
  ::close(lfd);
  ::unlink(path.c_str());
}

TEST(BinarySender, PacketSenderSendsPastSecondsAtOnceAndPendingOnClose) {
  UdpPeer peer;
  StatsQueue stats(8);
  DoneQueue done(1);
  Task sender = Task::Go("sender", [&] {
    SendBinaryToAggregator(stats, SenderOptions{peer.addr(), "", false, &done});
  });
  stats.Put(MakeSample(2, Ts::Now().seconds() - 5));
  // The queue is still open at this point, so the datagram must have been sent without waiting for
  // Close.
  auto d = peer.Recv();
  ASSERT_TRUE(d);
  auto rec = DecodeBinaryRecord(std::span(reinterpret_cast<const uint8_t*>(d->data()), d->size()));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size(), 2u);
  // Far-future samples wait for the pacing; closing the queue sends them all.
  const uint32_t later = Ts::Now().seconds() + 1000;
  for (int i = 0; i < 3; ++i) stats.Put(MakeSample(1, later));
  stats.Close();
  sender.Join();
  EXPECT_EQ(done.Take(), 1);
  int got = 0;
  while (got < 3 && peer.Recv()) ++got;
  EXPECT_EQ(got, 3);
}

TEST(Hookup, SkipsDeadUnixSocketThenUsesUdp) {
  UdpPeer peer;
  StatsQueue stats(2);
  DoneQueue done(1);
  stats.Put(MakeSample(1, 5));
  stats.Close();
  // The first address cannot be connected to, so the sender must move on to the second. The flag
  // selects the binary encoding.
  SendToAggregator({"/nonexistent/aggr.sock", peer.addr()}, true, "a", stats, &done);
  EXPECT_EQ(done.Take(), 1);
  bool exited = false;
  for (const api::AgentTaskStatus& t : api::Components().Snapshot()) {
    // The results are combined over the whole snapshot, because the registry may also list tasks
    // of other tests.
    exited |= t.name == "aggregator.SendToAggregator" && t.status == "ExitedOK";
  }
  EXPECT_TRUE(exited) << "the task registers with the check-in and is marked exited";
  auto probe = peer.Recv();  // the empty probe datagram
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->empty());
  auto d = peer.Recv();
  ASSERT_TRUE(d);
  EXPECT_TRUE(LooksLikeBinaryRecord(std::span(reinterpret_cast<const uint8_t*>(d->data()), d->size())));
}

TEST(Hookup, TextEncodingSkipsUnixAddressAndNoAddressIsFatal) {
  UdpPeer peer;
  StatsQueue stats(2);
  stats.Put(MakeSample(1, 5));
  stats.Close();
  // With text encoding the path address is passed over, since that encoding needs datagrams.
  SendToAggregator({"/run/some.sock", peer.addr()}, false, "", stats, nullptr);
  ASSERT_TRUE(peer.Recv());  // probe
  auto d = peer.Recv();
  ASSERT_TRUE(d);
  EXPECT_TRUE(DecodeTextDatagram(*d));

  // Having no address ends the process, so the call is made in a child and the parent checks for
  // exit status 1. The _exit(0) is reached if the call returns, which then fails the check, and it
  // keeps the child from running the remaining tests.
  const pid_t pid = fork();
  if (pid == 0) {
    StatsQueue q(1);
    SendToAggregator({}, true, "", q, nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(Client, KindsAndMemorySink) {
  EXPECT_EQ(NewClient("tcp", "x:1").error().message(), "unsupported network type: tcp");
  auto sink = NewClient("udp", "STA_test_dummy");
  ASSERT_TRUE(sink);
  EXPECT_EQ((*sink)->Addr(), "dummy");
  const std::string a = "abc", b = "def\n";
  (void)(*sink)->Write(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
  (void)(*sink)->Write(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  // The sink adds a line feed after "abc", which lacks one, but not after "def\n".
  EXPECT_EQ(MemorySinkContents(), "abc\ndef\n");
  auto unix_client = NewClient("auto", "/nonexistent/x.sock");
  // Creating the client succeeds for a path that does not exist, because it connects at the first
  // Write. Even an empty Write tries to connect, as the next check shows.
  ASSERT_TRUE(unix_client);
  EXPECT_FALSE((*unix_client)->IsPacketOriented());
  EXPECT_EQ((*unix_client)->Write({}).error().message(), "UnixClient.Write: cannot connect");
  (void)(*unix_client)->Close();
  EXPECT_EQ((*unix_client)->Addr(), "<nil>");
  // A closed client reports that it is closed and does not try to connect again.
  EXPECT_EQ((*unix_client)->Write({}).error().message(), "UnixClient.Write: closed");
}

}  // namespace
}  // namespace bm::aggregator
