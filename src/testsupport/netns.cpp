/*
 * Builds test networks by running the ip program and remembers what has to be deleted again. Both
 * classes keep the first failing command in error_ and set made_ as soon as the object exists, so
 * that a later step's failure still leads to its deletion.
 */
#include "testsupport/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "testsupport/process.h"

namespace bm::testsupport {
namespace {

std::string Words(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// "ip [-n NS] args...": the namespace's own ip command, or the test's.
std::vector<std::string> IpIn(const NetNamespace* ns, std::vector<std::string> args) {
  std::vector<std::string> cmd = {"ip"};
  if (ns != nullptr) cmd.insert(cmd.end(), {"-n", ns->name()});
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace

std::function<std::function<void()>()> EnterNamespace(const std::string& name) {
  return [name]() -> std::function<void()> {
    // setns changes only the calling thread, so the current namespace is opened through
    // thread-self before the switch. The returned function must run on that same thread, and once,
    // because it closes the descriptor.
    const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (self < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) std::abort();
    ::close(target);
    return [self] {
      if (::setns(self, CLONE_NEWNET) != 0) std::abort();
      ::close(self);
    };
  };
}

NetNamespace::NetNamespace(std::string name) : name_(std::move(name)) {
  // Fails when nothing is left over, which is the usual case, so the result is ignored.
  RunProgram({"ip", "netns", "del", name_});
  const std::vector<std::string> add = {"ip", "netns", "add", name_};
  if (RunProgram(add) != 0) {
    error_ = "failed: " + Words(add);
    return;
  }
  made_ = true;
  Ip({"link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
  if (made_) RunProgram({"ip", "netns", "del", name_});
}

std::vector<std::string> NetNamespace::In(std::vector<std::string> args) const {
  args.insert(args.begin(), {FindProgram("ip"), "netns", "exec", name_});
  return args;
}

bool NetNamespace::Ip(const std::vector<std::string>& args) {
  const std::vector<std::string> cmd = IpIn(this, args);
  if (RunProgram(cmd) == 0) return true;
  if (error_.empty()) error_ = "failed: " + Words(cmd);
  return false;
}

VethPair::VethPair(VethEnd a, VethEnd b) : a_(std::move(a)), b_(std::move(b)) {
  if (a_.ns == nullptr) RunProgram({"ip", "link", "del", a_.device});  // left over from an earlier run
  std::vector<std::string> add = {"link", "add", a_.device, "type", "veth", "peer", "name", b_.device};
  // The peer is created directly inside b's namespace, as in "ip link add bmxa type veth peer name
  // bmxb netns NAME".
  if (b_.ns != nullptr && b_.ns != a_.ns) add.insert(add.end(), {"netns", b_.ns->name()});
  if (!Run(a_.ns, add)) return;
  made_ = true;
  for (const VethEnd* end : {&a_, &b_}) {
    if (!end->address.empty() && !Run(end->ns, {"addr", "add", end->address, "dev", end->device})) return;
    if (!Run(end->ns, {"link", "set", end->device, "up"})) return;
  }
}

VethPair::~VethPair() {
  // Deleting one end removes its peer too. The name of a's namespace is read here, so that object
  // must outlive the pair.
  if (made_) RunProgram(IpIn(a_.ns, {"link", "del", a_.device}));
}

bool VethPair::Run(const NetNamespace* ns, std::vector<std::string> args) {
  const std::vector<std::string> cmd = IpIn(ns, std::move(args));
  if (RunProgram(cmd) == 0) return true;
  if (error_.empty()) error_ = "failed: " + Words(cmd);
  return false;
}

}  // namespace bm::testsupport
