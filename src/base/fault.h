// Faults: the one exception type of this project.
//
// A fault is a programming error or an unhandled failure that ends the
// current task (a connection worker, a sniffer, a robust task). Ordinary
// failures are returned as bm::Error values, never thrown. Faults are caught
// at the top of every task (see task.h) and never unwind through C callbacks.
#pragma once

#include <stdexcept>
#include <string>

namespace bm {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] inline void Panic(const std::string& what) { throw Fault(what); }

// Checks an invariant; a broken one is a fault.
#define BM_CHECK(cond, msg)                                          \
  do {                                                               \
    if (!(cond)) ::bm::Panic(std::string("check failed: ") + (msg)); \
  } while (0)

}  // namespace bm
