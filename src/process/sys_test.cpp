/*
 * Most checks run on files and links made in a temporary directory, so their results do not depend
 * on the machine. The exceptions ask about the running process or kernel and therefore assert only
 * what holds everywhere. Failures are compared by their full message, so a change of wording in
 * the readers shows up here.
 */
#include "process/sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testsupport/temp_dir.h"

namespace bm::process {
namespace {

using testsupport::TempDir;

// Opening truncates the file, which lets a loop reuse one path, and the stream is flushed and
// closed on return, before the reader opens it.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

TEST(Privileges, CapEffRawNetworkBit) {
  TempDir dir;
  struct Case {
    const char* status;
    bool want;
  };
  // The wanted bit is 13, so 0x2000 is the smallest mask that has it. The other rows vary the
  // form: padding, length, digits, a repeated or missing line, and the end of the file.
  const Case cases[] = {
      {"Name:\tbm\nCapInh:\t0000000000000000\nCapEff:\t0000000000002000\n", true},
      {"CapEff:\t0000000000000000\n", false},
      {"CapEff:\t000001ffffffffff\n", true},
      {"CapEff:\t0000000000001000\n", false},                             // bit 12 only
      {"CapEff:   2000  \n", true},                                       // two bytes are enough
      {"CapEff:\t20\n", false},                                           // one byte is not
      {"CapEff:\t000000000000200\n", false},                              // odd length
      {"CapEff:\t00000000000020zz\n", false},                             // not hexadecimal
      {"CapPrm:\t0000000000002000\n", false},                             // no CapEff line
      {"CapEff:\t0000000000000000\nCapEff:\t0000000000002000\n", false},  // the first line counts
      {"CapEff:\t0000000000002000", true},                                // no final newline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    WriteFile(dir.Join("status"), c.status);
    EXPECT_EQ(StatusFileHasNetRaw(dir.Join("status")), c.want);
  }
  // A file that cannot be read counts as lacking the capability.
  EXPECT_FALSE(StatusFileHasNetRaw(dir.Join("missing")));
}

TEST(Privileges, Modes) {
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  // Mode 1 depends on the user alone, so the expectation is computed from the effective user id.
  EXPECT_EQ(CurrentProcessHasPrivileges(1), ::geteuid() == 0);
  // For other users mode 2 depends on the capabilities the test was started with, so it is
  // asserted only for root.
  if (::geteuid() == 0) {
    EXPECT_TRUE(CurrentProcessHasPrivileges(2));
  }
}

TEST(Privileges, ExePermissions) {
  TempDir dir;
  const std::string exe = dir.Join("bm-dump");
  WriteFile(exe, "#!/bin/sh\n");
  // The messages print paths through %q, which puts them in double quotes.
  const std::string q = "\"" + exe + "\"";
  const std::string more = "File permissions for " + q + " are ";
  const std::string rwxrwxrx = more + "\"rwxrwxr-x\" and that's more permissive than \"rwxr-xr--\"";
  const std::string rwxrxrx = more + "\"rwxr-xr-x\" and that's more permissive than \"rwxr-xr--\"";
  const std::string strict_rwx = more + "\"rwx------\" and expected \"r-x------\"";
  // An empty error means that the mode is accepted. Mode 0754 is exactly the ceiling, 0554 stays
  // below it, and 0000 passes because nothing exceeds it. The owner can still change the mode of a
  // file set to 0000, so the loop can go on.
  const struct {
    mode_t mode;
    bool strict;
    std::string error;
  } cases[] = {
      {0750, false, ""},       {0554, false, ""},      {0754, false, ""}, {0000, false, ""},
      {0775, false, rwxrwxrx}, {0755, false, rwxrxrx}, {0500, true, ""},  {0700, true, strict_rwx},
  };
  for (const auto& c : cases) {
    // The trace shows the mode in decimal: 0750 appears as 488.
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(exe.c_str(), c.mode), 0);
    Status s = CheckExePermissions(exe, c.strict);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }

  // Links are followed: the target's bits count.
  ASSERT_EQ(::chmod(exe.c_str(), 0750), 0);
  // On Linux a link itself shows mode 0777, which would be refused, so success proves that the
  // target was examined.
  ASSERT_EQ(::symlink(exe.c_str(), dir.Join("link").c_str()), 0);
  EXPECT_TRUE(CheckExePermissions(dir.Join("link"), false).ok());

  const std::string missing = dir.Join("missing");
  Status s = CheckExePermissions(missing, false);
  ASSERT_FALSE(s.ok());
  // The path appears twice: quoted in the outer message and plain in the reason it wraps.
  EXPECT_EQ(s.error().message(),
            "Could not stat() file \"" + missing + "\": stat " + missing + ": no such file or directory");
}

TEST(Kernel, ReadlinkGrowsItsBuffer) {
  TempDir dir;
  // The lengths surround the initial buffer of 128 bytes: 127 is the longest that fits at once,
  // 128 fills it exactly and forces a retry, and 1000 takes three doublings, to 1024.
  for (std::size_t len : {1u, 127u, 128u, 129u, 300u, 1000u}) {
    // The target need not exist, because symlink only stores the text and readlink only returns
    // it.
    const std::string target = "/" + std::string(len - 1, 'x');
    const std::string link = dir.Join("l" + std::to_string(len));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    Result<std::string> got = Readlink(link);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, target);
  }
  // A regular file is not a link, so readlink fails with EINVAL.
  WriteFile(dir.Join("plain"), "");
  Result<std::string> bad = Readlink(dir.Join("plain"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "readlink " + dir.Join("plain") + ": invalid argument");
}

TEST(Kernel, OsReleaseFirstLine) {
  TempDir dir;
  WriteFile(dir.Join("osrelease"), "5.15.0-91-generic\nmore\n");
  EXPECT_EQ(ReadFirstLine(dir.Join("osrelease")).value_or(""), "5.15.0-91-generic");
  // Without a newline the whole content is the first line.
  WriteFile(dir.Join("osrelease"), "6.1.0");
  EXPECT_EQ(ReadFirstLine(dir.Join("osrelease")).value_or(""), "6.1.0");
  Result<std::string> missing = ReadFirstLine(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("missing") + ": no such file or directory");

  // The release differs between machines, so only its form is checked: some text and no newline.
  Result<std::string> live = GetOsRelease();
  ASSERT_TRUE(live.ok()) << live.error().message();
  EXPECT_FALSE(live->empty());
  EXPECT_EQ(live->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace bm::process
