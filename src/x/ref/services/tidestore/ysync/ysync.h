// The sync engine as the database service starts, reaches and stops it:
// the device identity, the sync state of every database, the version graph
// and batches, one store watcher per database, the responder of GetDeltas,
// and the syncer loop (which idles until peers can be picked). The engine's
// class is in engine.h, the per-database facade in sync_database.h.
//
//   auto s = ysync::New(ctx, svc, "leveldb", rootDir, clock, /*publishInNh=*/true);
//   ysync::NewSyncDatabase(db, *s)->StartStoreWatcher(ctx);
//   ...
//   ysync::Close(**s);                     // joins every thread
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "y42/context/context_fwd.h"

namespace x::ref::services::tidestore::server::interfaces {
class Database;
class Service;
class SyncServerMethods;
}  // namespace x::ref::services::tidestore::server::interfaces

namespace x::ref::services::tidestore::yclock {
class YClock;
}  // namespace x::ref::services::tidestore::yclock

namespace y42::rpc {
class Server;
}  // namespace y42::rpc

namespace x::ref::services::tidestore::ysync {

class syncDatabase;  // sync_database.h
class syncService;   // engine.h

// Creates and starts the engine: reads or creates the device id in the
// top-level store, rebuilds the sync state, opens the blob store at
// rootDir/blobs and starts the peer manager, the syncer and the
// neighbourhood scan. Any failure fails New with nothing left running.
base::Result<std::shared_ptr<syncService>> New(
    const y42::context::Ptr& ctx, server::interfaces::Service* sv, const std::string& blobStEngine,
    const std::string& blobRootDir, std::shared_ptr<yclock::YClock> clock, bool publishInNh);
// Stops the engine: joins every thread, then closes the blob store. Later
// calls do nothing.
void Close(syncService& s);
// Records the server and makes the engine reachable on it: its sync name
// under the mount tables of its syncgroups, and its advertisements.
base::Error AddNames(const y42::context::Ptr& ctx, syncService& s, y42::rpc::Server* server);

// The engine as the peer-to-peer Sync methods that its server serves.
std::shared_ptr<server::interfaces::SyncServerMethods> SyncMethods(std::shared_ptr<syncService> s);

// The facade over db and the engine its server owns.
std::shared_ptr<syncDatabase> NewSyncDatabase(std::shared_ptr<server::interfaces::Database> db,
                                              std::shared_ptr<syncService> sync);

// "%x" of a device id.
std::string tidestoreIdToName(uint64_t id);
// Unix nanoseconds as a time; a negative stamp gives that instant.
base::Time unixNanoToTime(int64_t timestamp);

// The statistic of the delta exchanges under way in this process, as
// initiator and as responder: an integer, 0 when none runs. An exchange
// holds what it brings in memory until it ends, so memory figures taken
// while it reads 0 are those of a store at rest. Registered by Init.
inline constexpr char kExchangesStat[] = "tidestore/sync/exchanges";

// Starts the modules the engine uses. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_H_
