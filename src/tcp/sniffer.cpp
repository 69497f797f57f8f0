/*
 * Sorts captured TCP segments into connections, one per client endpoint, and hands them to each
 * connection directly or through its worker queue. Run registers the sniffer under its device and
 * drives the capture loop; each packet passes through onPacket to processPacket, which finds the
 * direction, then creates, evicts or closes connections as needed. The connection table and the
 * usage list must change together, under the global lock once any connection is asynchronous. When
 * the loop ends, Run closes what is left, waits up to 5 s for asynchronous connections and breaks
 * the loops of the other registered sniffers too.
 */
#include "tcp/sniffer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "base/fault.h"
#include "log/log.h"
#include "process/fatal.h"

namespace bm::tcp {
namespace {

// The trace of the fault that ended the capture loop on this thread.
thread_local std::string t_faultTrace;

using capture::TcpPacket;
using namespace std::chrono_literals;

// Process-wide state of all sniffers.
struct Sniffers {
  std::mutex mu;  // the sniffer-table lock
  // Sniffers by device, guarded by mu. The pointers do not own: exitSteps removes the entry while
  // Run still holds a reference to its sniffer.
  std::map<std::string, TcpConnectionSniffer*> table;
  // Added to on every segment by the capture threads, without the lock.
  std::atomic<uint64_t> bytesToServer{0};
  std::atomic<uint64_t> bytesFromServer{0};
};

// Created before main, never destroyed: it outlives every sniffer thread.
Sniffers* const g_sniffers = new Sniffers();
inline Sniffers& G() { return *g_sniffers; }

std::atomic<uint32_t> g_requestSeen{0};
std::atomic<uint32_t> g_responseSeen{0};
std::atomic<bool> g_invalidLatencyLogged{false};

int64_t nanos(capture::PacketTime t) { return t.time_since_epoch().count(); }

uint32_t word(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// The port fills the low 16 bits and the address the bits above. The result must equal
// endpointKey's for the same endpoint, or bindings would not match packets.
uint64_t packetKey(bool ipv4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t port) {
  if (ipv4) return static_cast<uint64_t>(w0) << 16 | port;
  std::array<uint8_t, 16> b;
  const uint32_t words[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) {
    // Unpacks each word lowest byte first, the reverse of word(), so that the hash sees the bytes
    // in address order.
    for (int j = 0; j < 4; ++j) b[i * 4 + j] = static_cast<uint8_t>(words[i] >> (8 * j));
  }
  return ipv6hash48(b) << 16 | port;
}

}  // namespace

// Folds 16 address bytes into 6, leaving 16 bits of a key for the port. Sums are cut to 8 bits so
// that no carry spills into the next byte. For ::1 only b[15] is set, which gives 1.
uint64_t ipv6hash48(const std::array<uint8_t, 16>& b) {
  const auto u = [](unsigned v) { return static_cast<uint64_t>(v & 0xFF); };
  return u(b[0] ^ b[6] ^ b[10]) << 40 | u(b[1] ^ b[7] ^ b[11]) << 32 | u(b[2] ^ b[8] ^ b[12]) << 24 |
         u(b[3] ^ b[9] ^ b[13]) << 16 | u(b[4] ^ ((b[6] + b[7]) & 0xFF) ^ b[14]) << 8 |
         u(b[5] ^ ((b[8] + b[9]) & 0xFF) ^ b[15]);
}

uint64_t endpointKey(const capture::IpAddr& ip, uint16_t port) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size == 4) return static_cast<uint64_t>(word(ip.bytes.data())) << 16 | port;
  if (std::memcmp(ip.bytes.data(), kMapped, sizeof kMapped) == 0) {
    return static_cast<uint64_t>(word(ip.bytes.data() + 12)) << 16 | port;
  }
  return ipv6hash48(ip.bytes) << 16 | port;
}

uint64_t srcKey(const TcpPacket& p) {
  return packetKey(p.IsIPv4, p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.Source);
}

uint64_t dstKey(const TcpPacket& p) {
  return packetKey(p.IsIPv4, p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.Dest);
}

Result<CapSyncMode> ParseCapSyncMode(std::string_view text) {
  if (text == "sync") return CapSyncMode::kSync;
  if (text == "async") return CapSyncMode::kAsync;
  if (text == "auto") return CapSyncMode::kAuto;
  return Err("invalid capture mode \"" + std::string(text) + "\"");
}

std::shared_ptr<TcpConnectionSniffer> TcpConnectionSniffer::New(std::shared_ptr<TcpPacketGenerator> handle,
                                                                std::string device,
                                                                std::vector<TcpAddr> bindings,
                                                                TcpConnectionHandlerFactory handlerFactory) {
  return std::shared_ptr<TcpConnectionSniffer>(new TcpConnectionSniffer(
      std::move(handle), std::move(device), std::move(bindings), std::move(handlerFactory)));
}

TcpConnectionSniffer::TcpConnectionSniffer(std::shared_ptr<TcpPacketGenerator> handle, std::string device,
                                           std::vector<TcpAddr> bindings,
                                           TcpConnectionHandlerFactory handlerFactory)
    : device_(std::move(device)),
      bindings_(std::move(bindings)),
      handle_(std::move(handle)),
      handlerFactory_(std::move(handlerFactory)) {}

TcpConnectionSniffer::~TcpConnectionSniffer() = default;

WorkerPool& TcpConnectionSniffer::workerPool() { return pool != nullptr ? *pool : WorkerPool::Shared(); }

// Tells whether a packet goes to a watched server. Beyond 8 keys the search is binary and relies
// on Run having sorted them. A binding to an unspecified address matches on the destination port
// alone.
bool TcpConnectionSniffer::isBinding(const TcpPacket& pkt, uint64_t key) const {
  const bool exact = bindingKeys_.size() <= 8
                         ? std::find(bindingKeys_.begin(), bindingKeys_.end(), key) != bindingKeys_.end()
                         : std::binary_search(bindingKeys_.begin(), bindingKeys_.end(), key);
  return exact ||
         (!anyPorts_.empty() && std::find(anyPorts_.begin(), anyPorts_.end(), pkt.Dest) != anyPorts_.end());
}

void TcpConnectionSniffer::sendConnectionEvent(ConnectionState event) {
  if (ConnectionEvent) ConnectionEvent->Put(event);  // discarded once the queue is closed
}

// Does nothing if closeAll has taken the table or the key now belongs to another connection, hence
// the comparison of pointers. The list node is read before the erase, which may drop the table's
// last reference to conn.
void TcpConnectionSniffer::removeConnection(const tcpConnection& conn) {
  std::lock_guard<std::mutex> lock(G().mu);
  if (!connections_) return;
  std::shared_ptr<tcpConnection>* slot = connections_->find(conn.key);
  if (slot == nullptr || slot->get() != &conn) return;
  idleConnByUsage_->Remove(conn.usageListNode);
  connections_->erase(conn.key);
  noteTableSize();
}

std::size_t TcpConnectionSniffer::connectionCount() {
  std::lock_guard<std::mutex> lock(G().mu);
  return connections_ ? tableSize_.load(std::memory_order_relaxed) : 0;
}

// Gives Eof unless this sniffer is the one registered for its device, so before Run registers it
// and after exitSteps.
Result<capture::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard<std::mutex> lock(G().mu);
  auto it = G().table.find(device_);
  if (it == G().table.end() || it->second != this || !handle_) return Error::Eof();
  Result<capture::Stat> st = handle_->GetStats();
  if (st.ok())
    st->ConnTracked = static_cast<uint32_t>(connections_ ? tableSize_.load(std::memory_order_relaxed) : 0);
  return st;
}

// Keeps exceptions from passing through the capture loop. The first fault is stored for Run to
// log, and from then on every packet is refused with true.
bool TcpConnectionSniffer::onPacket(TcpPacket& pkt) {
  if (faulted_) return true;
  try {
    processPacket(pkt);
    return false;
  } catch (const std::exception& e) {
    fault_ = e.what();
    t_faultTrace = process::ThrowTrace();
  } catch (...) {
    fault_ = "unknown exception";
    t_faultTrace = process::ThrowTrace();
  }
  faulted_ = true;
  return true;
}

void TcpConnectionSniffer::processPacket(TcpPacket& pkt) {
  const uint64_t dst = dstKey(pkt);
  const bool isReq = isBinding(pkt, dst);
  pkt.IsRequest = isReq;
  // The key is the client's endpoint in both directions, the source of a request and the
  // destination of a reply, so both find the same connection.
  const uint64_t key = isReq ? srcKey(pkt) : dst;
  const std::size_t plen = pkt.Payload.size();
  const bool syn = (pkt.Flags & capture::kTcpSyn) != 0;
  const bool fin = (pkt.Flags & capture::kTcpFin) != 0;
  const bool rst = (pkt.Flags & capture::kTcpRst) != 0;
  const bool ack = (pkt.Flags & capture::kTcpAck) != 0;

  // A synchronous connection is only ever removed by this thread, so a plain
  // pointer serves; an asynchronous one is kept alive by a reference, since
  // its worker may remove it meanwhile.
  tcpConnection* conn = nullptr;
  std::shared_ptr<tcpConnection> held;
  std::shared_ptr<tcpConnection> evicted;
  bool created = false;
  (isReq ? G().bytesToServer : G().bytesFromServer)
      .fetch_add(plen + pkt.HeaderLen, std::memory_order_relaxed);
  {
    // The table lock is needed only once another thread may touch the
    // table: a connection worker (removeConnection). Until a connection of
    // this sniffer goes asynchronous, this thread is the table's only
    // writer, and other threads read only its size (tableSize_).
    std::unique_lock<std::mutex> lock(G().mu, std::defer_lock);
    if (asyncSeen_) lock.lock();
    if (!connections_) return;
    std::shared_ptr<tcpConnection>* slot = connections_->find(key);
    if (fin || rst) {
      if (slot == nullptr) return;
      held = connections_->erase(key);
      idleConnByUsage_->Remove(held->usageListNode);
      noteTableSize();
      // close() runs without the lock, since closing may lead to removeConnection, which takes the
      // same non-recursive mutex. `held` keeps the connection alive meanwhile.
      if (lock.owns_lock()) lock.unlock();
      held->close();
      sendConnectionEvent(fin ? ConnectionState::kCloseFin : ConnectionState::kCloseRst);
      return;
    }
    if (slot != nullptr) {
      tcpConnection& c = **slot;
      if (plen == 0 && !syn) {
        if (!c.seenAck && isReq && ack && c.ackTs == 0) c.ackTs = nanos(pkt.Timestamp);
        // A bare ACK counts as use only while a request awaits its reply. After a reply it leaves
        // the connection's place unchanged, so an idle client can still be evicted.
        if (c.lastOpWasARequest) idleConnByUsage_->MoveToBack(c.usageListNode);
        return;
      }
      idleConnByUsage_->MoveToBack(c.usageListNode);
      conn = &c;
      if (c.syncStatus() != SyncStatus::kSync) held = *slot;
    } else {
      // A connection starts with a SYN or with request payload; a reply or bare ACK of an unknown
      // client is ignored.
      if (!syn && (plen == 0 || !isReq)) return;
      if (!handlerFactory_) return;
      if (idleConnByUsage_->IsFull()) {
        const List::IdxType front = idleConnByUsage_->Front();
        // Room is made before the insertion, front entry first, as that is the least recently
        // used. The evicted connection is closed below, after the lock is released.
        evicted = connections_->erase(idleConnByUsage_->Remove(front));
      }
      // The connection gets the limit's address, not its value, so later changes reach it.
      held = std::make_shared<tcpConnection>(key, handlerFactory_(), shared_from_this(), &streamLengthLimit);
      held->usageListNode = idleConnByUsage_->PushBack(key);
      connections_->insert(key, held);
      noteTableSize();
      conn = held.get();
      created = true;
    }
  }

  if (evicted) {
    evicted->close();
    sendConnectionEvent(ConnectionState::kCloseLru);
  }
  if (created) {
    if (syncMode == CapSyncMode::kAsync) goAsync(*conn);
    // Only a client's bare SYN starts the handshake timing. Anything else is taken as joining
    // mid-stream, with seenAck set so that handshake() is skipped.
    if (isReq && syn && !ack && plen == 0) {
      sendConnectionEvent(ConnectionState::kOpenSyn);
      conn->synTs = nanos(pkt.Timestamp);
    } else {
      conn->seenAck = true;
      sendConnectionEvent(ConnectionState::kOpenNoSyn);
    }
  } else if (!conn->seenAck) {
    handshake(*conn, pkt);
  }

  if (plen > 0) {
    conn->lastOpWasARequest = isReq;
    (isReq ? g_requestSeen : g_responseSeen).store(1, std::memory_order_relaxed);
  }

  switch (conn->syncStatus()) {
    case SyncStatus::kSync: {
      const PushResult r = conn->pushPacket(pkt);
      if (r.stopDecoding) {
        conn->flagEncryptedConnection();
      } else if (r.kept && syncMode == CapSyncMode::kAuto) {
        // In auto mode a connection runs on this thread until a push leaves a packet kept, then
        // goes to a worker for good.
        goAsync(*conn);
      }
      break;
    }
    case SyncStatus::kAsync:
      conn->queuePacket(pkt);
      break;
    default:
      break;
  }
}

void TcpConnectionSniffer::goAsync(tcpConnection& conn) {
  if (!asyncSeen_) {
    // From now on a worker may remove a connection: every table operation
    // takes the lock. Taking it once here orders this thread's lock-free
    // operations before the worker's.
    std::lock_guard<std::mutex> lock(G().mu);
    // Set before setAsyncMode, because a worker may reach the table as soon as that call is made.
    asyncSeen_ = true;
  }
  conn.setAsyncMode();
}

// Follows an opening until the first payload from either side. A server segment with payload that
// acknowledges exactly nextSequenceNumber gives the time since the SYN: below 10 s it is reported,
// above 600 s logged once per process, and in between dropped.
void TcpConnectionSniffer::handshake(tcpConnection& conn, const TcpPacket& pkt) {
  const bool syn = (pkt.Flags & capture::kTcpSyn) != 0;
  const bool ack = (pkt.Flags & capture::kTcpAck) != 0;
  const bool payload = !pkt.Payload.empty();
  if (!pkt.IsRequest) {
    if (conn.synTs == 0) {
      conn.seenAck = true;
      return;
    }
    if (!payload) return;  // the server's SYN-ACK
    const int64_t ts = nanos(pkt.Timestamp);
    if (synResponseChan && conn.synTs < ts && conn.syncStatus() == SyncStatus::kSync &&
        pkt.AckSeq == conn.nextSequenceNumber) {
      const Duration t(ts - conn.synTs);
      if (t < 10s) {
        synResponseChan->Put(t);
      } else if (t > 600s && !g_invalidLatencyLogged.exchange(true)) {
        log::Printf(
            "invalid latency %v == packet.ts=%v - conn.synTs=%v ; conn.ackTs=%v now-ackTs=%v "
            "packet.IsIPv4=%v "
            "conn.lastOpWasARequest=%v  packet.AckSeq=%v  len(packet.Payload)=%v packet.Flags=%v",
            t, ts, conn.synTs, conn.ackTs, Duration(ts - conn.ackTs), pkt.IsIPv4, conn.lastOpWasARequest,
            pkt.AckSeq, pkt.Payload.size(), pkt.Flags);
      }
    }
    conn.seenAck = true;
    return;
  }
  if (conn.synTs != 0 && syn) {
    if (ack || payload) conn.seenAck = true;
  } else {
    conn.seenAck = true;
  }
}

void TcpConnectionSniffer::closeAll() {
  std::unique_ptr<Table> table;
  std::unique_ptr<List> usage;
  {
    std::lock_guard<std::mutex> lock(G().mu);
    // Taking the table out under the lock makes a later removeConnection or a second closeAll find
    // nothing. The connections are then closed without the lock, and one that throws does not stop
    // the rest.
    table = std::move(connections_);
    usage = std::move(idleConnByUsage_);
  }
  if (!table) return;
  table->forEach([](uint64_t, std::shared_ptr<tcpConnection>& conn) {
    try {
      conn->close();
    } catch (const std::exception& e) {
      log::Warnln("Recovered from panic:", "closing connection:",
                  std::string(e.what()) + "\n" + process::ThrowTrace());
    }
  });
}

void TcpConnectionSniffer::Run(int64_t maxConn) {
  const std::shared_ptr<TcpConnectionSniffer> keep = shared_from_this();
  try {
    // A negative maximum becomes 0, which the list rejects; the catch below records that, and the
    // exit steps still run.
    const uint32_t capacity = maxConn <= 0 ? 0 : static_cast<uint32_t>(maxConn);
    // Faults on 0 and on the free marker; allocates nothing for the limit.
    auto usage = std::make_unique<List>(capacity);
    bindingKeys_.clear();
    anyPorts_.clear();
    for (const TcpAddr& b : bindings_) {
      const bool unspecified =
          std::all_of(b.IP.bytes.begin(), b.IP.bytes.begin() + b.IP.size, [](uint8_t v) { return v == 0; });
      if (unspecified) {
        anyPorts_.push_back(b.Port);
      } else {
        bindingKeys_.push_back(endpointKey(b.IP, b.Port));
      }
    }
    std::sort(bindingKeys_.begin(), bindingKeys_.end());
    std::shared_ptr<TcpPacketGenerator> handle;
    {
      // Table, list and registration appear together under the lock, so GetPacketStats never sees
      // a registered sniffer without its table.
      std::lock_guard<std::mutex> lock(G().mu);
      idleConnByUsage_ = std::move(usage);
      connections_ = std::make_unique<Table>();
      tableSize_.store(0, std::memory_order_relaxed);
      G().table[device_] = this;
      handle = handle_;
    }
    if (handle) handle->LoopWithCallbackAllocless(0, [this](TcpPacket* p) { return onPacket(*p); });
  } catch (const std::exception& e) {
    faulted_ = true;
    fault_ = e.what();
    t_faultTrace = process::ThrowTrace();
  }
  if (faulted_) log::Warnln("TCP sniffer exiting with panic:", device_, fault_ + "\n" + t_faultTrace);

  {
    std::lock_guard<std::mutex> lock(G().mu);
    // Without a factory processPacket creates no more connections.
    handlerFactory_ = nullptr;
  }
  closeAll();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (activeAsyncConns_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  if (const int32_t left = activeAsyncConns_.load(); left > 0) {
    log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", device_, left);
  } else {
    log::Debugf("[%s] TCP sniffer: exiting", device_);
  }
  exitSteps();
}

void TcpConnectionSniffer::exitSteps() {
  {
    std::lock_guard<std::mutex> lock(G().mu);
    auto it = G().table.find(device_);
    // Another sniffer may have taken over the device name; its entry must stay.
    if (it != G().table.end() && it->second == this) G().table.erase(it);
    if (handle_) {
      try {
        // Closed and reset under the lock, so GetPacketStats cannot query a closed handle.
        handle_->Close();
      } catch (const std::exception& e) {
        log::Warnln("TCP sniffer closing capture handle:", device_, e.what());
      }
      handle_.reset();
    }
    if (exitedCh) {
      exitedCh->Close();
      exitedCh.reset();
    }
  }
  // Must come after the lock is released, as it takes the same mutex.
  nukeAllSniffers();
}

void nukeAllSniffers() {
  std::vector<std::shared_ptr<TcpPacketGenerator>> handles;
  {
    std::lock_guard<std::mutex> lock(G().mu);
    for (auto& [name, s] : G().table) {
      (void)name;
      // The copied reference keeps the handle alive for BreakLoop even if its sniffer lets go of
      // it in between.
      if (s->handle_) handles.push_back(s->handle_);
    }
  }
  for (const auto& h : handles) {
    h->BreakLoop();
  }
}

// Header and payload bytes of all sniffers since the process started, to the server first. The two
// are loaded separately, so they need not belong to the same instant.
std::pair<uint64_t, uint64_t> GetGlobalStats() {
  return {G().bytesToServer.load(std::memory_order_relaxed),
          G().bytesFromServer.load(std::memory_order_relaxed)};
}

// Reading clears the flag, so each call reports only payload seen since the one before.
bool TakeRequestSeen() { return g_requestSeen.exchange(0) != 0; }
bool TakeResponseSeen() { return g_responseSeen.exchange(0) != 0; }

}  // namespace bm::tcp
