#include "process/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "process/child_test_util.h"
#include "process/sys.h"
#include "testsupport/temp_dir.h"

namespace bm::process {
namespace {

using testing::Child;
using testing::ChildResult;
using testing::RunInChild;
using testsupport::TempDir;

// The descriptor of this process that is open on path, or -1.
int OpenDescriptorOf(const std::string& path) {
  // Each entry under /proc/self/fd is a link named after a descriptor and pointing at its open
  // file.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    Result<std::string> target = Readlink(entry.path().string());
    if (target.ok() && *target == path) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

TEST(Lock, SecondInstanceIsRefusedUntilTheFirstEnds) {
  TempDir tmp;
  const std::string dir = tmp.Join("lock/sub");  // parents are created
  // Keeps the first instance alive: the child blocks reading this pipe until the write end is
  // closed in both processes, which is why it closes its own copy first.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  std::string second_error;
  ChildResult first = RunInChild(
      [&](const Child& child) {
        ::close(release[1]);
        // Status 1 tells a failed lock apart from the normal exit with 0 checked below.
        if (!LockProcess(dir, "bm-redis-query_42").ok()) ::_exit(1);
        child.Ready();
        char c;
        (void)!::read(release[0], &c, 1);  // hold the lock until the parent lets go
        ::_exit(0);
      },
      [&](pid_t) {
        // Runs while the child still holds the lock, so this attempt has to fail without waiting.
        Status s = LockProcess(dir, "bm-redis-query_42");
        second_error = s.ok() ? "locked" : s.error().message();
        ::close(release[1]);
      });
  ::close(release[0]);
  EXPECT_EQ(first.exit_code(), 0) << first.err;
  EXPECT_EQ(second_error, "resource temporarily unavailable");

  // The first instance is gone: the lock is free again, without clean-up.
  ASSERT_TRUE(LockProcess(dir, "bm-redis-query_42").ok());
  const std::string file = dir + "/bm-redis-query_42";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // 022 covers the group and other write bits, the ones PrepareLockDirectory rejects.
  EXPECT_EQ(st.st_mode & 022, 0u);

  // Held open for the process's life, and never inherited by a program it runs.
  const int fd = OpenDescriptorOf(file);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Lock, LockFileNoBlockClearsNonBlockingMode) {
  TempDir tmp;
  const int fd = ::open(tmp.Join("f").c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0400);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(LockFile_NoBlock(fd).ok());
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // A separate open gives a separate open file description, so flock conflicts even inside one
  // process. Duplicating fd would share the lock and prove nothing.
  const int other = ::open(tmp.Join("f").c_str(), O_RDONLY | O_CLOEXEC);
  Status s = LockFile_NoBlock(other);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "resource temporarily unavailable");
  ::close(other);
  ::close(fd);
  // An invalid descriptor already fails at the first fcntl, before any lock attempt.
  EXPECT_FALSE(LockFile_NoBlock(-1).ok());
}

TEST(Lock, SymlinkedLockFileIsRefused) {
  TempDir tmp;
  const std::string dir = tmp.Join("lock");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The mode given to mkdir is reduced by the umask; chmod sets it exactly, so the directory check
  // passes and the link is what gets tested.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string victim = tmp.Join("victim");
  // The target does not exist, so following the link with O_CREAT would create it; the last check
  // shows that this did not happen.
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/bm_1").c_str()), 0);
  Status s = LockProcess(dir, "bm_1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + dir + "/bm_1: too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST(Lock, DirectoryMustBeOwnedAndPrivate) {
  TempDir tmp;
  const std::string dir = tmp.Join("lock");
  ASSERT_TRUE(PrepareLockDirectory(dir).ok());

  // In turn: group-writable, writable by others, and writable by both with the sticky bit set.
  for (mode_t mode : {0775, 0757, 01777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    Status s = PrepareLockDirectory(dir);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("is writable by group or others"), std::string::npos)
        << s.error().message();
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_TRUE(PrepareLockDirectory(dir).ok());

  // Not a directory.
  const std::string file = tmp.Join("file");
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  // The error names the parent, because MakeDirectories recurses to it first and finds a regular
  // file there.
  Status not_dir = PrepareLockDirectory(file + "/lock");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message(), "mkdir " + file + ": not a directory");

  // Everything above has already run by now; just the ownership check is skipped for an ordinary
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
  Status s = PrepareLockDirectory(dir);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), dir + " is owned by uid 12345, not by the effective user (uid 0)");
}

TEST(Lock, BadDirectoryEndsTheProcess) {
  TempDir tmp;
  const std::string dir = tmp.Join("lock");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  // The result is ignored because the call should not return: the directory check logs a fatal
  // line and exits with status 1.
  ChildResult r = RunInChild([&](const Child&) { (void)LockProcess(dir, "bm_1"); });
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_NE(r.err.find("[FATAL] pid[" + std::to_string(r.pid) + "] error creating locking directory (" + dir +
                       "): " + dir + " is writable by group or others (rwxrwxrwx)\n"),
            std::string::npos)
      << r.err;
  // The directory is rejected before the lock file is opened, so no file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir + "/bm_1"));
}

}  // namespace
}  // namespace bm::process
