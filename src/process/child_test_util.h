// Runs test code in a forked child process, so that code which ends the
// process (fatal exits, signals, the lock) can be checked from the parent.
// The test process itself never exits early.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace bm::process::testing {

// Status of a child whose body returned instead of ending the process.
inline constexpr int kBodyReturned = 97;

struct ChildResult {
  pid_t pid = 0;
  int wait_status = 0;
  std::string err;  // everything the child wrote to standard error

  bool exited() const { return WIFEXITED(wait_status); }
  int exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
};

// Handed to the child's body: Ready() tells the parent to go on.
class Child {
 public:
  explicit Child(int ready_fd) : ready_fd_(ready_fd) {}
  void Ready() const {
    const char c = 'r';
    (void)!::write(ready_fd_, &c, 1);
  }

 private:
  int ready_fd_;
};

// Forks; the child runs body with its standard error on a pipe and ends with
// kBodyReturned if body returns. If on_ready is given, the parent waits until
// the child calls Ready() and then calls on_ready with the child's pid.
// Returns once the child has ended.
inline ChildResult RunInChild(const std::function<void(const Child&)>& body,
                              const std::function<void(pid_t)>& on_ready = {}) {
  int err_pipe[2];
  int ready_pipe[2];
  if (::pipe(err_pipe) != 0 || ::pipe(ready_pipe) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err_pipe[0]);
    ::close(ready_pipe[0]);
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[1]);
    try {
      body(Child(ready_pipe[1]));
    } catch (...) {
      ::_exit(kBodyReturned + 1);
    }
    ::_exit(kBodyReturned);
  }
  ::close(err_pipe[1]);
  ::close(ready_pipe[1]);
  if (on_ready) {
    char c;
    if (::read(ready_pipe[0], &c, 1) == 1) on_ready(pid);
  }
  ChildResult result;
  result.pid = pid;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    result.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  ::close(ready_pipe[0]);
  ::waitpid(pid, &result.wait_status, 0);
  return result;
}

}  // namespace bm::process::testing
