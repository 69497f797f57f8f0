// Test support: a redis-server child process on a free loopback port, and a
// blocking client socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace bm::tcp::testing {

// Tries the PATH entries in order and returns the first one that access reports as executable, or
// an empty string. With "/usr/bin:/bin", end is 8 and then 13; start becomes 14, past the size,
// and the loop ends.
inline std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Binds to port 0 so that the kernel picks a port, which getsockname reads back. Returns 0 if
// either call fails.
inline uint16_t FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

// A connected socket, or -1.
inline int Connect(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// send may take only part of the data, so the rest goes out in further rounds. MSG_NOSIGNAL turns
// a closed peer into a false result instead of a SIGPIPE.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until exactly `want` bytes arrived (or the peer closed).
inline std::string RecvBytes(int fd, std::size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    // Capped at the bytes still wanted, so that the start of a following reply stays in the
    // socket.
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// redis-server without persistence on 127.0.0.1:port, stopped on
// destruction.
class RedisServer {
 public:
  explicit RedisServer(const std::string& program) : port_(FreePort()) {
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {program, "--port", port, "--bind", "127.0.0.1", "--save", "",
                                     "--appendonly", "no", "--protected-mode", "no", "--logfile", "/dev/null"};
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay alive and unchanged until posix_spawn
    // returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Wait until it accepts connections (bounded).
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      const int s = Connect(port_);
      if (s >= 0) {
        close(s);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~RedisServer() {
    // After a failed spawn pid_ is -1, and kill would then signal every process this user may
    // signal. waitpid reaps the child and holds the destructor until it has exited.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace bm::tcp::testing
