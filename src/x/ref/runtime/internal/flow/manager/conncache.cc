/*
 * Keeps connections in two maps of shared entries, by routing id and by address key, and lets one
 * finder at a time hold a key while it dials. Lookups copy candidates out under mu_, then
 * authorize and resolve without it. Entries leave when a lookup or KillConnections meets them
 * closing, when KillConnections picks them, when their close signal fires, or when the cache
 * closes. Timers and statistics reach the cache through a link object with its own mutex, which
 * may outlive it.
 */
#include "x/ref/runtime/internal/flow/manager/conncache.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/select.h"
#include "base/timer.h"
#include "x/ref/lib/stats/func.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "y42/context/context.h"
#include "y42/naming/naming.h"

namespace x::ref::runtime::internal::flow::manager {

namespace naming = ::y42::naming;
namespace stats = ::x::ref::lib::stats;
using ::y42::flow::PeerAuthorizer;

namespace {

// Forwards each call to the connection it shares ownership of. ConnOf recognizes this class by its
// dynamic type to hand the connection back.
class connView final : public cachedConn {
 public:
  explicit connView(std::shared_ptr<conn::Conn> c) : c_(std::move(c)) {}

  void Close(const context::Ptr& ctx, base::Error err) override { c_->Close(ctx, std::move(err)); }
  bool CloseIfIdle(const context::Ptr& ctx, base::Duration idleExpiry) override {
    return c_->CloseIfIdle(ctx, idleExpiry);
  }
  std::string DebugString() const override { return c_->DebugString(); }
  base::SignalPtr EnterLameDuck(const context::Ptr& ctx) override { return c_->EnterLameDuck(ctx); }
  bool IsEncapsulated() const override { return c_->IsEncapsulated(); }
  bool IsIdle(const context::Ptr& ctx, base::Duration idleExpiry) const override {
    return c_->IsIdle(ctx, idleExpiry);
  }
  base::Time LastUsed() const override { return c_->LastUsed(); }
  naming::Endpoint LocalEndpoint() const override { return c_->LocalEndpoint(); }
  base::Duration RTT() const override { return c_->RTT(); }
  ::y42::security::Blessings RemoteBlessings() const override { return c_->RemoteBlessings(); }
  ::y42::flow::Discharges RemoteDischarges() const override { return c_->RemoteDischarges(); }
  naming::Endpoint RemoteEndpoint() const override { return c_->RemoteEndpoint(); }
  bool RemoteLameDuck() const override { return c_->RemoteLameDuck(); }
  conn::Status Status() const override { return c_->status(); }
  base::SignalPtr Closed() const override { return c_->Closed(); }

  const std::shared_ptr<conn::Conn>& get() const { return c_; }

 private:
  const std::shared_ptr<conn::Conn> c_;
};

// Inserting, looking up and reserving all build keys here, so they match by exact text: "tcp" and
// "host:80" give "tcp,host:80".
std::string addrKey(const std::string& protocol, const std::string& address) {
  return protocol + "," + address;
}

// Relies on the order of the enumerators: Closing and every status with a higher value count as
// closing.
bool closing(conn::Status s) { return s >= conn::Status::Closing; }

// Removes e from the list under key, dropping the list when it empties.
template <typename K, typename E>
void eraseFrom(std::map<K, std::vector<E>>& m, const K& key, const E& e) {
  auto it = m.find(key);
  // A missing key or entry is normal: a lookup and the close callback may both try to remove the
  // same entry.
  if (it == m.end()) return;
  auto& list = it->second;
  // The last element fills the gap, so the order is not kept: taking A out of [A, B, C] leaves [C,
  // B].
  auto pos = std::find(list.begin(), list.end(), e);
  if (pos == list.end()) return;
  *pos = list.back();
  list.pop_back();
  if (list.empty()) m.erase(it);
}

}  // namespace

std::shared_ptr<cachedConn> NewCachedConn(std::shared_ptr<conn::Conn> c) {
  return std::make_shared<connView>(std::move(c));
}

std::shared_ptr<conn::Conn> ConnOf(const std::shared_ptr<cachedConn>& c) {
  // A null c gives null too, as dynamic_cast of a null pointer is null.
  auto* v = dynamic_cast<connView*>(c.get());
  return v != nullptr ? v->get() : nullptr;
}

// What the exported statistics and the close callbacks reach the cache
// through: the cache may be gone while a statistic is still read or a
// cached connection still closes. Lock order: mu before the cache's mu_.
struct ConnCache::statsLink {
  base::Mutex mu;
  // Null from the start of the cache's destructor on; test it with mu held, and keep mu while
  // using the cache.
  ConnCache* cache GUARDED_BY(mu);
};

ConnCache::ConnCache(base::Duration idleExpiry)
    : idleExpiry_(idleExpiry), link_(std::make_shared<statsLink>()) {
  base::MutexLock l(&link_->mu);
  link_->cache = this;
}

// Waits for a statistic or close callback that is using the cache, since both hold the link's
// mutex throughout. Later ones see null and do nothing. This runs before the members are
// destroyed.
ConnCache::~ConnCache() {
  base::MutexLock l(&link_->mu);
  link_->cache = nullptr;
}

base::Error ConnCache::Insert(std::shared_ptr<cachedConn> c, bool proxy) {
  return insert(std::move(c), proxy, true);
}

base::Error ConnCache::InsertWithRoutingID(std::shared_ptr<cachedConn> c, bool proxy) {
  return insert(std::move(c), proxy, false);
}

base::Error ConnCache::insert(std::shared_ptr<cachedConn> c, bool proxy, bool byAddress) {
  // Read before c is moved into the entry.
  naming::Endpoint ep = c->RemoteEndpoint();
  auto e = std::make_shared<connEntry>();
  e->conn = std::move(c);
  e->rid = ep.RoutingID;
  e->proxy = proxy;
  if (byAddress) e->addrKey = addrKey(ep.Protocol, ep.Address);
  base::SignalPtr closed = e->conn->Closed();
  {
    base::MutexLock l(&mu_);
    // The connection is not closed on this path; only the entry's reference to it goes.
    if (closed_) return NewErrCacheClosed(nullptr);
    // There is no check for duplicates: inserting a connection twice makes two entries, which is
    // why Close filters repeated connections.
    if (byAddress) addrCache_[e->addrKey].push_back(e);
    ridCache_[e->rid].push_back(e);
  }
  // Without a signal the entry stays until a lookup or KillConnections removes it, or the cache
  // closes.
  if (closed == nullptr) return base::Error();
  // Weak, because a strong reference in the callback would let the connection's own signal keep
  // the connection alive.
  std::weak_ptr<connEntry> w = e;
  // The signal fires under the connection's own mutex, which is taken after
  // mu_, never before: the entry is dropped from the timer thread instead.
  uint64_t id = closed->OnClose(
      [link = link_, w] { base::AfterFunc(base::Duration(), [link, w] { dropClosed(link, w); }); });
  // No callback will come in this case, so the entry just added is taken out directly; mu_ is no
  // longer held, so dropClosed can lock it.
  if (id == 0) dropClosed(link_, w);  // closed already
  return base::Error();
}

void ConnCache::dropClosed(const std::shared_ptr<statsLink>& link,
                           const std::weak_ptr<connEntry>& w) {
  // Released last, after both locks: the connection may go with it.
  entryPtr e = w.lock();
  if (e == nullptr) return;
  base::MutexLock ll(&link->mu);
  if (link->cache == nullptr) return;
  base::MutexLock l(&link->cache->mu_);
  // Does nothing if the entry has already left the maps while someone still held a reference to
  // it.
  link->cache->removeEntryLocked(e);
}

void ConnCache::removeEntryLocked(const entryPtr& e) {
  // Uses the keys stored at insertion, so the lists are found without asking the connection again.
  eraseFrom(ridCache_, e->rid, e);
  if (!e->addrKey.empty()) eraseFrom(addrCache_, e->addrKey, e);
}

template <typename K>
std::vector<ConnCache::entryPtr> ConnCache::makeRTTEntriesLocked(
    const std::map<K, std::vector<entryPtr>>& m, const K& key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  std::vector<std::pair<base::Duration, entryPtr>> sorted;
  sorted.reserve(it->second.size());
  // Each RTT is read once, so the sort keys cannot change during the sort. The copied entries also
  // let the loop below remove from the list in the map.
  for (const entryPtr& e : it->second) sorted.emplace_back(e->conn->RTT(), e);
  // Equal RTTs keep their list order: A, B, C with 30, 10, 10 ms come out as B, C, A.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<entryPtr> out;
  for (auto& [rtt, e] : sorted) {
    if (closing(e->conn->Status())) {
      removeEntryLocked(e);  // it (and the list it names) may be gone now
      continue;
    }
    if (e->conn->RemoteLameDuck()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<FindResult> ConnCache::pickFirstAuthorizedConn(
    const context::Ptr& ctx, const std::vector<entryPtr>& candidates,
    const naming::Endpoint& remote, const std::shared_ptr<PeerAuthorizer>& auth) {
  // The candidates are a snapshot taken under mu_, so one may start closing before the caller gets
  // to use it.
  for (const entryPtr& e : candidates) {
    // A proxy entry only carries the dial on to the wanted routing id; the
    // authorizer vets that peer in the handshake inside it. Reached for
    // itself, the proxy is vetted like any peer.
    bool tunnels =
        e->proxy && remote.RoutingID != naming::NullRoutingID && remote.RoutingID != e->rid;
    // No authorizer is asked on this path, so names and rejected stay empty.
    if (!auth || tunnels) {
      FindResult r;
      r.conn = e->conn;
      return r;
    }
    // The remote endpoint is the one being dialed, while the local endpoint, blessings and
    // discharges come from the cached connection.
    auto a = auth->AuthorizePeer(ctx, e->conn->LocalEndpoint(), remote, e->conn->RemoteBlessings(),
                                 e->conn->RemoteDischarges());
    // A refusal is not reported; the next candidate is tried, and if all refuse the caller just
    // sees nothing found.
    if (!a.ok()) continue;
    FindResult r;
    r.conn = e->conn;
    r.names = std::move(a->Names);
    r.rejected = std::move(a->Rejected);
    return r;
  }
  return std::nullopt;
}

base::Result<FindResult> ConnCache::FindWithRoutingID(const context::Ptr& ctx,
                                                      const naming::Endpoint& remote,
                                                      std::shared_ptr<PeerAuthorizer> auth) {
  std::vector<entryPtr> candidates;
  {
    base::MutexLock l(&mu_);
    if (closed_) return NewErrCacheClosed(ctx);
    // Entries whose peer has no routing id share the list under the null id, so looking it up
    // would match unrelated peers. The closed check comes first, so a closed cache fails here too.
    if (remote.RoutingID == naming::NullRoutingID) return FindResult{};
    candidates = makeRTTEntriesLocked(ridCache_, remote.RoutingID);
  }
  if (auto r = pickFirstAuthorizedConn(ctx, candidates, remote, auth)) return std::move(*r);
  return FindResult{};
}

base::Result<FindResult> ConnCache::Find(const context::Ptr& ctx, const naming::Endpoint& remote,
                                         const std::string& protocol, const std::string& address,
                                         std::shared_ptr<PeerAuthorizer> auth,
                                         std::shared_ptr<::y42::flow::Protocol> transport) {
  {
    auto byRID = FindWithRoutingID(ctx, remote, auth);
    // A hit by routing id reserves nothing; passing its empty reservation to Unreserve does no
    // harm.
    if (!byRID.ok() || byRID->conn) return byRID;
  }

  // Reserve the address key, waiting while another finder holds it.
  Reservation res;
  std::vector<entryPtr> candidates;
  const std::string key = addrKey(protocol, address);
  // Locked by hand, because the loop must let go of mu_ while it waits and take it again
  // afterwards.
  mu_.Lock();
  for (;;) {
    if (closed_) {
      mu_.Unlock();
      return NewErrCacheClosed(ctx);
    }
    auto it = started_.find(key);
    if (it == started_.end()) break;
    // Copied under mu_, since the map entry may be erased as soon as the lock is released.
    base::SignalPtr released = it->second.released;
    mu_.Unlock();
    base::Error ctxErr;
    // Waking by either of the first two signals leaves ctxErr empty. The loop then checks
    // everything again, as the cache may have closed or another woken finder may have taken the
    // key first.
    base::Select()
        .OnSignal(released)
        .OnSignal(closedSignal_)
        .OnSignal(::y42::context::Done(ctx),
                  [&] {
                    ctxErr = ctx->Err() == ::y42::context::DeadlineExceeded()
                                 ? ::y42::yerror::NewErrTimeout(ctx)
                                 : ::y42::yerror::NewErrCanceled(ctx);
                  })
        .Run();
    // Nothing has been reserved yet, so there is nothing to release.
    if (ctxErr) return ctxErr;
    mu_.Lock();
  }
  res.key = key;
  // Ids start at 1 and grow, so 0 can mean no reservation and an old token does not match a later
  // hold on the same key.
  res.id = nextReservation_++;
  started_[key] = reservation{res.id, base::NewSignal()};
  // Looked up under the same lock that reserves the key, so a connection the previous holder
  // inserted before releasing is seen here.
  candidates = makeRTTEntriesLocked(addrCache_, key);
  mu_.Unlock();

  if (auto r = pickFirstAuthorizedConn(ctx, candidates, remote, auth)) {
    // The key stays reserved even on a hit, until the caller releases it.
    r->reservation = res;
    return std::move(*r);
  }

  // The dialed address may name a connection made to one it resolves to.
  base::Result<::y42::flow::ResolveResult> resolved =
      transport ? transport->Resolve(ctx, protocol, address)
                : base::Result<::y42::flow::ResolveResult>(NewErrUnknownProtocol(ctx, protocol));
  // An empty answer is treated like a failed resolution.
  if (resolved.ok() && resolved->Addresses.empty()) resolved = NewErrUnknownProtocol(ctx, protocol);
  // Not an error of Find: the caller gets no connection but holds the key, and may still dial.
  if (!resolved.ok()) {
    if (ctx) ctx->Errorf("Failed to resolve (%v, %v): %v", protocol, address, resolved.error());
    FindResult r;
    r.reservation = res;
    return r;
  }
  for (const std::string& a : resolved->Addresses) {
    {
      base::MutexLock l(&mu_);
      if (closed_) return NewErrCacheClosed(ctx);  // Close dropped res with the rest
      // Resolved addresses are only looked up, not reserved; the hold stays on the key that was
      // dialed.
      candidates = makeRTTEntriesLocked(addrCache_, addrKey(resolved->Protocol, a));
    }
    if (auto r = pickFirstAuthorizedConn(ctx, candidates, remote, auth)) {
      r->reservation = res;
      return std::move(*r);
    }
  }
  FindResult r;
  r.reservation = res;
  return r;
}

void ConnCache::Unreserve(const Reservation& r) {
  if (!r.valid()) return;
  base::MutexLock l(&mu_);
  auto it = started_.find(r.key);
  // If a finder with id 1 releases and another reserves the key as id 2, a second release of id 1
  // stops here and leaves the new hold alone.
  if (it == started_.end() || it->second.id != r.id) return;  // released before
  // Fired and erased under one lock, so a woken finder cannot look at started_ before the entry is
  // gone.
  it->second.released->Close();
  started_.erase(it);
}

std::vector<ConnCache::entryPtr> ConnCache::allEntriesLocked() const {
  std::vector<entryPtr> all;
  // insert puts every entry in ridCache_, so this map alone is complete. The result is a copy,
  // which lets callers remove entries while they loop over it.
  for (const auto& [rid, list] : ridCache_) all.insert(all.end(), list.begin(), list.end());
  return all;
}

base::Error ConnCache::KillConnections(const context::Ptr& ctx, int killCount) {
  std::vector<std::shared_ptr<cachedConn>> toLameDuck, toKill;
  {
    base::MutexLock l(&mu_);
    if (closed_) return NewErrCacheClosed(ctx);
    std::vector<entryPtr> kept;
    for (const entryPtr& e : allEntriesLocked()) {
      conn::Status s = e->conn->Status();
      if (closing(s)) {
        removeEntryLocked(e);
      } else if (s == conn::Status::LameDuckAcknowledged &&
                 e->conn->CloseIfIdle(ctx, idleExpiry_)) {
        removeEntryLocked(e);
        // May fall below zero, as these are closed whatever the count: two of them with killCount
        // 1 leave -1, and the tests for a positive count below then kill nothing more.
        --killCount;
      } else {
        kept.push_back(e);
      }
    }
    std::vector<std::pair<base::Time, entryPtr>> candidates;
    for (const entryPtr& e : kept) {
      bool encapsulated = e->conn->IsEncapsulated();
      // CloseIfIdle acts as well as tests, so it must come last, after the count and the
      // encapsulation check.
      if (killCount > 0 && !encapsulated && e->conn->CloseIfIdle(ctx, idleExpiry_)) {
        --killCount;
        removeEntryLocked(e);
        continue;
      }
      // Takes idle connections not closed above, because the count is spent or they are
      // encapsulated. A later call can close them once the lame duck is acknowledged.
      if (e->conn->IsIdle(ctx, idleExpiry_)) toLameDuck.push_back(e->conn);
      if (!encapsulated) candidates.emplace_back(e->conn->LastUsed(), e);
    }
    if (killCount > 0) {
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // With killCount 2 and last uses at 5, 3 and 9, those of 3 and 5 go. With fewer candidates
      // than killCount, all of them go and the shortfall is not reported.
      for (size_t i = 0; i < candidates.size() && static_cast<int>(i) < killCount; ++i) {
        removeEntryLocked(candidates[i].second);
        toKill.push_back(candidates[i].second->conn);
      }
    }
  }
  // Out of the cache now: no lookup returns them while they close.
  for (const auto& c : toLameDuck) c->EnterLameDuck(ctx);
  // Waits for each connection to shut down in turn, which is why it runs after mu_ is released;
  // the lame duck signals above are not waited for.
  for (const auto& c : toKill) c->Close(ctx, NewErrConnKilledToFreeResources(ctx));
  return base::Error();
}

void ConnCache::EnterLameDuckMode(const context::Ptr& ctx) {
  std::vector<entryPtr> entries;
  {
    base::MutexLock l(&mu_);
    // A snapshot: connections inserted after this are not put into lame duck.
    entries = allEntriesLocked();
  }
  std::vector<base::SignalPtr> acked;
  // All are told before any wait starts, so the peers can acknowledge at the same time.
  for (const entryPtr& e : entries) acked.push_back(e->conn->EnterLameDuck(ctx));
  for (const base::SignalPtr& s : acked) {
    bool ended = false;
    base::Select().OnSignal(s).OnSignal(::y42::context::Done(ctx), [&] { ended = true; }).Run();
    // Gives up waiting only; every connection in the snapshot has already been told.
    if (ended) return;
  }
}

void ConnCache::Close(const context::Ptr& ctx) {
  std::vector<std::shared_ptr<cachedConn>> conns;
  bool first = false;
  {
    base::MutexLock l(&mu_);
    if (!closed_) {
      first = true;
      // Set under mu_ before anything is closed, so no insert or lookup can succeed from here on.
      closed_ = true;
      std::set<cachedConn*> seen;
      for (const entryPtr& e : allEntriesLocked()) {
        // A connection held by several entries is closed once.
        if (seen.insert(e->conn.get()).second) conns.push_back(e->conn);
      }
      for (auto& [key, r] : started_) r.released->Close();
      addrCache_.clear();
      ridCache_.clear();
      started_.clear();
    }
  }
  if (!first) {
    // This wait does not watch ctx; it lasts until the first Close has finished.
    closeDone_->Wait();  // the first Close may still be closing connections
    return;
  }
  // Must follow the setting of closed_: a woken finder checks that flag again and would otherwise
  // go back to waiting.
  closedSignal_->Close();  // waiting finders fail with CacheClosed
  base::Error err = NewErrCacheClosed(ctx);
  for (const auto& c : conns) c->Close(ctx, err);
  // Fired last, so that a concurrent Close returns only once every connection has been closed.
  closeDone_->Close();
}

// Entries appear by pointer, and one kept by address is listed in both sections.
std::string ConnCache::String() const {
  base::MutexLock l(&mu_);
  if (closed_) return "conncache closed";
  std::string out = "AddressCache:\n";
  for (const auto& [key, list] : addrCache_) {
    for (const entryPtr& e : list) out += fmt::format("{}: {}\n", key, fmt::ptr(e->conn.get()));
  }
  out += "RIDCache:\n";
  for (const auto& [rid, list] : ridCache_) {
    for (const entryPtr& e : list) {
      out += fmt::format("{}: {}\n", rid.String(), fmt::ptr(e->conn.get()));
    }
  }
  return out;
}

// Calls DebugString under mu_, so that must neither wait nor call back into the cache.
std::string ConnCache::statsText(bool byAddress) const {
  base::MutexLock l(&mu_);
  if (closed_) return "<closed>";
  std::string out;
  auto add = [&out](const std::string& key, const std::vector<entryPtr>& list) {
    out += "KEY: " + key + "\n";
    for (const entryPtr& e : list) out += e->conn->DebugString() + "\n";
    out += "\n";
  };
  if (byAddress) {
    for (const auto& [key, list] : addrCache_) add(key, list);
  } else {
    for (const auto& [rid, list] : ridCache_) add(rid.String(), list);
  }
  return out;
}

std::string ConnCache::dialingText() const {
  base::MutexLock l(&mu_);
  if (closed_) return "<closed>";
  std::string out;
  // Lists the keys reserved right now, one per line with no newline at the end; empty when nobody
  // holds one.
  for (const auto& [key, r] : started_) {
    if (!out.empty()) out += "\n";
    out += key;
  }
  return out;
}

void ConnCache::ExportStats(const std::string& prefix) {
  // Captures the link instead of this, since a statistic may be read after the cache is gone. The
  // link's mutex is held while fn runs, which keeps the cache alive until the text is built.
  auto stat = [link = link_](std::string (*fn)(const ConnCache&)) {
    return [link, fn]() -> std::string {
      base::MutexLock l(&link->mu);
      return link->cache != nullptr ? fn(*link->cache) : "<closed>";
    };
  };
  stats::NewStringFunc(naming::Join(prefix, "addr"),
                       stat([](const ConnCache& c) { return c.statsText(true); }));
  stats::NewStringFunc(naming::Join(prefix, "rid"),
                       stat([](const ConnCache& c) { return c.statsText(false); }));
  stats::NewStringFunc(naming::Join(prefix, "dialing"),
                       stat([](const ConnCache& c) { return c.dialingText(); }));
}

}  // namespace x::ref::runtime::internal::flow::manager
