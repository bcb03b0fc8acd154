#include "x/ref/lib/discovery/trigger.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/go.h"

namespace x::ref::lib::discovery {

namespace {

constexpr const char* kCallbackTaskName = "discovery-trigger-cb";

// The trigger whose task (or loop) the calling thread runs, to catch a Stop
// that would wait for itself.
thread_local const void* currentTrigger = nullptr;

}  // namespace

struct Trigger::state {
  // A callback waiting for its signal.
  struct registration {
    std::function<void()> callback;
    base::SignalPtr signal;
    uint64_t onClose = 0;  // the signal's id of the close callback
  };

  // Run by the signal's closer, perhaps under locks of its own: it only
  // hands the callback to the loop.
  void fire(uint64_t id) EXCLUDES(mu);
  // Starts the loop unless it runs; its error when it cannot start.
  base::Error startLoopLocked() REQUIRES(mu);
  // Starts fn as a task the loop joins once it has returned.
  base::Error startLocked(std::string name, std::function<void()> fn) REQUIRES(mu);
  void loop() EXCLUDES(mu);

  base::Mutex mu;
  base::CondVar cv;  // wakes the loop: work for it, or Stop
  bool stopped GUARDED_BY(mu) = false;
  bool looping GUARDED_BY(mu) = false;  // the loop runs and starts what fires
  base::Task loopTask GUARDED_BY(mu);
  uint64_t next GUARDED_BY(mu) = 1;
  std::map<uint64_t, registration> waiting GUARDED_BY(mu);
  std::vector<std::function<void()>> fired GUARDED_BY(mu);  // for the loop to start
  std::map<uint64_t, base::Task> running GUARDED_BY(mu);
  std::vector<uint64_t> ended GUARDED_BY(mu);  // returned, for the loop to join
};

void Trigger::state::fire(uint64_t id) {
  base::MutexLock l(&mu);
  auto it = waiting.find(id);
  if (it == waiting.end()) return;  // stopped meanwhile
  // A registration waits only while the loop runs: it runs until Stop,
  // which takes every registration away first.
  fired.push_back(std::move(it->second.callback));
  waiting.erase(it);
  cv.Signal();
}

base::Error Trigger::state::startLoopLocked() {
  if (looping) return base::Error();
  loopTask = base::Go("discovery-trigger", [this] { loop(); });
  looping = loopTask.started();
  return loopTask.err();
}

base::Error Trigger::state::startLocked(std::string name, std::function<void()> fn) {
  const uint64_t id = next++;
  // The task reports its end under mu, which is held until its entry holds
  // the task: the loop never looks for an entry not yet there.
  base::Task t = base::Go(std::move(name), [this, id, fn = std::move(fn)]() mutable {
    currentTrigger = this;
    fn();
    fn = nullptr;  // what it holds goes before the task counts as ended
    base::MutexLock l(&mu);
    ended.push_back(id);
    cv.Signal();
  });
  if (!t.started()) return t.err();
  running.emplace(id, std::move(t));
  return base::Error();
}

void Trigger::state::loop() {
  currentTrigger = this;
  for (;;) {
    std::vector<std::function<void()>> here;
    std::vector<base::Task> joins;
    bool done = false;
    {
      base::MutexLock l(&mu);
      while (fired.empty() && ended.empty() && !(stopped && running.empty())) cv.Wait(&mu);
      for (uint64_t id : ended) {
        auto it = running.find(id);
        joins.push_back(std::move(it->second));
        running.erase(it);
      }
      ended.clear();
      for (std::function<void()>& cb : fired) {
        // A copy goes to the task, so that the callback is still here to
        // run when no thread can take it.
        if (startLocked(kCallbackTaskName, cb)) here.push_back(std::move(cb));
      }
      fired.clear();
      done = stopped && running.empty() && here.empty();
    }
    for (base::Task& t : joins) t.Join();
    // Without a thread the callback still must run: here, late but once.
    for (std::function<void()>& cb : here) cb();
    if (done) return;
  }
}

Trigger::Trigger() : s_(std::make_shared<state>()) {}

Trigger::~Trigger() { Stop(); }

base::Error Trigger::Add(std::function<void()> callback, base::SignalPtr signal) {
  if (signal == nullptr) return base::Error();  // never fires
  base::Error err;
  {
    base::MutexLock l(&s_->mu);
    if (s_->stopped) {
      err = base::NewError("trigger stopped: callback refused");
    } else {
      err = s_->startLoopLocked();
    }
    if (!err) {
      const uint64_t id = s_->next++;
      std::weak_ptr<state> w = s_;
      const uint64_t onClose = signal->OnClose([w, id] {
        if (std::shared_ptr<state> s = w.lock()) s->fire(id);
      });
      if (onClose != 0) {
        s_->waiting.emplace(id,
                            state::registration{std::move(callback), std::move(signal), onClose});
      } else {
        // Fired already.
        s_->fired.push_back(std::move(callback));
        s_->cv.Signal();
      }
      return base::Error();
    }
  }
  // Refused: the callback goes outside mu.
  callback = nullptr;
  return err;
}

base::Error Trigger::Go(std::string name, std::function<void()> fn) {
  base::MutexLock l(&s_->mu);
  if (s_->stopped) return base::Errorf("trigger stopped: task %q refused", name);
  // Without a loop the task still runs; Stop joins it.
  (void)s_->startLoopLocked();
  return s_->startLocked(std::move(name), std::move(fn));
}

void Trigger::Stop() {
  if (currentTrigger == s_.get()) base::Fatal("discovery: a trigger's own task stops it");
  base::MutexLock sl(&stopMu_);
  std::map<uint64_t, state::registration> dropped;
  base::Task loop;
  {
    base::MutexLock l(&s_->mu);
    s_->stopped = true;
    dropped.swap(s_->waiting);
    loop = std::move(s_->loopTask);
    s_->cv.Signal();
  }
  for (auto& [id, r] : dropped) r.signal->RemoveOnClose(r.onClose);
  dropped.clear();
  // The loop returns once every task it started has returned and been
  // joined.
  if (loop.joinable()) loop.Join();
  // Without a loop the tasks are joined here.
  std::map<uint64_t, base::Task> left;
  {
    base::MutexLock l(&s_->mu);
    left.swap(s_->running);
    s_->ended.clear();
  }
  for (auto& [id, t] : left) t.Join();
}

}  // namespace x::ref::lib::discovery
