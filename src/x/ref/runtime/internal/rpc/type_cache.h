// typeCache: per connection, the one YOM type encoder and type decoder that
// every call flow on the connection shares. Their messages travel on the
// connection's type flow (wire.h), which the client opens once per
// connection and the server accepts; every call flow waits until its
// connection's entry is ready.
//
//   // Client, connecting a call over flow f (openTypeFlow below does the
//   // middle part: the side channel, its check and its marker byte):
//   if (typeFlowWriter w = cache.writer(f->Conn())) {
//     std::shared_ptr<flow::Flow> tf = ...;     // the side channel, or null when it failed
//     w(tf, cancelOfItsContext);                // every waiter of the connection goes on
//   }
//   base::Result<typeCoders> tc = cache.get(ctx, f->Conn());
//
//   // Server, for a flow whose first byte is typeFlow:
//   if (typeFlowWriter w = cache.writer(f->Conn())) w(f, nullptr);
//
// Exactly one writer is handed out per connection. A writer dropped without
// being called counts as a failed set-up, so no caller is left waiting for a
// type flow that nobody opens. Every client connection attempt asks for the
// writer, the cached-only dial's included, so whichever gets it sets the
// type flow up and the others wait for it.
//
// An entry goes when its connection closes (from the timer thread: the
// connection's mutex is held where it fires), so that the connection and
// its descriptor go too; entries whose close was missed are swept at every
// 1000th writer handed out. Either way the type flow's context is cancelled,
// the type decoder stopped and the entry dropped. The cache's destructor joins its sweeps and ends
// the type flows it still holds, so that their decoders' reading tasks end.
//
// Thread-safe. Lock order: mu_ before an entry's mu; neither is held while
// waiting or while a type decoder is built.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_TYPE_CACHE_H_
#define X_REF_RUNTIME_INTERNAL_RPC_TYPE_CACHE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal_fwd.h"
#include "base/thread_annotations.h"
#include "y42/context/context_fwd.h"
#include "y42/flow/model.h"

namespace y42::yom {
class TypeEncoder;
class TypeDecoder;
}  // namespace y42::yom

namespace x::ref::runtime::internal::rpc {

// The shared coders of one connection.
struct typeCoders {
  std::shared_ptr<::y42::yom::TypeEncoder> enc;
  std::shared_ptr<::y42::yom::TypeDecoder> dec;
};

namespace internal {
struct typeCacheEntry;
}  // namespace internal

// The right to set up one connection's type flow; empty when it is not the
// caller's. Move-only. Call it once: with the type flow, or with null when
// setting it up failed; cancel (may be empty) ends the type flow's context
// and is kept only with a flow. Dropping it uncalled is a failed set-up.
class typeFlowWriter {
 public:
  typeFlowWriter() = default;
  ~typeFlowWriter();
  typeFlowWriter(typeFlowWriter&&) noexcept = default;
  typeFlowWriter& operator=(typeFlowWriter&& o) noexcept;
  typeFlowWriter(const typeFlowWriter&) = delete;
  typeFlowWriter& operator=(const typeFlowWriter&) = delete;

  explicit operator bool() const { return e_ != nullptr; }
  // Creates the coders over f and starts the decoder's reading task (with
  // f), then wakes every waiter of the connection. Only once.
  void operator()(std::shared_ptr<::y42::flow::Flow> f, std::function<void()> cancel);

 private:
  friend class typeCache;
  explicit typeFlowWriter(std::shared_ptr<internal::typeCacheEntry> e) : e_(std::move(e)) {}
  std::shared_ptr<internal::typeCacheEntry> e_;
};

class typeCache {
 public:
  typeCache();
  ~typeCache();
  typeCache(const typeCache&) = delete;
  typeCache& operator=(const typeCache&) = delete;

  // The writer of conn's type flow for the first caller; empty for the
  // others, and once conn has closed. Every 1000th writer handed out starts
  // a sweep.
  typeFlowWriter writer(const std::shared_ptr<::y42::flow::ManagedConn>& conn) EXCLUDES(mu_);

  // conn's coders, once its writer has been called. Fails with
  // typeFlowFailure (no cause) when conn closes first or the set-up failed,
  // and with the context's error when ctx ends first.
  base::Result<typeCoders> get(const ::y42::context::Ptr& ctx,
                               const std::shared_ptr<::y42::flow::ManagedConn>& conn) EXCLUDES(mu_);

  // Fires once get(conn) would not wait: conn's writer has been called or
  // dropped, or conn has closed. For a waiter that holds no thread.
  base::SignalPtr ready(const std::shared_ptr<::y42::flow::ManagedConn>& conn) EXCLUDES(mu_);

  // Drops the entries of connections that have closed. Runs as a task.
  void collect() EXCLUDES(mu_);

  // Waits for the sweeps, then ends every type flow and drops every entry,
  // for an owner that has shut down: an entry holds its connection, which
  // may hold a context that holds the owner.
  void Close() EXCLUDES(mu_);

  // Tests: the number of entries; waits for the sweeps started so far.
  size_t sizeForTesting() const EXCLUDES(mu_);
  void joinSweepsForTesting() EXCLUDES(mu_);

 private:
  std::shared_ptr<internal::typeCacheEntry> entryLocked(
      const std::shared_ptr<::y42::flow::ManagedConn>& conn) REQUIRES(mu_);
  base::Result<typeCoders> wait(const ::y42::context::Ptr& ctx,
                                const std::shared_ptr<::y42::flow::ManagedConn>& conn,
                                std::shared_ptr<internal::typeCacheEntry> e);

  // How a closing connection reaches the cache, which may be gone by then.
  struct link;
  // Drops the closed connection's entry, if it is still the cache's.
  static void dropClosed(const std::shared_ptr<link>& l,
                         const std::weak_ptr<::y42::flow::ManagedConn>& conn,
                         const std::weak_ptr<internal::typeCacheEntry>& entry);
  const std::shared_ptr<link> link_;

  mutable base::Mutex mu_;
  std::map<std::shared_ptr<::y42::flow::ManagedConn>, std::shared_ptr<internal::typeCacheEntry>>
      flows_ GUARDED_BY(mu_);
  int64_t writes_ GUARDED_BY(mu_) = 0;
  // The latest sweep; each new sweep joins the one before, the destructor the last.
  std::vector<base::Task> sweeps_ GUARDED_BY(mu_);
};

// The peer authorizer of a type flow: it accepts every peer and presents
// empty blessings and no discharges. The type flow is a side channel of a
// connection whose peer the call flow has already authorized.
class typeFlowAuthorizer final : public ::y42::flow::PeerAuthorizer {
 public:
  base::Result<::y42::flow::PeerAuthorization> AuthorizePeer(
      const ::y42::context::Ptr&, const ::y42::naming::Endpoint&, const ::y42::naming::Endpoint&,
      const ::y42::security::Blessings&, const ::y42::flow::Discharges&) override {
    return ::y42::flow::PeerAuthorization{};
  }
  base::Result<::y42::flow::PeerBlessings> BlessingsForPeer(
      const ::y42::context::Ptr&, const std::vector<std::string>&) override {
    return ::y42::flow::PeerBlessings{};
  }
};

// Sets up the type flow of callFlow's connection with the granted writer w:
// a side channel to callFlow's remote end through m, under a context that
// keeps ctx's values but ends only with the root context (the type flow
// outlives the call), checked to be on callFlow's connection, and marked
// with the typeFlow byte. Any failure hands w no flow (and ends that
// context), so the connection's waiters fail at once.
void openTypeFlow(const ::y42::context::Ptr& ctx, ::y42::flow::Manager& m,
                  const std::shared_ptr<::y42::flow::Flow>& callFlow, typeFlowWriter w);

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_TYPE_CACHE_H_
