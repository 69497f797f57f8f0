// A redis-server child process for tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bm::testsupport {

// redis-server without persistence on 127.0.0.1:port (a free port unless
// one is given), its output discarded, stopped on destruction. The
// constructor waits (bounded) until it accepts connections.
class RedisServer {
 public:
  explicit RedisServer(const std::string& program, uint16_t port = 0);
  // With more arguments for the server (a cluster node's, for instance).
  RedisServer(const std::string& program, uint16_t port, const std::vector<std::string>& extra);
  ~RedisServer();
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

}  // namespace bm::testsupport
