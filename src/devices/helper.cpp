/*
 * Runs an external capture program as a child process and offers its output pipe, its latest
 * counts and how it ended. Start makes the pipes and a task running supervise, which forks,
 * reports the launch result through a promise, drains standard error and then reaps the child. The
 * flags for arming, killing and reaping change under mu_, so the two threads agree on which came
 * first. Each way out of supervise closes ended_, which releases WaitEnded and the guard task.
 */
#include "devices/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "devices/netdevice.h"
#include "log/log.h"
#include "log/writer.h"
#include "process/signals.h"
#include "text/text.h"

namespace bm::devices {
namespace {

// Longest helper message line kept; the rest of a longer line is dropped.
constexpr std::size_t kMaxLine = 4096;

// A message line of the helper goes to the log output as it is.
void PassOn(const std::string& line, bool overlong) {
  (void)log::CurrentWriter()->sink().WriteRaw(line + (overlong ? " ...\n" : "\n"));
}

// Resetting to -1 makes a repeated call harmless, so the destructor can run after supervise
// without closing a number that has since been reused.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A child that called exit(3) gives "exit status 3"; one that died of SIGKILL gives "signal:
// killed", because the first letter of strsignal's "Killed" is lowered.
std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return Sprintf("wait status %d", status);
}

}  // namespace

Result<std::shared_ptr<HelperProcess>> HelperProcess::Start(const std::string& path,
                                                            const std::vector<std::string>& args,
                                                            ExitCallback onExit) {
  if (path.empty() || path[0] != '/') return Err(Sprintf("%q is not an absolute path", path));
  std::shared_ptr<HelperProcess> h(new HelperProcess());
  h->path_ = path;
  h->onExit_ = std::move(onExit);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Err(Sprintf("error creating pipe: %s", std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Kept first, as the closes may overwrite errno.
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Err(Sprintf("error creating pipe: %s", std::strerror(e)));
  }
  h->outRead_ = out[0];
  h->outWrite_ = out[1];
  h->errRead_ = err[0];
  h->errWrite_ = err[1];

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::promise<Status> started;
  std::future<Status> startedResult = started.get_future();
  h->waiter_ = Task::Go("bm-dump-wait", [self = h, argv = std::move(argv), &started]() mutable {
    self->supervise(std::move(argv), &started);
    self.reset();
  });
  // The task writes through a pointer to the local promise, so Start must not return before the
  // result is in.
  Status st = startedResult.get();
  if (!st.ok()) {
    h->waiter_.Join();
    return st.error();
  }
  return h;
}

void HelperProcess::supervise(std::vector<std::string> argv, std::promise<Status>* started) {
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // Reports the exec result. A successful exec closes the child's write end, so the parent reads 0
  // bytes; a failed one sends errno, for example ENOENT, and the parent reads n > 0.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseFd(outRead_), CloseFd(outWrite_), CloseFd(errRead_), CloseFd(errWrite_);
    started->set_value(Err(Sprintf("pipe: %s", std::strerror(e))));
    ended_.Close();
    return;
  }
  // Taken before the fork: a parent that dies before the child's prctl sends no death signal, and
  // the child notices only by the changed parent id.
  const pid_t parent = ::getpid();
  // The helper opens its device in the server's network namespace: it is
  // forked from this thread while the thread is inside it (only the parent
  // switches back).
  const std::function<void()> leave = EnterNetNamespace();
  const pid_t pid = ::fork();
  if (pid != 0 && leave) leave();
  if (pid == 0) {
    // The child: async-signal-safe calls only until exec.
    process::ResetSignalsInChild();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the agent is already gone
    // Copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive the exec. close_range
    // only marks the rest, which keeps status[1] usable if execv fails.
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(outWrite_, 1);
    ::dup2(errWrite_, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(cargv[0], cargv.data());
    const int e = errno;
    (void)!::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  const int forkErrno = errno;
  ::close(status[1]);
  // A write end left open in the parent would keep the readers of these pipes from ever seeing end
  // of file.
  CloseFd(outWrite_);
  CloseFd(errWrite_);
  if (pid < 0) {
    ::close(status[0]);
    CloseFd(outRead_), CloseFd(errRead_);
    started->set_value(Err(Sprintf("fork: %s", std::strerror(forkErrno))));
    ended_.Close();
    return;
  }
  int execErrno = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &execErrno, sizeof execErrno);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  // The exec failed and the child is exiting. It is reaped here, and pid_ stays -1, so Kill has
  // nothing to signal.
  if (n > 0) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    CloseFd(outRead_), CloseFd(errRead_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      reaped_ = true;
      exitText_ = WaitStatusText(ws);
    }
    started->set_value(Err(Sprintf("fork/exec %s: %s", argv[0], std::strerror(execErrno))));
    ended_.Close();
    return;
  }
  {
    // Set before the promise, so a Kill right after Start finds the process.
    std::lock_guard<std::mutex> lock(mu_);
    pid_ = pid;
  }
  started->set_value(Ok());

  readErrors();

  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so the long wait needs no lock and Kill can still signal a
  // valid id. The waitpid below then returns at once, and reaped_ is set under the same lock.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  bool notify;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exitText_ = WaitStatusText(ws);
    // A helper that had begun to exit when the kill came keeps its own exit
    // status: only a SIGKILL death after Kill is ours.
    killedByUs_ = killed_ && WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
    notify = armed_ && !killedByUs_;
    text = exitText_;
  }
  log::Printf("bm-dump finished with exit code: %v", text);
  ended_.Close();
  CloseFd(errRead_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Output nobody took is closed here; a taker keeps its descriptor and can still drain what the
    // pipe holds.
    if (!outTaken_) {
      outTaken_ = true;
      CloseFd(outRead_);
    }
  }
  // Called without mu_, which is not recursive, so the callback may use methods that lock it.
  if (notify && onExit_) onExit_();
}

void HelperProcess::Arm() {
  bool notify;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (armed_) return;
    armed_ = true;
    // Whichever of Arm and the reaping locks mu_ second sees the other's flag and makes the call,
    // so it happens once.
    notify = reaped_ && !killedByUs_;
  }
  if (notify && onExit_) onExit_();
}

// A read may stop in mid-line, so line and overlong carry over between reads.
void HelperProcess::readErrors() {
  std::string line;
  bool overlong = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(errRead_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // A line of 5000 bytes keeps its first 4096 and is logged with " ..." at its end.
        if (line.size() < kMaxLine) {
          line.push_back(buf[i]);
        } else {
          overlong = true;
        }
        continue;
      }
      if (std::optional<HelperCounts> c = ParseHelperStats(line)) {
        std::lock_guard<std::mutex> lock(mu_);
        counts_ = *c;
      } else if (!line.empty()) {
        PassOn(line, overlong);
        std::lock_guard<std::mutex> lock(mu_);
        lastMessage_ = line;
      }
      line.clear();
      overlong = false;
    }
  }
  // Text after the last newline is passed on as a message and not parsed for counts.
  if (!line.empty()) {
    PassOn(line, overlong);
    std::lock_guard<std::mutex> lock(mu_);
    lastMessage_ = line;
  }
}

HelperProcess::~HelperProcess() {
  Kill();
  CloseFd(outRead_), CloseFd(outWrite_), CloseFd(errRead_), CloseFd(errWrite_);
}

Status HelperProcess::WaitOutput(std::chrono::milliseconds limit) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (outTaken_ || outRead_ < 0) return Err("the helper's output is closed");
    fd = outRead_;
  }
  // A hang-up also wakes poll, so Ok can mean end of file with no data.
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Err(Sprintf("poll: %s", std::strerror(errno)));
  if (rc == 0) return Err(Sprintf("no capture stream from the helper within %v", limit));
  return Ok();
}

// Ownership moves to the caller. The result is also -1 if supervise closed the untaken output
// first.
int HelperProcess::TakeOutput() {
  std::lock_guard<std::mutex> lock(mu_);
  if (outTaken_) return -1;
  outTaken_ = true;
  const int fd = outRead_;
  outRead_ = -1;
  return fd;
}

void HelperProcess::Guard(std::shared_ptr<CloseSignal> snifferExited) {
  if (guard_.joinable()) return;
  guard_ =
      Task::Go("bm-dump-guard", [self = shared_from_this(), exited = std::move(snifferExited)]() mutable {
        bool snifferEnded = false;
        Select sel;
        // Waiting on ended_ too lets the task finish, and drop its reference, when the helper ends
        // first.
        sel.Recv(exited->channel(), [&](std::optional<CloseSignal::Unit>) { snifferEnded = true; })
            .Recv(self->ended_.channel(), [](std::optional<CloseSignal::Unit>) {});
        sel.Wait();
        if (snifferEnded && !self->ended()) {
          log::Printf("sniffer exited, killing helper");
          self->Kill();
        }
        exited.reset();
        self.reset();
      });
}

void HelperProcess::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  // A pid of -1 passed to kill would signal every process the agent may signal.
  if (reaped_ || pid_ <= 0) return;
  // Only signals and does not wait; the supervising task reaps, and reads killed_ to tell this
  // death from the helper's own end.
  killed_ = true;
  ::kill(pid_, SIGKILL);
}

std::string HelperProcess::ExitText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exitText_;
}

std::string HelperProcess::LastMessage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastMessage_;
}

HelperCounts HelperProcess::Counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

Result<capture::Stat> HelperPacketGenerator::GetStats() {
  Result<capture::Stat> st = pcap_->Getstats();
  if (!st.ok()) return st;
  const HelperCounts c = helper_->Counts();
  // Captured keeps the stream's own number: with 5 packets read and a helper line of 7, 2 and 1,
  // the result is Captured 5, Received 7, Dropped 2, IfDropped 1.
  st->Received = c.Received;
  st->Dropped = c.Dropped;
  st->IfDropped = c.IfDropped;
  return st;
}

}  // namespace bm::devices
