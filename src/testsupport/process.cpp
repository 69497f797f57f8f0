/*
 * Starts programs for tests with posix_spawn, by a full path found on PATH, and either waits for
 * their exit or follows their output while they run. A Child joins two threads: Read() runs on its
 * own thread, splits the pipe's bytes into lines and adds them to lines_ under mu_, while the
 * waiting methods sleep on cv_ until lines or the end of output arrive. The process id is not
 * guarded by that mutex, so starting, stopping and reaping belong to the owner's thread.
 */
#include "testsupport/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace bm::testsupport {
namespace {

// The pointers lead into the strings of args, so that vector must stay alive and unchanged until
// the spawn has returned. The closing null is how the new program finds the end of its arguments.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) the first colon is at 8, the second entry spans 9 to 13,
  // and start becomes 14, which ends the loop.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

int RunProgram(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  std::vector<std::string> store = args;
  store[0] = FindProgram(args[0]);
  if (store[0].empty()) return -1;
  std::vector<char*> argv = Argv(store);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellOutput(const std::string& command, int* status) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char b[65536];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  const int ws = pclose(f);
  // This is the encoded wait status, not the exit code: callers take it apart with WIFEXITED and
  // WEXITSTATUS.
  if (status != nullptr) *status = ws;
  return out;
}

Child::Child(const std::vector<std::string>& args, Stream stream) {
  if (args.empty()) return;
  std::vector<std::string> store = args;
  store[0] = FindProgram(args[0]);
  if (store[0].empty()) return;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both pipe ends close on exec, but the duplicate made here does not, so the program keeps just
  // this one descriptor of the pipe.
  posix_spawn_file_actions_adddup2(&fa, p[1], stream == Stream::kStdout ? 1 : 2);
  std::vector<char*> argv = Argv(store);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held a write end, read() would never report the end of output and the reader
  // could not finish.
  close(p[1]);
  fd_ = p[0];
  reader_ = std::thread([this] { Read(); });
}

// The order matters: ending the child closes its side of the pipe, which lets Read() return and
// the join complete. The descriptor goes last because the reader uses it until then.
Child::~Child() {
  Stop(SIGTERM);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

int Child::Stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  // With the id cleared, a later Stop() or Wait() returns -1 instead of touching a process id the
  // system may have given to another process.
  pid_ = -1;
  return status;
}

int Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> Child::WaitLines(size_t n, std::chrono::milliseconds idle) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t seen = lines_.size();
  while (lines_.size() < n && !eof_) {
    // The idle limit starts again after each arrival: with 100 ms and a line every 80 ms, three
    // lines are collected although they take 240 ms.
    if (!cv_.wait_for(lock, idle, [&] { return lines_.size() != seen || eof_; })) break;
    seen = lines_.size();
  }
  return lines_;
}

bool Child::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto has = [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  cv_.wait_for(lock, limit, [&] { return eof_ || has(); });
  return has();
}

std::vector<std::string> Child::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void Child::Read() {
  std::string buf;
  char b[65536];
  for (;;) {
    const ssize_t r = read(fd_, b, sizeof b);
    if (r <= 0) break;
    buf.append(b, static_cast<size_t>(r));
    size_t nl;
    std::vector<std::string> got;
    // A read may end in the middle of a line: from "ab\ncd" the line "ab" is taken, and "cd" stays
    // in buf until its newline comes.
    while ((nl = buf.find('\n')) != std::string::npos) {
      got.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
    if (got.empty()) continue;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.insert(lines_.end(), got.begin(), got.end());
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

}  // namespace bm::testsupport
