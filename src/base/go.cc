#include "base/go.h"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <utility>

#include "base/fatal.h"

namespace base {
namespace {

std::atomic<int64_t> live_tasks{0};
thread_local std::string current_task_name;

// The OS limit is 15 bytes; cut at a character boundary so the name stays
// valid UTF-8.
std::string OsThreadName(const std::string& name) {
  if (name.size() <= 15) return name;
  size_t n = 15;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

}  // namespace

Task::~Task() {
  if (thread_.joinable()) Fatal("base::Task \"" + name_ + "\" destroyed without Join or Detach");
}

Task& Task::operator=(Task&& other) {
  if (thread_.joinable()) Fatal("base::Task \"" + name_ + "\" overwritten without Join or Detach");
  thread_ = std::move(other.thread_);
  name_ = std::move(other.name_);
  return *this;
}

void Task::Join() {
  if (!thread_.joinable())
    Fatal("base::Task \"" + name_ + "\": Join of a task that is not joinable");
  if (thread_.get_id() == std::this_thread::get_id()) {
    Fatal("base::Task \"" + name_ + "\": Join from its own thread");
  }
  thread_.join();
}

void Task::Detach() {
  if (!thread_.joinable())
    Fatal("base::Task \"" + name_ + "\": Detach of a task that is not joinable");
  thread_.detach();
}

Task Go(std::string name, std::function<void()> fn) {
  Task t;
  t.name_ = name;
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
    Fatal(std::string("base::Go: cannot start thread \"") + t.name_ + "\": " + e.what());
  }
  return t;
}

int64_t LiveTasks() { return live_tasks.load(std::memory_order_acquire); }

const std::string& CurrentTaskName() { return current_task_name; }

}  // namespace base
