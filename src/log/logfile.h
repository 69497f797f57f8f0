// The rotating log file.
//
// A logFileWriter appends to one file. Before every write it checks the file:
// if the path no longer names the open file (moved away, deleted, replaced),
// it reopens the path; if the write would push the file over MaxSize, it
// renames the file to a timestamped backup, prunes old backups and opens a
// fresh file, so the line that crosses the limit starts the new file.
//
// Backups are named <path>.<UTC yyyymmdd.hhmm>, and within the same minute
// <path>.<ts>.1, <path>.<ts>.2 and so on. A rotation never replaces an
// existing file: the index is raised until the name is free.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/log.h"
#include "log/writer.h"

namespace bm::log {

// One backup file: ts is "yyyymmdd.hhmm" (UTC); index 0 means no numeric
// suffix.
struct backupInfo {
  std::string ts;
  int64_t index = 0;

  friend bool operator==(const backupInfo&, const backupInfo&) = default;
};

// Newest first.
using backupInfoSlice = std::vector<backupInfo>;

// The file-system operations rotation uses, replaceable in tests.
struct FileOps {
  // Paths of the files whose name is the base name of prefix followed by
  // "????????.????*" (shell-style), in prefix's directory.
  std::function<std::vector<std::string>(const std::string& prefix)> Match;
  // Deletes a file; returns 0 or an errno value.
  std::function<int(const std::string& path)> Remove;
  // Renames from to to unless to exists; returns 0, EEXIST when to exists,
  // or another errno value.
  std::function<int(const std::string& from, const std::string& to)> Rename;
  // The time that names a backup.
  Clock Now;
};
FileOps DefaultFileOps();

class logFileWriter : public Sink {
 public:
  // Opens (creating with mode 0640) fileName at once; returns the opening
  // error if that fails.
  static Result<std::shared_ptr<logFileWriter>> New(std::string fileName, int64_t maxSize, int maxBackups,
                                                    bool captureStderr, bool captureStdout,
                                                    FileOps ops = DefaultFileOps());
  ~logFileWriter() override;

  // Checks the file with the length about to be written, then appends.
  Result<size_t> Write(std::string_view bytes);

  // Forgets and closes the open file; "invalid argument" if none is open.
  Status Close();

  Status WriteLine(std::string_view line) override;
  void Flush() override;

  // The backups of fileName, newest first.
  backupInfoSlice ListBackups() const;

  // The backup file name for b.
  std::string BackupName(const backupInfo& b) const;

 private:
  logFileWriter(std::string fileName, Options opts, FileOps ops);

  Status checkFile(size_t pending);  // mu_ held
  void closeFile();                  // mu_ held
  void rotate(std::chrono::system_clock::time_point now);

  std::timed_mutex mu_;
  const std::string fileName_;
  int file_ = -1;
  struct stat stat_ {};
  const Options opts_;
  std::optional<backupInfo> lastBackup_;
  const FileOps ops_;
};

}  // namespace bm::log
