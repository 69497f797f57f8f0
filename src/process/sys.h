// Readers of kernel and file-system information, and the privilege checks
// that decide how the agent may capture packets.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace bm::process {

// The running kernel's release ("5.15.0-91-generic"): the text of
// /proc/sys/kernel/osrelease up to its first newline.
Result<std::string> GetOsRelease();
// The same for another file (for tests).
Result<std::string> ReadFirstLine(const std::string& path);

// The target of a symbolic link, of any length. The error reads
// "readlink <path>: <reason>".
Result<std::string> Readlink(const std::string& path);

// Whether the process may capture packets itself. Mode 0 and root: always.
// Mode 2: the raw-network capability (bit 13) is in the effective set shown
// by the CapEff line of /proc/<pid>/status. Any other mode: never.
bool CurrentProcessHasPrivileges(int mode);
// The capability test of mode 2 on a given status file (for tests).
bool StatusFileHasNetRaw(const std::string& status_path);

// Checks the permission bits of the capture helper executable (following
// symbolic links). Strict: exactly r-x------. Otherwise nothing beyond
// rwxr-xr--: no group write, no write or execute for others.
Status CheckExePermissions(const std::string& path, bool strict);

// The nine permission characters of a mode ("rwxr-x---").
std::string PermissionText(unsigned mode);

}  // namespace bm::process
