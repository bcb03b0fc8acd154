#include "x/ref/runtime/internal/lib/dependency/dependency.h"

namespace x::ref::runtime::internal::lib::dependency {
namespace {

// The key of the sentinel that every registration depends on.
const char kAll = 0;

}  // namespace

// Every field is guarded by the graph's mu_.
struct Graph::node {
  int dependents = 0;
  base::CondVar cond;
  std::vector<std::shared_ptr<node>> dependsOn;
};

Graph::Graph() {
  base::MutexLock l(mu_);
  nodes_[&kAll] = std::make_shared<node>();
}

Graph::~Graph() = default;

base::Error Graph::Depend(Key obj, const std::vector<Key>& on) {
  base::MutexLock l(mu_);
  std::vector<std::shared_ptr<node>> deps;
  deps.reserve(on.size() + 1);
  for (Key k : on) {
    auto it = nodes_.find(k);
    if (it == nodes_.end()) return NotFoundError();
    deps.push_back(it->second);
  }
  auto all = nodes_.find(&kAll);
  if (all == nodes_.end()) return NotFoundError();
  deps.push_back(all->second);
  for (const auto& d : deps) d->dependents++;
  std::shared_ptr<node>& n = nodes_[obj];
  if (n == nullptr) n = std::make_shared<node>();
  n->dependsOn.insert(n->dependsOn.end(), deps.begin(), deps.end());
  return {};
}

std::function<void()> Graph::CloseAndWait(Key obj) {
  base::MutexLock l(mu_);
  auto it = nodes_.find(obj);
  if (it == nodes_.end()) return [] {};
  std::shared_ptr<node> n = it->second;
  // Gone before the wait, so that nothing new can come to depend on it.
  nodes_.erase(it);
  while (n->dependents > 0) n->cond.Wait(&mu_);
  return [this, n] { release(n.get()); };
}

void Graph::release(node* n) {
  base::MutexLock l(mu_);
  for (const auto& d : n->dependsOn) {
    if (--d->dependents == 0) d->cond.SignalAll();
  }
  // Running the same done operation twice must not release twice.
  n->dependsOn.clear();
}

void Graph::CloseAndWaitForAll() { CloseAndWait(&kAll); }

}  // namespace x::ref::runtime::internal::lib::dependency
