/*
 * Turns a list of mounted servers into the order in which to prefer them, dropping those whose
 * endpoint does not parse or whose protocol has no rank. filterAndOrderServers obtains the
 * networks, has mkSortableServer give a server its protocol rank and locality, then sorts by rank
 * first and locality second. Host networks and computed results live in one process-wide
 * orderCache under a single mutex. A closed cacheValid signal marks the networks as stale, so
 * refreshCache must run before they are copied out.
 */
#include "x/ref/runtime/internal/rpc/server_order.h"

#include <algorithm>
#include <unordered_map>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "x/lib/netstate/netstate.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "y42/naming/naming.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::rpc {

namespace naming = ::y42::naming;
namespace netconfig = ::x::lib::netconfig;
namespace netstate = ::x::lib::netstate;

namespace {

constexpr size_t kMaxCachedServers = 2048;

// With n entries the first ranks n and the last 1, so here unixfd is 5, wsh 4, tcp4 3, tcp 2 and
// the "*" catch-all 1.
const protocolRankMap& defaultPreferredProtocolOrder() {
  static const protocolRankMap* m =
      new protocolRankMap(mkProtocolRankMap({"unixfd", "wsh", "tcp4", "tcp", "*"}));
  return *m;
}

struct orderCache {
  base::Mutex cacheMu;
  std::vector<ipNetwork> ipNetworksCache GUARDED_BY(cacheMu);
  // Closed while the networks above are out of date; closed at first, so
  // that the first ordering reads them.
  base::SignalPtr cacheValid GUARDED_BY(cacheMu) = base::ClosedSignal();
  // Keyed by server name, a comma and the joined protocol list, since the same server ranks
  // differently under another preference list.
  std::unordered_map<std::string, sortableServer> serversCache GUARDED_BY(cacheMu);
  hostNetworksReader reader GUARDED_BY(cacheMu);  // tests' stand-in; none: ipNetworks
};

// Allocated once and never deleted, so it stays usable by code that still runs during process
// exit.
orderCache& cache() {
  static orderCache* c = new orderCache();
  return *c;
}

base::Error refreshCache() {
  orderCache& c = cache();
  base::MutexLock l(&c.cacheMu);
  if (!c.cacheValid->Closed()) return base::Error();
  // The read happens with cacheMu held, so concurrent orderings wait for this result instead of
  // each reading the networks themselves.
  base::Result<hostNetworks> r = c.reader ? c.reader() : ipNetworks();
  // On failure the previous networks and the closed signal stay, so the
  // next ordering reads again; caching the failure's empty answer would
  // leave every later server's locality unknown for good.
  if (!r.ok()) return r.error();
  c.ipNetworksCache = std::move(r->nets);
  // A reader that supplies no signal gets a fresh one that nothing here closes, so its networks
  // stay until setHostNetworksForTesting resets the cache.
  c.cacheValid = r->valid ? std::move(r->valid) : base::NewSignal();
  // Cached entries carry a locality worked out from the old networks, so they must go when the
  // networks change.
  c.serversCache.clear();
  return base::Error();
}

base::Result<sortableServer> mkSortableServer(const naming::MountedServer& server,
                                              const protocolRankMap& ranks,
                                              const std::string& protocolsKey,
                                              const std::vector<ipNetwork>& ipnets) {
  orderCache& c = cache();
  const std::string key = server.Server + "," + protocolsKey;
  {
    // The lock covers only the lookup and, later, the insert. Two threads may therefore compute
    // the same key at once, and the later one overwrites the entry.
    base::MutexLock l(&c.cacheMu);
    auto it = c.serversCache.find(key);
    if (it != c.serversCache.end()) return it->second;
  }
  base::Result<naming::Endpoint> ep = name2endpoint(server.Server);
  if (!ep.ok()) return errMalformedEndpoint.New(nullptr, ep.error());
  base::Result<int> rank = protocol2rank(ep->GetAddr().Network(), ranks);
  // Errors return before the insert, so a rejected server is parsed and ranked again on the next
  // call.
  if (!rank.ok()) return rank.error();
  base::MutexLock l(&c.cacheMu);
  // Evicts whichever entry the map happens to iterate first, not the oldest; this only bounds
  // memory, as an evicted server is recomputed when next seen.
  if (c.serversCache.size() >= kMaxCachedServers) c.serversCache.erase(c.serversCache.begin());
  sortableServer s{server, *rank, locality(*ep, ipnets)};
  c.serversCache[key] = s;
  return s;
}

}  // namespace

std::string sortableServer::String() const { return base::Sprintf("%v", server); }

// A repeated protocol keeps its last position: {"tcp", "wsh", "tcp"} gives wsh 2 and tcp 1. An
// empty list gives an empty map.
protocolRankMap mkProtocolRankMap(const std::vector<std::string>& list) {
  protocolRankMap m;
  const int n = static_cast<int>(list.size());
  for (int i = 0; i < n; ++i) m[list[i]] = n - i;
  return m;
}

// Tries the exact name, then the name without its 4 or 6, then "*". With the default ranks, tcp6
// falls back to tcp and gets 2, while ws4 finds no ws and gets 1 from "*". Without a "*" entry, an
// empty protocol gets -1, below any listed one, and an unknown protocol is an error.
base::Result<int> protocol2rank(const std::string& protocol, const protocolRankMap& ranks) {
  if (auto it = ranks.find(protocol); it != ranks.end()) return it->second;
  static const char* const kFallbacks[] = {"wsh4", "wsh6", "tcp4", "tcp6", "ws4", "ws6"};
  for (const char* p : kFallbacks) {
    if (protocol != p) continue;
    if (auto it = ranks.find(protocol.substr(0, protocol.size() - 1)); it != ranks.end()) {
      return it->second;
    }
    break;
  }
  if (auto it = ranks.find("*"); it != ranks.end()) return it->second;
  if (protocol.empty()) return -1;
  return errUndesiredProtocol.New(nullptr, protocol);
}

base::Result<naming::Endpoint> name2endpoint(const std::string& name) {
  if (!name.empty() && name[0] == '/') {
    return naming::ParseEndpoint(naming::SplitAddressName(name).first);
  }
  return naming::ParseEndpoint(name);
}

// The mask length selects the comparison: 4 bytes needs both addresses to be IPv4, 16 bytes needs
// both to be of the same family, and any other length matches nothing.
bool networkContains(const ipNetwork& net, const netconfig::IP& ip) {
  if (ip.IsNone() || net.Addr.IsNone()) return false;
  std::string a, n;
  if (net.Mask.size() == 4) {
    if (!ip.IsV4() || !net.Addr.IsV4()) return false;
    a = ip.Bytes4();
    n = net.Addr.Bytes4();
  } else if (net.Mask.size() == 16) {
    if (ip.IsV4() != net.Addr.IsV4()) return false;
    a = ip.Bytes16();
    n = net.Addr.Bytes16();
  } else {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & net.Mask[i]) != (n[i] & net.Mask[i])) return false;
  }
  return true;
}

// Unknown means there was nothing to compare: no networks, or a host that is not an IP literal,
// since names are not resolved here.
serverLocality locality(const naming::Endpoint& ep, const std::vector<ipNetwork>& ipnets) {
  if (ipnets.empty()) return localityUnknown;
  std::string host, port;
  const std::string addr = ep.GetAddr().String();
  if (!netconfig::SplitHostPort(addr, &host, &port)) host = addr;
  std::optional<netconfig::IP> ip = netconfig::IP::Parse(host);
  if (!ip) return localityUnknown;
  for (const ipNetwork& n : ipnets) {
    if (networkContains(n, *ip)) return localityLocal;
  }
  return localityRemote;
}

base::Result<hostNetworks> ipNetworks() {
  base::Result<netstate::AllAddresses> all = netstate::GetAllAddresses();
  if (!all.ok()) return all.error();
  hostNetworks out;
  for (const auto& a : all->Addrs) {
    std::optional<ipNetwork> n = netconfig::ParseCIDR(a->String());
    // One unparsable address fails the whole read rather than yielding a partial list, which would
    // make local servers look remote.
    if (!n) return base::NewError(base::Sprintf("invalid CIDR address: %s", a->String()));
    out.nets.push_back(std::move(*n));
  }
  out.valid = all->Valid;
  return out;
}

base::Result<std::vector<naming::MountedServer>> filterAndOrderServers(
    const std::vector<naming::MountedServer>& servers, const std::vector<std::string>& protocols,
    const std::optional<std::vector<ipNetwork>>& ipnets) {
  std::vector<ipNetwork> nets;
  // Networks passed in, even an empty list, are used as given and skip the host read.
  if (ipnets) {
    nets = *ipnets;
  } else {
    if (base::Error err = refreshCache()) return err;
    orderCache& c = cache();
    base::MutexLock l(&c.cacheMu);
    // Copied under the lock so that a refresh by another thread cannot change the list while
    // servers are being processed.
    nets = c.ipNetworksCache;
  }
  protocolRankMap own = mkProtocolRankMap(protocols);
  const protocolRankMap& ranks = own.empty() ? defaultPreferredProtocolOrder() : own;
  const std::string protocolsKey = base::Join(protocols, ",");

  std::vector<sortableServer> list;
  ::y42::yerror::SubErrs dropped;
  for (const naming::MountedServer& s : servers) {
    base::Result<sortableServer> ss = mkSortableServer(s, ranks, protocolsKey, nets);
    if (!ss.ok()) {
      // These errors reach the caller only if no server survives; otherwise the bad servers are
      // left out silently.
      dropped.push_back({"server=" + s.Server, ss.error(), ::y42::yerror::ShowInMessage});
      continue;
    }
    list.push_back(std::move(*ss));
  }
  if (list.empty()) {
    base::Error err = errNoCompatibleServers.New(nullptr);
    if (!dropped.empty()) err = ::y42::yerror::AddSubErrs(err, nullptr, std::move(dropped));
    return err;
  }
  // Rank outweighs locality: by default a remote wsh server (4) precedes a local tcp one (2).
  // Equal ranks put the larger serverLocality value first, so the enumerators' order matters, and
  // full ties keep their input order.
  std::stable_sort(list.begin(), list.end(), [](const sortableServer& a, const sortableServer& b) {
    if (a.protocolRank == b.protocolRank) return a.locality > b.locality;
    return a.protocolRank > b.protocolRank;
  });
  std::vector<naming::MountedServer> out;
  out.reserve(list.size());
  for (sortableServer& s : list) out.push_back(std::move(s.server));
  return out;
}

// An empty reader restores ipNetworks. The closed signal makes the next ordering that needs host
// networks read them afresh.
void setHostNetworksForTesting(hostNetworksReader reader) {
  orderCache& c = cache();
  base::MutexLock l(&c.cacheMu);
  c.reader = std::move(reader);
  c.ipNetworksCache.clear();
  c.cacheValid = base::ClosedSignal();
  c.serversCache.clear();
}

size_t cachedServersForTesting() {
  orderCache& c = cache();
  base::MutexLock l(&c.cacheMu);
  return c.serversCache.size();
}

}  // namespace x::ref::runtime::internal::rpc
