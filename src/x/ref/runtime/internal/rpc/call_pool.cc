#include "x/ref/runtime/internal/rpc/call_pool.h"

#include <utility>

namespace x::ref::runtime::internal::rpc {

namespace {

// Refusals waiting for the refusing thread; beyond them a flow is closed
// unanswered.
constexpr size_t kMaxRefusalsQueued = 256;

}  // namespace

callPool::callPool(const CallBudget& budget, Handler serve, Handler refuse)
    : budget_(budget),
      serve_(std::move(serve)),
      refuse_(std::move(refuse)),
      refusals_(kMaxRefusalsQueued) {
  refuser_ = base::Go("rpc-refuse", [this] {
    while (std::optional<FlowPtr> f = refusals_.Recv()) refuse_(std::move(*f));
  });
}

callPool::~callPool() { Close(); }

void callPool::Submit(FlowPtr f) {
  {
    base::MutexLock l(&mu_);
    const ::y42::flow::ManagedConn* conn = f->Conn().get();
    int& n = perConn_[conn];
    bool admitted = false;
    if (n < budget_.MaxCallsPerConn) {
      if (running_ < budget_.MaxCalls) {
        ++n;
        ++running_;
        threads_.Add(1);
        // The task holds its own reference, so that a flow whose thread could
        // not start is still here to be refused.
        if (base::GoDetached("rpc-call", [this, f]() mutable { run(std::move(f)); })) return;
        --n;
        --running_;
        threads_.Done();
      } else if (static_cast<int>(queue_.size()) < budget_.MaxQueued) {
        ++n;
        queue_.push_back(std::move(f));
        admitted = true;
      }
    }
    if (admitted) return;
    if (n == 0) perConn_.erase(conn);
  }
  refuse(std::move(f));
}

void callPool::refuse(FlowPtr f) {
  if (!refusals_.TrySend(f)) (void)f->Close();
}

void callPool::run(FlowPtr f) {
  for (;;) {
    serve_(f);
    const ::y42::flow::ManagedConn* conn = f->Conn().get();
    // What the call held goes before the next one starts, outside the lock.
    f.reset();
    base::MutexLock l(&mu_);
    if (auto it = perConn_.find(conn); it != perConn_.end() && --it->second <= 0) {
      perConn_.erase(it);
    }
    if (queue_.empty()) {
      --running_;
      break;
    }
    f = std::move(queue_.front());
    queue_.pop_front();
  }
  threads_.Done();
}

void callPool::Close() {
  if (closed_) return;
  closed_ = true;
  threads_.Wait();
  refusals_.Close();
  refuser_.Join();
}

int callPool::RunningForTesting() const {
  base::MutexLock l(&mu_);
  return running_;
}

int callPool::QueuedForTesting() const {
  base::MutexLock l(&mu_);
  return static_cast<int>(queue_.size());
}

}  // namespace x::ref::runtime::internal::rpc
