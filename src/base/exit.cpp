#include "base/exit.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace bm {
namespace {

std::mutex& HooksMutex() {
  static auto* mu = new std::mutex;  // never destroyed: used on the way out
  return *mu;
}

std::vector<std::function<void()>>& Hooks() {
  static auto* hooks = new std::vector<std::function<void()>>;
  return *hooks;
}

}  // namespace

void AddExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  Hooks().push_back(std::move(hook));
}

void ExitProcess(int status) {
  static std::once_flag once;
  std::call_once(once, [status] {
    // A hook that hangs (a flush to a dead disk) must not keep the process
    // alive: the exit happens anyway after five seconds.
    std::thread([status] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      _exit(status);
    }).detach();
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard<std::mutex> lock(HooksMutex());
      hooks = Hooks();
    }
    for (auto& h : hooks) {
      try {
        h();
      } catch (...) {
        // A failing flush must not keep the process alive.
      }
    }
  });
  _exit(status);
}

}  // namespace bm
