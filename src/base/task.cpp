/*
 * Runs a function on a named thread and keeps exceptions from leaving the thread's top, where they
 * would end the process. Go starts the thread, RunCatchingFaults turns an exception into text, and
 * ReportFault passes that to the installed handler or prints it to standard error.
 */
#include "base/task.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace bm {
namespace {

std::mutex g_handler_mu;
FaultHandler g_handler;  // guarded by g_handler_mu

}  // namespace

void SetFaultHandler(FaultHandler handler) {
  std::lock_guard<std::mutex> lock(g_handler_mu);
  g_handler = std::move(handler);
}

void ReportFault(std::string_view task, std::string_view what) {
  // The handler is copied and then called with the lock released, so it may itself call
  // SetFaultHandler without deadlock.
  FaultHandler h;
  {
    std::lock_guard<std::mutex> lock(g_handler_mu);
    h = g_handler;
  }
  if (h) {
    h(task, what);
    return;
  }
  std::fprintf(stderr, "task %.*s: unhandled fault: %.*s\n", static_cast<int>(task.size()), task.data(),
               static_cast<int>(what.size()), what.data());
}

bool RunCatchingFaults(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    ReportFault(name, e.what());
  } catch (...) {
    ReportFault(name, "unknown exception");
  }
  return false;
}

Task::~Task() { Join(); }

Task Task::Go(std::string name, std::function<void()> fn) {
  Task t;
  t.name_ = std::move(name);
  t.thread_ = std::thread([name = t.name_, fn = std::move(fn)] {
    // Linux refuses a thread name over 15 bytes plus the terminator, so a longer one is cut.
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    RunCatchingFaults(name, fn);
  });
  return t;
}

void Task::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A task cannot wait for itself: when it releases its own handle, it
    // runs on unattached.
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace bm
