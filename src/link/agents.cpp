/*
 * Keeps a connection to a Unix socket and runs a set of functions on it, each in its own task. The
 * keeper dials, starts the functions that have not finished, waits until none is running and dials
 * again. A function's exit code decides whether the connection is given up, the function is done,
 * or the whole link ends. The watcher waits for the stop signal or an exit request, shuts the
 * connection down to release blocked functions, and reports completion once the keeper and the
 * functions are through. Both work on one shared state, whose mutex guards the connection and the
 * running count.
 */
#include "link/agents.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "api/state.h"
#include "log/log.h"
#include "process/robust.h"
#include "text/text.h"

namespace bm::link {
namespace {

using namespace std::chrono_literals;

constexpr auto kRedialDelay = 250ms;
// Counted in failed dials: at 250 ms between them, 240 that fail at once take about a minute.
constexpr uint64_t kWarnEvery = 240;

// errno as Go prints it: "connect: no such file or directory".
Error SysError(std::string_view op, int err) {
  std::string m = std::strerror(err);
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return Error(Sprintf("%s: %s", op, m));
}

// Held by shared_ptr in the tasks, so it lives until the last of them lets go. Path, name,
// observer and functions are set before the tasks start and do not change.
struct LinkState {
  std::string path;
  std::string name;
  StateObserver observer;
  std::vector<CommFunc> funcs;
  std::vector<bool> finished;  // under mu
  std::shared_ptr<ExitRequest> exit_request;
  std::shared_ptr<CloseSignal> exit_completed;
  CloseSignal stop;

  std::mutex mu;  // the link lock
  std::condition_variable cv;
  std::unique_ptr<Conn> conn;
  std::shared_ptr<CloseSignal> restart;
  int running = 0;
  bool keeper_done = false;
  std::vector<Task> tasks;  // the functions' tasks, joined by the keeper

  // Keeper only.
  bool dialled = false;
  uint64_t failures = 0;
  bool permission_warned = false;  // since the last successful dial
};

// DialUnix, also giving the system error of a failed socket or connect.
Result<std::unique_ptr<Conn>> DialUnixErrno(const std::string& path, int* sys_errno);

// Called by the keeper without the link lock, so a slow observer does not hold up the functions or
// the watcher.
void Record(const LinkState& st, std::string_view state, std::string_view text = {}) {
  if (!st.name.empty()) api::Update(st.name, state, text);
  if (st.observer) st.observer(state, text);
}

// Runs function i on the current connection, then applies its answer.
void RunFunction(const std::shared_ptr<LinkState>& st, size_t i, Conn* conn,
                 const std::shared_ptr<CloseSignal>& restart) {
  CommFuncExitcode code = CommFuncExitcode::kRestart;  // a fault gives up the connection
  RunCatchingFaults("linkFunction", [&] { code = st->funcs[i](*conn, *restart); });
  std::lock_guard<std::mutex> lock(st->mu);
  switch (code) {
    case CommFuncExitcode::kRestart:
      // The signal tells the other functions to give up, and the shutdown wakes those blocked in a
      // read or write.
      restart->Close();
      conn->Shutdown();
      break;
    case CommFuncExitcode::kFinished:
      // The others carry on with this connection; this function is left out on the next one.
      st->finished[i] = true;
      break;
    default:
      restart->Close();
      conn->Shutdown();
      st->stop.Close();
      break;
  }
  // Comes after the last use of conn: once the count is 0 the keeper may destroy the connection.
  --st->running;
  st->cv.notify_all();
}

void Keeper(const std::shared_ptr<LinkState>& st) {
  Record(*st, api::kStateStarted);
  for (;;) {
    std::vector<Task> ended;
    bool any_left = false;
    {
      std::unique_lock<std::mutex> lock(st->mu);
      // Passes at once in the first round, when nothing has been started yet.
      st->cv.wait(lock, [&] { return st->running == 0; });
      // The tasks are taken out under the lock and joined after it is released.
      ended.swap(st->tasks);
      for (bool f : st->finished) any_left = any_left || !f;
    }
    ended.clear();  // joins threads that have already returned
    if (!any_left) st->stop.Close();
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // No function is running, so none still uses the pointer. The lock keeps the watcher from
      // shutting down a connection that is being destroyed.
      st->conn.reset();
      if (st->restart) st->restart->Close();
    }
    if (st->stop.closed()) break;
    // The first dial goes out at once; later ones wait, and a stop during the pause ends the loop.
    if (st->dialled && st->stop.WaitFor(kRedialDelay)) break;
    st->dialled = true;

    // Stays 0 for failures such as a timeout, which therefore do not count as missing permission.
    int dial_errno = 0;
    auto conn = DialUnixErrno(st->path, &dial_errno);
    if (!conn) {
      Record(*st, api::kStateError, conn.error().message());
      if ((dial_errno == EACCES || dial_errno == EPERM) && !st->permission_warned) {
        // Not a peer that is down: the socket's owner, group or mode keep
        // this agent's user out, and retrying will not change that.
        st->permission_warned = true;
        log::Warnf(
            "no permission to connect to the socket %s as uid %d (its owner, group or mode must let "
            "this user in): %v",
            st->path, ::geteuid(), conn.error());
      }
      if (++st->failures % kWarnEvery == 0) log::Warnf("error dialing connection: %v", conn.error());
      continue;
    }
    st->permission_warned = false;
    Record(*st, api::kStateOk);
    std::lock_guard<std::mutex> lock(st->mu);
    // The watcher closes stop before it takes this lock. So either stop is seen here, or the
    // watcher finds the new connection and shuts it down; without this check a connection made
    // during the stop could keep the watcher waiting.
    if (st->stop.closed()) break;  // the new connection closes with `conn`
    st->conn = std::move(*conn);
    // A new signal for each connection, as the closed one of the last round would end the
    // functions at once.
    st->restart = std::make_shared<CloseSignal>();
    for (size_t i = 0; i < st->funcs.size(); ++i) {
      if (st->finished[i]) continue;
      ++st->running;
      st->tasks.push_back(Task::Go(
          "linkFunction", [st, i, c = st->conn.get(), r = st->restart] { RunFunction(st, i, c, r); }));
    }
  }
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->conn.reset();
  }
  Record(*st, api::kStateExited);
  std::lock_guard<std::mutex> lock(st->mu);
  // Set after the exited state is recorded, so whoever waits for completion finds that report
  // already made.
  st->keeper_done = true;
  st->cv.notify_all();
}

void Watcher(const std::shared_ptr<LinkState>& st) {
  Select sel;
  sel.Recv(st->stop.channel(), [](auto) {}).Recv(*st->exit_request, [](auto) {});
  sel.Wait();
  st->stop.Close();
  {
    std::unique_lock<std::mutex> lock(st->mu);
    // Only shuts down; the descriptor is closed by the keeper after the functions have returned.
    if (st->conn) st->conn->Shutdown();
    if (st->restart) st->restart->Close();
    st->cv.wait(lock, [&] { return st->running == 0 && st->keeper_done; });
  }
  st->exit_completed->Close();
}

}  // namespace

Conn::~Conn() { ::close(fd_); }

// Returns 0 when the peer has closed or Shutdown was called; a read interrupted by a signal is
// repeated.
Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return SysError("read", errno);
  }
}

Status Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into an
    // error instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Leaves the descriptor open, so its number cannot be reused while another thread is still blocked
// on it.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

namespace {

// Whether `gid` is one of this process's supplementary groups: a peer
// running under such a group (a local collector of its own user, sharing its
// group with this agent's user) is trusted like one of this agent's user.
bool InSupplementaryGroup(gid_t gid) {
  // A size of 0 asks only for the number of groups.
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  if (got <= 0) return false;
  groups.resize(static_cast<size_t>(got));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

Result<std::unique_ptr<Conn>> DialUnixErrno(const std::string& path, int* sys_errno) {
  const std::string op = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than the field, so that a zero byte from the cleared address still
  // ends it.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return Err(op + ": invalid socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(SysError(op + ": socket", *sys_errno = errno));
  // Owns the descriptor from here on, so the error returns below close it.
  auto conn = std::make_unique<Conn>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS) return Err(SysError(op + ": connect", *sys_errno = errno));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) != 1) return Err(op + ": connect: timed out");
    // The socket also becomes writable when the connect fails; SO_ERROR tells which it was.
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Err(SysError(op + ": connect", *sys_errno = err));
  }
  // The functions read and write blocking; shutdown releases them.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Err(SysError(op + ": peer credentials", errno));
  // One match is enough: root, this process's effective user, or a peer group among the
  // supplementary groups.
  if (cred.uid != 0 && cred.uid != ::geteuid() && !InSupplementaryGroup(cred.gid)) {
    Error e(
        Sprintf("%s: peer runs as uid %d, neither root nor this agent's user nor of a group of its "
                "supplementary groups",
                op, cred.uid));
    log::Warnf("refusing metrics agent socket: %v", e);
    return e;
  }
  return conn;
}

}  // namespace

Result<std::unique_ptr<Conn>> DialUnix(const std::string& path) {
  int ignored = 0;
  return DialUnixErrno(path, &ignored);
}

// Asks for the exit, waits until the functions and the keeper are done, then drops the tasks. Must
// not run inside one of the link's own functions: it would wait for itself.
AgentLink::~AgentLink() {
  exit_request->Close();
  exit_completed->Wait();
  tasks_.clear();
}

std::unique_ptr<AgentLink> ConnectAgents(std::string socket_path, std::string checkin_name, Starter starter,
                                         std::vector<CommFunc> funcs,
                                         std::shared_ptr<ExitRequest> exit_request, StateObserver observer) {
  auto link = std::unique_ptr<AgentLink>(new AgentLink());
  link->exit_request = exit_request ? std::move(exit_request) : std::make_shared<ExitRequest>(1);
  link->exit_completed = std::make_shared<CloseSignal>();
  // With nothing to run no task is started, and completion is signalled now so that the destructor
  // does not wait forever.
  if (funcs.empty()) {
    link->exit_completed->Close();
    return link;
  }
  auto st = std::make_shared<LinkState>();
  st->path = std::move(socket_path);
  st->name = std::move(checkin_name);
  st->observer = std::move(observer);
  // Sized before funcs is moved from on the next line.
  st->finished.assign(funcs.size(), false);
  st->funcs = std::move(funcs);
  st->exit_request = link->exit_request;
  st->exit_completed = link->exit_completed;
  // The starter applies to the keeper only; the watcher is always a plain task.
  if (!starter)
    starter = [](std::string name, std::function<void()> fn) {
      return process::GoRobust(std::move(name), std::move(fn));
    };
  link->tasks_.push_back(Task::Go("linkWatcher", [st] { Watcher(st); }));
  link->tasks_.push_back(starter("connectAgents", [st] { Keeper(st); }));
  return link;
}

}  // namespace bm::link
