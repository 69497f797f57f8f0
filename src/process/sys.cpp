/*
 * Reads small kernel files and symbolic links, and judges capabilities and permission bits from
 * them. ReadWholeFile is the common base of the first-line reader and the capability check.
 * Failures come back as errors naming the path and the system's reason, except in the capability
 * check, which answers false when the file cannot be read or parsed. No state is kept between
 * calls.
 */
#include "process/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "log/writer.h"
#include "text/text.h"

namespace bm::process {
namespace {

// Strict mode demands exactly the first text; otherwise the second is an upper bound, compared
// position by position.
constexpr const char kExeStrict[] = "r-x------";
constexpr const char kExeCeiling[] = "rwxr-xr--";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal text to bytes, most significant first; false when malformed.
bool DecodeHex(std::string_view s, std::vector<std::uint8_t>& out) {
  // Two digits make one byte, so "2000" becomes 0x20, 0x00 and "200" is refused. After a failure,
  // out may hold the bytes decoded so far.
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexDigit(s[i]);
    const int lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

// The whole content of a small file, read through a close-on-exec descriptor.
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("open " + path + ": " + log::ErrnoText(errno));
  std::string text;
  char buf[4096];
  // Reads until end of file and does not ask for the size first, because files under /proc
  // commonly report a size of 0.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Err("read " + path + ": " + log::ErrnoText(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<std::string> ReadFirstLine(const std::string& path) {
  Result<std::string> content = ReadWholeFile(path);
  if (!content.ok()) return content.error();
  std::string text = std::move(*content);
  const std::size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return text;
}

Result<std::string> GetOsRelease() { return ReadFirstLine("/proc/sys/kernel/osrelease"); }

Result<std::string> Readlink(const std::string& path) {
  std::vector<char> buf(128);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Err("readlink " + path + ": " + log::ErrnoText(errno));
    // readlink cuts a long target without an error, so a completely filled buffer may hold only
    // part of it. A target of 128 bytes fills the first buffer and is read again with 256.
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string target(buf.data(), static_cast<std::size_t>(n));
      const std::size_t nul = target.find('\0');
      if (nul != std::string::npos) target.resize(nul);
      return target;
    }
    buf.resize(buf.size() * 2);
  }
}

bool StatusFileHasNetRaw(const std::string& status_path) {
  const Result<std::string> content = ReadWholeFile(status_path);
  if (!content.ok()) return false;
  std::string_view text = *content;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Without a newline nl is npos and substr takes all that is left, so an unterminated last line
    // is examined too.
    const std::string_view rest = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (rest.substr(0, 7) != "CapEff:") continue;
    std::vector<std::uint8_t> bytes;
    if (!DecodeHex(TrimSpace(rest.substr(7)), bytes)) return false;
    // The bytes run from most to least significant, so the last but one holds bits 8 to 15, and
    // bit 13 is 0x20 within it. Counting from the end makes this work for a mask of any width from
    // two bytes up.
    return bytes.size() >= 2 && (bytes[bytes.size() - 2] & 0x20) != 0;
  }
  return false;
}

bool CurrentProcessHasPrivileges(int mode) {
  // Mode 0 and root are settled here without reading the status file.
  if (mode == 0 || ::geteuid() == 0) return true;
  if (mode != 2) return false;
  return StatusFileHasNetRaw("/proc/" + std::to_string(::getpid()) + "/status");
}

std::string PermissionText(unsigned mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string text(9, '-');
  for (int i = 0; i < 9; ++i) {
    // Index 0 tests bit 8, the owner's read bit, and index 8 tests bit 0. Mode 0750 gives
    // "rwxr-x---".
    if (mode & (1u << (8 - i))) text[i] = kLetters[i];
  }
  return text;
}

Status CheckExePermissions(const std::string& path, bool strict) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const std::string reason = "stat " + path + ": " + log::ErrnoText(errno);
    return Err(Sprintf("Could not stat() file %q: %s", path, reason));
  }
  // The mask drops the file type and the set-id and sticky bits, so these play no part in the
  // checks.
  const std::string perms = PermissionText(st.st_mode & 0777);
  if (perms.size() < 9) {
    return Err(Sprintf("File permissions for %q are %q and length >=%d expected", path, perms, 9));
  }
  if (strict) {
    if (perms != kExeStrict) {
      return Err(Sprintf("File permissions for %q are %q and expected %q", path, perms, kExeStrict));
    }
    return Ok();
  }
  for (std::size_t i = 0; i < 9; ++i) {
    // Missing permissions are fine; only a letter where the ceiling has a dash is refused. Mode
    // 0775 fails at index 4, the group's write bit, and 0755 at index 8, execute for others.
    if (perms[i] != '-' && kExeCeiling[i] == '-') {
      return Err(Sprintf("File permissions for %q are %q and that's more permissive than %q", path, perms,
                         kExeCeiling));
    }
  }
  return Ok();
}

}  // namespace bm::process
