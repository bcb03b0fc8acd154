// base::Go starts a named thread for one task of the design and returns its
// Task, which the owner joins when it closes (or detaches, for a thread that
// lives as long as the process). The OS thread gets the name, cut to 15
// bytes, so that it shows in debuggers and thread dumps.
//
//   base::Task t = base::Go("watcher", [this] { WatchLoop(); });
//   if (!t.started()) return t.err();   // refuse the work; the process goes on
//   ...
//   t.Join();
//
// A thread may fail to start (the system is out of threads, memory or
// address space). The task's function then never runs and is released, and
// the caller refuses the work it was for: what peers can multiply must never
// end the process.
#ifndef BASE_GO_H_
#define BASE_GO_H_

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/error.h"

namespace base {

// A running (or finished, not yet joined) task. Destroying or overwriting a
// Task that was neither joined nor detached is a programming error that
// stops the process: a thread must never outlive what it uses unnoticed.
class Task {
 public:
  Task() = default;
  ~Task();
  Task(Task&& other) noexcept = default;
  Task& operator=(Task&& other);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Waits for the task's function to return. Joining a task from its own
  // thread, or one that is not joinable, is a programming error; joining
  // one that did not start does nothing.
  void Join();
  // Lets the task run on its own; its end is no longer awaited. Does nothing
  // for a task that did not start.
  void Detach();
  // True until Join or Detach.
  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }
  // False when no thread could be started: err() says why, and the function
  // was released without running.
  bool started() const { return !err_; }
  const Error& err() const { return err_; }

 private:
  friend Task Go(std::string name, std::function<void()> fn);
  std::thread thread_;
  std::string name_;
  Error err_;
};

// Runs fn on a new thread named name; see Task::started for a thread that
// cannot start.
Task Go(std::string name, std::function<void()> fn);

// Runs fn on a thread of its own named name, like Go(name, fn).Detach(), but
// on a thread that an earlier GoDetached task left parked when there is one:
// starting a thread costs tens of microseconds (a fresh stack mapped and
// unmapped), handing work to a parked one a wake-up. For short tasks started
// often, such as one per call. A finished task's thread waits a few seconds
// for the next one and then ends; what fn holds is released before that, and
// the task counts in LiveTasks only while fn runs. Tasks that must be joined
// use Go. False when no thread could take the task: fn was released without
// running, and the caller refuses the work it was for.
bool GoDetached(std::string name, std::function<void()> fn);

// For tests: the next n tasks of Go and GoDetached named name (any name when
// empty) fail to start, as when the system has no thread to give.
void FailTaskStartsForTest(int n, std::string name = "");

// The number of threads parked by GoDetached, waiting for a task.
int64_t ParkedThreads();

// The number of tasks started by Go whose function has not yet returned.
int64_t LiveTasks();

// The name of the calling thread as Go set it; empty for other threads.
const std::string& CurrentTaskName();

}  // namespace base

#endif  // BASE_GO_H_
