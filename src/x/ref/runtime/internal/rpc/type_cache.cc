/*
 * Keeps a map from connections to entries that hold their shared type coders. An entry is made by
 * whoever asks first, whether to write or to wait; one caller is granted the writer, fills the
 * entry under its mutex and closes its ready signal, and waiters then copy the coders out. An
 * entry leaves the map through the connection's close hook, a sweep or Close, each of which takes
 * it out under mu_ and shuts it down after releasing the lock. openTypeFlow is the client's way to
 * produce the flow that the writer needs.
 */
#include "x/ref/runtime/internal/rpc/type_cache.h"

#include <utility>

#include "base/select.h"
#include "base/signal.h"
#include "base/timer.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "y42/context/context.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/type_encoder.h"

namespace x::ref::runtime::internal::rpc {

namespace flow = ::y42::flow;
namespace yom = ::y42::yom;

namespace internal {

struct typeCacheEntry {
  // Closed once the writer has run (or was dropped): the fields below are
  // then final.
  const base::SignalPtr ready = base::NewSignal();

  base::Mutex mu;
  bool writer GUARDED_BY(mu) = false;  // a writer has been handed out
  bool shut GUARDED_BY(mu) = false;    // dropped by the cache: a late writer only cleans up
  std::shared_ptr<yom::TypeEncoder> enc GUARDED_BY(mu);
  std::shared_ptr<yom::TypeDecoder> dec GUARDED_BY(mu);
  std::function<void()> cancel GUARDED_BY(mu);  // none on the server side
  std::shared_ptr<flow::Flow> flow GUARDED_BY(mu);

  // Ends the type flow and its decoder's reading; the entry stays usable
  // for the calls that already hold its coders, until the flow fails them.
  void shutdown() EXCLUDES(mu) {
    // The cancel function, Stop and the flow's Close are called through locals, so none of them
    // runs with mu held. dec and flow are copied rather than moved, so a waiter that comes later
    // still finds both coders.
    std::function<void()> c;
    std::shared_ptr<yom::TypeDecoder> d;
    std::shared_ptr<flow::Flow> f;
    {
      base::MutexLock l(&mu);
      shut = true;
      c = std::move(cancel);
      d = dec;
      f = flow;
    }
    if (c) c();
    if (d) d->Stop();
    if (f) (void)f->Close();  // the flow is ending anyway
  }
};

}  // namespace internal

// ---------------------------------------------------------------------------
// typeFlowWriter

typeFlowWriter::~typeFlowWriter() {
  // Without a flow the call only closes ready, and the waiters, finding no coders, fail with
  // typeFlowFailure.
  if (e_) (*this)(nullptr, nullptr);
}

typeFlowWriter& typeFlowWriter::operator=(typeFlowWriter&& o) noexcept {
  if (this != &o) {
    // The right held so far is settled first, or its waiters would stay blocked until their
    // connection or context ended.
    if (e_) (*this)(nullptr, nullptr);
    e_ = std::move(o.e_);
  }
  return *this;
}

void typeFlowWriter::operator()(std::shared_ptr<flow::Flow> f, std::function<void()> cancel) {
  // Emptying e_ makes the call one-shot: a second call and the destructor find nothing to do.
  std::shared_ptr<internal::typeCacheEntry> e = std::move(e_);
  if (!e) return;
  if (f) {
    std::shared_ptr<yom::TypeEncoder> enc = yom::NewTypeEncoder(std::make_shared<flowSink>(f));
    std::shared_ptr<yom::TypeDecoder> dec = yom::NewTypeDecoder(std::make_shared<flowSource>(f));
    dec->Start();
    bool late = false;
    {
      base::MutexLock l(&e->mu);
      // shut is read in the same locked section that stores the fields: a shutdown that came
      // before is seen here, and one that comes after finds the fields to end.
      late = e->shut;
      e->enc = std::move(enc);
      e->dec = std::move(dec);
      e->cancel = std::move(cancel);
      e->flow = f;
    }
    // The cache went away meanwhile: nobody else will end this flow.
    if (late) e->shutdown();
  }
  // Closed last, with or without a flow, since waiters read the fields as soon as it fires.
  e->ready->Close();
}

// ---------------------------------------------------------------------------
// typeCache

// Lock order: mu before the cache's mu_.
struct typeCache::link {
  base::Mutex mu;
  typeCache* cache GUARDED_BY(mu) = nullptr;
};

typeCache::typeCache() : link_(std::make_shared<link>()) {
  base::MutexLock l(&link_->mu);
  link_->cache = this;
}

typeCache::~typeCache() {
  {
    // Blocks while a dropClosed is working on the cache, since that holds the link's mu
    // throughout; later ones see null and leave.
    base::MutexLock l(&link_->mu);
    link_->cache = nullptr;
  }
  Close();
}

void typeCache::dropClosed(const std::shared_ptr<link>& l,
                           const std::weak_ptr<flow::ManagedConn>& conn,
                           const std::weak_ptr<internal::typeCacheEntry>& entry) {
  // Both released last, after the locks: the connection may go with them.
  std::shared_ptr<flow::ManagedConn> c = conn.lock();
  std::shared_ptr<internal::typeCacheEntry> e = entry.lock();
  if (c == nullptr || e == nullptr) return;
  {
    base::MutexLock ll(&l->mu);
    if (l->cache == nullptr) return;
    base::MutexLock cl(&l->cache->mu_);
    auto it = l->cache->flows_.find(c);
    // The connection may have a newer entry by now, which an old hook must not remove.
    if (it == l->cache->flows_.end() || it->second != e) return;
    l->cache->flows_.erase(it);
  }
  e->shutdown();
}

void typeCache::Close() {
  std::vector<base::Task> sweeps;
  std::map<std::shared_ptr<flow::ManagedConn>, std::shared_ptr<internal::typeCacheEntry>> flows;
  {
    base::MutexLock l(&mu_);
    sweeps = std::move(sweeps_);
  }
  // Joined without mu_, because collect takes it and could otherwise never finish.
  for (base::Task& t : sweeps) t.Join();
  {
    base::MutexLock l(&mu_);
    flows = std::move(flows_);
  }
  for (auto& [conn, e] : flows) e->shutdown();
}

std::shared_ptr<internal::typeCacheEntry> typeCache::entryLocked(
    const std::shared_ptr<flow::ManagedConn>& conn) {
  std::shared_ptr<internal::typeCacheEntry>& e = flows_[conn];
  if (!e) {
    e = std::make_shared<internal::typeCacheEntry>();
    // A connection already closed is left to the sweep.
    std::weak_ptr<flow::ManagedConn> wc = conn;
    // The hook is registered on the connection's own signal, so strong pointers in it could keep
    // the connection and its entry alive.
    std::weak_ptr<internal::typeCacheEntry> we = e;
    if (base::SignalPtr closed = conn->Closed(); closed != nullptr) {
      (void)closed->OnClose([l = link_, wc, we] {
        base::AfterFunc(base::Duration(), [l, wc, we] { dropClosed(l, wc, we); });
      });
    }
  }
  return e;
}

typeFlowWriter typeCache::writer(const std::shared_ptr<flow::ManagedConn>& conn) {
  // Nothing to set up on a closed connection (whose entry may be gone).
  if (base::SignalPtr closed = conn->Closed(); closed != nullptr && closed->Closed()) {
    return typeFlowWriter();
  }
  std::shared_ptr<internal::typeCacheEntry> e;
  std::vector<base::Task> finished;
  {
    base::MutexLock l(&mu_);
    e = entryLocked(conn);
    {
      base::MutexLock el(&e->mu);
      // get or ready may have made the entry already, so this flag, not the entry's existence,
      // decides who sets up the flow. Returning here also leaves writes_ unchanged, so only
      // granted writers count.
      if (e->writer) return typeFlowWriter();
      e->writer = true;
    }
    if (++writes_ % 1000 == 0) {
      // The sweep before this one began 1000 writers ago; joining it here
      // keeps a long-lived cache from holding a finished thread per sweep.
      finished = std::move(sweeps_);
      sweeps_.clear();
      // The task uses a bare this, so the cache must not die before joining it; Close, called by
      // the destructor, joins what sweeps_ holds. The 1000th grant starts the first sweep; the
      // 2000th moves that one into finished and starts another.
      sweeps_.push_back(base::Go("rpc-typecache-sweep", [this] { collect(); }));
    }
  }
  // Joined only after mu_ is released, since the sweep itself needs that lock.
  for (base::Task& t : finished) t.Join();
  return typeFlowWriter(std::move(e));
}

base::Result<typeCoders> typeCache::get(const ::y42::context::Ptr& ctx,
                                        const std::shared_ptr<flow::ManagedConn>& conn) {
  std::shared_ptr<internal::typeCacheEntry> e;
  {
    base::MutexLock l(&mu_);
    e = entryLocked(conn);
  }
  return wait(ctx, conn, std::move(e));
}

base::SignalPtr typeCache::ready(const std::shared_ptr<flow::ManagedConn>& conn) {
  if (base::SignalPtr closed = conn->Closed(); closed != nullptr && closed->Closed()) {
    return closed;
  }
  base::MutexLock l(&mu_);
  return entryLocked(conn)->ready;
}

base::Result<typeCoders> typeCache::wait(const ::y42::context::Ptr& ctx,
                                         const std::shared_ptr<flow::ManagedConn>& conn,
                                         std::shared_ptr<internal::typeCacheEntry> e) {
  enum { kClosed, kDone, kReady } which = kReady;
  // An entry that is already set up is answered even when conn has closed or ctx has ended.
  if (!e->ready->Closed()) {
    base::Select()
        .OnSignal(conn->Closed(), [&] { which = kClosed; })
        .OnSignal(::y42::context::Done(ctx), [&] { which = kDone; })
        .OnSignal(e->ready, [&] { which = kReady; })
        .Run();
  }
  switch (which) {
    case kClosed:
      return newErrTypeFlowFailure(ctx, base::Error());
    case kDone:
      return ::y42::context::Err(ctx);
    case kReady:
      break;
  }
  base::MutexLock l(&e->mu);
  if (!e->enc || !e->dec) return newErrTypeFlowFailure(ctx, base::Error());
  return typeCoders{e->enc, e->dec};
}

void typeCache::collect() {
  std::vector<std::shared_ptr<flow::ManagedConn>> conns;
  {
    base::MutexLock l(&mu_);
    conns.reserve(flows_.size());
    for (const auto& [conn, e] : flows_) conns.push_back(conn);
  }
  std::vector<std::shared_ptr<flow::ManagedConn>> closed;
  for (auto& c : conns) {
    if (c->Closed()->Closed()) closed.push_back(std::move(c));
  }
  if (closed.empty()) return;
  std::vector<std::shared_ptr<internal::typeCacheEntry>> dropped;
  {
    base::MutexLock l(&mu_);
    for (const auto& c : closed) {
      // Looked up again because mu_ was released after the copy, and the entry may have been
      // dropped since.
      auto it = flows_.find(c);
      if (it == flows_.end()) continue;
      dropped.push_back(std::move(it->second));
      // closed and dropped still hold the connection and the entry, so neither is destroyed under
      // mu_.
      flows_.erase(it);
    }
  }
  for (auto& e : dropped) e->shutdown();
}

size_t typeCache::sizeForTesting() const {
  base::MutexLock l(&mu_);
  return flows_.size();
}

void openTypeFlow(const ::y42::context::Ptr& ctx, flow::Manager& m,
                  const std::shared_ptr<flow::Flow>& callFlow, typeFlowWriter w) {
  auto [tctx, cancel] = ::y42::context::WithRootCancel(ctx);
  base::Result<std::shared_ptr<flow::Flow>> tf = m.DialSideChannel(
      tctx, callFlow->RemoteEndpoint(), std::make_shared<typeFlowAuthorizer>(), base::Duration());
  std::shared_ptr<flow::Flow> f = tf.ok() ? *tf : nullptr;
  if (f && f->Conn() != callFlow->Conn()) {
    (void)f->Close();  // a type flow serves only its own connection
    f = nullptr;
  }
  // The marker has to be the first byte, so it is written before w builds an encoder on the flow.
  if (f && f->Write(std::string_view(&typeFlow, 1)).err) {
    (void)f->Close();
    f = nullptr;
  }
  if (!f) {
    // w keeps cancel only together with a flow, so the context is ended here.
    cancel();
    w(nullptr, nullptr);
    return;
  }
  w(std::move(f), std::move(cancel));
}

void typeCache::joinSweepsForTesting() {
  std::vector<base::Task> sweeps;
  {
    base::MutexLock l(&mu_);
    sweeps = std::move(sweeps_);
  }
  // As in Close, the join happens without mu_.
  for (base::Task& t : sweeps) t.Join();
}

}  // namespace x::ref::runtime::internal::rpc
