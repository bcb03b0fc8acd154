#include "x/ref/lib/stats/func.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/fatal.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/thread_annotations.h"
#include "x/ref/lib/stats/repository.h"

namespace x::ref::lib::stats {
namespace internal {
namespace {

class FuncType final : public StatsObject {
 public:
  explicit FuncType(std::function<StatsValue()> fn)
      : state_(std::make_shared<State>(std::move(fn))) {}

  base::Time LastUpdate() const override { return TimeNow(); }
  StatsValue Value() const override;

  void WaitIdle() const;
  StatsValue Call() const { return state_->function(); }

 private:
  // Shared with the fetch task, which may outlive the object.
  struct State {
    explicit State(std::function<StatsValue()> f) : function(std::move(f)) {}

    const std::function<StatsValue()> function;
    base::Mutex mu;
    base::CondVar idle;  // signalled when a fetch takes the waiters
    // The reply queues (capacity 1) of the readers waiting for the next
    // result; a fetch runs while this is not empty.
    std::vector<base::Chan<StatsValue>> waiters GUARDED_BY(mu);
    StatsValue last_value GUARDED_BY(mu);  // absent until a call completes
  };

  static void Fetch(const std::shared_ptr<State>& s);

  const std::shared_ptr<State> state_;
};

StatsValue FuncType::Value() const {
  const std::shared_ptr<State>& s = state_;
  // Only the fetch puts into the queue, once, so that put never waits.
  base::Chan<StatsValue> reply(1);
  bool start;
  {
    base::MutexLock l(s->mu);
    s->waiters.push_back(reply);
    start = s->waiters.size() == 1;
  }
  if (start) {
    std::shared_ptr<State> fetch_state = s;
    base::Go("stats-func", [fetch_state] { Fetch(fetch_state); }).Detach();
  }
  // Whichever comes first, the fresh result or the end of the wait, answers
  // the reader. The wait is this thread's own deadline, not a timer
  // function: a reader on the timer thread, or a timer function that blocks
  // it, must not stretch the wait.
  std::optional<StatsValue> v;
  base::Select()
      .Recv(reply, [&v](std::optional<StatsValue> r) { v = std::move(r); })
      .After(
          kFuncWait,
          [&v, &s] {
            base::MutexLock l(s->mu);
            v = s->last_value;
          },
          CurrentClock())
      .Run();
  return v ? std::move(*v) : StatsValue();
}

void FuncType::Fetch(const std::shared_ptr<State>& s) {
  StatsValue v = s->function();
  std::vector<base::Chan<StatsValue>> taken;
  {
    base::MutexLock l(s->mu);
    taken.swap(s->waiters);
    s->last_value = v;
    s->idle.SignalAll();
  }
  for (const base::Chan<StatsValue>& q : taken) q.TrySend(v);
}

void FuncType::WaitIdle() const {
  base::MutexLock l(state_->mu);
  while (!state_->waiters.empty()) state_->idle.Wait(&state_->mu);
}

std::shared_ptr<StatsObject> NewFunc(std::string_view name, std::function<StatsValue()> fn) {
  auto f = std::make_shared<FuncType>(std::move(fn));
  Register(name, f);
  return f;
}

}  // namespace

void WaitForFetchForTest(const std::shared_ptr<StatsObject>& obj) {
  const auto* f = dynamic_cast<const FuncType*>(obj.get());
  if (f == nullptr) base::Fatal("WaitForFetchForTest: not a value on demand");
  f->WaitIdle();
}

base::Result<StatsValue> ValueNowForTest(std::string_view name) {
  base::Result<std::shared_ptr<StatsObject>> obj = GetStatsObject(name);
  if (!obj.ok()) return obj.error();
  if (const auto* f = dynamic_cast<const FuncType*>(obj->get())) return f->Call();
  return (*obj)->Value();
}

}  // namespace internal

std::shared_ptr<StatsObject> NewIntegerFunc(std::string_view name, std::function<int64_t()> fn) {
  return internal::NewFunc(name, [fn = std::move(fn)] { return StatsValue(fn()); });
}

std::shared_ptr<StatsObject> NewStringFunc(std::string_view name, std::function<std::string()> fn) {
  return internal::NewFunc(name, [fn = std::move(fn)] { return StatsValue(fn()); });
}

}  // namespace x::ref::lib::stats
