// bm-dump: the capture helper of an unprivileged agent.
//
//   bm-dump -i DEVICE -B MIB -s SNAPLEN -q -p -n -w - -f FILTER
//
// Captures on DEVICE (buffer MIB MiB, 0 for libpcap's default; snapshot
// length SNAPLEN; never promiscuous) with the filter FILTER and writes the
// capture to standard output in the libpcap file format, flushed after every
// batch of frames. On the "any" device the frames are Linux cooked (link
// type 113). Once a second, and when it ends, it writes libpcap's counters
// to standard error as "bm-dump: stats received=N dropped=N ifdropped=N".
// Meant to be installed with the raw-network capability as a file capability
// (setcap cap_net_raw+ep), so that the agent itself needs no privilege.
//
// It ends with its agent: when the reader of standard output or standard
// error has gone (a failed write, or the pipe's error condition while it
// waits for frames) or when its parent process has gone. The parent-death
// signal an agent sets before the exec does not survive the exec of a
// program with file capabilities, so the helper sets it again itself
// (SIGTERM) and also checks its parent on every turn of its loop.
//
// Exit status: 0 when interrupted (SIGINT, SIGTERM, SIGHUP), when the
// reader of its output or its parent has gone; 1 when the capture fails; 2
// for bad arguments.
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "devices/helper_protocol.h"

namespace {

constexpr int kLinuxSll = 113;
constexpr int kTimeoutMs = 100;

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

constexpr char kUsageLine[] = "usage: bm-dump -i DEVICE -B MIB -s SNAPLEN -q -p -n -w - -f FILTER\n";

int Usage(const char* why) {
  std::fprintf(stderr, "bm-dump: %s\n%s", why, kUsageLine);
  return 2;
}

// --help and --version, alone: answered on standard output, status 0.
int Help() {
  std::fputs(kUsageLine, stdout);
  std::fputs(
      "\n"
      "The capture helper of an unprivileged bm-redis-query: it captures on DEVICE\n"
      "and writes the capture to standard output in the libpcap file format, and\n"
      "once a second libpcap's counts to standard error. The agent starts it with\n"
      "exactly these arguments when its pcap-helper option names it; it needs the\n"
      "cap_net_raw file capability (setcap cap_net_raw+ep) to capture.\n"
      "\n"
      "  -i DEVICE     the device to capture on (the agent uses \"any\")\n"
      "  -B MIB        the capture buffer in MiB (0: libpcap's default)\n"
      "  -s SNAPLEN    the snapshot length, 1 to 262144\n"
      "  -q            quiet (required)\n"
      "  -p            never promiscuous (required)\n"
      "  -n            no name resolution (required)\n"
      "  -w -          write the capture to standard output (required)\n"
      "  -f FILTER     the capture filter\n"
      "  --help        print this text\n"
      "  --version     print the version\n"
      "\n"
      "It ends when the reader of its output or its parent process goes. Exit\n"
      "status: 0 when interrupted or when its reader or parent has gone, 1 when\n"
      "the capture fails, 2 for bad arguments.\n",
      stdout);
  return 0;
}

bool ParseInt(std::string_view s, int& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

struct Args {
  std::string device;
  int bufferMiB = -1;
  int snaplen = -1;
  std::string filter;
  bool filterSet = false;
};

// Takes exactly the agent's arguments, in any order; anything else is an
// error.
bool Parse(int argc, char** argv, Args& a, const char*& why) {
  bool q = false, p = false, n = false, w = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string_view v;
    if (arg == "-q") {
      q = true;
    } else if (arg == "-p") {
      p = true;
    } else if (arg == "-n") {
      n = true;
    } else if (arg == "-i") {
      if (!value(v) || v.empty()) return why = "-i needs a device name", false;
      a.device = v;
    } else if (arg == "-B") {
      if (!value(v) || !ParseInt(v, a.bufferMiB) || a.bufferMiB > 2047)
        return why = "-B needs a size in MiB", false;
    } else if (arg == "-s") {
      if (!value(v) || !ParseInt(v, a.snaplen) || a.snaplen < 1 || a.snaplen > 262144) {
        return why = "-s needs a snapshot length of 1 to 262144", false;
      }
    } else if (arg == "-w") {
      if (!value(v) || v != "-") return why = "-w takes only - (standard output)", false;
      w = true;
    } else if (arg == "-f") {
      if (!value(v)) return why = "-f needs a filter", false;
      a.filter = v;
      a.filterSet = true;
    } else {
      return why = "unknown argument", false;
    }
  }
  if (a.device.empty() || a.bufferMiB < 0 || a.snaplen < 0 || !a.filterSet || !q || !p || !n || !w) {
    return why = "every one of -i -B -s -q -p -n -w - -f is required", false;
  }
  return true;
}

// False when standard error's reader has gone.
bool WriteStats(pcap_t* p) {
  pcap_stat ps{};
  if (pcap_stats(p, &ps) != 0) return true;
  const std::string line = bm::devices::FormatHelperStats({ps.ps_recv, ps.ps_drop, ps.ps_ifdrop}) + "\n";
  ssize_t n;
  do {
    n = write(STDERR_FILENO, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  return !(n < 0 && errno == EPIPE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return Help();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("bm-dump version %s\n", BM_VERSION);
    return 0;
  }
  Args a;
  const char* why = nullptr;
  if (!Parse(argc, argv, a, why)) return Usage(why);

  // A vanished reader shows as a failed write, not as a fatal signal.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  // The parent of now; a parent that went before the signal was set shows
  // as another parent (the process that adopted this one).
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_create(a.device.c_str(), errbuf);
  if (p == nullptr) {
    std::fprintf(stderr, "bm-dump: %s: %s\n", a.device.c_str(), errbuf);
    return 1;
  }
  const auto fail = [p](const char* what) {
    std::fprintf(stderr, "bm-dump: %s: %s\n", what, pcap_geterr(p));
    pcap_close(p);
    return 1;
  };
  if (a.bufferMiB > 0 && pcap_set_buffer_size(p, a.bufferMiB * 1048576) != 0) return fail("buffer size");
  if (pcap_set_snaplen(p, a.snaplen) != 0) return fail("snapshot length");
  if (pcap_set_promisc(p, 0) != 0) return fail("promiscuous mode");
  if (pcap_set_timeout(p, kTimeoutMs) != 0) return fail("timeout");
  if (const int rc = pcap_activate(p); rc < 0) {
    std::fprintf(stderr, "bm-dump: activate %s: %s (%s)\n", a.device.c_str(), pcap_statustostr(rc),
                 pcap_geterr(p));
    pcap_close(p);
    return 1;
  }
  // The agent decodes and filters for Linux cooked frames, what "any"
  // delivers; keep it so even where libpcap would pick the newer format.
  if (pcap_datalink(p) != kLinuxSll) {
    int* dlts = nullptr;
    const int n = pcap_list_datalinks(p, &dlts);
    for (int i = 0; i < n; ++i) {
      if (dlts[i] == kLinuxSll) (void)pcap_set_datalink(p, kLinuxSll);
    }
    if (dlts != nullptr) pcap_free_datalinks(dlts);
  }
  bpf_program prog{};
  if (pcap_compile(p, &prog, a.filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) return fail("filter");
  if (pcap_setfilter(p, &prog) != 0) {
    pcap_freecode(&prog);
    return fail("filter");
  }
  pcap_freecode(&prog);

  // The stream's header goes out only now, with the capture active and
  // filtered: the agent takes its arrival as the sign that every packet from
  // then on is captured.
  pcap_dumper_t* out = pcap_dump_fopen(p, stdout);
  if (out == nullptr) return fail("standard output");
  if (pcap_dump_flush(out) != 0) {
    std::fprintf(stderr, "bm-dump: writing to standard output: %s\n", std::strerror(errno));
    pcap_close(p);
    return 0;
  }
  // Non-blocking reads behind a poll with a deadline: the statistics line
  // comes once a second also while no frame passes the filter.
  const int fd = pcap_get_selectable_fd(p);
  if (fd < 0 || pcap_setnonblock(p, 1, errbuf) != 0) return fail("non-blocking mode");

  int status = 0;
  auto nextStats = std::chrono::steady_clock::now();  // a first line at once
  while (g_stop == 0 && getppid() == parent) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextStats) {
      if (!WriteStats(p)) break;
      nextStats = now + std::chrono::seconds(1);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextStats - now).count();
    // Standard output is watched for its error condition alone: a pipe
    // whose reader has gone reports it.
    pollfd pfd[2] = {{fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    if (poll(pfd, 2, static_cast<int>(wait) + 1) < 0 && errno != EINTR) {
      std::fprintf(stderr, "bm-dump: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    if ((pfd[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    const int n = pcap_dispatch(p, -1, pcap_dump, reinterpret_cast<u_char*>(out));
    if (n < 0) {
      std::fprintf(stderr, "bm-dump: capture: %s\n", pcap_geterr(p));
      status = 1;
      break;
    }
    if (n > 0 && pcap_dump_flush(out) != 0) {
      if (errno != EPIPE)
        std::fprintf(stderr, "bm-dump: writing to standard output: %s\n", std::strerror(errno));
      break;
    }
  }
  WriteStats(p);
  pcap_dump_close(out);
  pcap_close(p);
  return status;
}
