#include "x/ref/lib/stats/func.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/fatal.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timer.h"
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

 private:
  // Shared with the fetch task and the readers' timers, which may outlive
  // the object.
  struct State {
    explicit State(std::function<StatsValue()> f) : function(std::move(f)) {}

    const std::function<StatsValue()> function;
    base::Mutex mu;
    base::CondVar idle;  // signalled when a fetch takes the waiters
    // The reply queues (capacity 2) of the readers waiting for the next
    // result; a fetch runs while this is not empty.
    std::vector<base::Chan<StatsValue>> waiters GUARDED_BY(mu);
    StatsValue last_value GUARDED_BY(mu);  // absent until a call completes
  };

  static void Fetch(const std::shared_ptr<State>& s);

  const std::shared_ptr<State> state_;
};

StatsValue FuncType::Value() const {
  const std::shared_ptr<State>& s = state_;
  base::Chan<StatsValue> reply(2);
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
  // Whichever comes first, the fresh result or this, answers the reader. A
  // queue takes at most two values, so neither put ever waits.
  base::Timer timer = base::AfterFunc(
      kFuncWait,
      [s, reply] {
        base::MutexLock l(s->mu);
        reply.TrySend(s->last_value);
      },
      CurrentClock());
  std::optional<StatsValue> v = reply.Recv();
  timer.Stop();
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

}  // namespace internal

std::shared_ptr<StatsObject> NewIntegerFunc(std::string_view name, std::function<int64_t()> fn) {
  return internal::NewFunc(name, [fn = std::move(fn)] { return StatsValue(fn()); });
}

std::shared_ptr<StatsObject> NewStringFunc(std::string_view name, std::function<std::string()> fn) {
  return internal::NewFunc(name, [fn = std::move(fn)] { return StatsValue(fn()); });
}

}  // namespace x::ref::lib::stats
