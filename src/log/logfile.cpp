/*
 * Appends bytes to a log file and turns it into a timestamped backup when it would grow too large.
 * Write takes mu_, lets checkFile make file_ usable, and then writes; checkFile closes a stale or
 * full file, calls rotate if it was full, and reopens the path. file_ is -1 when nothing is open,
 * and stat_ identifies the file last opened. lastBackup_ carries the latest backup name from one
 * rotation to the next. File operations used by rotation go through ops_, so tests can replace
 * them.
 */
#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

namespace bm::log {
namespace {

// Renames from to to only if to does not exist. Falls back to link and
// unlink where the file system lacks RENAME_NOREPLACE, and to a check and a
// plain rename where it lacks hard links too.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // Only errors that can mean the flag or call is unsupported lead to the fallbacks. Others, such
  // as EEXIST or EACCES, are final.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // link fails with EEXIST if the target exists, so this fallback does not replace a file either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return 0;
    // Saves the error before the next unlink can overwrite errno, then drops the new name so the
    // file is not left under two names.
    err = errno;
    ::unlink(to.c_str());
    return err;
  }
  err = errno;
  if (err == EEXIST) return err;
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link also counts as an existing name.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::vector<std::string> MatchBackupNames(const std::string& prefix) {
  std::vector<std::string> out;
  size_t slash = prefix.rfind('/');
  // For "/var/log/agent.log." the directory is "/var/log", head is "/var/log/" and base is
  // "agent.log.". A prefix without a slash scans "." with an empty head, so results still begin
  // with the prefix as given.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : prefix.substr(0, slash));
  std::string head = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  // An unreadable directory looks the same as one without backups.
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // 13 is the length of "yyyymmdd.hhmm". Checking the size first keeps the index on the next
    // line in range.
    if (name.size() < base.size() + 13 || name.substr(0, base.size()) != base) continue;
    if (name[base.size() + 8] != '.') continue;  // "????????.????*"
    out.push_back(head + std::string(name));
  }
  ::closedir(d);
  return out;
}

bool AllDigits(std::string_view s) {
  // An empty string is not a number here, which makes ParseSuffix reject a trailing dot as in
  // "20240501.1307.".
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses a backup name's suffix, "yyyymmdd.hhmm" with an optional ".N".
std::optional<backupInfo> ParseSuffix(std::string_view rest) {
  if (rest.size() < 13 || rest[8] != '.' || !AllDigits(rest.substr(0, 8)) || !AllDigits(rest.substr(9, 4))) {
    return std::nullopt;
  }
  backupInfo b;
  b.ts = std::string(rest.substr(0, 13));
  std::string_view tail = rest.substr(13);
  if (tail.empty()) return b;
  // Whatever follows the minute must be a dot and digits: ".10" gives index 10, while "0" or ".x1"
  // means the name is not a backup.
  if (tail[0] != '.' || !AllDigits(tail.substr(1))) return std::nullopt;
  tail.remove_prefix(1);
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), b.index);
  // An index too large for int64_t is rejected, so rotation neither counts nor deletes that file.
  if (ec != std::errc() || end != tail.data() + tail.size()) return std::nullopt;
  return b;
}

std::string Timestamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // UTC keeps names independent of the local zone and daylight saving. Zero-padded fields of fixed
  // width let ListBackups compare them as text.
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

FileOps DefaultFileOps() {
  FileOps ops;
  ops.Match = MatchBackupNames;
  ops.Remove = [](const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
  ops.Rename = RenameNoReplace;
  ops.Now = [] { return std::chrono::system_clock::now(); };
  return ops;
}

logFileWriter::logFileWriter(std::string fileName, Options opts, FileOps ops)
    : fileName_(std::move(fileName)), opts_(opts), ops_(std::move(ops)) {}

logFileWriter::~logFileWriter() { closeFile(); }

Result<std::shared_ptr<logFileWriter>> logFileWriter::New(std::string fileName, int64_t maxSize,
                                                          int maxBackups, bool captureStderr,
                                                          bool captureStdout, FileOps ops) {
  FileOps defaults = DefaultFileOps();
  // Each operation is filled in separately, so a caller may set just one, such as Now.
  if (!ops.Match) ops.Match = defaults.Match;
  if (!ops.Remove) ops.Remove = defaults.Remove;
  if (!ops.Rename) ops.Rename = defaults.Rename;
  if (!ops.Now) ops.Now = defaults.Now;
  Options opts{maxSize, maxBackups, captureStderr, captureStdout};
  std::shared_ptr<logFileWriter> w(new logFileWriter(std::move(fileName), opts, std::move(ops)));
  // checkFile requires mu_. Declared after w, the lock is released before w can be destroyed on
  // the error path.
  std::lock_guard<std::timed_mutex> lock(w->mu_);
  // No file is open yet, so this goes straight to opening. An existing file over the limit is
  // rotated at the first write, not here.
  if (Status s = w->checkFile(0); !s.ok()) return s.error();
  return w;
}

Result<size_t> logFileWriter::Write(std::string_view bytes) {
  // Held across both the check and the write, so another thread cannot rotate and close file_ in
  // between.
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (Status s = checkFile(bytes.size()); !s.ok()) return s.error();
  if (Status s = WriteAll(file_, bytes); !s.ok()) return s.error().Wrap(fileName_);
  return bytes.size();
}

Status logFileWriter::WriteLine(std::string_view line) {
  Result<size_t> r = Write(line);
  if (!r.ok()) return r.error();
  return Ok();
}

void logFileWriter::Flush() {
  // Nothing is buffered here, so flushing means waiting for a write in progress, for one second at
  // most in case it is stuck.
  if (mu_.try_lock_for(std::chrono::seconds(1))) mu_.unlock();
}

Status logFileWriter::Close() {
  std::lock_guard<std::timed_mutex> lock(mu_);
  // Closing twice is an error, but a later Write opens the file again through checkFile.
  if (file_ < 0) return Err("invalid argument");
  closeFile();
  return Ok();
}

void logFileWriter::closeFile() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

Status logFileWriter::checkFile(size_t pending) {
  if (file_ >= 0) {
    struct stat st;
    // Looks at the path, not the descriptor: a different device or inode means the name now
    // belongs to another file.
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != stat_.st_dev || st.st_ino != stat_.st_ino) {
      closeFile();  // deleted, moved away or replaced: reopen the path
    } else if (opts_.MaxSize > 0 &&
               static_cast<uint64_t>(st.st_size) + pending > static_cast<uint64_t>(opts_.MaxSize)) {
      closeFile();
      rotate(ops_.Now());
    }
  }
  if (file_ >= 0) return Ok();

  // Append mode keeps existing content when a rename failed and the same file is opened again.
  int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Err("open " + fileName_ + ": " + ErrnoText(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Err("stat " + fileName_ + ": " + ErrnoText(err));
  }
  // Taken from the descriptor after a successful open, so later checks compare the path with the
  // file really in use.
  stat_ = st;
  file_ = fd;
  // Repeated on each open; otherwise the streams would keep writing to the renamed backup.
  if (opts_.CaptureStderr) (void)::dup2(fd, STDERR_FILENO);
  if (opts_.CaptureStdout) (void)::dup2(fd, STDOUT_FILENO);
  return Ok();
}

std::string logFileWriter::BackupName(const backupInfo& b) const {
  std::string name = fileName_;
  name.append(".").append(b.ts);
  if (b.index > 0) name.append(".").append(std::to_string(b.index));
  return name;
}

backupInfoSlice logFileWriter::ListBackups() const {
  const std::string prefix = fileName_ + ".";
  backupInfoSlice list;
  for (const std::string& path : ops_.Match(prefix)) {
    // Checked again because Match can be replaced and the substr below relies on the prefix.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    if (auto b = ParseSuffix(std::string_view(path).substr(prefix.size()))) list.push_back(std::move(*b));
  }
  std::sort(list.begin(), list.end(), [](const backupInfo& a, const backupInfo& b) {
    // Text order of ts is time order, while the index is compared as a number, so .10 is newer
    // than .2.
    return a.ts != b.ts ? a.ts > b.ts : a.index > b.index;
  });
  return list;
}

void logFileWriter::rotate(std::chrono::system_clock::time_point now) {
  backupInfoSlice list;
  bool listed = false;
  if (opts_.MaxBackups >= 1) {
    list = ListBackups();
    listed = true;
    // Leaves room for the backup about to be made: with MaxBackups 3 and five backups, two stay
    // and three go. MaxBackups is at least 1 here, so the subtraction cannot wrap.
    size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;
    if (list.size() > keep) {
      for (size_t i = keep; i < list.size(); ++i) (void)ops_.Remove(BackupName(list[i]));
      list.resize(keep);
    }
  }

  const std::string ts = Timestamp(now);
  // Read from disk once per writer, so a restart within the same minute continues from the highest
  // index. Later rotations rely on memory.
  if (!lastBackup_) {
    if (!listed) list = ListBackups();
    lastBackup_ = list.empty() ? backupInfo{} : list.front();
  }
  // A second rotation in the same minute raises the index. Any other minute, even an earlier one,
  // starts again without a suffix.
  if (lastBackup_->ts == ts) {
    ++lastBackup_->index;
  } else {
    lastBackup_->ts = ts;
    lastBackup_->index = 0;
  }

  // Never replace an existing file: raise the index until the name is free.
  // The bound only stops a pathological loop; giving up leaves the live file
  // in place, to be reopened in append mode.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    int err = ops_.Rename(fileName_, BackupName(*lastBackup_));
    if (err != EEXIST) return;  // renamed, or failed for good: either way go on
    ++lastBackup_->index;
  }
}

}  // namespace bm::log
