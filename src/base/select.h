// base::Select waits for the first of several cases to become ready and
// runs that case's function: receives and sends on channels, signals,
// timeouts, and an optional default that makes it non-blocking.
//
//   base::Select()
//       .Recv(items, [&](std::optional<Item> it) { ... })  // nullopt: closed
//       .OnSignal(ctx_done, [&] { ... })                   // null never fires
//       .After(5 * base::Second, [&] { ... })
//       .Run();
//
// A Select runs once: Run consumes it, so a select built up in a variable
// is run as `std::move(sel).Run()`, and a second Run stops the process.
//
// When several cases are ready, one is chosen at random. A case on the nil
// channel or a null signal never fires; with no case that can fire and no
// default, Run blocks forever. Each Select runs its cases at most once per
// Run; functions run on the calling thread after every lock is released.
#ifndef BASE_SELECT_H_
#define BASE_SELECT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/timer.h"

namespace base {

namespace internal {

// One case of a Select. The select holds mutex() (when not null) around
// Poll, Enqueue and Dequeue.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  virtual Mutex* mutex() { return nullptr; }
  // Before any lock is taken: arm what the case needs.
  virtual void Start() {}
  // Completes the case now when it is ready.
  virtual bool Poll() = 0;
  // After a Poll that completed, with the locks let go: wakes the party the
  // case completed with, if any.
  virtual void Wake() {}
  // Registers / unregisters the blocked select as waiting on this case.
  virtual void Enqueue(Waiter*, int) {}
  virtual void Dequeue(Waiter*) {}
  // A time case: the steady-clock time at which it becomes ready.
  virtual std::optional<std::chrono::steady_clock::time_point> deadline() { return std::nullopt; }
  // After the choice, without locks: disarm what Start armed.
  virtual void Stop() {}
  // Runs the case's function (for the chosen case only).
  virtual void Run() = 0;
};

template <typename T>
class RecvCase : public SelectCase {
 public:
  RecvCase(Chan<T> ch, std::function<void(std::optional<T>)> fn)
      : ch_(std::move(ch)), fn_(std::move(fn)) {}
  Mutex* mutex() override { return ch_.s_ ? &ch_.s_->mu : nullptr; }
  bool Poll() override {
    if (!ch_.s_) return false;
    ch_.s_->mu.AssertHeld();
    result_.reset();
    return ch_.s_->TryRecvLocked(&result_, &wake_);
  }
  void Wake() override {
    if (wake_) wake_->Finish();
  }
  void Enqueue(Waiter* w, int index) override {
    if (!ch_.s_) return;
    ch_.s_->mu.AssertHeld();
    ch_.s_->EnqueueRecvLocked({w, index, &result_});
  }
  void Dequeue(Waiter* w) override {
    if (!ch_.s_) return;
    ch_.s_->mu.AssertHeld();
    ch_.s_->DequeueLocked(w);
  }
  void Run() override {
    if (fn_) fn_(std::move(result_));
  }

 private:
  Chan<T> ch_;
  std::function<void(std::optional<T>)> fn_;
  std::optional<T> result_;
  Waiter* wake_ = nullptr;  // set by a Poll that completed with a sender
};

template <typename T>
class SendCase : public SelectCase {
 public:
  SendCase(Chan<T> ch, T value, std::function<void(bool)> fn)
      : ch_(std::move(ch)), value_(std::move(value)), fn_(std::move(fn)) {}
  Mutex* mutex() override { return ch_.s_ ? &ch_.s_->mu : nullptr; }
  bool Poll() override {
    if (!ch_.s_) return false;
    ch_.s_->mu.AssertHeld();
    return ch_.s_->TrySendLocked(&value_, &sent_, &wake_);
  }
  void Wake() override {
    if (wake_) wake_->Finish();
  }
  void Enqueue(Waiter* w, int index) override {
    if (!ch_.s_) return;
    ch_.s_->mu.AssertHeld();
    ch_.s_->EnqueueSendLocked({w, index, &value_, &sent_});
  }
  void Dequeue(Waiter* w) override {
    if (!ch_.s_) return;
    ch_.s_->mu.AssertHeld();
    ch_.s_->DequeueLocked(w);
  }
  void Run() override {
    if (fn_) fn_(sent_);
  }

 private:
  Chan<T> ch_;
  T value_;
  bool sent_ = false;
  std::function<void(bool)> fn_;
  Waiter* wake_ = nullptr;  // set by a Poll that completed with a receiver
};

}  // namespace internal

class Select {
 public:
  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Ready when an item can be received or the channel is closed (and
  // drained): fn gets the item, or nullopt for the end.
  template <typename T, typename F>
  Select& Recv(const Chan<T>& ch, F fn) & {
    return Add(std::make_unique<internal::RecvCase<T>>(
        ch, std::function<void(std::optional<T>)>(std::move(fn))));
  }
  template <typename T>
  Select& Recv(const Chan<T>& ch) & {
    return Add(std::make_unique<internal::RecvCase<T>>(ch, nullptr));
  }
  template <typename T, typename F>
  Select&& Recv(const Chan<T>& ch, F fn) && {
    return std::move(Recv(ch, std::move(fn)));
  }
  template <typename T>
  Select&& Recv(const Chan<T>& ch) && {
    return std::move(Recv(ch));
  }

  // Ready when the value can be sent, or the channel is closed: fn is
  // called with no argument, or with a bool that is false when the channel
  // was closed and the value not sent.
  template <typename T, typename V, typename F>
  Select& Send(const Chan<T>& ch, V&& value, F fn) & {
    std::function<void(bool)> f;
    if constexpr (std::is_invocable_v<F, bool>) {
      f = std::move(fn);
    } else {
      f = [fn = std::move(fn)](bool) mutable { fn(); };
    }
    return Add(
        std::make_unique<internal::SendCase<T>>(ch, T(std::forward<V>(value)), std::move(f)));
  }
  template <typename T, typename V>
  Select& Send(const Chan<T>& ch, V&& value) & {
    return Add(std::make_unique<internal::SendCase<T>>(ch, T(std::forward<V>(value)), nullptr));
  }
  template <typename T, typename V, typename F>
  Select&& Send(const Chan<T>& ch, V&& value, F fn) && {
    return std::move(Send(ch, std::forward<V>(value), std::move(fn)));
  }
  template <typename T, typename V>
  Select&& Send(const Chan<T>& ch, V&& value) && {
    return std::move(Send(ch, std::forward<V>(value)));
  }

  // Ready once the signal has fired; a null signal never fires.
  Select& OnSignal(SignalPtr signal, std::function<void()> fn = nullptr) &;
  Select&& OnSignal(SignalPtr signal, std::function<void()> fn = nullptr) && {
    return std::move(OnSignal(std::move(signal), std::move(fn)));
  }

  // Ready once d has passed since Run started (at once when d <= 0). With a
  // FakeClock, once that clock has been advanced by d.
  Select& After(Duration d, std::function<void()> fn = nullptr, Clock* clock = nullptr) &;
  Select&& After(Duration d, std::function<void()> fn = nullptr, Clock* clock = nullptr) && {
    return std::move(After(d, std::move(fn), clock));
  }

  // Makes Run non-blocking: runs fn when no case is ready.
  Select& Default(std::function<void()> fn = nullptr) &;
  Select&& Default(std::function<void()> fn = nullptr) && {
    return std::move(Default(std::move(fn)));
  }

  // Waits for a case, runs its function and returns its index: cases are
  // numbered from 0 in the order they were added, Default included.
  int Run() &&;

 private:
  Select& Add(std::unique_ptr<internal::SelectCase> c);

  std::vector<std::unique_ptr<internal::SelectCase>> cases_;
  std::vector<int> numbers_;  // each case's number, as Run reports it
  int next_number_ = 0;
  bool has_default_ = false;
  int default_number_ = -1;
  std::function<void()> default_fn_;
  bool ran_ = false;
};

}  // namespace base

#endif  // BASE_SELECT_H_
