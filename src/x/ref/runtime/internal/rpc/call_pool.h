// The server's pool of call threads: every flow a server accepts is served
// on one of at most CallBudget::MaxCalls threads, or waits in a queue of at
// most MaxQueued for one; one connection has at most MaxCallsPerConn flows
// served or waiting. A flow beyond that is refused: handed to the pool's
// one refusing thread (with a bounded queue of its own), or, when even
// that is full, closed.
//
//   callPool pool(budget, [](FlowPtr f) { serveFlow(f, st); },
//                 [](FlowPtr f) { refuseFlow(f, st); });
//   while (...) pool.Submit(accepted);
//   pool.Close();  // every flow taken has been served or refused
#ifndef X_REF_RUNTIME_INTERNAL_RPC_CALL_POOL_H_
#define X_REF_RUNTIME_INTERNAL_RPC_CALL_POOL_H_

#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/waitgroup.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "y42/flow/model.h"

namespace x::ref::runtime::internal::rpc {

class callPool {
 public:
  using FlowPtr = std::shared_ptr<::y42::flow::Flow>;
  using Handler = std::function<void(FlowPtr)>;

  // serve runs on a pool thread for each admitted flow, refuse on the
  // refusing thread for each refused one.
  callPool(const CallBudget& budget, Handler serve, Handler refuse);
  ~callPool();
  callPool(const callPool&) = delete;
  callPool& operator=(const callPool&) = delete;

  // Takes an accepted flow: serves it, queues it or refuses it. Never
  // blocks on the flow.
  void Submit(FlowPtr f) EXCLUDES(mu_);

  // Waits until every flow taken has been served or refused, then ends the
  // refusing thread. No Submit may follow.
  void Close();

  // For tests: threads serving now, flows queued now.
  int RunningForTesting() const EXCLUDES(mu_);
  int QueuedForTesting() const EXCLUDES(mu_);

 private:
  // Serves f and then queued flows, on a pool thread.
  void run(FlowPtr f);
  void refuse(FlowPtr f);

  const CallBudget budget_;
  const Handler serve_;
  const Handler refuse_;

  mutable base::Mutex mu_;
  int running_ GUARDED_BY(mu_) = 0;
  std::deque<FlowPtr> queue_ GUARDED_BY(mu_);
  // Flows served or queued, by connection; an entry goes at zero.
  std::map<const ::y42::flow::ManagedConn*, int> perConn_ GUARDED_BY(mu_);

  base::WaitGroup threads_;  // pool threads running
  base::Chan<FlowPtr> refusals_;
  base::Task refuser_;
  bool closed_ = false;  // set by Close, on the submitting thread
};

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_CALL_POOL_H_
