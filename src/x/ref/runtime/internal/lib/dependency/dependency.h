// The runtime's registry of long-lived objects and what each depends on, so
// that at shutdown every object is stopped only after every object that
// depends on it has finished stopping.
//
//   dependency::Graph g;
//   g.Depend(client.get(), {});                    // created
//   g.Depend(server.get(), {client.get()});
//   ...
//   // each object's closing task:
//   std::function<void()> done = g.CloseAndWait(client.get());  // waits for server
//   client->Close();
//   done();                                       // releases what client depends on
//   ...
//   g.CloseAndWaitForAll();                       // shutdown: every done has run
//
// Objects are keyed by identity (any address; an object with none uses the
// address of a private marker). Callers never make an object depend on
// itself, directly or through others; the graph does not look for cycles.
//
// Thread safety: every operation, the done operation included, runs under
// the graph's one mutex; CloseAndWait for different objects may run on
// different threads at once, each waiting only on its own node.
#ifndef X_REF_RUNTIME_INTERNAL_LIB_DEPENDENCY_DEPENDENCY_H_
#define X_REF_RUNTIME_INTERNAL_LIB_DEPENDENCY_DEPENDENCY_H_

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace x::ref::runtime::internal::lib::dependency {

// The error of Depend when a dependency is missing (never registered, or
// already closing) or the graph is closing. Compared by identity.
inline const base::SingletonError NotFoundError{
    "Attempting to create an object whose dependency has already been terminated."};

class Graph {
 public:
  using Key = const void*;

  Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  ~Graph();

  // Registers obj as depending on every object of on (a repeated object
  // counts twice). Fails with NotFoundError, changing nothing, when an object
  // of on is not registered or CloseAndWaitForAll has begun. Registering obj
  // again adds dependencies to its node.
  base::Error Depend(Key obj, const std::vector<Key>& on) EXCLUDES(mu_);

  // Removes obj (so Depend naming it fails from now on) and blocks until
  // every registered dependency on it has been released. The caller then
  // stops obj and calls the result once, releasing obj's own dependencies
  // (a second call does nothing). For an unregistered obj returns at once
  // with a done operation that does nothing.
  std::function<void()> CloseAndWait(Key obj) EXCLUDES(mu_);

  // Closes the graph to registrations and blocks until the done operation of
  // every registration so far has run.
  void CloseAndWaitForAll() EXCLUDES(mu_);

 private:
  struct node;
  void release(node* n) EXCLUDES(mu_);

  base::Mutex mu_;
  std::map<Key, std::shared_ptr<node>> nodes_ GUARDED_BY(mu_);
};

}  // namespace x::ref::runtime::internal::lib::dependency

#endif  // X_REF_RUNTIME_INTERNAL_LIB_DEPENDENCY_DEPENDENCY_H_
