// Network configuration: tells callers that the host's links or addresses
// have changed, and reads the kernel's IP routing table.
//
// NotifyChange hands out the process-wide change signal. The first call
// opens a netlink routing socket and starts one watcher task for the life of
// the process; the first link or address event of a burst opens a 3-second
// window, at whose end the signal is closed and a fresh one takes its place
// (later events in the window neither extend it nor open another). Callers
// wait, then ask again for the next change:
//
//   for (;;) {
//     base::Result<base::SignalPtr> ch = netconfig::NotifyChange();
//     if (!ch.ok()) return Log(ch.error());   // no socket: give up watching
//     (*ch)->Wait();
//     Reread();
//   }
//
// Route messages on the socket are not events. A failure to open the socket
// is kept: every later NotifyChange returns the same error.
#ifndef X_LIB_NETCONFIG_NETCONFIG_H_
#define X_LIB_NETCONFIG_NETCONFIG_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "base/signal_fwd.h"
#include "x/lib/netconfig/ip.h"

namespace x::lib::netconfig {

// One route of the kernel's table. Shared and never changed once made.
struct IPRoute {
  IPNet Net;             // destination
  IP Gateway;            // none when the route has no gateway
  IP PreferredSource;    // none when the route names none
  int64_t IfcIndex = 0;  // outgoing interface: the whole 32-bit value
};

using IPRouteRef = std::shared_ptr<const IPRoute>;

// The current change signal, or the error met opening the routing socket.
base::Result<base::SignalPtr> NotifyChange();

// The routes of every table, in dump order; with defaultOnly, only default
// routes. A failed dump is logged and gives no routes.
std::vector<IPRouteRef> GetIPRoutes(bool defaultOnly);

// True for 0.0.0.0/0 and ::/0: a zero destination with an all-zero mask.
bool IsDefaultIPRoute(const IPRoute& route);

}  // namespace x::lib::netconfig

#endif  // X_LIB_NETCONFIG_NETCONFIG_H_
