// The ordering of a mount entry's servers before a client dials them (and
// before a server uses a resolved proxy): servers whose name is no endpoint,
// or whose protocol is not wanted, are dropped; the rest are ordered by the
// caller's preferred protocols and then by locality: servers on one of the
// host's own IP networks before the others, and those before servers named
// by host name.
//
//   base::Result<std::vector<naming::MountedServer>> ordered =
//       filterAndOrderServers(entry.Servers, {"wsh", "tcp"});
//
// Without a preference list the default order "unixfd", "wsh", "tcp4",
// "tcp", "*" applies ("*" ranks every protocol without a rank of its own).
// "wsh4", "wsh6", "tcp4", "tcp6", "ws4" and "ws6" take the rank of their
// base protocol when they have none; the empty protocol ranks after all.
//
// A process-wide cache keeps each server's rank and locality per preference
// list (at most 2048 entries, one arbitrary entry evicted per insertion when
// full) and the host's networks, read again at the first ordering after the
// network state says they changed. A failed read keeps what was cached and
// is tried again at the next ordering, which fails meanwhile.
//
// Thread-safe: cacheMu guards the cached networks, their validity signal and
// the servers; it is held for the whole refresh, for a lookup, and for an
// insertion, never while parsing or ranking.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_SERVER_ORDER_H_
#define X_REF_RUNTIME_INTERNAL_RPC_SERVER_ORDER_H_

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/signal_fwd.h"
#include "x/lib/netconfig/ip.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/glob_reply.h"

namespace x::ref::runtime::internal::rpc {

using ipNetwork = ::x::lib::netconfig::IPNet;

// The servers that survive, best first. protocols may be empty; ipnets, when
// given, stand in for the host's networks (and the cached ones are neither
// read nor refreshed). A dropped server is a sub-error "server=<name>" of
// errNoCompatibleServers, returned only when none survives.
base::Result<std::vector<::y42::naming::MountedServer>> filterAndOrderServers(
    const std::vector<::y42::naming::MountedServer>& servers,
    const std::vector<std::string>& protocols,
    const std::optional<std::vector<ipNetwork>>& ipnets = std::nullopt);

// Where a server is, seen from this host.
enum serverLocality : int { localityUnknown = 0, localityRemote = 1, localityLocal = 2 };

struct sortableServer {
  ::y42::naming::MountedServer server;
  int protocolRank = 0;
  serverLocality locality = localityUnknown;
  std::string String() const;
};

using protocolRankMap = std::map<std::string, int>;

// The rank of each name: n for the first of n, 1 for the last; a name
// listed twice keeps its later rank. Empty for an empty list.
protocolRankMap mkProtocolRankMap(const std::vector<std::string>& list);
// The rank of protocol under ranks, or errUndesiredProtocol.
base::Result<int> protocol2rank(const std::string& protocol, const protocolRankMap& ranks);
// The endpoint of a server name: rooted names by their address part.
base::Result<::y42::naming::Endpoint> name2endpoint(const std::string& name);
serverLocality locality(const ::y42::naming::Endpoint& ep, const std::vector<ipNetwork>& ipnets);
// Whether net holds ip (an IPv4 address only in an IPv4 network).
bool networkContains(const ipNetwork& net, const ::x::lib::netconfig::IP& ip);

// The host's networks and the signal that closes when they change.
struct hostNetworks {
  std::vector<ipNetwork> nets;
  base::SignalPtr valid;
};
using hostNetworksReader = std::function<base::Result<hostNetworks>()>;

// The host's networks as the network state gives them.
base::Result<hostNetworks> ipNetworks();

// Tests: reads the host's networks with reader (the network state's when
// null) and empties the cache, whose networks are then read at the next
// ordering.
void setHostNetworksForTesting(hostNetworksReader reader);
// Tests: the number of cached servers.
size_t cachedServersForTesting();

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_SERVER_ORDER_H_
