#include "base/go.h"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/mutex.h"

namespace base {
namespace {

std::atomic<int64_t> live_tasks{0};
// Starts a test asked to fail: how many more, of tasks named failing_name
// (any when empty). failing_starts is looked at without the lock first, so
// that starts cost nothing more outside such tests.
std::atomic<int> failing_starts{0};
Mutex failing_mu;
std::string failing_name GUARDED_BY(failing_mu);

bool FailThisStart(const std::string& name) {
  if (failing_starts.load(std::memory_order_relaxed) == 0) return false;
  MutexLock l(&failing_mu);
  if (failing_starts.load(std::memory_order_relaxed) == 0) return false;
  if (!failing_name.empty() && failing_name != name) return false;
  failing_starts.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

Error StartError(const std::string& name, const char* why) {
  return Errorf("cannot start thread %q: %s", name, why);
}
thread_local std::string current_task_name;

// The OS limit is 15 bytes; cut at a character boundary so the name stays
// valid UTF-8.
std::string OsThreadName(const std::string& name) {
  if (name.size() <= 15) return name;
  size_t n = 15;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

void SetTaskName(const std::string& name) {
  if (current_task_name == name) return;  // a reused thread often runs the same task again
  current_task_name = name;
  pthread_setname_np(pthread_self(), OsThreadName(name).c_str());
}

// The threads that GoDetached tasks left behind. A task is handed to a parked
// thread under the pool's lock, so the thread cannot time out and end while
// it is being woken.
constexpr Duration kParkedFor = 5 * Second;
constexpr size_t kMaxParked = 256;

struct pool;

struct parked {
  CondVar cv;
  // Guarded by the pool's mu; set to hand a task over.
  std::string name;
  std::function<void()> fn;
};

struct pool {
  Mutex mu;
  std::vector<parked*> idle GUARDED_BY(mu);  // the most recently parked last
};

// Immortal, and replaced in a forked child, whose parked threads did not
// come along.
std::atomic<pool*> the_pool{nullptr};

pool* Pool() {
  static pool* first = [] {
    pthread_atfork(nullptr, nullptr, [] { the_pool.store(new pool, std::memory_order_release); });
    pool* p = new pool;
    the_pool.store(p, std::memory_order_release);
    return p;
  }();
  (void)first;
  return the_pool.load(std::memory_order_acquire);
}

void RunParkable(pool* p, std::string name, std::function<void()> fn) {
  parked self;
  for (;;) {
    SetTaskName(name);
    fn();
    fn = nullptr;  // release what it holds before the task counts as ended
    live_tasks.fetch_sub(1, std::memory_order_release);
    MutexLock l(&p->mu);
    if (p->idle.size() >= kMaxParked) return;
    p->idle.push_back(&self);
    const auto deadline = SteadyDeadline(kParkedFor);
    while (self.fn == nullptr) {
      if (self.cv.WaitWithDeadline(&p->mu, deadline) && self.fn == nullptr) {
        // Still idle: leave the pool; nobody can hand it a task any more.
        std::erase(p->idle, &self);
        return;
      }
    }
    fn = std::move(self.fn);
    self.fn = nullptr;
    name = std::move(self.name);
  }
}

}  // namespace

Task::~Task() {
  if (thread_.joinable()) Fatal("base::Task \"" + name_ + "\" destroyed without Join or Detach");
}

Task& Task::operator=(Task&& other) {
  if (thread_.joinable()) Fatal("base::Task \"" + name_ + "\" overwritten without Join or Detach");
  thread_ = std::move(other.thread_);
  name_ = std::move(other.name_);
  err_ = std::move(other.err_);  // a refused start stays refused where it is kept
  return *this;
}

void Task::Join() {
  if (err_) return;
  if (!thread_.joinable())
    Fatal("base::Task \"" + name_ + "\": Join of a task that is not joinable");
  if (thread_.get_id() == std::this_thread::get_id()) {
    Fatal("base::Task \"" + name_ + "\": Join from its own thread");
  }
  thread_.join();
}

void Task::Detach() {
  if (err_) return;
  if (!thread_.joinable())
    Fatal("base::Task \"" + name_ + "\": Detach of a task that is not joinable");
  thread_.detach();
}

Task Go(std::string name, std::function<void()> fn) {
  Task t;
  t.name_ = name;
  if (FailThisStart(t.name_)) {
    t.err_ = StartError(t.name_, "refused for a test");
    return t;
  }
  live_tasks.fetch_add(1, std::memory_order_relaxed);
  try {
    t.thread_ = std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
      current_task_name = name;
      pthread_setname_np(pthread_self(), OsThreadName(name).c_str());
      fn();
      fn = nullptr;  // release what it holds before the task counts as ended
      live_tasks.fetch_sub(1, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    live_tasks.fetch_sub(1, std::memory_order_release);
    t.err_ = StartError(t.name_, e.what());
  }
  return t;
}

bool GoDetached(std::string name, std::function<void()> fn) {
  if (FailThisStart(name)) return false;
  live_tasks.fetch_add(1, std::memory_order_relaxed);
  pool* p = Pool();
  {
    MutexLock l(&p->mu);
    if (!p->idle.empty()) {
      parked* w = p->idle.back();
      p->idle.pop_back();
      w->fn = std::move(fn);
      w->name = std::move(name);
      w->cv.Signal();
      return true;
    }
  }
  try {
    std::thread([p, name = std::move(name), fn = std::move(fn)]() mutable {
      RunParkable(p, std::move(name), std::move(fn));
    }).detach();
  } catch (const std::system_error&) {
    // The lambda, and fn with it, is gone already.
    live_tasks.fetch_sub(1, std::memory_order_release);
    return false;
  }
  return true;
}

void FailTaskStartsForTest(int n, std::string name) {
  MutexLock l(&failing_mu);
  failing_name = std::move(name);
  failing_starts.store(n, std::memory_order_relaxed);
}

int64_t ParkedThreads() {
  pool* p = Pool();
  MutexLock l(&p->mu);
  return static_cast<int64_t>(p->idle.size());
}

int64_t LiveTasks() { return live_tasks.load(std::memory_order_acquire); }

const std::string& CurrentTaskName() { return current_task_name; }

}  // namespace base
