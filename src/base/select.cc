#include "base/select.h"

#include <algorithm>
#include <random>

#include "base/fatal.h"

namespace base {

// Lets the signal case reach the signal's lock and waiter list.
class SignalAccess {
 public:
  static Mutex* mu(Signal* s) RETURN_CAPABILITY(s->mu_) { return &s->mu_; }
  static bool Closed(Signal* s) REQUIRES(s->mu_) {
    return s->closed_.load(std::memory_order_relaxed);
  }
  static void Enqueue(Signal* s, internal::WaitEntry e) REQUIRES(s->mu_) {
    s->waiters_.push_back(e);
  }
  static void Dequeue(Signal* s, internal::Waiter* w) REQUIRES(s->mu_) {
    std::erase_if(s->waiters_, [w](const internal::WaitEntry& e) { return e.waiter == w; });
  }
};

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

class SignalCase : public internal::SelectCase {
 public:
  SignalCase(SignalPtr s, std::function<void()> fn) : s_(std::move(s)), fn_(std::move(fn)) {}
  Mutex* mutex() override { return s_ ? SignalAccess::mu(s_.get()) : nullptr; }
  bool Poll() override {
    if (!s_) return false;
    SignalAccess::mu(s_.get())->AssertHeld();
    return SignalAccess::Closed(s_.get());
  }
  void Enqueue(internal::Waiter* w, int index) override {
    if (!s_) return;
    SignalAccess::mu(s_.get())->AssertHeld();
    SignalAccess::Enqueue(s_.get(), {w, index});
  }
  void Dequeue(internal::Waiter* w) override {
    if (!s_) return;
    SignalAccess::mu(s_.get())->AssertHeld();
    SignalAccess::Dequeue(s_.get(), w);
  }
  void Run() override {
    if (fn_) fn_();
  }

 private:
  SignalPtr s_;
  std::function<void()> fn_;
};

// A timeout on the real clock: a deadline for the select's own wait.
class AfterCase : public internal::SelectCase {
 public:
  AfterCase(Duration d, std::function<void()> fn) : d_(d), fn_(std::move(fn)) {}
  void Start() override { deadline_ = SteadyDeadline(d_); }
  bool Poll() override { return std::chrono::steady_clock::now() >= deadline_; }
  std::optional<SteadyTime> deadline() override { return deadline_; }
  void Run() override {
    if (fn_) fn_();
  }

 private:
  const Duration d_;
  std::function<void()> fn_;
  SteadyTime deadline_;
};

// A timeout on a fake clock: a timer on that clock and a receive from it.
class ClockAfterCase : public internal::SelectCase {
 public:
  ClockAfterCase(Duration d, std::function<void()> fn, Clock* clock)
      : d_(d), fn_(std::move(fn)), clock_(clock) {}
  Mutex* mutex() override { return recv_ ? recv_->mutex() : nullptr; }
  void Start() override {
    if (d_ <= Duration()) return;
    timer_ = NewTimer(d_, clock_);
    recv_.emplace(timer_.C(), nullptr);
  }
  bool Poll() override { return recv_ ? recv_->Poll() : true; }
  void Enqueue(internal::Waiter* w, int index) override {
    if (recv_) recv_->Enqueue(w, index);
  }
  void Dequeue(internal::Waiter* w) override {
    if (recv_) recv_->Dequeue(w);
  }
  void Stop() override {
    timer_.Stop();
    timer_ = Timer();
  }
  void Run() override {
    if (fn_) fn_();
  }

 private:
  const Duration d_;
  std::function<void()> fn_;
  Clock* const clock_;
  Timer timer_;
  std::optional<internal::RecvCase<Time>> recv_;
};

// The analysis cannot follow a dynamic set of locks.
void LockAll(const std::vector<Mutex*>& locks) NO_THREAD_SAFETY_ANALYSIS {
  for (Mutex* m : locks) m->Lock();
}

void UnlockAll(const std::vector<Mutex*>& locks) NO_THREAD_SAFETY_ANALYSIS {
  for (auto it = locks.rbegin(); it != locks.rend(); ++it) (*it)->Unlock();
}

uint64_t RandomBits() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng();
}

}  // namespace

Select::Select() = default;
Select::~Select() = default;

Select& Select::Add(std::unique_ptr<internal::SelectCase> c) {
  cases_.push_back(std::move(c));
  numbers_.push_back(next_number_++);
  return *this;
}

Select& Select::OnSignal(SignalPtr signal, std::function<void()> fn) & {
  return Add(std::make_unique<SignalCase>(std::move(signal), std::move(fn)));
}

Select& Select::After(Duration d, std::function<void()> fn, Clock* clock) & {
  // Real time is a deadline of the select's own wait, which a blocked timer
  // thread cannot delay; only a fake clock needs a timer.
  if (dynamic_cast<FakeClock*>(clock) == nullptr) {
    return Add(std::make_unique<AfterCase>(d, std::move(fn)));
  }
  return Add(std::make_unique<ClockAfterCase>(d, std::move(fn), clock));
}

Select& Select::Default(std::function<void()> fn) & {
  has_default_ = true;
  default_number_ = next_number_++;
  default_fn_ = std::move(fn);
  return *this;
}

// The locks of the cases are taken together, each once, in address order,
// so that two selects over the same channels cannot deadlock.
int Select::Run() && {
  if (ran_) Fatal("base::Select run twice");
  ran_ = true;
  const int n = static_cast<int>(cases_.size());
  for (auto& c : cases_) c->Start();
  std::vector<Mutex*> locks;
  for (auto& c : cases_) {
    if (Mutex* m = c->mutex()) locks.push_back(m);
  }
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  auto lock_all = [&] { LockAll(locks); };
  auto unlock_all = [&] { UnlockAll(locks); };
  auto finish = [&](int chosen) {
    for (auto& c : cases_) c->Stop();
    cases_[chosen]->Run();
    return numbers_[chosen];
  };

  // Poll the cases in a random order: fair among those that are ready.
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  for (int i = n - 1; i > 0; --i) std::swap(order[i], order[RandomBits() % (i + 1)]);
  lock_all();
  for (int i : order) {
    if (cases_[i]->Poll()) {
      unlock_all();
      cases_[i]->Wake();
      return finish(i);
    }
  }
  if (has_default_) {
    unlock_all();
    for (auto& c : cases_) c->Stop();
    if (default_fn_) default_fn_();
    return default_number_;
  }

  // Nothing is ready: wait on every case at once. The first party to make
  // a case happen claims the waiter for it; a deadline we claim ourselves.
  internal::Waiter w;
  for (int i = 0; i < n; ++i) cases_[i]->Enqueue(&w, i);
  unlock_all();
  std::optional<SteadyTime> deadline;
  int deadline_case = -1;
  for (int i = 0; i < n; ++i) {
    auto d = cases_[i]->deadline();
    if (d && (!deadline || *d < *deadline)) {
      deadline = d;
      deadline_case = i;
    }
  }
  if (deadline) {
    if (!w.WaitDoneUntil(*deadline) && !w.TryClaim(deadline_case)) w.WaitDone();
  } else {
    w.WaitDone();
  }
  int chosen = w.selected();
  // Take our leftover entries out of every queue before w goes away.
  lock_all();
  for (auto& c : cases_) c->Dequeue(&w);
  unlock_all();
  return finish(chosen);
}

}  // namespace base
