// Test helpers: a small HTTP/1.1 server on a loopback port, and child
// processes started by argument vector.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bm::aws::testing {

struct ServedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;                    // names in lower case
  std::vector<std::pair<std::string, std::string>> header_list;  // as received
  std::string body;
};

struct Reply {
  enum class Mode {
    kNormal,
    kCloseWithoutReply,  // closes the connection after reading the request
    kShortBody,          // announces more bytes than it sends, then closes
  };
  int status = 200;
  std::string body;
  Mode mode = Mode::kNormal;
};

// Answers every request with handler's reply, one connection at a time.
class HttpServer {
 public:
  using Handler = std::function<Reply(const ServedRequest&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<ServedRequest> requests() const;

 private:
  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<ServedRequest> requests_;
  std::thread thread_;
};

// A loopback TCP port that nothing listens on right now.
int UnusedLoopbackPort();

// Absolute path of an executable found in PATH.
std::optional<std::string> FindInPath(const std::string& name);

// The process environment without variables that would steer AWS tools or
// proxies, plus extra ("NAME=value").
std::vector<std::string> CleanEnvironment(const std::vector<std::string>& extra);

// A child in a process group of its own; the destructor ends the group.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (an absolute path) with env; stdout and stderr go to
  // output_path (or /dev/null when empty).
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& output_path = "");
  bool Running();
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end; returns its exit status (-1 if it could not
// start or was killed). Its standard output and error are stored in out and err.
int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out,
               std::string* err);

// Whether something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);

}  // namespace bm::aws::testing
