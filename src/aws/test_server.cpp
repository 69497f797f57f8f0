/*
 * Gives tests an in-process HTTP server and ways to run child processes. The server's single
 * thread waits in poll on the listening socket and a wake pipe, serves one connection at a time
 * and records each fully read request under a mutex, from which requests() copies. Its destructor
 * writes to the pipe and joins the thread before closing descriptors. Long-lived children and
 * one-shot commands share Spawn: ChildProcess gives its child a separate process group so that
 * Stop can signal all of it, while RunCommand waits for the exit and collects the output through
 * temporary files.
 */
#include "aws/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testsupport/ports.h"

// POSIX leaves this declaration to the program; the array ends with a null pointer, which stops
// the loop in CleanEnvironment.
extern char** environ;

namespace bm::aws::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may accept only part of the data, hence the offset. MSG_NOSIGNAL turns a vanished
    // client into an error return; otherwise SIGPIPE would end the test process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("test server: cannot listen on loopback");
  }
  socklen_t len = sizeof a;
  // Port 0 let the kernel pick a free port at bind; this reads back which one it was.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since Serve uses the socket and the pipe. The socket already listens, so clients
  // may connect as soon as the constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
  char b = 0;
  (void)!write(wake_[1], &b, 1);
  // Serve looks at the pipe only between connections, so this waits for one in progress. The
  // descriptors must stay open until then.
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::vector<ServedRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so shutdown wins over connections still queued.
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    HandleConnection(fd);
    close(fd);
  }
}

void HttpServer::HandleConnection(int fd) {
  // A client that stalls must not hang the test forever.
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[65536];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ServedRequest req;
  // The cut drops the final CRLF, so the last header line has no '\r' while the others do; that is
  // why it is removed conditionally below.
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> req.method >> req.target;
  std::size_t content_length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.header_list.emplace_back(name, value);
    // A repeated header keeps its last value here, while header_list keeps every occurrence in
    // order.
    req.headers[Lower(name)] = value;
    if (Lower(name) == "content-length") content_length = std::stoul(value);
  }
  // The reads for the head may already have brought in part of the body; the 4 skips the blank
  // line's "\r\n\r\n".
  req.body = data.substr(head_end + 4);
  while (req.body.size() < content_length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    req.body.append(buf, static_cast<std::size_t>(n));
  }

  Reply reply;
  // The handler runs on the server thread, where an escaping exception would terminate the
  // process.
  try {
    reply = handler_(req);
  } catch (...) {
    reply = Reply{500, "handler failed"};
  }
  {
    // Recorded before anything is sent, so a client that has its reply will find its request in
    // requests().
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  if (reply.mode == Reply::Mode::kCloseWithoutReply) return;
  // For a 20-byte body, kShortBody announces 120 bytes; the close that follows then looks to the
  // client like a broken transfer.
  std::size_t announced = reply.body.size() + (reply.mode == Reply::Mode::kShortBody ? 100 : 0);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                    "\r\nContent-Length: " + std::to_string(announced) +
                    "\r\nContent-Type: application/x-amz-json-1.1\r\nConnection: close\r\n\r\n" + reply.body;
  WriteAll(fd, out);
}

int UnusedLoopbackPort() { return bm::testsupport::FreeTcpPort(); }

bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::optional<std::string> FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    struct stat st {};
    // The regular-file test matters because directories also pass X_OK.
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
  }
  return std::nullopt;
}

std::vector<std::string> CleanEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v(*e);
    // Lower-casing lets one test catch both HTTP_PROXY and http_proxy. Entries in extra are added
    // after the filter, so AWS_ variables given there survive.
    std::string name = Lower(v.substr(0, v.find('=')));
    if (name.starts_with("aws_") || name.ends_with("_proxy") || name == "no_proxy") continue;
    env.push_back(std::move(v));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {
// The pointers refer to the strings in v, which must outlive the result and stay unchanged; the
// closing null ends the array for posix_spawn.
std::vector<char*> Pointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd,
            bool group) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // The duplicate on descriptor 1 does not inherit close-on-exec, so it stays open in the child
    // while the original closes.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  }
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals pass through exec. Resetting both makes sure the child starts out
  // able to receive the SIGTERM that Stop sends.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered after the child: for pid 4321, kill(-4321, ...) reaches
    // it and its descendants that stay in the group.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  auto args = Pointers(argv);
  auto envp = Pointers(env);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}
}  // namespace

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& output_path) {
  int out = open(output_path.empty() ? "/dev/null" : output_path.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = Spawn(argv, env, out, out, true);
  if (out >= 0) close(out);
  return pid_ > 0;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // waitpid has reaped the child, so its pid may be reused; forgetting it keeps Stop from
    // signalling a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  // A server that ignores SIGTERM gets SIGKILL after a while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // Zero means still running; the child is polled every 20 ms for up to 20 seconds.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(20000);
  }
  kill(-pid_, SIGKILL);  // whatever else is left in the group
  pid_ = -1;
}

namespace {
std::string Slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out,
               std::string* err) {
  char out_path[] = "/tmp/bm-aws-out-XXXXXX";
  char err_path[] = "/tmp/bm-aws-err-XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  // Files rather than pipes, so a command with much output cannot block on a full pipe while this
  // function only waits for its exit.
  pid_t pid = out_fd >= 0 && err_fd >= 0 ? Spawn(argv, env, out_fd, err_fd, false) : -1;
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out != nullptr) *out = Slurp(out_path);
  if (err != nullptr) *err = Slurp(err_path);
  unlink(out_path);
  unlink(err_path);
  // An exit with code 3 returns 3; death by a signal has no exit code and gives -1.
  if (pid <= 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace bm::aws::testing
