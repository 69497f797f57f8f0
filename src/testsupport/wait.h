// Waiting in tests for a condition the test can observe, never for a fixed
// time: `Eventually` checks `done` until it holds or `limit` passes.
#pragma once

#include <chrono>
#include <thread>

namespace bm::testsupport {

// True as soon as done() holds; false once `limit` passed without it.
// done() is checked every `every`, and once more at the limit.
template <typename F>
bool Eventually(F&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace bm::testsupport
