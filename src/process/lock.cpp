#include "process/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "log/writer.h"
#include "process/paths.h"
#include "process/sys.h"
#include "text/text.h"

namespace bm::process {
namespace {

std::mutex g_lock_files_mu;
// Lock files stay open until the process ends; their locks with them.
std::vector<int>& LockFiles() {
  static auto* files = new std::vector<int>;
  return *files;
}

Status MkdirError(const std::string& path, int err) {
  return Err("mkdir " + path + ": " + log::ErrnoText(err));
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status MakeDirectories(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return MkdirError(path, ENOTDIR);
  }
  // Create the parent first.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // The search starts before trailing slashes: "/a/b/c/" gives slash 4 and the parent "/a/b". A
  // slash at 0 or none at all ends the recursion.
  std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    Status parent = MakeDirectories(path.substr(0, slash), mode);
    if (!parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat in IsDirectory can overwrite errno.
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (IsDirectory(path)) return Ok();
    return MkdirError(path, err);
  }
  return Ok();
}

Status PrepareLockDirectory(const std::string& directory) {
  Status made = MakeDirectories(directory, 0755);
  if (!made.ok()) return made;
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return Err("stat " + directory + ": " + log::ErrnoText(errno));
  if (st.st_uid != ::geteuid()) {
    return Err(Sprintf("%s is owned by uid %d, not by the effective user (uid %d)", directory, st.st_uid,
                       ::geteuid()));
  }
  // The sticky bit earns no exception: 01777 still has both write bits and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Err(
        Sprintf("%s is writable by group or others (%s)", directory, PermissionText(st.st_mode & 0777)));
  }
  return Ok();
}

Status LockFile_NoBlock(int fd) {  // NOLINT(readability-identifier-naming)
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Err(log::ErrnoText(errno));
  // O_NONBLOCK does not affect flock; LOCK_NB below is what keeps the call from waiting.
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Err(log::ErrnoText(errno));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A signal merely restarts the attempt; a lock held elsewhere ends it with EWOULDBLOCK.
    if (errno != EINTR) return Err(log::ErrnoText(errno));
  }
  return Ok();
}

Status LockProcess(const std::string& directory, const std::string& name) {
  Status dir = PrepareLockDirectory(directory);
  if (!dir.ok()) log::Fatalf("error creating locking directory (%s): %s", directory, dir.error());
  const std::string path = CleanPath(directory + "/" + name);
  // Read access is enough for flock, so mode 0400 will do. O_NOFOLLOW makes a symbolic link at the
  // last element fail, and O_CLOEXEC stops an executed program from keeping the lock alive.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return Err("open " + path + ": " + log::ErrnoText(errno));
  {
    std::lock_guard<std::mutex> lock(g_lock_files_mu);
    LockFiles().push_back(fd);
  }
  return LockFile_NoBlock(fd);
}

}  // namespace bm::process
