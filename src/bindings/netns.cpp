/*
 * Finds the one network namespace whose processes hold the wanted bindings, proves on a
 * short-lived thread that it can be entered, and then lends it to callers thread by thread. Enable
 * has to run first, because a host inode of 0 makes every process lookup come back empty. Setup
 * scans and joins, and SetDefault works from the two descriptors that join stored. Namespaces are
 * compared by inode, and a process id is only the way to reach one. After a join a watchdog task
 * polls the inode and ends the process when it vanishes or changes.
 */
#include "bindings/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "base/exit.h"
#include "base/fault.h"
#include "log/log.h"
#include "log/writer.h"
#include "process/sys.h"
#include "process/version.h"
#include "text/text.h"

namespace bm::bindings {
namespace {

// The calling thread's own namespace, whatever the root the processes are
// read under.
constexpr char kThreadNamespace[] = "/proc/thread-self/ns/net";

// A failed stat gives 0, which never equals the inode Join expects, since Setup drops processes
// whose inode is 0.
std::uint64_t ThreadNamespaceInode() {
  struct stat st {};
  if (::stat(kThreadNamespace, &st) != 0) return 0;
  return st.st_ino;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// proc_ reads options_.proc_root, so options_ must stay declared before proc_ in the class.
Namespaces::Namespaces(NamespaceOptions options) : options_(std::move(options)), proc_(options_.proc_root) {
  if (!options_.os_release) options_.os_release = [] { return process::GetOsRelease(); };
  if (!options_.exit) options_.exit = [](int status) { ExitProcess(status); };
}

// The watchdog uses proc_ and options_, so it is stopped and joined before anything is torn down.
Namespaces::~Namespaces() {
  stop_.Close();
  watchdog_.Join();
  CloseFd(target_fd_);
  CloseFd(home_fd_);
}

void Namespaces::Enable() {
  std::lock_guard<std::mutex> lock(mu_);
  // The first recorded inode stays. If an earlier call failed, the value is still 0 and a later
  // call tries again.
  if (host_inode_.load() != 0) return;
  auto release = options_.os_release();
  if (!release.ok()) {
    log::Debugf("Network namespaces off: %v", release.error());
    return;
  }
  auto version = process::NewGeneric(*release);
  if (!version.ok() || process::Compare(*version, process::Version("3.0.0")) < 0) return;
  host_inode_.store(proc_.NamespaceInode(options_.host_pid));
}

Result<std::string> Namespaces::ContainerName(int pid) const {
  if (HostInode() == 0) return Err("no NS support");
  return proc_.ContainerName(pid);
}

std::optional<Bindings> Namespaces::BindingsOfPid(int pid) const {
  const std::uint64_t host = HostInode();
  if (host == 0) return std::nullopt;
  const std::uint64_t inode = proc_.NamespaceInode(pid);
  // Inode 0 means the namespace could not be read, and the host's inode means the process is in no
  // container.
  if (inode == 0 || inode == host) return std::nullopt;
  auto name = ContainerName(pid);
  if (!name.ok()) {
    log::Debugf("No container name for PID %d: %v", pid, name.error());
    return std::nullopt;
  }
  Bindings b;
  b.ns = *name;
  for (const std::string& addr : proc_.ListenSockets(pid)) {
    std::string s = GetBindStr(addr);
    // One address that does not parse drops the whole process rather than giving a partial list.
    if (s.empty()) return std::nullopt;
    b.bind.push_back(std::move(s));
  }
  if (b.bind.empty()) return std::nullopt;
  return b;
}

bool Namespaces::Setup(const std::optional<Bindings>& b) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!b || b->ns.empty()) {
    if (const int joined = joined_pid_.load(); joined != 0) {
      log::Warnln("Cannot change non-default namespace", joined, "to", 0);
      return false;
    }
    return true;
  }
  // Processes grouped by namespace: several processes of one container are
  // one match.
  std::map<std::uint64_t, std::vector<int>> by_inode;
  std::vector<int> pids;
  for (const int pid : proc_.Pids()) {
    if (!Contains(BindingsOfPid(pid), b)) continue;
    const std::uint64_t inode = proc_.NamespaceInode(pid);
    if (inode == 0) continue;  // gone meanwhile
    by_inode[inode].push_back(pid);
    pids.push_back(pid);
  }
  if (by_inode.empty()) {
    log::Warnln("SetupNetNamespace cannot match bindings", b->String());
    return false;
  }
  if (by_inode.size() > 1) {
    log::Warnf("Bindings %s match %d>1 PIDs: %v", b->String(), pids.size(), pids);
    return false;
  }
  const auto& [inode, group] = *by_inode.begin();
  return Join(group.front(), inode);
}

// Called with mu_ held. Members are set only after every check has passed, so a failed join leaves
// joined_pid_ at 0 and Setup can be tried again.
bool Namespaces::Join(int pid, std::uint64_t inode) {
  const int joined = joined_pid_.load();
  if (joined == pid) return true;
  if (joined != 0) Panic("setupNetNamespace: tried to join a 2nd namespace");

  int target = ::open(proc_.PidPath(pid, "ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    log::Warnln("Cannot find net namespace of PID", pid);
    return false;
  }
  struct stat st {};
  // The check is made on the open descriptor, not the path, so what is compared here is exactly
  // what setns enters later.
  if (::fstat(target, &st) != 0 || st.st_ino != inode) {
    // The process ended and its id went to another process.
    log::Warnln("Cannot find net namespace of PID", pid);
    log::Debugf("PID %d: namespace inode %d, scanned %d", pid, st.st_ino, inode);
    CloseFd(target);
    return false;
  }
  int home = ::open(kThreadNamespace, O_RDONLY | O_CLOEXEC);
  if (home < 0) {
    log::Warnf("Cannot open own net namespace: %s", log::ErrnoText(errno));
    CloseFd(target);
    return false;
  }

  // The check runs on a thread of its own so that no thread of the agent
  // (nor any thread started later) lives in the server's namespace.
  std::string failure;
  // Joining the thread at once makes the captures by reference valid and failure readable without
  // a lock.
  std::thread([&] {
    if (::setns(target, CLONE_NEWNET) != 0) {
      failure = "setns: " + log::ErrnoText(errno);
      return;
    }
    if (ThreadNamespaceInode() != inode) failure = "the thread's namespace is not the target after setns";
    if (::setns(home, CLONE_NEWNET) != 0 && failure.empty()) failure = "setns back: " + log::ErrnoText(errno);
  }).join();
  if (!failure.empty()) {
    log::Warnln("Cannot join net namespace of PID", pid);
    log::Debugf("Joining the net namespace of PID %d: %s", pid, failure);
    CloseFd(target);
    CloseFd(home);
    return false;
  }

  log::Println("Joined net namespace of PID", pid);
  target_fd_ = target;
  home_fd_ = home;
  joined_inode_ = inode;
  // Stored last: SetDefault takes no lock and reads the descriptors once it sees a non-zero pid.
  joined_pid_.store(pid);
  WatchPid(pid, inode);
  return true;
}

// The returned function must run on the thread that called this, and before the object is
// destroyed, since it holds only the number of home_fd_.
std::function<void()> Namespaces::SetDefault() {
  const int pid = joined_pid_.load();
  if (pid == 0) return [] {};
  if (::setns(target_fd_, CLONE_NEWNET) != 0) {
    log::Warnln("Cannot join net namespace of PID", pid);
    log::Debugf("Joining the net namespace of PID %d: setns: %s", pid, log::ErrnoText(errno));
    return [] {};
  }
  const int home = home_fd_;
  return [home] {
    if (::setns(home, CLONE_NEWNET) != 0) {
      Panic("cannot return to the agent's own net namespace: " + log::ErrnoText(errno));
    }
  };
}

void Namespaces::WatchPid(int pid, std::uint64_t inode) {
  // Only the first call starts a watchdog; the pid of a later call is ignored.
  if (watchdog_.joinable()) return;
  watchdog_ = Task::Go("pidWatchdog", [this, pid, inode] { WatchLoop(pid, inode); });
}

void Namespaces::WatchLoop(int pid, std::uint64_t inode) {
  log::Debugf("pidWatchdog(%d)", pid);
  const auto delay = std::chrono::duration_cast<std::chrono::seconds>(options_.exit_delay).count();
  for (;;) {
    if (stop_.WaitFor(options_.watch_interval)) return;
    const std::uint64_t now = proc_.NamespaceInode(pid);
    if (now == 0) {
      log::Warnln("PID", pid, Sprintf("disappeared, exiting in %d seconds", delay));
    } else if (now != inode) {
      log::Warnln("PID", pid, Sprintf("is in another net namespace, exiting in %d seconds", delay));
    } else {
      continue;
    }
    // The process is not looked at again during the delay, so only stop_ can still prevent the
    // exit.
    if (stop_.WaitFor(options_.exit_delay)) return;
    options_.exit(0);
    return;
  }
}

Namespaces& ProcessNamespaces() {
  static auto* ns = new Namespaces();  // lives as long as the process
  return *ns;
}

void EnableNamespaces() { ProcessNamespaces().Enable(); }
bool SetupNetNamespace(const std::optional<Bindings>& b) { return ProcessNamespaces().Setup(b); }
std::function<void()> SetDefaultNetNamespace() { return ProcessNamespaces().SetDefault(); }
std::vector<SocketRow> GetProcessSocketData(int pid) {
  return ProcessNamespaces().proc().GetProcessSocketData(pid);
}

}  // namespace bm::bindings
