// Named tasks: a thread that catches an unhandled fault at its top.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace bm {

// Called with the task's name and the fault's text when a task ends with an
// unhandled fault. The default writes one line to standard error; the
// logging library installs its own at start.
using FaultHandler = std::function<void(std::string_view task, std::string_view what)>;
void SetFaultHandler(FaultHandler handler);
void ReportFault(std::string_view task, std::string_view what);

// Runs fn, catching any exception that escapes it. Returns true if fn
// returned normally.
bool RunCatchingFaults(std::string_view name, const std::function<void()>& fn);

class Task {
 public:
  Task() = default;
  Task(Task&&) = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Join();
      name_ = std::move(other.name_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~Task();  // joins

  // Starts fn on a thread of its own, named (up to 15 bytes) after the task.
  static Task Go(std::string name, std::function<void()> fn);

  // Waits for the task to end. Called on the task's own thread (for example
  // when the task releases its own handle), it detaches instead.
  void Join();
  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::thread thread_;
};

}  // namespace bm
