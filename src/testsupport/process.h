// Child processes for tests: programs found on PATH, run to completion or
// kept running with their output read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bm::testsupport {

// The full path of a program on PATH, or "" when it is not installed.
std::string FindProgram(const std::string& name);

// Runs args (args[0] looked up on PATH) with its output discarded and
// returns its exit status, or -1 when it could not run or was killed.
int RunProgram(const std::vector<std::string>& args);

// Runs a shell command line and returns its standard output; its wait
// status goes to *status when given (-1 when it could not run).
std::string ShellOutput(const std::string& command, int* status = nullptr);

// A child process whose standard output or standard error is read line by
// line on a thread of its own; stopped with SIGTERM on destruction.
class Child {
 public:
  enum class Stream { kStdout, kStderr };

  // args[0] is an absolute path or a name looked up on PATH.
  Child(const std::vector<std::string>& args, Stream stream);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends the signal and reaps the child; returns its wait status (-1 when
  // it was not running). The reader sees the end of its output afterwards.
  int Stop(int sig);

  // Waits (bounded) for the child to end by itself and reaps it; returns its
  // wait status, or -1 when it is still running at the limit.
  int Wait(std::chrono::milliseconds limit);

  // Waits until at least n lines arrived; gives up after `idle` without a
  // new line. Returns the lines so far.
  std::vector<std::string> WaitLines(size_t n, std::chrono::milliseconds idle);

  // Waits until a line contains `text` (bounded); false at the end of the
  // output or the limit.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit);

  std::vector<std::string> Lines();

 private:
  void Read();

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace bm::testsupport
