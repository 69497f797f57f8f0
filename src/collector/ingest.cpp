/*
 * Takes in what agents send and hands it on: observations over UDP and a UNIX stream go to an
 * Accumulator, typed query samples over one UNIX socket per host go to a callback. UDP has two
 * threads, a reader that empties the socket into a byte-bounded queue and a decoder that works
 * through it, so slow decoding does not hold up reading. One polling thread serves the streams;
 * the per-host links have an accepting thread and a thread for each connection. Malformed input is
 * reported to Complaints. Stopping sets a flag, joins the polling threads, and only then closes
 * the listening sockets.
 */
#include "collector/ingest.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "aggregator/decode.h"
#include "link/agents.h"
#include "link/decoder.h"
#include "log/log.h"

namespace bm::collector {
namespace {

// Applied separately to the aggregator's streams and to the links, where it covers the connections
// of all hosts together.
constexpr size_t kMaxStreams = 64;

uint32_t NowSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Whether a process accepts connections on the socket at path.
bool SomeoneListens(const std::string& path) {
  // The caller has checked that path is shorter than sun_path; the zeroed struct then supplies the
  // terminating NUL.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Non-blocking: a listener with a full backlog answers EAGAIN at once.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // The result is settled before close(), which may change errno.
  const bool yes = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 || errno == EAGAIN;
  ::close(fd);
  return yes;
}

}  // namespace

// Walks up from dir to the first directory that exists, then makes the missing ones from the top
// down. Directories that were there already keep their mode and group. An empty dir succeeds
// without doing anything.
Status MakeDirectories(const std::string& dir, const SocketAccess& access) {
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = fs::path(dir).lexically_normal(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    // Deepest first: for /run/a/b with only /run present this holds /run/a/b, /run/a, so the loop
    // below goes through it backwards.
    missing.push_back(p);
    // The root is its own parent, so without this the walk would not end if the root were reported
    // as missing.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is no failure: another process may have made the directory since the walk above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      const int e = errno;
      Status failed = Err("cannot make directory " + it->string() + ": " + std::strerror(e));
      errno = e;  // the caller may tell a directory it may not write from other failures
      return failed;
    }
    // chmod after mkdir: the umask does not narrow the mode.
    if (access.has_group && ::chown(it->c_str(), static_cast<uid_t>(-1), access.group) != 0) {
      return Err("cannot give directory " + it->string() + " to group " + std::to_string(access.group) +
                 ": " + std::strerror(errno));
    }
    ::chmod(it->c_str(), access.has_group ? 0750 : 0700);
  }
  return Ok();
}

// Returns a listening descriptor that the caller must close, along with unlinking path. A socket
// file left by a process that is gone is replaced; one that still has a listener, or a file of
// another kind, is an error.
Result<int> ListenUnix(const std::string& path, const SocketAccess& access) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, as it would leave no room for the NUL.
  if (path.size() >= sizeof(sa.sun_path)) return Err("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (auto made = MakeDirectories(std::filesystem::path(path).parent_path().string(), access); !made) {
    return Err("listen on " + path + ": " + made.error().message());
  }
  struct stat st {};
  // lstat, not stat: a symbolic link at path is judged as itself and refused, not followed to its
  // target.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return Err("listen on " + path + ": a file that is not a socket is in the way");
    // bind() fails on a path that exists, so a stale socket has to be unlinked, but only once
    // nobody answers on it.
    if (SomeoneListens(path)) return Err("listen on " + path + ": another process is listening there");
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return Err("listen on " + path + ": " + why);
  }
  // Bound but not listening yet: nobody can connect before the mode and
  // group are set.
  const bool owned = !access.has_group || ::chown(path.c_str(), static_cast<uid_t>(-1), access.group) == 0;
  const std::string chown_why = owned ? "" : std::strerror(errno);
  // The order matters: group, then mode, then listen. A failure at one step skips the later ones,
  // and the bound socket file is removed again.
  if (!owned || ::chmod(path.c_str(), access.has_group ? 0660 : 0600) != 0 || ::listen(fd, 16) != 0) {
    const std::string why =
        owned ? std::strerror(errno)
              : "cannot give it to group " + std::to_string(access.group) + ": " + chown_why;
    ::close(fd);
    ::unlink(path.c_str());
    return Err("listen on " + path + ": " + why);
  }
  return fd;
}

// Opens the sockets asked for (an empty address or path skips that input) and starts their threads
// last. On an early error return the destructor runs Stop, which closes whatever was opened so
// far.
Result<std::unique_ptr<AggregatorReceiver>> AggregatorReceiver::Open(const std::string& udp,
                                                                     const std::string& unix_path,
                                                                     Accumulator& acc, Complaints& complaints,
                                                                     const SocketAccess& access) {
  std::unique_ptr<AggregatorReceiver> r(new AggregatorReceiver(acc, complaints));
  if (!udp.empty()) {
    // The last colon separates the port, so [::1]:8125 gives host [::1] and port 8125; the
    // brackets come off below, as getaddrinfo does not take them.
    const size_t colon = udp.rfind(':');
    if (colon == std::string::npos) return Err("aggregator UDP address " + udp + ": want HOST:PORT");
    std::string host = udp.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // An empty host, as in :8125, becomes a null node, which with AI_PASSIVE means the wildcard
    // address. AI_NUMERICSERV keeps the port a number, with no service lookup.
    if (int rc =
            getaddrinfo(host.empty() ? nullptr : host.c_str(), udp.substr(colon + 1).c_str(), &hints, &res);
        rc != 0) {
      return Err("aggregator UDP address " + udp + ": " + gai_strerror(rc));
    }
    r->udp_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (r->udp_ >= 0) {
      // Past net.core.rmem_max when privileged, else up to it.
      const int want = kUdpReceiveBuffer;
      if (setsockopt(r->udp_, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
        setsockopt(r->udp_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
      }
      socklen_t n = sizeof r->udp_rcvbuf_;
      // Reads back what the kernel granted. Linux reports double the size set, to cover its own
      // overhead, which is why the warning below names 2 * kUdpReceiveBuffer as the size asked
      // for.
      getsockopt(r->udp_, SOL_SOCKET, SO_RCVBUF, &r->udp_rcvbuf_, &n);
      // Each read tells how many datagrams the socket dropped so far.
      const int one = 1;
      setsockopt(r->udp_, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    }
    if (r->udp_ < 0 || ::bind(r->udp_, res->ai_addr, res->ai_addrlen) != 0) {
      // Taken before freeaddrinfo, which may change errno. The descriptor itself is closed by Stop
      // when r is destroyed.
      const std::string why = std::strerror(errno);
      freeaddrinfo(res);
      return Err("listen on UDP " + udp + ": " + why);
    }
    freeaddrinfo(res);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // Asks for the address actually bound: with port 0 the kernel picks the port, and udp_address_
    // then shows the real one.
    getsockname(r->udp_, reinterpret_cast<sockaddr*>(&bound), &len);
    char hbuf[NI_MAXHOST], pbuf[NI_MAXSERV];
    getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, hbuf, sizeof hbuf, pbuf, sizeof pbuf,
                NI_NUMERICHOST | NI_NUMERICSERV);
    r->udp_address_ =
        (std::strchr(hbuf, ':') ? "[" + std::string(hbuf) + "]" : std::string(hbuf)) + ":" + pbuf;
    if (r->udp_rcvbuf_ < kUdpReceiveBuffer) {
      log::Warnf(
          "aggregator UDP %s: the receive buffer is %d bytes, not the %d asked for (net.core.rmem_max "
          "caps it without CAP_NET_ADMIN): a burst of many families may be dropped; datagrams lost are "
          "counted in bm_collector_dropped_total",
          r->udp_address_, r->udp_rcvbuf_, 2 * kUdpReceiveBuffer);
    }
  }
  if (!unix_path.empty()) {
    auto fd = ListenUnix(unix_path, access);
    if (!fd) return Err("aggregator UNIX socket: " + fd.error().message());
    r->unix_ = *fd;
    r->unix_path_ = unix_path;
  }
  // Both sockets are open by now, so no error return can follow the start of a thread. The threads
  // hold a plain pointer to the receiver, which Stop keeps valid by joining them before
  // destruction goes on.
  if (r->udp_ >= 0) {
    r->udp_reader_ = Task::Go("collector.udp", [raw = r.get()] { raw->ReadUdp(); });
    r->udp_decoder_ = Task::Go("collector.udp.decode", [raw = r.get()] { raw->DecodeUdp(); });
  }
  if (r->unix_ >= 0) r->task_ = Task::Go("collector.aggregator", [raw = r.get()] { raw->Loop(); });
  return r;
}

AggregatorReceiver::~AggregatorReceiver() { Stop(); }

void AggregatorReceiver::Stop() {
  // Only the first call does the work; the destructor's call after an explicit Stop returns here.
  if (stop_.exchange(true)) return;
  if (task_.joinable()) task_.Join();
  // The reader is joined before udp_reader_done_ is set, so nothing can be queued after the
  // decoder is told to end.
  if (udp_reader_.joinable()) udp_reader_.Join();
  {
    // The decoder finishes what was read, then ends.
    std::lock_guard<std::mutex> lock(udp_mu_);
    // Set under the mutex, or the decoder could test its condition, miss the change and then sleep
    // through the notify.
    udp_reader_done_ = true;
  }
  udp_cv_.notify_all();
  if (udp_decoder_.joinable()) udp_decoder_.Join();
  // Closed after the joins, so no thread can poll a descriptor number that has since been given to
  // something else.
  if (udp_ >= 0) ::close(udp_);
  if (unix_ >= 0) {
    ::close(unix_);
    ::unlink(unix_path_.c_str());
  }
}

// Reads up to 64 datagrams per system call and packs them into one Datagrams: the bytes back to
// back, with the end offset of each. Decoding is left to DecodeUdp, so the socket is emptied
// quickly during a burst.
void AggregatorReceiver::ReadUdp() {
  constexpr size_t kSlots = 64;
  constexpr size_t kSlotBytes = 65536;  // the largest UDP payload fits
  std::vector<uint8_t> buf(kSlots * kSlotBytes);
  std::vector<mmsghdr> msgs(kSlots);
  std::vector<iovec> iov(kSlots);
  using Control = std::array<char, CMSG_SPACE(sizeof(uint32_t))>;
  std::vector<Control> control(kSlots);
  uint32_t overflow = 0;  // the socket's drop count at the last read
  while (!stop_.load()) {
    pollfd p{udp_, POLLIN, 0};
    // The timeout lets the loop see stop_ within 200 ms when nothing arrives.
    if (poll(&p, 1, 200) <= 0) continue;
    for (;;) {
      // The headers are set up anew for each call, because recvmmsg overwrites fields such as
      // msg_controllen with what it received.
      for (size_t i = 0; i < kSlots; ++i) {
        iov[i] = {buf.data() + i * kSlotBytes, kSlotBytes};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i].data();
        msgs[i].msg_hdr.msg_controllen = control[i].size();
      }
      const int n = recvmmsg(udp_, msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      Datagrams d;
      // Stamped on reading, so time spent waiting in the queue does not move observations into a
      // later second.
      d.arrival = NowSeconds();
      size_t total = 0;
      for (int i = 0; i < n; ++i) total += msgs[static_cast<size_t>(i)].msg_len;
      d.bytes.reserve(total);
      d.ends.reserve(static_cast<size_t>(n));
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        msghdr& h = msgs[i].msg_hdr;
        // Done before empty datagrams are skipped, since the drop count may come with one of them.
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
          uint32_t now = 0;
          std::memcpy(&now, CMSG_DATA(c), sizeof now);
          if (now != overflow) {
            // The kernel's count is a running total, so the difference is what is new: from 5 to
            // 12 reports 7. Unsigned subtraction stays right when the counter wraps.
            complaints_.Dropped(Input::kUdp, "the receive buffer was full", now - overflow);
            overflow = now;
          }
        }
        // An agent probes the address with an empty datagram.
        if (msgs[i].msg_len == 0) continue;
        const uint8_t* at = buf.data() + i * kSlotBytes;
        d.bytes.insert(d.bytes.end(), at, at + msgs[i].msg_len);
        // Datagrams of 10 and 20 bytes give ends 10 and 30; DecodeUdp cuts them apart again from
        // these offsets.
        d.ends.push_back(static_cast<uint32_t>(d.bytes.size()));
      }
      if (!d.ends.empty()) {
        std::unique_lock<std::mutex> lock(udp_mu_);
        // Bounds the memory held when decoding falls behind. The whole batch is dropped and
        // counted by datagrams, not bytes; the lock is released first so the decoder need not wait
        // for the complaint.
        if (udp_queued_bytes_ + d.bytes.size() > kUdpQueueBytes) {
          lock.unlock();
          complaints_.Dropped(Input::kUdp, "the decoder is behind", d.ends.size());
        } else {
          udp_queued_bytes_ += d.bytes.size();
          udp_queue_.push_back(std::move(d));
          lock.unlock();
          udp_cv_.notify_one();
        }
      }
      // A batch that is not full means the socket is empty for now, so go back to poll; a full one
      // is followed by another read at once.
      if (static_cast<size_t>(n) < kSlots) break;
    }
  }
}

// Takes batches from the queue in order of arrival and decodes them outside the lock, so the
// reader can go on queueing meanwhile.
void AggregatorReceiver::DecodeUdp() {
  for (;;) {
    Datagrams d;
    {
      std::unique_lock<std::mutex> lock(udp_mu_);
      udp_cv_.wait(lock, [&] { return !udp_queue_.empty() || udp_reader_done_; });
      // Checked after the wait: an empty queue here means the reader is done, while batches still
      // queued are decoded first.
      if (udp_queue_.empty()) return;
      d = std::move(udp_queue_.front());
      udp_queue_.pop_front();
      udp_queued_bytes_ -= d.bytes.size();
    }
    uint32_t start = 0;
    for (const uint32_t end : d.ends) {
      const std::span<const uint8_t> dg(d.bytes.data() + start, end - start);
      start = end;
      aggregator::Refused refused;
      auto r = aggregator::LooksLikeBinaryRecord(dg)
                   ? aggregator::DecodeBinaryRecord(dg, &refused)
                   : aggregator::DecodeTextDatagram(
                         std::string_view(reinterpret_cast<const char*>(dg.data()), dg.size()), &refused);
      // A datagram that cannot be decoded is lost alone; the rest of the batch goes on. Below, one
      // that decodes with some observations refused still delivers the others.
      if (!r) {
        complaints_.Malformed(Input::kUdp,
                              "datagram of " + std::to_string(dg.size()) + " bytes: " + r.error().message());
        continue;
      }
      if (refused.count > 0) {
        complaints_.Malformed(
            Input::kUdp, std::to_string(refused.count) + " observation(s) of a datagram: " + refused.first,
            refused.count);
      }
      acc_.Add(*r, d.arrival);
    }
  }
}

// Serves the listening socket and all its streams from one thread. Each connection keeps its own
// RecordStream between rounds, because a record may be split over several reads.
void AggregatorReceiver::Loop() {
  std::map<int, aggregator::RecordStream> conns;
  std::vector<uint8_t> buf(1 << 16);
  while (!stop_.load()) {
    std::vector<pollfd> fds;
    // The listener comes first, so accepting happens before any close in the same round. Otherwise
    // a new connection could get the number of one just closed and be mistaken for it further down
    // the list.
    if (unix_ >= 0) fds.push_back({unix_, POLLIN, 0});
    for (const auto& [fd, s] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (const pollfd& p : fds) {
      // Hangups and errors are handled by reading as well: read() then returns what is left, or 0
      // or -1, which drops the connection.
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (p.fd == unix_) {
        const int c = ::accept4(unix_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (conns.size() >= kMaxStreams) {
          ::close(c);
          complaints_.Malformed(Input::kUnix,
                                "connection refused: " + std::to_string(kMaxStreams) + " streams open");
          continue;
        }
        // Creates an empty stream for the new descriptor.
        conns[c];
      } else {
        auto& stream = conns[p.fd];
        // One read of at most 64 KiB per round, so a busy connection does not starve the others.
        const ssize_t n = ::read(p.fd, buf.data(), buf.size());
        bool drop = n <= 0;
        if (n > 0) {
          stream.Feed(std::span(buf.data(), static_cast<size_t>(n)));
          aggregator::Refused refused;
          while (auto r = stream.Next(&refused)) {
            // A broken record ends the connection; records decoded before it have already been
            // added.
            if (!r->ok()) {
              complaints_.Malformed(Input::kUnix,
                                    "stream record: " + r->error().message() + "; connection closed");
              drop = true;
              break;
            }
            acc_.Add(**r, NowSeconds());
          }
          if (refused.count > 0) {
            complaints_.Malformed(
                Input::kUnix, std::to_string(refused.count) + " observation(s) of a stream: " + refused.first,
                refused.count);
          }
        } else if (stream.buffered() > 0) {
          complaints_.Malformed(Input::kUnix, "connection closed inside a record");
        }
        if (drop) {
          ::close(p.fd);
          conns.erase(p.fd);
        }
      }
    }
  }
  for (const auto& [fd, s] : conns) ::close(fd);
}

// A plain record of an open socket. Destroying it closes nothing: LinkReceiver::Stop closes fd and
// unlinks path.
struct LinkReceiver::Listener {
  uint64_t host = 0;
  int fd = -1;
  std::string path;
};

LinkReceiver::LinkReceiver(std::string run_dir, std::string agent_name, OnSample on_sample,
                           Complaints& complaints, SocketAccess access, size_t max_hosts)
    : run_dir_(std::move(run_dir)),
      agent_name_(std::move(agent_name)),
      on_sample_(std::move(on_sample)),
      complaints_(complaints),
      access_(access),
      max_hosts_(max_hosts) {
  // Without the pipe (no descriptor left) a new socket is picked up at the
  // acceptor's next round, within 200 ms.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  // Started last, as the thread uses wake_ and the other members at once.
  acceptor_ = Task::Go("collector.link", [this] { AcceptLoop(); });
}

LinkReceiver::~LinkReceiver() {
  // Before the pipe is closed, since the acceptor polls its read end until it is joined.
  Stop();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

size_t LinkReceiver::listeners() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listeners_.size();
}

// Opens the host's socket unless it has one. A host whose socket could not be opened goes into
// failed_ and is not tried again. trusted lifts the max_hosts_ limit.
void LinkReceiver::Ensure(uint64_t host, bool trusted) {
  std::lock_guard<std::mutex> lock(mu_);
  // Stop sets stop_ before it takes mu_ to collect the listeners, so one added by a call already
  // under way is still found and closed there.
  if (stop_.load() || listeners_.count(host) || failed_.count(host)) return;
  if (!trusted && listeners_.size() >= max_hosts_) {
    // Each refused host is counted once (while the record of them is
    // small enough to keep).
    if (capped_.size() < 65536 && capped_.insert(host).second) {
      ++refused_;
      if (refused_.load() == 1) {
        log::Warnf(
            "metrics link of host %d: not opened, %d hosts already have one (hosts that report through "
            "the API with the token still get one)",
            host, max_hosts_);
      }
    } else if (capped_.size() >= 65536 && !capped_.count(host)) {
      // With the record full, a host that is not in it is counted again at each call.
      ++refused_;
    }
    return;
  }
  std::string dir = run_dir_;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // With run directory /run/x, agent name agent and host 42 this is /run/x/agent_42/ipc;
  // ListenUnix makes the directory.
  const std::string path = dir + agent_name_ + "_" + std::to_string(host) + "/ipc";
  auto fd = ListenUnix(path, access_);
  if (!fd) {
    failed_.insert(host);
    log::Warnf("metrics link of host %d: %s", host, fd.error().message());
    return;
  }
  // A host refused earlier can get here as trusted; it no longer belongs among the refused.
  capped_.erase(host);
  auto l = std::make_unique<Listener>();
  l->host = host;
  l->fd = *fd;
  l->path = path;
  log::Printf("metrics link of host %d: listening on %s", host, path);
  listeners_[host] = std::move(l);
  // Wakes the acceptor out of poll so that it picks up the new socket now. The pipe does not
  // block, so a full one cannot stall this call while it holds mu_; bytes already in it will wake
  // the acceptor anyway.
  const char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
}

// Reopens sockets for hosts that left a directory in run_dir_, taking the host from its name: with
// agent name agent, agent_42 is host 42. Other names are passed over, and a directory that cannot
// be read yields none.
void LinkReceiver::OpenExisting() {
  std::error_code ec;
  const std::string prefix = agent_name_ + "_";
  for (const auto& e : std::filesystem::directory_iterator(run_dir_, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    Ensure(std::stoull(digits));
  }
}

void LinkReceiver::AcceptLoop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> hosts;
  while (!stop_.load()) {
    // Slot 0 is the wake pipe, with a dummy host beside it, so that fds[i] and hosts[i] match. If
    // there is no pipe its descriptor is -1, which poll ignores.
    fds.assign(1, pollfd{wake_[0], POLLIN, 0});
    hosts.assign(1, 0);
    {
      // The list is copied so that mu_ is not held during poll, which would block Ensure. The
      // descriptors stay open meanwhile, as Stop closes them only after joining this thread.
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [host, l] : listeners_) {
        fds.push_back({l->fd, POLLIN, 0});
        hosts.push_back(host);
      }
    }
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    if (fds[0].revents != 0) {
      char drain[64];
      // Empties the pipe, or poll would return at once in every later round. Being non-blocking,
      // it ends the loop when nothing is left.
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (conns_.size() >= kMaxStreams) {
          ::close(c);
          complaints_.Malformed(Input::kLink,
                                "connection refused: " + std::to_string(kMaxStreams) + " links open");
          continue;
        }
        // Registered and counted before the thread starts, so Stop, having joined this thread,
        // finds every connection accepted.
        conns_.insert(c);
        ++running_;
      }
      std::thread([this, c, host = hosts[i]] { Serve(c, host); }).detach();
    }
  }
}

// Runs in a thread of its own for each connection, so on_sample_ may be called from several
// threads at once.
void LinkReceiver::Serve(int fd, uint64_t host) {
  {
    link::Conn conn(fd);  // closes fd
    link::Decoder dec(conn);
    for (;;) {
      link::QuerySample s;
      const Status st = dec.Decode(s);
      if (!st) {
        // An end of stream is the ordinary close, and errors while stopping come from Stop's own
        // shutdown; neither is a complaint.
        if (!st.error().is_eof() && !stop_.load()) {
          complaints_.Malformed(Input::kLink, "typed stream of host " + std::to_string(host) + ": " +
                                                  st.error().message() + "; connection closed");
        }
        break;
      }
      // A duration the agent cannot have measured is left out; the stream
      // stays in step.
      if (!std::isfinite(s.Latency) || std::fabs(s.Latency) > aggregator::kMaxValue) {
        complaints_.Malformed(Input::kLink, "sample of host " + std::to_string(host) + ": its duration is " +
                                                (std::isnan(s.Latency) ? "not a number" : "out of range"));
        continue;
      }
      on_sample_(s, host);
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The lock and then conn are destroyed after this, so fd leaves conns_ before it is closed.
    // Stop therefore cannot shut down a number that has been reused.
    conns_.erase(fd);
  }
  // Outside the block, once conn is closed: a count of zero tells Stop that the threads are
  // finished with the members.
  --running_;
}

void LinkReceiver::Stop() {
  if (stop_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.Join();
  std::map<uint64_t, std::unique_ptr<Listener>> listeners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listeners.swap(listeners_);
    // shutdown, not close: it ends a blocked read in Serve, whose conn still owns the descriptor
    // and closes it.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  for (auto& [host, l] : listeners) {
    ::close(l->fd);
    ::unlink(l->path.c_str());
  }
  // The threads are detached and cannot be joined, so this polls their count, for at most 200
  // times 10 ms, or 2 seconds. mu_ must be free here, as Serve takes it on its way out.
  for (int i = 0; i < 200 && running_.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace bm::collector
