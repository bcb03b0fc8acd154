// base::Chan<T>: a channel between threads, with a capacity from 0 (each
// send waits for its receiver) to N (sends wait only while N items are
// buffered). Items come out in the order they went in. A Chan is a cheap,
// copyable handle; copies refer to the same channel.
//
// Close wakes every blocked sender and receiver: a send on a closed channel
// returns false, and receives drain the buffered items before they report
// the end with nullopt.
//
//   base::Chan<int> ch(16);
//   base::Task t = base::Go("producer", [ch] {
//     for (int i = 0; i < 100; ++i) ch.Send(i);
//     ch.Close();
//   });
//   while (std::optional<int> v = ch.Recv()) Use(*v);
//   t.Join();
//
// The nil channel (Chan<T>::Nil()) is never ready: a Select case on it never
// fires, which lets a select disable a case; a plain blocking operation on
// it is a programming error.
#ifndef BASE_CHAN_H_
#define BASE_CHAN_H_

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"

namespace base {

template <typename T>
class Chan;

namespace internal {

template <typename T>
class RecvCase;
template <typename T>
class SendCase;

// The shared state of one channel. The "Locked" methods need mu held.
// Claiming a waiter in a queue can fail when another channel or signal
// completed that waiter's select first; such stale entries are dropped.
template <typename T>
class ChanState {
 public:
  struct SendEntry {
    Waiter* waiter;
    int index;
    T* value;    // moved out by the receiver
    bool* sent;  // true when received, false when the channel closed
  };
  struct RecvEntry {
    Waiter* waiter;
    int index;
    std::optional<T>* out;  // stays nullopt when the channel closed
  };

  explicit ChanState(size_t cap) : cap_(cap) {}

  Mutex mu;

  // Completes a send of *v now when possible: returns false when the send
  // would have to wait. *sent tells whether the item went in (false: closed).
  // A receiver it hands the item to is left in *wake, for the caller to
  // Finish once mu is let go: woken under mu, it would run straight into
  // mu still held, and on some machines a wake-up costs more than the send.
  bool TrySendLocked(T* v, bool* sent, Waiter** wake) REQUIRES(mu) {
    if (closed_) {
      *sent = false;
      return true;
    }
    while (!recvq_.empty()) {
      RecvEntry e = recvq_.front();
      recvq_.pop_front();
      if (e.waiter->TryClaim(e.index)) {
        e.out->emplace(std::move(*v));
        *wake = e.waiter;
        *sent = true;
        return true;
      }
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(*v));
      *sent = true;
      return true;
    }
    return false;
  }

  // Completes a receive now when possible: returns false when it would
  // have to wait. *out is left nullopt when the channel is closed and empty.
  // A sender whose item it takes is left in *wake, as in TrySendLocked.
  bool TryRecvLocked(std::optional<T>* out, Waiter** wake) REQUIRES(mu) {
    if (!buf_.empty()) {
      out->emplace(std::move(buf_.front()));
      buf_.pop_front();
      // A slot came free: take the first waiting sender's item.
      while (!sendq_.empty()) {
        SendEntry e = sendq_.front();
        sendq_.pop_front();
        if (e.waiter->TryClaim(e.index)) {
          buf_.push_back(std::move(*e.value));
          *e.sent = true;
          *wake = e.waiter;
          break;
        }
      }
      return true;
    }
    while (!sendq_.empty()) {
      SendEntry e = sendq_.front();
      sendq_.pop_front();
      if (e.waiter->TryClaim(e.index)) {
        out->emplace(std::move(*e.value));
        *e.sent = true;
        *wake = e.waiter;
        return true;
      }
    }
    if (closed_) return true;
    return false;
  }

  // Moves every ready item to *out: the buffered ones, then those of the
  // waiting senders, in the order TryRecvLocked gives them one by one.
  // The senders, claimed and done with, are left in *claimed for the
  // caller to Finish once mu is let go, so that a woken sender does not
  // run into mu still held. Returns how many items.
  size_t TakeAllLocked(std::vector<T>* out, std::vector<Waiter*>* claimed) REQUIRES(mu) {
    size_t n = buf_.size();
    for (T& v : buf_) out->push_back(std::move(v));
    buf_.clear();
    while (!sendq_.empty()) {
      SendEntry e = sendq_.front();
      sendq_.pop_front();
      if (e.waiter->TryClaim(e.index)) {
        out->push_back(std::move(*e.value));
        *e.sent = true;
        claimed->push_back(e.waiter);
        ++n;
      }
    }
    return n;
  }

  void EnqueueSendLocked(const SendEntry& e) REQUIRES(mu) { sendq_.push_back(e); }
  void EnqueueRecvLocked(const RecvEntry& e) REQUIRES(mu) { recvq_.push_back(e); }

  // Removes every entry of w (a select's leftovers after another case won).
  void DequeueLocked(Waiter* w) REQUIRES(mu) {
    std::erase_if(sendq_, [w](const SendEntry& e) { return e.waiter == w; });
    std::erase_if(recvq_, [w](const RecvEntry& e) { return e.waiter == w; });
  }

  void Close() EXCLUDES(mu) {
    MutexLock l(&mu);
    if (closed_) return;
    closed_ = true;
    // Wake everyone while holding mu (waiters dequeue under mu, so they are
    // still there). Receivers get nullopt; senders learn the item was not sent.
    for (const RecvEntry& e : recvq_) {
      if (e.waiter->TryClaim(e.index)) e.waiter->Finish();
    }
    for (const SendEntry& e : sendq_) {
      if (e.waiter->TryClaim(e.index)) {
        *e.sent = false;
        e.waiter->Finish();
      }
    }
    recvq_.clear();
    sendq_.clear();
  }

  size_t Len() EXCLUDES(mu) {
    MutexLock l(&mu);
    return buf_.size();
  }
  bool Closed() EXCLUDES(mu) {
    MutexLock l(&mu);
    return closed_;
  }
  bool ClosedLocked() const REQUIRES(mu) { return closed_; }
  size_t cap() const { return cap_; }

 private:
  const size_t cap_;
  std::deque<T> buf_ GUARDED_BY(mu);
  bool closed_ GUARDED_BY(mu) = false;
  std::deque<SendEntry> sendq_ GUARDED_BY(mu);
  std::deque<RecvEntry> recvq_ GUARDED_BY(mu);
};

}  // namespace internal

template <typename T>
class Chan {
 public:
  // A rendezvous channel (capacity 0).
  Chan() : Chan(0) {}
  explicit Chan(size_t capacity) : s_(std::make_shared<internal::ChanState<T>>(capacity)) {}
  // The nil channel: never ready.
  static Chan Nil() { return Chan(NilTag()); }
  bool IsNil() const { return s_ == nullptr; }

  // Blocks until the item is taken (capacity 0) or buffered. Returns false,
  // dropping the item, when the channel is or becomes closed.
  bool Send(T v) const {
    internal::ChanState<T>* s = state("Send");
    std::optional<internal::Waiter> w;  // made only when we must wait
    bool sent = false;
    internal::Waiter* wake = nullptr;
    {
      MutexLock l(&s->mu);
      if (!s->TrySendLocked(&v, &sent, &wake)) {
        w.emplace();
        s->EnqueueSendLocked({&*w, 0, &v, &sent});
      }
    }
    if (!w) {
      if (wake) wake->Finish();
      return sent;
    }
    w->WaitDone();  // the claimer has already removed our entry
    return sent;
  }

  // Blocks until an item arrives; nullopt once the channel is closed and
  // every buffered item has been received.
  std::optional<T> Recv() const {
    internal::ChanState<T>* s = state("Recv");
    std::optional<internal::Waiter> w;
    std::optional<T> out;
    internal::Waiter* wake = nullptr;
    {
      MutexLock l(&s->mu);
      if (!s->TryRecvLocked(&out, &wake)) {
        w.emplace();
        s->EnqueueRecvLocked({&*w, 0, &out});
      }
    }
    if (!w) {
      if (wake) wake->Finish();
      return out;
    }
    w->WaitDone();
    return out;
  }

  // Sends only when that needs no wait. False (dropping the item) when the
  // channel is full, has no waiting receiver (capacity 0), or is closed.
  bool TrySend(T v) const {
    if (!s_) return false;
    bool sent = false;
    internal::Waiter* wake = nullptr;
    bool done;
    {
      MutexLock l(&s_->mu);
      done = s_->TrySendLocked(&v, &sent, &wake);
    }
    if (wake) wake->Finish();
    return done && sent;
  }

  // Receives only when that needs no wait: the item, or nullopt when none
  // is ready. *closed (when given) tells whether the channel is closed and
  // drained.
  std::optional<T> TryRecv(bool* closed = nullptr) const {
    if (closed) *closed = false;
    std::optional<T> out;
    if (!s_) return out;
    internal::Waiter* wake = nullptr;
    {
      MutexLock l(&s_->mu);
      if (s_->TryRecvLocked(&out, &wake) && !out && closed) *closed = true;
    }
    if (wake) wake->Finish();
    return out;
  }

  // Receives every item that is ready without waiting, under one lock:
  // appends them to *out, in the order that TryRecv repeated would give
  // them, and returns how many. A consumer that takes them so lets its
  // blocked senders go at once instead of one wake-up per item; what it
  // takes is bounded by the capacity plus the senders waiting. *closed
  // (when given) tells whether the channel is closed, and so now drained.
  size_t TryRecvAll(std::vector<T>* out, bool* closed = nullptr) const {
    if (closed) *closed = false;
    if (!s_) return 0;
    std::vector<internal::Waiter*> claimed;
    size_t n;
    {
      MutexLock l(&s_->mu);
      n = s_->TakeAllLocked(out, &claimed);
      if (closed) *closed = s_->ClosedLocked();
    }
    // A claimed sender waits for this, whatever else it waits on.
    for (internal::Waiter* w : claimed) w->Finish();
    return n;
  }

  // Closes the channel; closing a closed channel does nothing.
  void Close() const { state("Close")->Close(); }
  bool Closed() const { return s_ && s_->Closed(); }

  // Buffered items / capacity.
  size_t Len() const { return s_ ? s_->Len() : 0; }
  size_t Cap() const { return s_ ? s_->cap() : 0; }

  // Same channel.
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  friend class internal::RecvCase<T>;
  friend class internal::SendCase<T>;
  struct NilTag {};
  explicit Chan(NilTag) {}

  internal::ChanState<T>* state(const char* op) const {
    if (!s_) Fatal(std::string("base::Chan: ") + op + " on the nil channel would block forever");
    return s_.get();
  }

  std::shared_ptr<internal::ChanState<T>> s_;
};

}  // namespace base

#endif  // BASE_CHAN_H_
