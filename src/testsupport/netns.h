// Network namespaces made by a test, and veth pairs between them (root
// only; "ip" from iproute2).
//
//   testsupport::NetNamespace server("bm-x-" + std::to_string(getpid()));
//   testsupport::VethPair veth({nullptr, "bmxa", "10.213.0.1/24"}, {&server, "bmxb", "10.213.0.2/24"});
//   if (!server.ok() || !veth.ok()) GTEST_SKIP() << server.error() << veth.error();
//   Child redis(server.In({"redis-server", ...}), ...);
//   SetNetNamespaceHook(testsupport::EnterNamespace(server.name()));
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bm::testsupport {

// A hook that switches the calling thread into the named namespace
// (/run/netns/NAME) and returns the function that switches it back. Either
// switch failing aborts the process: a thread left in the wrong namespace
// would make every later result of the test a lie.
std::function<std::function<void()>()> EnterNamespace(const std::string& name);

// A network namespace of the test's own ("ip netns add", loopback up),
// deleted with every device in it when the object goes. A namespace of that
// name left over from an earlier run is deleted first.
class NetNamespace {
 public:
  explicit NetNamespace(std::string name);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return error_.empty(); }
  // The step that failed, "" when none did.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // `args` as a command line that runs inside the namespace.
  std::vector<std::string> In(std::vector<std::string> args) const;
  // Runs "ip -n NAME args..."; a failure is kept in error().
  bool Ip(const std::vector<std::string>& args);

 private:
  std::string name_;
  std::string error_;
  bool made_ = false;
};

// One end of a veth pair: the namespace it lives in (null: the test's own),
// its device name (at most 15 bytes) and its address with prefix length
// ("" for none).
struct VethEnd {
  const NetNamespace* ns = nullptr;
  std::string device;
  std::string address;
};

// A veth pair with both ends up and addressed, deleted when the object goes
// (deleting a namespace deletes the ends inside it too). An end in the
// test's own namespace must be `a`.
class VethPair {
 public:
  VethPair(VethEnd a, VethEnd b);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool Run(const NetNamespace* ns, std::vector<std::string> args);

  VethEnd a_, b_;
  std::string error_;
  bool made_ = false;
};

}  // namespace bm::testsupport
