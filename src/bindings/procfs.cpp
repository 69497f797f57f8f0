/*
 * Turns the text files of a /proc-like tree into container names and listening addresses. The free
 * parsers work on text already in memory, while the ProcFs methods read the files and hand their
 * text over. ContainerName tries the environment block first and the cgroup file second, gathering
 * a reason for each miss. ListenSockets joins two sources by inode number: the socket-table rows
 * in listening state, and the links of the process's open descriptors. ProcFs keeps nothing but
 * its root path, so each call reads afresh and a process may change or end between two reads.
 */
#include "bindings/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "bindings/bindstr.h"
#include "log/log.h"
#include "log/writer.h"
#include "process/sys.h"
#include "text/text.h"

namespace bm::bindings {
namespace {

constexpr std::size_t kEnvironLimit = 1 << 20;
constexpr std::size_t kCgroupLimit = 1 << 20;
// Size of the whole buffer in ReadSocketTable, so a line must fit in it together with its newline.
constexpr std::size_t kLineBuffer = 256 << 10;
constexpr std::size_t kHostnameShown = 64;

// True for empty text too, so callers check the length as well.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs an even number of digits, because s[i + 1] is read without a check, and room for half as
// many bytes at out. On a bad digit the bytes before it have already been written.
bool DecodeHex(std::string_view s, std::uint8_t* out) {
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// "4" and "007" pass; "", "0", "+4" and anything longer than nine digits do not.
bool IsPositiveDecimal(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::any_of(s.begin(), s.end(), [](char c) { return c != '0'; });
}

// A cgroup v1 line "<n>:devices:/<kind>/<rest>\n": the rest, or a reason.
// found is false when the pattern does not occur at all.
struct DevicesLine {
  bool found = false;
  std::string rest;
  // Set whenever rest is unusable, also when found is false, so callers can pass it on without a
  // further test.
  std::string reason;
};
// Judges only the first occurrence of the pattern: if that line is malformed, a later one is not
// tried.
DevicesLine FindDevicesLine(std::string_view text, std::string_view kind) {
  DevicesLine out;
  const std::string pattern = ":devices:/" + std::string(kind) + "/";
  const std::size_t m = text.find(pattern);
  if (m == std::string_view::npos) {
    out.reason = "/" + std::string(kind) + "/ not found";
    return out;
  }
  out.found = true;
  // In "5:blkio:/\n4:devices:/docker/..." the pattern starts at m = 11 and the newline before it
  // is at 9, so start is 10 and the number checked is "4".
  const std::size_t nl = text.rfind('\n', m);
  const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  if (!IsPositiveDecimal(text.substr(start, m - start))) {
    out.reason = std::string(kind) + " parse LN";
    return out;
  }
  // The newline is required because text that was cut off could otherwise pass a shortened id or
  // name off as a whole one.
  const std::size_t eol = text.find('\n', m);
  if (eol == std::string_view::npos) {
    out.reason = std::string(kind) + " parse EOL";
    return out;
  }
  const std::size_t from = m + pattern.size();
  out.rest = std::string(text.substr(from, eol - from));
  return out;
}

bool IsDockerId(std::string_view id) { return id.size() == 64 && IsHex(id); }

// A cgroup v2 line "0::<path>" whose path has a component
// "docker-<id>.scope" or the components "docker" and "<id>".
std::optional<std::string> FindCgroup2DockerId(std::string_view text) {
  // Cuts views off the front of text, so nothing is copied until an id is found. A last line
  // without a newline is examined too; an id that was cut short fails the length test.
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.starts_with("0::")) continue;
    std::string_view path = line.substr(3);
    // Starts empty for each line, so "docker" and the id must be neighbours in one path:
    // "/docker/<id>" splits into "", "docker" and "<id>".
    std::string_view prev;
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view comp = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (comp.starts_with("docker-") && comp.ends_with(".scope")) {
        // 7 and 6 are the lengths of "docker-" and ".scope". The two cannot overlap, so a
        // component matching both has at least 13 characters and the subtraction cannot wrap.
        const std::string_view id = comp.substr(7, comp.size() - 7 - 6);
        if (IsDockerId(id)) return std::string(id);
      }
      if (prev == "docker" && IsDockerId(comp)) return std::string(comp);
      prev = comp;
    }
  }
  return std::nullopt;
}

std::string JoinReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

}  // namespace

// The fields are views into line, so the caller must keep that text in place while it uses them.
SocketLine ParseSocketLine(std::string_view line) {
  SocketLine out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size()) break;
    const std::size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    out.fields.push_back(line.substr(b, i - b));
  }
  // Ten fields or more, so that readers of a row may use indexes 0 to 9 without checking;
  // ListenSockets relies on this.
  if (out.fields.size() > 9) {
    out.kind = LineKind::kRow;
  } else if (out.fields.size() < 3 &&
             std::all_of(out.fields.begin(), out.fields.end(), [](std::string_view f) { return f == "0"; })) {
    // Blank lines end up here as well, because all_of holds when there are no fields.
    out.kind = LineKind::kSkip;
  } else {
    out.kind = LineKind::kBad;
  }
  return out;
}

Result<std::string> ParseSocketAddress(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return Err(Sprintf("invalid socket address %q", text));
  }
  const std::string_view addr = text.substr(0, colon), port = text.substr(colon + 1);
  // Four digits keep the port at 65535 or less, and the empty test is needed because IsHex accepts
  // empty text. After this, HexDigit below cannot return -1.
  if (port.empty() || port.size() > 4 || !IsHex(port)) return Err(Sprintf("invalid socket port %q", text));
  unsigned p = 0;
  // "18EB" goes 1, 24, 398, 6379.
  for (char c : port) p = p * 16 + static_cast<unsigned>(HexDigit(c));
  std::uint8_t raw[16];
  // The length test must come first: it gives DecodeHex the even length it needs and keeps the
  // result within the 16 bytes of raw.
  if ((addr.size() != 8 && addr.size() != 32) || !DecodeHex(addr, raw)) {
    return Err(Sprintf("invalid socket address %q", text));
  }
  IP ip;
  if (addr.size() == 8) {
    ip.size = 4;
    // "0100007F" decodes to 01 00 00 7F and is turned round to 7F 00 00 01, which is 127.0.0.1.
    for (int i = 0; i < 4; ++i) ip.bytes[i] = raw[3 - i];
    return ip.String() + ":" + std::to_string(p);
  }
  ip.size = 16;
  // Only the bytes inside a group are reversed; the groups keep their order. "B80D0120" as the
  // first group becomes 20 01 0D B8, the start of 2001:db8.
  for (int g = 0; g < 4; ++g) {
    for (int i = 0; i < 4; ++i) ip.bytes[g * 4 + i] = raw[g * 4 + 3 - i];
  }
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address mapped into IPv6 is written in plain dotted form without brackets, the same
  // text an IPv4 row for that endpoint gives.
  if (std::memcmp(ip.bytes.data(), kMapped, sizeof kMapped) == 0) {
    return Sprintf("%d.%d.%d.%d:%d", ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15], p);
  }
  return "[" + ip.String() + "]:" + std::to_string(p);
}

Result<std::string> ContainerNameFromEnviron(std::string_view environ) {
  while (!environ.empty()) {
    const std::size_t end = environ.find('\0');
    const std::string_view entry = environ.substr(0, end);
    environ = end == std::string_view::npos ? std::string_view() : environ.substr(end + 1);
    // The entry must begin with the key, so "XHOSTNAME=" does not count. The first match settles
    // the result: if its value is refused, later entries are not tried.
    if (!entry.starts_with("HOSTNAME=")) continue;
    const std::string_view value = TrimSpace(entry.substr(9));
    if (value.size() == 12 && IsHex(value)) return "HN=" + ToLower(value);
    // The value comes from inside the container: shown quoted and cut, so it
    // can neither forge log lines nor flood them.
    return Err("invalid environ.HOSTNAME " + Quote(value.substr(0, kHostnameShown)));
  }
  return Err("environ.HOSTNAME not found ");
}

// Tries the Docker v1 line, then a v2 path, then LXC, and the first hit wins. Reasons are gathered
// in that same order, and callers see them in the error text.
Result<std::string> ContainerNameFromCgroup(std::string_view text,
                                            const std::vector<std::string>& local_names) {
  std::vector<std::string> reasons;
  const DevicesLine docker = FindDevicesLine(text, "docker");
  if (docker.found && docker.reason.empty()) {
    const std::string& id = docker.rest;
    if (IsDockerId(id)) return "HN=" + ToLower(id.substr(0, 12));
    reasons.push_back(id.size() != 64 ? "docker id expected len 64: " + id : "docker id invalid hex: " + id);
  } else {
    reasons.push_back(docker.reason);
  }
  // Also reached when a v1 Docker line was present but malformed, so a good v2 line can still give
  // the name.
  if (auto id = FindCgroup2DockerId(text)) return "HN=" + ToLower(id->substr(0, 12));
  reasons.push_back("cgroup2 docker id not found");

  const DevicesLine lxc = FindDevicesLine(text, "lxc");
  if (!lxc.found || !lxc.reason.empty()) {
    reasons.push_back(lxc.reason);
    return Err(JoinReasons(reasons));
  }
  const std::string& rest = lxc.rest;
  // The search starts at 1 to step over a slash in first place, and the size test covers a rest of
  // "" or "/". For "web01/system.slice/redis.service" slash is 5.
  const std::size_t slash = rest.size() > 1 ? rest.find('/', 1) : std::string::npos;
  if (slash == std::string::npos) {
    reasons.push_back("lxc parse no '/' suffix: " + rest);
    return Err(JoinReasons(reasons));
  }
  if (!std::string_view(rest).substr(slash).starts_with("/system.slice/")) {
    reasons.push_back("lxc invalid suffix: " + rest);
    return Err(JoinReasons(reasons));
  }
  // Compared in lower case but returned as written. A name that is blank after trimming is refused
  // only because local_names holds "".
  const std::string name(TrimSpace(std::string_view(rest).substr(0, slash)));
  const std::string lower = ToLower(name);
  if (name.find_first_of("@=:,") != std::string::npos ||
      std::find(local_names.begin(), local_names.end(), lower) != local_names.end()) {
    reasons.push_back("lxc invalid id: " + name + " suffix: " + rest);
    return Err(JoinReasons(reasons));
  }
  return "LX=" + name;
}

const std::vector<std::string>& LocalHostNames() {
  // Built once, on the first call, so a host name changed later is not noticed.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"",
                                  "localhost",
                                  "localhost.localdomain",
                                  "127.0.0.1",
                                  "localhost6",
                                  "localhost6.localdomain6",
                                  "ip6-localhost",
                                  "ip6-loopback",
                                  "ip6-localnet",
                                  "ip6-mcastprefix",
                                  "ip6-allnodes",
                                  "ip6-allrouters"};
    // One byte less is offered than the array holds, so the final zero stays even if a long name
    // is cut without a terminator. If the call fails, the fixed names alone are used.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) n.push_back(ToLower(TrimSpace(host)));
    return n;
  }();
  return names;
}

namespace detail {

Result<Capped> ReadCapped(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("open " + path + ": " + log::ErrnoText(errno));
  Capped out;
  char buf[16384];
  for (;;) {
    // Asks for up to one byte beyond limit, to tell a file of exactly limit bytes from a longer
    // one. With a limit of 1048576 and that much read, want is 1: end of file means complete, one
    // more byte means truncated. Inside the loop the size never exceeds limit, so want is at least
    // 1.
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Err("read " + path + ": " + log::ErrnoText(err));
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<std::size_t>(n));
    if (out.data.size() > limit) {
      out.data.resize(limit);
      out.truncated = true;
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace detail

std::string ProcFs::PidPath(int pid, std::string_view rel) const {
  return root_ + "/" + std::to_string(pid) + "/" + std::string(rel);
}

std::uint64_t ProcFs::NamespaceInode(int pid) const {
  struct stat st {};
  // stat rather than lstat: the number wanted is that of the namespace, not of the link pointing
  // to it.
  if (::stat(PidPath(pid, "ns/net").c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return 0;
  return st.st_ino;
}

std::vector<int> ProcFs::Pids() const {
  std::vector<int> pids;
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) return pids;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    // Nine digits always fit an int, so std::stoi below cannot throw.
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const int pid = std::stoi(std::string(name));
    if (pid > 1) pids.push_back(pid);
  }
  ::closedir(dir);
  // readdir promises no order.
  std::sort(pids.begin(), pids.end());
  return pids;
}

Result<std::string> ProcFs::ContainerName(int pid) const {
  std::vector<std::string> reasons;
  // A truncated environ still counts as read: whatever lies within the cap is searched, and a miss
  // falls through to the cgroup file.
  if (auto env = detail::ReadCapped(PidPath(pid, "environ"), kEnvironLimit); env.ok()) {
    auto name = ContainerNameFromEnviron(env->data);
    if (name.ok()) return name;
    reasons.push_back(name.error().message());
  } else {
    reasons.push_back("environ not found");
  }
  auto cgroup = detail::ReadCapped(PidPath(pid, "cgroup"), kCgroupLimit);
  if (!cgroup.ok()) {
    reasons.push_back("cgroup not found");
    return Err(JoinReasons(reasons));
  }
  auto name = ContainerNameFromCgroup(cgroup->data, LocalHostNames());
  if (name.ok()) return name;
  reasons.push_back(name.error().message());
  return Err(JoinReasons(reasons));
}

std::vector<SocketRow> ProcFs::ReadSocketTable(const std::string& path) const {
  std::vector<SocketRow> rows;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Debugln("Warning: unable to open", path, ":", log::ErrnoText(errno));
    return rows;
  }
  // Between reads the first have bytes hold the start of a line whose newline has not been read
  // yet.
  std::string buf(kLineBuffer, '\0');
  std::size_t have = 0;
  std::string header;
  int line_no = 0;
  bool eof = false;
  auto take_line = [&](std::string_view line) {
    ++line_no;
    if (line_no == 1) {
      header = std::string(line);
      return;
    }
    const SocketLine parsed = ParseSocketLine(line);
    if (parsed.kind == LineKind::kRow) {
      // Copies the fields into strings, because the views point into buf, which the next read
      // overwrites.
      rows.emplace_back(parsed.fields.begin(), parsed.fields.end());
    } else if (parsed.kind == LineKind::kBad) {
      const std::vector<std::string> fields(parsed.fields.begin(), parsed.fields.end());
      log::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, line_no, line, fields,
                 header, nullptr);
    }
  };
  while (!eof) {
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The process ended while its table was read: keep what was read.
      log::Debugln("Warning: unable to read", path, ":", log::ErrnoText(errno));
      break;
    }
    if (n == 0) eof = true;
    have += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = std::string_view(buf.data() + start, have - start).find('\n');
      if (nl == std::string_view::npos) break;
      take_line(std::string_view(buf.data() + start, nl));
      start += nl + 1;
    }
    // At the end of the file, text without a final newline is still taken as a line. After a read
    // error the loop is left earlier and such a tail is dropped.
    if (eof && start < have) {
      take_line(std::string_view(buf.data() + start, have - start));
      start = have;
    }
    // Moves the unfinished line to the front to make room for the next read; the ranges may
    // overlap, so memcpy would not do.
    std::memmove(buf.data(), buf.data() + start, have - start);
    have -= start;
    // A full buffer without a newline must end the read: the next one would ask for zero bytes,
    // get 0 and look like the end of the file. Rows found so far are kept.
    if (have == buf.size()) {
      log::Warnf("Error reading %s: line %d is longer than %d bytes", path, line_no + 1, kLineBuffer);
      break;
    }
  }
  ::close(fd);
  return rows;
}

std::vector<SocketRow> ProcFs::GetProcessSocketData(int pid) const {
  std::vector<SocketRow> rows = ReadSocketTable(PidPath(pid, "net/tcp"));
  std::vector<SocketRow> rows6 = ReadSocketTable(PidPath(pid, "net/tcp6"));
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()), std::make_move_iterator(rows6.end()));
  return rows;
}

std::vector<std::string> ProcFs::ListenSockets(int pid) const {
  std::vector<SocketRow> listening;
  for (auto& row : GetProcessSocketData(pid)) {
    // Field 3 is the state, and "0A" marks a listening socket.
    if (row[3] == "0A") listening.push_back(std::move(row));
  }
  std::vector<std::string> out;
  // The trailing slash lets entry names be appended directly below.
  const std::string dir_path = PidPath(pid, "fd/");
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) {
    log::Warn("Error opening " + dir_path + ":" + log::ErrnoText(errno));
    return out;
  }
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.emplace_back(name);
  }
  ::closedir(dir);
  // Sorted as text, so "10" comes before "2"; the addresses returned follow this order.
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) {
    auto target = process::Readlink(dir_path + entry);
    if (!target.ok()) continue;  // closed meanwhile
    const std::string_view t = *target;
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    // Drops the 8 characters of "socket:[" and the final "]": "socket:[4711]" has 13 characters,
    // which leaves 4. "socket:[]" leaves none and is skipped next.
    const std::string_view inode = t.substr(8, t.size() - 9);
    if (inode.empty() ||
        !std::all_of(inode.begin(), inode.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // Points into listening, which must not change from here on.
    std::vector<const SocketRow*> matching;
    for (const auto& row : listening) {
      if (row[9] == inode) matching.push_back(&row);
    }
    if (matching.empty()) continue;
    log::Debugf("GLS pid %d has %d sockets matching inode %s", pid, matching.size(), inode);
    // Several rows with one inode do not show which address belongs to the descriptor, so none is
    // reported.
    if (matching.size() != 1) continue;
    auto addr = ParseSocketAddress((*matching[0])[1]);
    if (!addr.ok()) {
      log::Warnf("GLS error parsing TCP address: %v", addr.error());
      continue;
    }
    log::Debugf("GLS pid %d socket binding for inode %s: '%s'", pid, inode, *addr);
    out.push_back(std::move(*addr));
  }
  return out;
}

}  // namespace bm::bindings
