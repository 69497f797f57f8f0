// The receivers: the aggregator's UDP socket (text lines or binary records,
// one datagram each) and UNIX stream socket (binary records), and the
// metrics agent's UNIX socket per host (query samples on the typed
// stream). Each runs on a task of its own and stops on Stop(). Malformed
// input is counted, logged and dropped: a bad datagram alone, a bad stream
// with its connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "collector/live.h"
#include "collector/store.h"
#include "link/records.h"

namespace bm::collector {

// Who may connect to the collector's UNIX sockets: the collector's own user,
// and the members of `group` when it is set. Sockets are made 0660 (0600
// without a group), the directories the collector makes for them 0750
// (0700), both given the group. An agent running as another user connects
// when it is a member of the group.
struct SocketAccess {
  bool has_group = false;
  gid_t group = 0;
};

// Opens a listening UNIX socket at path with that access, making its
// missing directories. A socket at path that another process still
// listens on is refused (not taken over); a stale one is replaced.
Result<int> ListenUnix(const std::string& path, const SocketAccess& access);

// Makes the missing directories of dir (not dir's existing parents) with
// the access's mode and group. A directory that cannot be made leaves its
// errno set.
Status MakeDirectories(const std::string& dir, const SocketAccess& access);

// Receives what agents send to the aggregator. Empty addresses are not
// opened. Datagrams are read by a task that only drains the socket (in
// batches, into a bounded queue) and decoded by another, so that an agent's
// burst of a whole second's datagrams fits: the socket asks for a large
// receive buffer (beyond the system's cap when privileged), and datagrams
// the kernel or the queue had no room for are counted as dropped.
class AggregatorReceiver {
 public:
  static constexpr int kUdpReceiveBuffer = 32 << 20;
  static constexpr size_t kUdpQueueBytes = 64u << 20;

  static Result<std::unique_ptr<AggregatorReceiver>> Open(const std::string& udp,
                                                          const std::string& unix_path, Accumulator& acc,
                                                          Complaints& complaints,
                                                          const SocketAccess& access = {});
  ~AggregatorReceiver();
  void Stop();
  const std::string& udp_address() const { return udp_address_; }
  // The receive buffer the kernel granted the UDP socket, in bytes.
  int udp_receive_buffer() const { return udp_rcvbuf_; }

 private:
  // Datagrams read in one go, back to back, with the second they arrived in.
  struct Datagrams {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> ends;
    uint32_t arrival = 0;
  };
  AggregatorReceiver(Accumulator& acc, Complaints& complaints) : acc_(acc), complaints_(complaints) {}
  void Loop();
  void ReadUdp();
  void DecodeUdp();
  Accumulator& acc_;
  Complaints& complaints_;
  int udp_ = -1, unix_ = -1;
  int udp_rcvbuf_ = 0;
  std::string udp_address_, unix_path_;
  std::atomic<bool> stop_{false};
  std::mutex udp_mu_;
  std::condition_variable udp_cv_;
  std::deque<Datagrams> udp_queue_;
  size_t udp_queued_bytes_ = 0;
  bool udp_reader_done_ = false;
  Task task_, udp_reader_, udp_decoder_;
};

// The metrics agent's side of the link: one listening socket per host id
// at <run_dir>/<name>_<host>/ipc, opened when a host is first heard of, all
// of them accepted on one task. Host ids heard of only over the aggregator
// inputs (which any local user can reach) get sockets up to a cap; a host
// that reported through the API with the token always gets one.
class LinkReceiver {
 public:
  using OnSample = std::function<void(const link::QuerySample&, uint64_t listener_host)>;
  LinkReceiver(std::string run_dir, std::string agent_name, OnSample on_sample, Complaints& complaints,
               SocketAccess access = {}, size_t max_hosts = 256);
  ~LinkReceiver();
  // Opens the socket of a host (once); errors are logged once per host.
  // `trusted`: the host reported with the API token (no cap).
  void Ensure(uint64_t host, bool trusted = false);
  // The host ids whose directories exist under the run directory.
  void OpenExisting();
  void Stop();
  // Sockets open, and host ids refused one because of the cap.
  size_t listeners() const;
  uint64_t refused() const { return refused_.load(); }

 private:
  struct Listener;
  void AcceptLoop();
  void Serve(int fd, uint64_t host);
  std::string run_dir_, agent_name_;
  OnSample on_sample_;
  Complaints& complaints_;
  SocketAccess access_;
  size_t max_hosts_;
  mutable std::mutex mu_;
  std::map<uint64_t, std::unique_ptr<Listener>> listeners_;
  std::set<uint64_t> failed_, capped_;
  std::set<int> conns_;
  std::atomic<uint64_t> refused_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> running_{0};
  int wake_[2] = {-1, -1};  // a byte wakes the acceptor for a new listener
  Task acceptor_;
};

}  // namespace bm::collector
