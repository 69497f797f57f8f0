// A close-once signal: any number of parties may close it, any number may
// wait for it. It can take part in a Select through channel().
#pragma once

#include <chrono>

#include "base/channel.h"

namespace bm {

class CloseSignal {
 public:
  struct Unit {};

  CloseSignal() : ch_(1) {}

  void Close() { ch_.Close(); }
  bool closed() const { return ch_.closed(); }

  void Wait() { (void)ch_.Take(); }

  // True if closed within the timeout.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    Unit u;
    return ch_.TakeFor(u, timeout) == TakeStatus::kClosed;
  }

  // Never carries a value: a select case on it runs with nullopt once closed.
  Channel<Unit>& channel() { return ch_; }

 private:
  Channel<Unit> ch_;
};

}  // namespace bm
