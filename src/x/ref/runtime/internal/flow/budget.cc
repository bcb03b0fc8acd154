/*
 * Keeps one process-wide budget behind a mutex and passes it in and out by value, so a caller's
 * copy never changes under it.
 */
#include "x/ref/runtime/internal/flow/budget.h"

#include <algorithm>

#include "base/mutex.h"

namespace x::ref::runtime::internal::flow {

namespace {

struct budgetState {
  base::Mutex mu;
  PeerBudget budget GUARDED_BY(mu);
};

// Immortal: listeners may read it until the process ends.
budgetState& State() {
  static budgetState* s = new budgetState;
  return *s;
}

}  // namespace

PeerBudget GetPeerBudget() {
  budgetState& s = State();
  base::MutexLock l(&s.mu);
  return s.budget;
}

void SetPeerBudget(const PeerBudget& b) {
  PeerBudget v = b;
  // Raises each limit to at least 1: 0 or -5 becomes 1, while 4 stays 4.
  v.HandshakesPerListener = std::max(v.HandshakesPerListener, 1);
  v.HandshakesPerAddress = std::max(v.HandshakesPerAddress, 1);
  v.FlowsPerConn = std::max(v.FlowsPerConn, 1);
  budgetState& s = State();
  base::MutexLock l(&s.mu);
  s.budget = v;
}

}  // namespace x::ref::runtime::internal::flow
