#include "x/ref/runtime/internal/flow/conn/readq.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/select.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"

namespace x::ref::runtime::internal::flow::conn {

namespace context = ::y42::context;

namespace {
constexpr size_t kInitialRing = 10;
// How long a reader looks for data before it sleeps: about what one thread
// waking another costs on a busy machine.
constexpr auto kSpin = std::chrono::microseconds(50);
}  // namespace

readq::readq(uint64_t id, releaser* conn) : id_(id), conn_(conn) {
  base::MutexLock l(&mu_);
  bufs_.resize(kInitialRing);
}

base::Error readq::put(const context::Ptr& ctx, std::vector<Payload> parts) {
  uint64_t l = 0;
  for (const Payload& p : parts) l += payloadSize(p);
  if (l == 0) return base::Error();
  bool wake;
  base::SignalPtr readable;
  {
    base::MutexLock lock(&mu_);
    if (closed_) return base::Error();
    const uint64_t bytes = static_cast<uint64_t>(size_) + l;
    const uint64_t parts_held = static_cast<uint64_t>(nbufs_) + parts.size();
    if (bytes > kDefaultBufferSize ||
        bytes + kQueuedMessageOverhead * parts_held > kMaxQueuedCost) {
      return ErrCounterOverflow.New(ctx);
    }
    reserveLocked(static_cast<size_t>(nbufs_) + parts.size());
    for (Payload& p : parts) {
      bufs_[e_] = std::move(p);
      e_ = (e_ + 1) % bufs_.size();
    }
    nbufs_ += static_cast<int64_t>(parts.size());
    wake = size_ == 0;
    size_ += static_cast<int64_t>(l);
    stirs_.fetch_add(1, std::memory_order_release);
    readable = std::move(readable_);
    readable_ = nullptr;
  }
  if (readable != nullptr) readable->Close();  // its callbacks may take locks of their own
  // Outside mu_, so that the woken reader does not block on it at once. A
  // signal that arrives after the reader emptied the queue again, or after
  // close, costs a spurious look at the queue at most.
  if (wake) notify_.TrySend(true);
  return base::Error();
}

void readq::reserveLocked(size_t n) {
  if (n < bufs_.size()) return;
  std::vector<Payload> ring(2 * n);
  size_t copied = 0;
  for (size_t i = b_; copied < static_cast<size_t>(nbufs_); i = (i + 1) % bufs_.size()) {
    ring[copied++] = std::move(bufs_[i]);
  }
  bufs_ = std::move(ring);
  b_ = 0;
  e_ = copied;
}

bool readq::spinLocked(const context::Ptr& ctx) {
  const uint64_t seen = stirs_.load(std::memory_order_relaxed);
  mu_.Unlock();
  const base::SignalPtr done = ctx->Done();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  bool stirred = false;
  for (int i = 0;; ++i) {
    if (stirs_.load(std::memory_order_acquire) != seen) {
      stirred = true;
      break;
    }
    if ((i & 15) == 15 &&
        ((done != nullptr && done->Closed()) || std::chrono::steady_clock::now() >= until)) {
      break;
    }
    std::this_thread::yield();  // a runnable task of the machine goes first
  }
  mu_.Lock();
  return stirred;
}

base::Error readq::waitLocked(const context::Ptr& ctx) {
  base::Error err;
  // A reply often comes within a wake-up's time: look for it a little while
  // before going to sleep, which saves both the sleep and the wake-up.
  if (size_ == 0 && !closed_ && spinLocked(ctx) && size_ != 0) {
    // The put's signal is stale now; take it so the next wait sleeps at once
    // (one that comes later only costs a spurious look).
    notify_.TryRecv();
  }
  while (size_ == 0 && !err) {
    mu_.Unlock();
    base::Select()
        .Recv(notify_,
              [&](std::optional<bool> v) {
                if (!v) err = base::EndOfStream();
              })
        .OnSignal(ctx->Done(), [&] { err = base::EndOfStream(); })
        .Run();
    mu_.Lock();
  }
  if (err == base::EndOfStream() && nbufs_ > 0) err = base::Error();
  return err;
}

void readq::report(const context::Ptr& ctx, uint64_t n) {
  if (conn_ != nullptr) conn_->release(ctx, id_, n);
}

std::pair<size_t, base::Error> readq::read(const context::Ptr& ctx, std::span<char> p, bool wait) {
  size_t n = 0;
  base::Error err;
  {
    base::MutexLock l(&mu_);
    if (!wait && size_ == 0) {
      err = closed_ && nbufs_ == 0 ? base::EndOfStream() : errNothingQueued();
    } else {
      err = waitLocked(ctx);
    }
    if (!err) {
      Payload& first = bufs_[b_];
      std::string_view v = payloadView(first);
      n = std::min(v.size(), p.size());
      if (n > 0) std::memcpy(p.data(), v.data(), n);
      if (n < v.size()) {
        first = payloadSlice(first, n);
      } else {
        first = Payload();
        --nbufs_;
        b_ = (b_ + 1) % bufs_.size();
      }
      size_ -= static_cast<int64_t>(n);
    }
  }
  report(ctx, n);
  return {n, err};
}

base::Result<Payload> readq::get(const context::Ptr& ctx) {
  Payload out;
  base::Error err;
  {
    base::MutexLock l(&mu_);
    err = waitLocked(ctx);
    if (!err) {
      out = std::move(bufs_[b_]);
      bufs_[b_] = Payload();
      b_ = (b_ + 1) % bufs_.size();
      size_ -= static_cast<int64_t>(payloadSize(out));
      --nbufs_;
    }
  }
  report(ctx, err ? 0 : payloadSize(out));
  if (err) return err;
  return out;
}

bool readq::close(const context::Ptr&) {
  base::SignalPtr readable;
  {
    base::MutexLock l(&mu_);
    if (closed_) return false;
    closed_ = true;
    stirs_.fetch_add(1, std::memory_order_release);
    notify_.Close();
    readable = std::move(readable_);
    readable_ = nullptr;
  }
  if (readable != nullptr) readable->Close();
  return true;
}

base::SignalPtr readq::readable() {
  base::MutexLock l(&mu_);
  if (size_ > 0 || closed_) return base::ClosedSignal();
  if (readable_ == nullptr) readable_ = base::NewSignal();
  return readable_;
}

size_t readq::capacityForTest() {
  base::MutexLock l(&mu_);
  return bufs_.size();
}

int64_t readq::sizeForTest() {
  base::MutexLock l(&mu_);
  return size_;
}

}  // namespace x::ref::runtime::internal::flow::conn
