// The frames of the calling thread's last throw (see throw_trace.cpp).
#pragma once

namespace bm::process::detail {

struct ThrowFrames {
  static constexpr int kMax = 64;
  void* frames[kMax];
  int count = 0;  // 0: nothing recorded
};

// The calling thread's record; the next throw on the thread overwrites it.
ThrowFrames& LastThrowFrames();

}  // namespace bm::process::detail
