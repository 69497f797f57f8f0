// bm-aggr-sink: stands in for the aggregator agent. Listens on a UDP address
// and/or a UNIX stream socket, decodes the text lines and binary records an
// agent sends, and prints one JSON object per observation on standard output:
//   {"host":1,"ts":2,"name":"ab","value":1,"type":"c"}
// (no "ts" for text lines, which carry none). A malformed datagram or record
// prints one {"error":"..."} line and is skipped.
//
//   bm-aggr-sink [--udp HOST:PORT] [--unix PATH]
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "aggregator/decode.h"

namespace {

using bm::aggregator::Decoded;

// Lines are flushed once per round of the loop, after everything queued was
// read: a flush per line made a second's burst of datagrams overflow the
// socket while the sink wrote.
void PrintLine(const nlohmann::json& j) {
  // Passing -1 as the indent keeps the object on one line. A name may hold bytes that are not
  // valid UTF-8; with the replace handler dump() writes U+FFFD for them instead of throwing.
  const std::string s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}

void PrintError(const std::string& what) { PrintLine(nlohmann::json{{"error", what}}); }

void PrintObservations(const std::vector<Decoded>& obs) {
  for (const Decoded& d : obs) {
    nlohmann::json j;
    j["host"] = d.obs.Host;
    if (d.has_timestamp) j["ts"] = d.obs.Timestamp.seconds();
    j["name"] = d.obs.Name;
    j["value"] = d.obs.Value;
    // The enumerator's value is itself the type character, so the cast yields a one-letter string
    // such as "c"; without it the JSON would not carry the letter.
    j["type"] = std::string(1, static_cast<char>(d.obs.Type));
    PrintLine(j);
  }
}

// Returns a bound descriptor, or -1 once the reason is on stderr.
int OpenUdp(const std::string& addr) {
  // The last colon splits off the port, so an IPv6 host keeps its own: "[::1]:8125" gives "[::1]"
  // and "8125".
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "bm-aggr-sink: --udp %s: want HOST:PORT\n", addr.c_str());
    return -1;
  }
  std::string host = addr.substr(0, colon);
  // getaddrinfo takes IPv6 addresses without brackets: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // With an empty host the node is null, and this flag then selects the wildcard address: ":8125"
  // listens on all interfaces.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), addr.substr(colon + 1).c_str(), &hints, &res);
      rc != 0) {
    std::fprintf(stderr, "bm-aggr-sink: --udp %s: %s\n", addr.c_str(), gai_strerror(rc));
    return -1;
  }
  const int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Room for a second's burst of an agent with many families: past
    // net.core.rmem_max when privileged, else up to it.
    const int want = 32 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
  }
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::fprintf(stderr, "bm-aggr-sink: --udp %s: %s\n", addr.c_str(), std::strerror(errno));
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  return fd;
}

int OpenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The >= leaves a byte for the terminating NUL, which the zeroed struct already holds.
  if (path.size() >= sizeof(sa.sun_path)) {
    std::fprintf(stderr, "bm-aggr-sink: --unix %s: path too long\n", path.c_str());
    return -1;
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  // A socket file left by an earlier run would make bind() fail with EADDRINUSE. The result is
  // ignored, since usually there is nothing to remove.
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0) {
    std::fprintf(stderr, "bm-aggr-sink: --unix %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  return fd;
}

void PrintRefused(const bm::aggregator::Refused& refused) {
  if (refused.count == 0) return;
  PrintError(std::to_string(refused.count) + " observation(s) left out: " + refused.first);
}

// A datagram stands alone, so the format is chosen anew for each from its first look. A failed
// decode prints one error and no observations; refused observations only add a line after the
// accepted ones.
void HandleDatagram(const uint8_t* data, size_t n) {
  const std::span<const uint8_t> d(data, n);
  bm::aggregator::Refused refused;
  auto r = bm::aggregator::LooksLikeBinaryRecord(d)
               ? bm::aggregator::DecodeBinaryRecord(d, &refused)
               : bm::aggregator::DecodeTextDatagram(std::string_view(reinterpret_cast<const char*>(data), n),
                                                    &refused);
  if (!r) {
    PrintError(r.error().message());
    return;
  }
  PrintObservations(*r);
  PrintRefused(refused);
}

volatile std::sig_atomic_t g_stop = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "usage: bm-aggr-sink [--udp HOST:PORT] [--unix PATH]\n"
        "\n"
        "Stands in for the aggregator agent: prints every metric an agent sends, over\n"
        "UDP or the UNIX stream socket, as one JSON line.\n"
        "\n"
        "  --udp HOST:PORT  the UDP address to listen on\n"
        "  --unix PATH      the UNIX stream socket to listen on\n"
        "  --help           print this text\n"
        "  --version        print the version\n",
        stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("bm-aggr-sink version %s\n", BM_VERSION);
    return 0;
  }
  std::string udp, unix_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given last, without a value, fails the i + 1 test and ends in the usage text.
    if ((a == "--udp" || a == "--unix") && i + 1 < argc) {
      (a == "--udp" ? udp : unix_path) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bm-aggr-sink [--udp HOST:PORT] [--unix PATH]\n");
      return 2;
    }
  }
  if (udp.empty() && unix_path.empty()) {
    std::fprintf(stderr, "usage: bm-aggr-sink [--udp HOST:PORT] [--unix PATH]\n");
    return 2;
  }
  // If the reader of standard output goes away, writes fail instead of killing the process, so the
  // loop still ends by g_stop and the socket file is removed.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const int ufd = udp.empty() ? -1 : OpenUdp(udp);
  const int lfd = unix_path.empty() ? -1 : OpenUnix(unix_path);
  // -1 also stands for "not asked for", hence the test of the option beside each descriptor.
  if ((!udp.empty() && ufd < 0) || (!unix_path.empty() && lfd < 0)) return 2;

  // Keyed by descriptor. The entry is erased when its descriptor is closed, so a reused number
  // starts with an empty stream.
  std::map<int, bm::aggregator::RecordStream> conns;
  // 65536 bytes hold the largest UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(1 << 16);
  while (g_stop == 0) {
    // Rebuilt each round, as connections come and go. The round walks this copy, so erasing from
    // conns is harmless; the listener precedes the connections, so accept4 runs before any close
    // and cannot reuse a number still waiting here.
    std::vector<pollfd> fds;
    if (ufd >= 0) fds.push_back({ufd, POLLIN, 0});
    if (lfd >= 0) fds.push_back({lfd, POLLIN, 0});
    for (const auto& [fd, s] : conns) fds.push_back({fd, POLLIN, 0});
    // A signal interrupts poll(); one landing just before it is noticed after at most 500 ms.
    if (poll(fds.data(), fds.size(), 500) <= 0) continue;
    for (const pollfd& p : fds) {
      // Hang-ups and errors must reach the read below, which drops the connection; ignored, they
      // would make poll() return at once forever.
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (p.fd == ufd) {
        // Everything queued, before the lines are flushed.
        for (;;) {
          const ssize_t n = recv(ufd, buf.data(), buf.size(), MSG_DONTWAIT);
          // Negative normally means the queue is empty. Zero does not end the loop, since UDP
          // allows empty datagrams.
          if (n < 0) break;
          if (n > 0)
            HandleDatagram(buf.data(), static_cast<size_t>(n));
          else
            PrintError("empty datagram");
        }
      } else if (p.fd == lfd) {
        const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns[c];
      } else {
        auto& stream = conns[p.fd];
        const ssize_t n = read(p.fd, buf.data(), buf.size());
        bool drop = n <= 0;
        if (n > 0) {
          stream.Feed(std::span(buf.data(), static_cast<size_t>(n)));
          bm::aggregator::Refused refused;
          // One read may bring several records or part of one, so this runs until Next has nothing
          // more to give.
          while (auto r = stream.Next(&refused)) {
            if (!r->ok()) {
              PrintError(r->error().message());
              // Other errors skip one record, but this one ends the connection. The choice hangs
              // on the wording of the decoder's message.
              if (r->error().message().find("shorter than the header") != std::string::npos) drop = true;
              if (drop) break;
              continue;
            }
            PrintObservations(**r);
          }
          PrintRefused(refused);
        }
        if (drop) {
          // Only for a peer that closed or failed; a drop after a bad record has already printed
          // its error.
          if (n <= 0 && stream.buffered() > 0) PrintError("connection closed inside a record");
          close(p.fd);
          // This ends the life of what `stream` refers to, so it has to come last.
          conns.erase(p.fd);
        }
      }
    }
    std::fflush(stdout);
  }
  if (!unix_path.empty()) unlink(unix_path.c_str());
  return 0;
}
