// The connection table of one capture and its per-packet function.
//
// A TcpConnectionSniffer runs one capture source (a device, the capture
// helper's stream or a capture file) and keeps the table of client
// connections seen on it: it decides each segment's direction from the
// monitored server endpoints (the bindings), finds or creates the
// connection, reports openings and closings as connection events, measures
// the time from a client's SYN to the server's first payload when the server
// speaks first, evicts the least recently used connection when the table is
// full, and hands the segment to the connection's reassembly, on the capture
// thread or through the connection's worker job.
//
// Process-wide state: the table of running sniffers with one lock (the
// sniffer-table lock), which also guards every sniffer's connection table and
// usage list; the byte counters and the two traffic flags (atomics). The lock
// is held only for table operations, never while a connection is closed, a
// segment is processed or a queue is written. The capture thread skips it for
// its per-segment table operations while no connection of its sniffer has
// gone asynchronous: until then no other thread can change the table, and
// other threads read only its size, which is kept in an atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/lru.h"
#include "base/result.h"
#include "base/signal.h"
#include "capture/packet.h"
#include "capture/pcap.h"
#include "capture/stat.h"
#include "tcp/conn_table.h"
#include "tcp/connection.h"
#include "tcp/handler.h"

namespace bm::tcp {

// The capture source of a sniffer; the operations mean what the capture
// handle's operations of the same names mean.
class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int32_t Datalink() = 0;
  virtual Result<capture::Stat> GetStats() = 0;
  virtual void LoopWithCallbackAllocless(int count, capture::PacketFunc fn) = 0;
  virtual Result<uint32_t> Setfilter(std::string_view expression) = 0;
};

// A capture source over a capture handle.
class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::shared_ptr<capture::Pcap> pcap) : pcap_(std::move(pcap)) {}
  void BreakLoop() override { pcap_->BreakLoop(); }
  void Close() override { pcap_->Close(); }
  int32_t Datalink() override { return pcap_->Datalink(); }
  Result<capture::Stat> GetStats() override { return pcap_->Getstats(); }
  void LoopWithCallbackAllocless(int count, capture::PacketFunc fn) override {
    pcap_->LoopWithCallbackAllocless(count, std::move(fn));
  }
  Result<uint32_t> Setfilter(std::string_view expression) override { return pcap_->Setfilter(expression); }
  const std::shared_ptr<capture::Pcap>& pcap() const { return pcap_; }

 private:
  std::shared_ptr<capture::Pcap> pcap_;
};

// A monitored server endpoint.
struct TcpAddr {
  capture::IpAddr IP;
  uint16_t Port = 0;
};

// The 48-bit fold of an IPv6 address used in connection keys.
uint64_t ipv6hash48(const std::array<uint8_t, 16>& b);
// The key of an endpoint: address part << 16 | port. IPv4 (and IPv4-mapped
// IPv6) addresses use their 32-bit word (first byte least significant).
uint64_t endpointKey(const capture::IpAddr& ip, uint16_t port);
uint64_t srcKey(const capture::TcpPacket& p);
uint64_t dstKey(const capture::TcpPacket& p);

// Capture synchronisation mode (option capture-mode).
enum class CapSyncMode : uint8_t {
  kSync = 0,   // every connection on the capture thread
  kAsync = 1,  // every connection gets a worker job at creation
  kAuto = 2,   // synchronous until pushPacket first leaves data buffered
};
// "sync", "async" or "auto".
Result<CapSyncMode> ParseCapSyncMode(std::string_view text);

class TcpConnectionSniffer final : public ConnectionOwner,
                                   public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  using Duration = std::chrono::nanoseconds;

  static std::shared_ptr<TcpConnectionSniffer> New(std::shared_ptr<TcpPacketGenerator> handle,
                                                   std::string device, std::vector<TcpAddr> bindings,
                                                   TcpConnectionHandlerFactory handlerFactory);
  ~TcpConnectionSniffer() override;

  // Settings; set before Run.
  std::shared_ptr<Channel<ConnectionState>> ConnectionEvent;  // capacity 64 from the entry; may be null
  std::shared_ptr<Channel<Duration>> synResponseChan;         // SYN-to-answer times; may be null
  std::shared_ptr<CloseSignal> exitedCh;                      // closed when Run has ended; may be null
  CapSyncMode syncMode = CapSyncMode::kAuto;
  // The per-direction segment limit of each connection (the
  // stream-length-limit option); zero or negative turns it off. Connections
  // read it where it is: a change reaches them (tests change it between
  // segments).
  int streamLengthLimit = kDefaultStreamLengthLimit;
  // The pool that runs asynchronous connections; the shared one when null.
  WorkerPool* pool = nullptr;

  // Runs the capture until it ends, then closes every connection and
  // unregisters the sniffer. maxConn is the most connections the table
  // holds (taken as 32 bits); the table and the usage list grow with the
  // connections seen, so a large limit costs nothing until it is used. 0
  // and 2^32 - 1 end the sniffer at once as a fault ("invalid list
  // capacity").
  void Run(int64_t maxConn);

  // The capture statistics with ConnTracked filled in; EOF once the sniffer
  // is gone.
  Result<capture::Stat> GetPacketStats();

  const std::string& device() const { return device_; }
  // Whether a fault ended the sniffer, and its text; read after Run.
  bool faulted() const { return faulted_; }
  const std::string& fault() const { return fault_; }
  // Connections in the table (0 once Run has ended).
  std::size_t connectionCount();

  // The per-packet function; public for tests that feed segments directly.
  // Returns true (stop the loop) once a fault ended the sniffer.
  bool onPacket(capture::TcpPacket& pkt);

  // ConnectionOwner.
  void sendConnectionEvent(ConnectionState event) override;
  void removeConnection(const tcpConnection& conn) override;
  std::atomic<int32_t>& activeAsyncConns() override { return activeAsyncConns_; }
  const std::string& deviceName() const override { return device_; }
  WorkerPool& workerPool() override;

 private:
  using Table = ConnTable;

  TcpConnectionSniffer(std::shared_ptr<TcpPacketGenerator> handle, std::string device,
                       std::vector<TcpAddr> bindings, TcpConnectionHandlerFactory handlerFactory);
  void processPacket(capture::TcpPacket& pkt);
  // Makes the connection asynchronous; from then on the capture thread takes
  // the table lock for every table operation.
  void goAsync(tcpConnection& conn);
  void noteTableSize() { tableSize_.store(connections_->size(), std::memory_order_relaxed); }
  void handshake(tcpConnection& conn, const capture::TcpPacket& pkt);
  // True when the packet goes to a server endpoint: an exact binding, or a
  // binding to the unspecified address (any address) with its port.
  bool isBinding(const capture::TcpPacket& pkt, uint64_t dstKey) const;
  void closeAll();
  void exitSteps();
  friend void nukeAllSniffers();

  std::string device_;
  std::vector<TcpAddr> bindings_;
  std::vector<uint64_t> bindingKeys_;  // sorted
  std::vector<uint16_t> anyPorts_;     // bindings to any address
  std::atomic<int32_t> activeAsyncConns_{0};
  std::string fault_;     // the fault that ended the sniffer
  bool faulted_ = false;  // capture thread only
  // A connection of this sniffer went asynchronous (capture thread only;
  // set under the table lock).
  bool asyncSeen_ = false;
  // The connection table's size, for readers on other threads.
  std::atomic<std::size_t> tableSize_{0};

  // Guarded by the sniffer-table lock.
  std::shared_ptr<TcpPacketGenerator> handle_;
  TcpConnectionHandlerFactory handlerFactory_;
  std::unique_ptr<Table> connections_;
  std::unique_ptr<List> idleConnByUsage_;
};

// Breaks the capture loop of every running sniffer. A fault of one does not
// stop the others.
void nukeAllSniffers();

// Payload plus header bytes of every decoded segment, toward the servers and
// from them, since the start.
std::pair<uint64_t, uint64_t> GetGlobalStats();

// The traffic flags: set by every segment with payload in that direction;
// these return whether it was set and clear it.
bool TakeRequestSeen();
bool TakeResponseSeen();

}  // namespace bm::tcp
