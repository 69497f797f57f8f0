// What the agent reads about other processes under /proc: network namespace
// inodes, container names, and TCP listening sockets.
//
// Every path is taken relative to a root directory ("/proc" in the agent),
// so tests run on small copies of real /proc files. Files of other
// processes may be unreadable, truncated, very large, or vanish while they
// are read: each reader gives what it could read and never fails hard.
// Reads are bounded: environ and cgroup files to 1 MiB, socket-table lines
// to 256 KiB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bm::bindings {

// The fields of one socket-table row ("sl", "local_address", "rem_address",
// "st", ..., "inode" at index 9, ...).
using SocketRow = std::vector<std::string>;

// How a socket-table line (not the header) reads.
enum class LineKind { kRow, kSkip, kBad };
struct SocketLine {
  LineKind kind = LineKind::kBad;
  std::vector<std::string_view> fields;  // split at runs of white space
};
// More than 9 fields: a row. Fewer than 3 fields that are all "0" (an empty
// line too): skipped silently. Anything else is bad.
SocketLine ParseSocketLine(std::string_view line);

// The local address of a socket-table row ("0100007F:18EB") as an address
// and port text ("127.0.0.1:6379", "[::1]:6379"). IPv4 is 8 hexadecimal
// digits (the bytes in reverse order), IPv6 32 digits (four groups of four
// bytes, each group in reverse order); the port at most FFFF.
Result<std::string> ParseSocketAddress(std::string_view text);

// The container name from an environment block (entries separated by NUL
// bytes): the first HOSTNAME entry holding exactly 12 hexadecimal digits
// gives "HN=" and the digits in lower case. The error is the reason.
Result<std::string> ContainerNameFromEnviron(std::string_view environ);

// The container name from a control-group file: a Docker id (cgroup v1
// devices line, or a v2 path with "docker-<id>.scope" or "/docker/<id>")
// gives "HN=" and the first 12 digits; an LXC container under
// ":devices:/lxc/<name>/system.slice/" gives "LX=<name>". On failure the
// reasons, joined by "; ". local_names are the names that do not count as
// an LXC container's name (lower case).
Result<std::string> ContainerNameFromCgroup(std::string_view cgroup,
                                            const std::vector<std::string>& local_names);

// "", "localhost", ... and the machine's own host name, trimmed and in lower
// case.
const std::vector<std::string>& LocalHostNames();

class ProcFs {
 public:
  explicit ProcFs(std::string root = "/proc") : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  std::string PidPath(int pid, std::string_view rel) const;

  // The inode of <root>/<pid>/ns/net (following the link), 0 when it cannot
  // be examined or is a directory.
  std::uint64_t NamespaceInode(int pid) const;

  // The numeric entries of the root greater than 1, in ascending order.
  std::vector<int> Pids() const;

  // The container name of a process from its environ file, else from its
  // cgroup file; the error lists the reasons, joined by "; ". A HOSTNAME
  // value that is not a container id appears quoted and cut to 64 bytes.
  Result<std::string> ContainerName(int pid) const;

  // The rows of <pid>/net/tcp and then <pid>/net/tcp6. Bad lines are
  // skipped with a warning; a file that cannot be opened gives no rows.
  std::vector<SocketRow> GetProcessSocketData(int pid) const;
  // The rows of one socket-table file.
  std::vector<SocketRow> ReadSocketTable(const std::string& path) const;

  // The local addresses ("127.0.0.1:6379") of the process's listening TCP
  // sockets: listening rows whose inode is one of the process's open socket
  // descriptors.
  std::vector<std::string> ListenSockets(int pid) const;

 private:
  std::string root_;
};

namespace detail {
// Reads at most limit bytes of a file; the flag says whether it was cut.
struct Capped {
  std::string data;
  bool truncated = false;
};
Result<Capped> ReadCapped(const std::string& path, std::size_t limit);
}  // namespace detail

}  // namespace bm::bindings
