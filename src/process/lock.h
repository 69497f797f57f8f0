// The per-host instance lock: an advisory lock on a file that stays open
// for the life of the process, so that two agents for the same host never
// run at once. The lock ends with the process; nothing is ever cleaned up.
#pragma once

#include <string>

#include "base/result.h"

namespace bm::process {

// Creates the directory (mode 0755, with parents) and takes the lock on the
// file `name` inside it. A directory that cannot be created, or that is not
// owned by the effective user or is writable by group or others, ends the
// process (status 1) with "error creating locking directory (%s): %s". A lock
// file that cannot be opened (a symbolic link among others) or that another
// process holds gives the error.
Status LockProcess(const std::string& directory, const std::string& name);

// Puts the descriptor in blocking mode and takes an exclusive, non-blocking
// advisory lock on the whole file. A lock held elsewhere gives "resource
// temporarily unavailable".
Status LockFile_NoBlock(int fd);  // NOLINT(readability-identifier-naming)

// The directory part of LockProcess: creates it if missing and checks its
// owner and mode.
Status PrepareLockDirectory(const std::string& directory);

// Like mkdir -p with the given mode for the directories it creates. The
// error reads "mkdir <path>: <reason>".
Status MakeDirectories(const std::string& path, unsigned mode);

}  // namespace bm::process
