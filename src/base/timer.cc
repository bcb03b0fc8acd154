#include "base/timer.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <map>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/mutex.h"

namespace base {
namespace internal {

using SteadyTime = std::chrono::steady_clock::time_point;
using RealKey = std::pair<SteadyTime, uint64_t>;
using FakeKey = std::tuple<int64_t, int32_t, uint64_t>;  // seconds, nanoseconds, sequence

// Every field except the constant ones is guarded by TimerService::mu.
struct TimerState {
  enum class Status { kIdle, kPending, kFired };

  // Constant after creation.
  Clock* clock = nullptr;             // as given; null means the system clock
  Chan<Time> ch = Chan<Time>::Nil();  // channel timers; nil for AfterFunc

  FakeClock* fake = nullptr;     // the clock when it is a FakeClock
  uint64_t fake_generation = 0;  // tells a dead clock from a new one at its address
  std::function<void()> fn;      // AfterFunc; released once fired or stopped
  Duration period;               // positive for tickers
  Status status = Status::kIdle;
  RealKey real_key;
  FakeKey fake_key;
};

namespace {

thread_local bool on_timer_thread = false;

// Fake-clock timers that fired in one Set/Advance; that call waits for them.
struct Batch {
  int remaining = 0;
};

// One function call for the timer thread to make.
struct Work {
  std::function<void()> fn;           // AfterFunc timers
  Chan<Time> ch = Chan<Time>::Nil();  // channel timers
  Clock* clock = nullptr;             // real channel timers: the clock to read
  std::optional<Time> value;          // fake channel timers: the time to send
  std::shared_ptr<Batch> batch;

  void Run() {
    if (fn) {
      fn();
    } else if (!ch.IsNil()) {
      ch.TrySend(value ? *value : clock ? clock->Now() : Now());
    }
  }
};

class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* const service = new TimerService;  // never destroyed
    return *service;
  }

  Mutex mu;
  CondVar wake;     // the timer thread waits on it
  CondVar changed;  // fake timers were armed, or a batch completed
  std::map<RealKey, std::shared_ptr<TimerState>> real GUARDED_BY(mu);
  std::map<const FakeClock*, std::map<FakeKey, std::shared_ptr<TimerState>>> fake GUARDED_BY(mu);
  std::deque<Work> ready GUARDED_BY(mu);
  uint64_t seq GUARDED_BY(mu) = 0;
  // When the timer thread wakes by itself: the earliest deadline it saw
  // before it slept, the end of time while it waits for one, the start of
  // time while it is awake (it looks at the timers again before sleeping).
  SteadyTime sleeping_until GUARDED_BY(mu) = SteadyTime::min();
  // Fake clocks alive now, with their generation.
  std::map<const FakeClock*, uint64_t> live_fakes GUARDED_BY(mu);

  std::shared_ptr<TimerState> NewState(Clock* clock) REQUIRES(mu) {
    auto s = std::make_shared<TimerState>();
    s->clock = clock;
    s->fake = dynamic_cast<FakeClock*>(clock);
    if (s->fake) {
      auto it = live_fakes.find(s->fake);
      if (it == live_fakes.end()) Fatal("base timer: scheduled on a destroyed FakeClock");
      s->fake_generation = it->second;
    }
    return s;
  }

  bool ClockAlive(const TimerState& s) REQUIRES(mu) {
    if (!s.fake) return true;
    auto it = live_fakes.find(s.fake);
    return it != live_fakes.end() && it->second == s.fake_generation;
  }

  // Arms the state to fire d from now on its clock.
  void Schedule(const std::shared_ptr<TimerState>& s, Duration d) REQUIRES(mu) {
    if (!ClockAlive(*s)) return;  // a test re-arming a timer after its clock died
    if (s->fake) {
      // Lock order: this mutex, then the fake clock's.
      Time now = s->fake->Now();
      if (d <= Duration()) {
        ready.push_back(Fire(s, std::nullopt, now));
        wake.Signal();
        return;
      }
      Time when = now.Add(d);
      s->fake_key = FakeKey(when.SecondsSinceZero(), when.Nanosecond(), seq++);
      fake[s->fake].emplace(s->fake_key, s);
      s->status = TimerState::Status::kPending;
      changed.SignalAll();
      return;
    }
    s->real_key = RealKey(SteadyDeadline(d), seq++);
    real.emplace(s->real_key, s);
    s->status = TimerState::Status::kPending;
    // Only a deadline before the one the loop sleeps until needs to wake
    // it: deadlines that are set and dropped again before they pass (a
    // call's time limit) then cost no wake-up each.
    if (s->real_key.first < sleeping_until) wake.Signal();
  }

  // Disarms a pending state; true when it was pending. Keeps its function.
  bool Unschedule(TimerState* s) REQUIRES(mu) {
    if (s->status != TimerState::Status::kPending) return false;
    if (s->fake) {
      auto it = fake.find(s->fake);
      if (it != fake.end()) {
        it->second.erase(s->fake_key);
        if (it->second.empty()) fake.erase(it);
      }
    } else {
      real.erase(s->real_key);
    }
    s->status = TimerState::Status::kIdle;
    return true;
  }

  // The call for a state that is due (already out of its map). A ticker is
  // armed again for its next tick after now, skipping the ticks it missed.
  // real_now is set for real timers, fake_now for fake-clock ones.
  Work Fire(const std::shared_ptr<TimerState>& s, std::optional<SteadyTime> real_now,
            std::optional<Time> fake_now) REQUIRES(mu) {
    Work w;
    if (s->ch.IsNil()) {
      w.fn = std::move(s->fn);
      s->fn = nullptr;
    } else {
      w.ch = s->ch;
      w.clock = s->clock;
      w.value = fake_now;
    }
    if (s->period > Duration()) {
      int64_t p = s->period.Nanoseconds();
      if (real_now) {
        Duration late = Duration::FromChrono(*real_now - s->real_key.first);
        Duration step = s->period * (1 + late.Nanoseconds() / p);
        s->real_key =
            RealKey(s->real_key.first + std::min(step, 100 * 366 * 24 * Hour).ToChrono(), seq++);
        real.emplace(s->real_key, s);
      } else {
        Time when = FromSecondsSinceZero(std::get<0>(s->fake_key), std::get<1>(s->fake_key));
        Duration late = fake_now->Sub(when);
        Time next = when.Add(s->period * (1 + late.Nanoseconds() / p));
        s->fake_key = FakeKey(next.SecondsSinceZero(), next.Nanosecond(), seq++);
        fake[s->fake].emplace(s->fake_key, s);
        changed.SignalAll();
      }
      s->status = TimerState::Status::kPending;
    } else {
      s->status = TimerState::Status::kFired;
    }
    return w;
  }

 private:
  TimerService() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() EXCLUDES(mu) {
    on_timer_thread = true;
    pthread_setname_np(pthread_self(), "timer");
    mu.Lock();
    for (;;) {
      std::optional<Work> work;
      if (!ready.empty()) {
        work.emplace(std::move(ready.front()));
        ready.pop_front();
      } else if (real.empty()) {
        sleeping_until = SteadyTime::max();
        wake.Wait(&mu);
        sleeping_until = SteadyTime::min();
        continue;
      } else {
        auto it = real.begin();
        SteadyTime now = std::chrono::steady_clock::now();
        if (it->first.first > now) {
          sleeping_until = it->first.first;
          wake.WaitWithDeadline(&mu, it->first.first);
          sleeping_until = SteadyTime::min();
          continue;
        }
        std::shared_ptr<TimerState> s = it->second;
        real.erase(it);
        work.emplace(Fire(s, now, std::nullopt));
      }
      std::shared_ptr<Batch> batch = std::move(work->batch);
      mu.Unlock();
      work->Run();
      work.reset();  // drop what the function held before taking the lock
      mu.Lock();
      if (batch && --batch->remaining == 0) changed.SignalAll();
    }
  }
};

}  // namespace

bool OnTimerThread() { return on_timer_thread; }

void FireFakeTimers(FakeClock* clock, Time now) {
  TimerService& ts = TimerService::Get();
  auto batch = std::make_shared<Batch>();
  MutexLock l(&ts.mu);
  auto qit = ts.fake.find(clock);
  if (qit == ts.fake.end()) return;
  FakeKey limit(now.SecondsSinceZero(), now.Nanosecond(), std::numeric_limits<uint64_t>::max());
  // Re-armed tickers land after now, so this ends.
  while (!qit->second.empty() && qit->second.begin()->first <= limit) {
    std::shared_ptr<TimerState> s = qit->second.begin()->second;
    qit->second.erase(qit->second.begin());
    Work w = ts.Fire(s, std::nullopt, now);
    w.batch = batch;
    ++batch->remaining;
    ts.ready.push_back(std::move(w));
  }
  if (qit->second.empty()) ts.fake.erase(qit);
  if (batch->remaining == 0) return;
  ts.wake.Signal();
  // On the timer thread the batch can only run after we return.
  if (OnTimerThread()) return;
  while (batch->remaining > 0) ts.changed.Wait(&ts.mu);
}

size_t PendingFakeTimers(const FakeClock* clock) {
  TimerService& ts = TimerService::Get();
  MutexLock l(&ts.mu);
  auto it = ts.fake.find(clock);
  return it == ts.fake.end() ? 0 : it->second.size();
}

void WaitForFakeTimers(const FakeClock* clock, size_t n) {
  TimerService& ts = TimerService::Get();
  MutexLock l(&ts.mu);
  for (;;) {
    auto it = ts.fake.find(clock);
    if ((it == ts.fake.end() ? 0 : it->second.size()) >= n) return;
    ts.changed.Wait(&ts.mu);
  }
}

void RegisterFakeClock(FakeClock* clock) {
  TimerService& ts = TimerService::Get();
  MutexLock l(&ts.mu);
  ts.live_fakes[clock] = ts.seq++;
}

void ForgetFakeClock(FakeClock* clock) {
  TimerService& ts = TimerService::Get();
  std::vector<std::function<void()>> dropped;  // destroyed after unlocking
  MutexLock l(&ts.mu);
  ts.live_fakes.erase(clock);
  auto it = ts.fake.find(clock);
  if (it != ts.fake.end()) {
    for (auto& [key, s] : it->second) {
      s->status = TimerState::Status::kIdle;
      dropped.push_back(std::move(s->fn));
    }
    ts.fake.erase(it);
  }
  ts.changed.SignalAll();
}

}  // namespace internal

using internal::TimerService;
using internal::TimerState;

Timer AfterFunc(Duration d, std::function<void()> fn, Clock* clock) {
  Timer t;
  TimerService& ts = TimerService::Get();
  MutexLock l(&ts.mu);
  t.s_ = ts.NewState(clock);
  t.s_->fn = std::move(fn);
  ts.Schedule(t.s_, d);
  return t;
}

Timer NewTimer(Duration d, Clock* clock) {
  Timer t;
  Chan<Time> ch(1);
  TimerService& ts = TimerService::Get();
  MutexLock l(&ts.mu);
  t.s_ = ts.NewState(clock);
  t.s_->ch = ch;
  t.c_ = ch;
  ts.Schedule(t.s_, d);
  return t;
}

bool Timer::Stop() const {
  if (!s_) return false;
  std::function<void()> dropped;  // destroyed after unlocking
  TimerService& ts = TimerService::Get();
  MutexLock l(&ts.mu);
  bool was = ts.Unschedule(s_.get());
  dropped = std::move(s_->fn);
  s_->fn = nullptr;
  return was;
}

bool Timer::Reset(Duration d) const {
  if (!s_) return false;
  TimerService& ts = TimerService::Get();
  MutexLock l(&ts.mu);
  bool was = ts.Unschedule(s_.get());
  if (s_->ch.IsNil() && !s_->fn) return false;
  ts.Schedule(s_, d);
  return was;
}

Ticker::Ticker(Duration period, Clock* clock) : c_(1) {
  if (period <= Duration()) Fatal("base::Ticker: non-positive period " + period.String());
  TimerService& ts = TimerService::Get();
  MutexLock l(&ts.mu);
  s_ = ts.NewState(clock);
  s_->ch = c_;
  s_->period = period;
  ts.Schedule(s_, period);
}

Ticker::~Ticker() { Stop(); }

Ticker& Ticker::operator=(Ticker&& other) {
  if (this != &other) {
    Stop();
    s_ = std::move(other.s_);
    c_ = std::move(other.c_);
  }
  return *this;
}

void Ticker::Stop() {
  if (!s_) return;
  TimerService& ts = TimerService::Get();
  MutexLock l(&ts.mu);
  ts.Unschedule(s_.get());
  s_->period = Duration();
}

void Ticker::Reset(Duration period) {
  if (period <= Duration()) Fatal("base::Ticker: non-positive period " + period.String());
  if (!s_) return;
  TimerService& ts = TimerService::Get();
  MutexLock l(&ts.mu);
  ts.Unschedule(s_.get());
  s_->period = period;
  ts.Schedule(s_, period);
}

}  // namespace base
