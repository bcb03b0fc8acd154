// The snapshot behind the module's queries, with the system readers
// injectable so that tests can count and fail the reads.
#ifndef X_LIB_NETSTATE_NETSTATE_INTERNAL_H_
#define X_LIB_NETSTATE_NETSTATE_INTERNAL_H_

#include <functional>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "x/lib/netstate/netstate.h"

namespace x::lib::netstate::internal {

// Lists the host's interfaces with their addresses (no routes), in the
// platform's order.
using InterfaceLister = std::function<base::Result<std::vector<InterfacePtr>>()>;
// Dumps every route; reports no error (a failed dump gives none).
using RouteReader = std::function<std::vector<netconfig::IPRouteRef>()>;

// The interfaces and addresses from the kernel's link and address dumps.
base::Result<std::vector<InterfacePtr>> ListInterfaces();

struct NetState {
  std::vector<InterfacePtr> interfaces;
  RouteTable routes;
  base::SignalPtr valid;
};

class netstateCache {
 public:
  netstateCache(InterfaceLister lister, RouteReader routes);

  // Refreshes when not current, then returns the snapshot. A query may
  // return a snapshot whose valid signal has just closed: callers that wait
  // on it simply query again.
  base::Result<NetState> getNetState() EXCLUDES(mu_);
  void invalidate() EXCLUDES(mu_);

 private:
  base::Error refresh() EXCLUDES(mu_);

  const InterfaceLister lister_;
  const RouteReader routes_reader_;

  base::SharedMutex mu_;
  bool current_ GUARDED_BY(mu_) = false;
  std::vector<InterfacePtr> interfaces_ GUARDED_BY(mu_);
  RouteTable routes_ GUARDED_BY(mu_);
  base::SignalPtr valid_ GUARDED_BY(mu_);
};

}  // namespace x::lib::netstate::internal

#endif  // X_LIB_NETSTATE_NETSTATE_INTERNAL_H_
