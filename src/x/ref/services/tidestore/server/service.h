// The database service: the one object that owns the top-level store, the
// open databases, the virtual clock with its daemon, and the sync engine.
// It answers the store's service-level RPC methods (served under the empty
// name) and is the sync engine's view of the service.
//
//   base::Result<std::shared_ptr<server::service>> s =
//       server::NewService(ctx, {.RootDir = dir, .Engine = "leveldb"});
//   if (!s.ok()) Fatal("server.NewService() failed: ", s.error());
//   ...
//   (*s)->Close();
//
// Creation and destruction of databases are crash-safe: a database's
// directory is recorded as "to be destroyed" before its store is made and
// when it is destroyed, and every start of an existing service destroys
// what such entries name before it opens the databases (types.h lists the
// states).
//
// The service lives as long as the process serves; database objects and
// the sync engine point back to it, so it must outlive every request.
//
// Locking: mu_ guards dbs_. Database creation and destruction hold it for
// their whole run, the store creation and directory removal included;
// setDatabasePerms, Database, DatabaseIds and openDb take it briefly (a
// write to a database's store may wait for that store's turn, and every
// call to a database looks it up under mu_). Lock order: mu_, then a database's mutex,
// then the stores' locks.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_SERVICE_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_SERVICE_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "x/ref/services/tidestore/server/service_options.h"
#include "y42/context/context_fwd.h"
#include "y42/services/tidestore/service.h"

// What the service holds or hands on by pointer only: the stores, the
// clock, the sync engine and the glob matcher are defined in their own
// modules' headers, which the callers that use them include.
namespace x::ref::services::tidestore {
namespace store {
class Store;
class StoreWriter;
class Transaction;
}  // namespace store
namespace yclock {
class YClock;
class YClockD;
}  // namespace yclock
namespace ysync {
class syncService;
}  // namespace ysync
}  // namespace x::ref::services::tidestore

namespace y42::glob {
class Element;
}  // namespace y42::glob

namespace x::ref::services::tidestore::server {

namespace tsapi = ::y42::services::tidestore;

class database;
struct DbInfo;

class service final : public tsapi::ServiceServerMethods,
                      public interfaces::Service,
                      public y42::rpc::ChildrenGlobber,
                      public std::enable_shared_from_this<service> {
 public:
  service(std::shared_ptr<store::Store> st, std::shared_ptr<yclock::YClock> clock,
          ServiceOptions opts);
  ~service() override;

  // --- The public Service methods; each authorizes its caller against the
  // service record's permissions with the method's tag (Admin).
  base::Error DevModeUpdateYClock(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                                  const tsapi::DevModeUpdateYClockOpts& uco) override;
  base::Result<base::Time> DevModeGetTime(const y42::context::Ptr& ctx,
                                          const y42::rpc::ServerCall& call) override;
  base::Error SetPermissions(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                             const access::Permissions& perms, const std::string& version) override;
  base::Result<std::tuple<access::Permissions, std::string>> GetPermissions(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call) override;
  // Lists the open databases by their encoded ids.
  base::Error GlobChildren__(const y42::context::Ptr& ctx, y42::rpc::GlobChildrenServerCall& call,
                             const y42::glob::Element* matcher) override;

  // --- The sync engine's view (interfaces::Service).
  base::Result<std::shared_ptr<interfaces::Database>> Database(const y42::context::Ptr& ctx,
                                                               const y42::rpc::ServerCall* call,
                                                               const tsapi::Id& id) override
      EXCLUDES(mu_);
  base::Result<std::vector<tsapi::Id>> DatabaseIds(const y42::context::Ptr& ctx,
                                                   const y42::rpc::ServerCall* call) override
      EXCLUDES(mu_);
  std::shared_ptr<store::Store> St() override { return st_; }
  std::shared_ptr<interfaces::SyncServerMethods> Sync() override;
  // The sync engine this service owns; null before start-up made it.
  const std::shared_ptr<ysync::syncService>& syncEngine() const { return sync_; }

  // The open database object with the id, or null.
  std::shared_ptr<database> openDb(const tsapi::Id& id) EXCLUDES(mu_);

  // --- Database lifecycle (called by the database object's Create and
  // Destroy).
  base::Error createDatabase(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                             const tsapi::Id& id, std::optional<access::Permissions> perms,
                             const std::optional<tsapi::SchemaMetadata>& metadata) EXCLUDES(mu_);
  base::Error destroyDatabase(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                              const tsapi::Id& id) EXCLUDES(mu_);
  // Applies new permissions to an open database, found under mu_ and
  // written without it.
  base::Error setDatabasePerms(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                               const tsapi::Id& id, const access::Permissions& perms,
                               const std::string& version) EXCLUDES(mu_);
  // A new root directory for database id: R/apps/A/dbs/D.
  base::Result<std::string> rootDirForDb(const y42::context::Ptr& ctx, const tsapi::Id& id);

  // Makes the sync engine reachable under server's names.
  base::Error AddNames(const y42::context::Ptr& ctx, y42::rpc::Server* server);
  // Stops the clock daemon and the sync engine, then closes the top-level
  // store. The database stores stay open.
  void Close();

  const ServiceOptions& opts() const { return opts_; }
  const std::shared_ptr<yclock::YClock>& clock() const { return yclock_; }

  // Test hook: called with a step's name at each step of database creation
  // and destruction; a crash test exits the process there.
  static void SetLifecycleHook(std::function<void(std::string_view)> hook);

 private:
  friend base::Result<std::shared_ptr<service>> NewService(const y42::context::Ptr& ctx,
                                                           ServiceOptions opts);

  base::Error openDatabases(const y42::context::Ptr& ctx);

  const std::shared_ptr<store::Store> st_;
  const std::shared_ptr<yclock::YClock> yclock_;
  const ServiceOptions opts_;
  // Set during start-up, constant afterwards.
  std::shared_ptr<ysync::syncService> sync_;
  std::unique_ptr<yclock::YClockD> yclockD_;

  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<database>> dbs_ GUARDED_BY(mu_);  // by EncodeId
};

// Creates the service: opens (or creates) the top-level store under the
// root directory, loads or writes the service record, collects the dead
// databases and opens the others (existing service only), starts the sync
// engine with a store watcher per database and the clock daemon.
base::Result<std::shared_ptr<service>> NewService(const y42::context::Ptr& ctx,
                                                  ServiceOptions opts);

// The collection of the dead: destroys the directory of every
// garbage-collection entry and removes the entry; a failing entry is logged
// and kept. Internal when an entry does not decode or the scan fails.
base::Error runGCInactiveDatabases(const y42::context::Ptr& ctx,
                                   const std::shared_ptr<store::Store>& st);
// Closes st (when given), destroys the store at info.RootDir and deletes
// the entry through stw. Errors come back through wrapGCError.
base::Error finalizeDatabaseDestroy(const y42::context::Ptr& ctx, store::StoreWriter& stw,
                                    const DbInfo& info, store::Store* st);
// Inside tx: moves database id's info record to a garbage-collection entry
// and returns it.
base::Result<DbInfo> deleteDatabaseEntry(const y42::context::Ptr& ctx, store::Transaction& tx,
                                         const tsapi::Id& id);
// "failed to destroy store at %q for database %v: %v".
base::Error wrapGCError(const DbInfo& info, const base::Error& err);

}  // namespace x::ref::services::tidestore::server

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_SERVICE_H_
