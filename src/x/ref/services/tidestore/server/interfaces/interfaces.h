// The views through which the sync engine reaches the database service: the
// service (its databases and top-level store) and one database (its store,
// permissions, schema metadata and the application's conflict resolver).
// The database service implements both; the sync engine holds only these.
//
//   base::Result<std::shared_ptr<interfaces::Database>> db = svc->Database(ctx, nullptr, id);
//   if (!db.ok()) return db.error();
//   auto st = (*db)->St();         // NoExist once the database is destroyed
//   if (st.ok()) Watch(*st);       // the store stays open while *st is held
//
// A peer's request can race a local destroy: every access to a database
// takes a counted use of it, so that a destroyed database answers NoExist
// and its store is closed only when the last use ends.
//
// Implementations may be called from any thread.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_INTERFACES_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_INTERFACES_H_

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "y42/context/context_fwd.h"
#include "y42/services/tidestore/database_fwd.h"
#include "y42/services/tidestore/id.h"

// What the views hand on by pointer or name only: store.h, watchable.h and
// y42/rpc/call_model.h define them.
namespace x::ref::services::tidestore::store {
class StoreReader;
class Store;
namespace watchable {
class Store;
}  // namespace watchable
}  // namespace x::ref::services::tidestore::store

namespace y42::rpc {
class ServerCall;
}  // namespace y42::rpc

namespace x::ref::services::tidestore::server::interfaces {

namespace tsapi = ::y42::services::tidestore;

class Service;
// The peer-to-peer Sync interface's methods, declared in sync.h.
class SyncServerMethods;

// The application's resolver stream as the sync engine reaches it. The
// stream lives only while the StartConflictResolver call that registered it
// runs: before returning, that call closes this holder, which refuses every
// later Send and Recv and waits for those under way. A Recv under way ends
// with the call, as the server stream's reads end with the call's context.
class CrStream {
 public:
  explicit CrStream(tsapi::ConflictManagerStartConflictResolverServerStream& stream)
      : stream_(stream) {}
  CrStream(const CrStream&) = delete;
  CrStream& operator=(const CrStream&) = delete;

  // Sends one conflict to the application; BrokenCrConnection once closed.
  base::Error Send(const y42::context::Ptr& ctx, const tsapi::ConflictInfo& item) EXCLUDES(mu_);
  // Reads the application's next answer into *out: EndOfStream at the
  // stream's clean end, BrokenCrConnection once closed, else the read's error.
  base::Error Recv(const y42::context::Ptr& ctx, tsapi::ResolutionInfo* out) EXCLUDES(mu_);
  // Refuses all later use and returns once no Send or Recv is under way.
  void Close() EXCLUDES(mu_);

 private:
  // Takes a use of the stream; false once closed.
  bool acquire() EXCLUDES(mu_);
  void release() EXCLUDES(mu_);

  tsapi::ConflictManagerStartConflictResolverServerStream& stream_;
  base::Mutex mu_;
  base::CondVar idle_;  // signalled when uses_ drops to 0
  bool closed_ GUARDED_BY(mu_) = false;
  int uses_ GUARDED_BY(mu_) = 0;
};

class Database {
 public:
  virtual ~Database() = default;
  // Authorizes call against the database record read through st; NoExist
  // once the database is destroyed.
  virtual base::Error CheckPermsInternal(const y42::context::Ptr& ctx,
                                         const y42::rpc::ServerCall& call,
                                         store::StoreReader& st) = 0;
  // The running StartConflictResolver call's stream; null when no resolver
  // is connected. Closed once that call has ended.
  virtual std::shared_ptr<CrStream> CrConnectionStream() = 0;
  virtual base::Result<tsapi::SchemaMetadata> GetSchemaMetadataInternal(
      const y42::context::Ptr& ctx) = 0;
  virtual tsapi::Id Id() const = 0;
  virtual void ResetCrConnectionStream() = 0;
  virtual interfaces::Service* Service() = 0;
  // The database's store, with a use of the database held until the last
  // copy of the pointer is dropped: the store stays open meanwhile, even
  // through a destroy. NoExist once the database is destroyed.
  virtual base::Result<std::shared_ptr<store::watchable::Store>> St() = 0;
  // The store without a use of the database, for a reader that lives as
  // long as the database (the sync engine's store watcher): holding a use
  // would keep a destroyed database open for good; this store closes on
  // destroy instead, which ends the reader's watch. Null once destroyed.
  virtual std::shared_ptr<store::watchable::Store> StWithoutUse() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // The open database with the id; NoExist with the id when there is none.
  // call may be null; neither checks permissions.
  virtual base::Result<std::shared_ptr<interfaces::Database>> Database(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall* call, const tsapi::Id& id) = 0;
  // The ids of every open database, in no particular order.
  virtual base::Result<std::vector<tsapi::Id>> DatabaseIds(const y42::context::Ptr& ctx,
                                                           const y42::rpc::ServerCall* call) = 0;
  // The top-level store.
  virtual std::shared_ptr<store::Store> St() = 0;
  virtual std::shared_ptr<SyncServerMethods> Sync() = 0;
};

}  // namespace x::ref::services::tidestore::server::interfaces

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_INTERFACES_H_
