// The threads of one owner (the discovery instance, a trigger, a plugin):
// each task is joined by the set's reaper soon after it returns, and only
// then does its follow-up run, on the reaper. So a long-lived owner keeps
// no finished thread unjoined, whoever waits for a task's follow-up knows
// the thread is gone, and Close leaves no thread of the set behind.
//
//   TaskSet tasks("ble-reaper");
//   if (base::Error err = tasks.Go("ble-scan-task", [=] { scan(); }, done)) return err;
//   ...
//   tasks.Close();   // every task joined, every follow-up run
//
// The reaper starts with the first task and ends at Close.
#ifndef X_REF_LIB_DISCOVERY_TASK_SET_H_
#define X_REF_LIB_DISCOVERY_TASK_SET_H_

#include <functional>
#include <list>
#include <string>

#include "base/error.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace x::ref::lib::discovery {

class TaskSet {
 public:
  explicit TaskSet(std::string reaperName) : reaperName_(std::move(reaperName)) {}
  // Closes the set.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs fn on a thread named name; once that thread has been joined, then
  // (when set) runs on the reaper. After Close, or when no thread can
  // start, returns why and releases fn and then without running them.
  base::Error Go(std::string name, std::function<void()> fn, std::function<void()> then = nullptr)
      EXCLUDES(mu_);
  // Runs fn on the reaper, after what was handed to it before: for short
  // work that must not run on the caller's thread. Errors as Go.
  base::Error Post(std::function<void()> fn) EXCLUDES(mu_);

  // Refuses new work, then waits until every task has been joined and
  // every follow-up has run, and ends the reaper; later calls wait too.
  // A task or follow-up of the set closing it would wait for itself: that
  // is a programming error, which stops the process.
  void Close() EXCLUDES(mu_, closeMu_);

  // The tasks and posted work the reaper has not yet taken up.
  size_t size() const EXCLUDES(mu_);

 private:
  struct entry {
    base::Task task;  // empty for posted work
    std::function<void()> then;
  };
  // Starts the reaper if it is not running.
  base::Error startReaperLocked() REQUIRES(mu_);
  void reap() EXCLUDES(mu_);

  const std::string reaperName_;

  // Serialises Close, which joins the reaper outside mu_.
  base::Mutex closeMu_ ACQUIRED_BEFORE(mu_);
  bool reaperJoined_ GUARDED_BY(closeMu_) = false;

  mutable base::Mutex mu_;
  base::CondVar cv_;  // signalled when an entry is finished, or at Close
  bool closed_ GUARDED_BY(mu_) = false;
  // Running tasks, and those whose function has returned, to be joined.
  std::list<entry> running_ GUARDED_BY(mu_);
  std::list<entry> finished_ GUARDED_BY(mu_);
  base::Task reaper_ GUARDED_BY(mu_);
};

}  // namespace x::ref::lib::discovery

#endif  // X_REF_LIB_DISCOVERY_TASK_SET_H_
