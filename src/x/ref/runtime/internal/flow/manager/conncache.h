// The connection cache of a connection manager: every connection the
// manager dialed or accepted, found again by the peer's routing id, by the
// protocol and address that were dialed, or by the addresses that address
// resolves to. Internal to the manager.
//
//   ConnCache cache(idleExpiry);
//   auto found = cache.Find(ctx, remote, remote.Protocol, remote.Address, auth, transport);
//   if (!found.ok()) return found.error();       // no reservation is left behind
//   if (found->conn) {
//     cache.Unreserve(found->reservation);       // nothing to dial
//     return use(ConnOf(found->conn));
//   }
//   // found->reservation holds the address key: other finders of it wait.
//   auto c = dialAndHandshake(...);
//   cache.Insert(NewCachedConn(c), proxy);
//   cache.Unreserve(found->reservation);         // waiters now find c
//
// Reservations. Find reserves the protocol/address key it looks up, so that
// one dial per key runs at a time; a second finder of the key waits until
// the reservation is released (or its context ends, or the cache closes).
// The reservation is a token: Unreserve releases exactly the reservation it
// names, and only once. Releasing it again (the manager releases once after
// inserting and once more on every way out of a dial) does nothing, even
// when another finder has reserved the key in between.
//
// Choosing. Candidates are tried lowest RTT first; a closing connection is
// dropped from the cache when a lookup meets it; one whose peer entered lame
// duck is skipped but stays cached. The caller's peer authorizer must accept
// a candidate, except that an entry marked proxy is taken unasked when it
// only carries the dial to another routing id (the authorizer then vets the
// peer behind it in the inner handshake).
//
// Locking. mu_ guards all state. Authorization, resolution and every
// connection operation that may wait on the network (Close, EnterLameDuck)
// run without it: Close and KillConnections first take the connections out
// of the cache under mu_, so no lookup can return them, and close them after
// releasing it. The connection operations called under mu_ (RTT, Status,
// RemoteLameDuck, IsIdle, CloseIfIdle, LastUsed, IsEncapsulated,
// DebugString) take only the connection's own mutex briefly and never wait.
// Lock order: mu_ before a connection's mutex.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_CONNCACHE_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_CONNCACHE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "y42/context/context_fwd.h"
#include "y42/flow/model.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/routing_id.h"
#include "y42/security/blessings.h"
#include "y42/security/types.h"

namespace x::ref::runtime::internal::flow::manager {

// What the cache uses of a connection.
class cachedConn {
 public:
  virtual ~cachedConn() = default;
  // Closes with err and waits until the shutdown has finished.
  virtual void Close(const ::y42::context::Ptr& ctx, base::Error err) = 0;
  // Starts closing, without waiting, when idle; true when it did.
  virtual bool CloseIfIdle(const ::y42::context::Ptr& ctx, base::Duration idleExpiry) = 0;
  virtual std::string DebugString() const = 0;
  // The signal closes at the peer's acknowledgement or when closing starts.
  virtual base::SignalPtr EnterLameDuck(const ::y42::context::Ptr& ctx) = 0;
  virtual bool IsEncapsulated() const = 0;
  virtual bool IsIdle(const ::y42::context::Ptr& ctx, base::Duration idleExpiry) const = 0;
  virtual base::Time LastUsed() const = 0;
  virtual ::y42::naming::Endpoint LocalEndpoint() const = 0;
  virtual base::Duration RTT() const = 0;
  virtual ::y42::security::Blessings RemoteBlessings() const = 0;
  virtual ::y42::flow::Discharges RemoteDischarges() const = 0;
  virtual ::y42::naming::Endpoint RemoteEndpoint() const = 0;
  virtual bool RemoteLameDuck() const = 0;
  virtual conn::Status Status() const = 0;
  // Fires once the connection has closed; null when there is no such signal.
  virtual base::SignalPtr Closed() const { return nullptr; }
};

// The cache's view of a connection of the connection layer.
std::shared_ptr<cachedConn> NewCachedConn(std::shared_ptr<conn::Conn> c);
// The connection behind a view made by NewCachedConn; null for any other.
std::shared_ptr<conn::Conn> ConnOf(const std::shared_ptr<cachedConn>& c);

// A finder's hold on an address key. Copyable; releasing any copy releases
// the hold, and only the first release counts.
struct Reservation {
  std::string key;  // protocol "," address
  uint64_t id = 0;  // 0: no reservation
  bool valid() const { return id != 0; }
};

struct FindResult {
  std::shared_ptr<cachedConn> conn;  // null: nothing found
  std::vector<std::string> names;    // the peer's names the authorizer accepted
  std::vector<::y42::security::RejectedBlessing> rejected;
  // Set when Find reserved its address key (also when it then found a
  // connection there); the caller releases it with Unreserve.
  Reservation reservation;
};

class ConnCache {
 public:
  explicit ConnCache(base::Duration idleExpiry);
  ~ConnCache();
  ConnCache(const ConnCache&) = delete;
  ConnCache& operator=(const ConnCache&) = delete;

  // Keeps c under the protocol and address of its remote endpoint and under
  // its remote routing id, until it closes: a closed connection leaves the
  // cache at once (from the timer thread), so that its descriptor goes
  // with it. Fails with CacheClosed once closed.
  base::Error Insert(std::shared_ptr<cachedConn> c, bool proxy) EXCLUDES(mu_);
  // Keeps c under its remote routing id only.
  base::Error InsertWithRoutingID(std::shared_ptr<cachedConn> c, bool proxy) EXCLUDES(mu_);

  // Looks up by routing id, then by protocol and address (reserving that
  // key, waiting while another finder holds it), then by the addresses the
  // transport resolves it to. auth and transport may be null. Nothing found
  // is no error. On error no reservation is held: CacheClosed, or the
  // context's end while waiting for the key.
  base::Result<FindResult> Find(const ::y42::context::Ptr& ctx,
                                const ::y42::naming::Endpoint& remote, const std::string& protocol,
                                const std::string& address,
                                std::shared_ptr<::y42::flow::PeerAuthorizer> auth,
                                std::shared_ptr<::y42::flow::Protocol> transport) EXCLUDES(mu_);
  // Looks up by routing id only; reserves nothing.
  base::Result<FindResult> FindWithRoutingID(const ::y42::context::Ptr& ctx,
                                             const ::y42::naming::Endpoint& remote,
                                             std::shared_ptr<::y42::flow::PeerAuthorizer> auth)
      EXCLUDES(mu_);
  // Releases r if it still stands and wakes the finders waiting for its key.
  // An empty or already released reservation, or a closed cache, is fine.
  void Unreserve(const Reservation& r) EXCLUDES(mu_);

  // Retires closing connections, closes idle ones whose lame duck was
  // acknowledged, puts other idle ones into lame duck and, while killCount
  // is above zero, closes idle, then least recently used connections with
  // ConnKilledToFreeResources. Encapsulated connections are never killed.
  base::Error KillConnections(const ::y42::context::Ptr& ctx, int killCount) EXCLUDES(mu_);
  // Puts every connection into lame duck and waits for the acknowledgements
  // (or the context's end). The connections stay cached.
  void EnterLameDuckMode(const ::y42::context::Ptr& ctx) EXCLUDES(mu_);
  // Empties and closes the cache, closes every connection with CacheClosed
  // and waits for them; waiting finders fail with CacheClosed. Idempotent.
  void Close(const ::y42::context::Ptr& ctx) EXCLUDES(mu_);

  // "conncache closed", or the address and routing-id entries.
  std::string String() const EXCLUDES(mu_);
  // Exports "addr", "rid" and "dialing" below prefix; computed when read.
  void ExportStats(const std::string& prefix) EXCLUDES(mu_);

 private:
  struct connEntry {
    std::shared_ptr<cachedConn> conn;
    ::y42::naming::RoutingID rid;
    std::string addrKey;  // empty: kept by routing id only
    bool proxy = false;
  };
  using entryPtr = std::shared_ptr<connEntry>;
  struct reservation {
    uint64_t id = 0;
    base::SignalPtr released;  // fired when this reservation goes
  };

  struct statsLink;

  base::Error insert(std::shared_ptr<cachedConn> c, bool proxy, bool byAddress) EXCLUDES(mu_);
  // Takes the closed connection's entry out, if the cache still holds it.
  static void dropClosed(const std::shared_ptr<statsLink>& link, const std::weak_ptr<connEntry>& w);
  // The live candidates of the list under key, lowest RTT first; entries
  // whose connection is closing are removed from the cache on the way.
  template <typename K>
  std::vector<entryPtr> makeRTTEntriesLocked(const std::map<K, std::vector<entryPtr>>& m,
                                             const K& key) REQUIRES(mu_);
  std::vector<entryPtr> allEntriesLocked() const REQUIRES(mu_);
  void removeEntryLocked(const entryPtr& e) REQUIRES(mu_);
  // The first candidate the authorizer accepts; runs without mu_.
  static std::optional<FindResult> pickFirstAuthorizedConn(
      const ::y42::context::Ptr& ctx, const std::vector<entryPtr>& candidates,
      const ::y42::naming::Endpoint& remote,
      const std::shared_ptr<::y42::flow::PeerAuthorizer>& auth);
  std::string statsText(bool byAddress) const EXCLUDES(mu_);
  std::string dialingText() const EXCLUDES(mu_);

  const base::Duration idleExpiry_;
  // Fired by Close: wakes every finder waiting for a key.
  const base::SignalPtr closedSignal_ = base::NewSignal();
  // Fired once the first Close has closed every connection.
  const base::SignalPtr closeDone_ = base::NewSignal();
  // How statistics and closing connections reach the cache, which may be
  // gone by then.
  const std::shared_ptr<statsLink> link_;

  mutable base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::vector<entryPtr>> addrCache_ GUARDED_BY(mu_);
  std::map<::y42::naming::RoutingID, std::vector<entryPtr>> ridCache_ GUARDED_BY(mu_);
  std::map<std::string, reservation> started_ GUARDED_BY(mu_);
  uint64_t nextReservation_ GUARDED_BY(mu_) = 1;
};

}  // namespace x::ref::runtime::internal::flow::manager

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_CONNCACHE_H_
