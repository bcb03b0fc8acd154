#include "x/ref/lib/discovery/task_set.h"

#include <iterator>
#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"

namespace x::ref::lib::discovery {

namespace {

// The set whose task or reaper the calling thread runs, to catch a Close
// that would wait for itself.
thread_local const TaskSet* currentSet = nullptr;

}  // namespace

TaskSet::~TaskSet() { Close(); }

base::Error TaskSet::startReaperLocked() {
  if (reaper_.joinable()) return base::Error();
  reaper_ = base::Go(reaperName_, [this] { reap(); });
  return reaper_.started() ? base::Error() : reaper_.err();
}

base::Error TaskSet::Go(std::string name, std::function<void()> fn, std::function<void()> then) {
  base::MutexLock l(&mu_);
  if (closed_) return base::Errorf("%s: closed: task %q refused", reaperName_, name);
  // Without a reaper nobody would join the task: refused as well.
  if (base::Error err = startReaperLocked()) return err;
  running_.push_back(entry{base::Task(), std::move(then)});
  auto it = std::prev(running_.end());
  // The task moves its own entry to the finished list; it waits for mu_,
  // which is held until the entry holds the task.
  base::Task t = base::Go(std::move(name), [this, it, fn = std::move(fn)]() mutable {
    currentSet = this;
    fn();
    fn = nullptr;  // what it holds goes before the owner hears of the end
    base::MutexLock l(&mu_);
    finished_.splice(finished_.end(), running_, it);
    cv_.SignalAll();
  });
  if (!t.started()) {
    base::Error err = t.err();
    running_.erase(it);
    return err;
  }
  it->task = std::move(t);
  return base::Error();
}

base::Error TaskSet::Post(std::function<void()> fn) {
  base::MutexLock l(&mu_);
  if (closed_) return base::Errorf("%s: closed: work refused", reaperName_);
  if (base::Error err = startReaperLocked()) return err;
  finished_.push_back(entry{base::Task(), std::move(fn)});
  cv_.SignalAll();
  return base::Error();
}

void TaskSet::reap() {
  currentSet = this;
  for (;;) {
    std::list<entry> batch;
    {
      base::MutexLock l(&mu_);
      while (finished_.empty() && !(closed_ && running_.empty())) cv_.Wait(&mu_);
      if (finished_.empty()) return;  // closed, and every task reaped
      batch.swap(finished_);
    }
    for (entry& e : batch) {
      if (e.task.joinable()) e.task.Join();
      if (e.then) {
        e.then();
        e.then = nullptr;
      }
    }
  }
}

void TaskSet::Close() {
  if (currentSet == this) base::Fatal("TaskSet " + reaperName_ + ": Close from its own task");
  base::MutexLock cl(&closeMu_);
  if (reaperJoined_) return;
  base::Task reaper;
  {
    base::MutexLock l(&mu_);
    closed_ = true;
    cv_.SignalAll();
    reaper = std::move(reaper_);
  }
  // The reaper returns once every task has ended and been joined.
  if (reaper.joinable()) reaper.Join();
  reaperJoined_ = true;
}

size_t TaskSet::size() const {
  base::MutexLock l(&mu_);
  return running_.size() + finished_.size();
}

}  // namespace x::ref::lib::discovery
