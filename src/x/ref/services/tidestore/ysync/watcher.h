// What the store watcher takes into the data log: the prefixes of the
// collections of the syncgroups this store watches, per database (the
// engine owns one table, filled at start-up and changed by the syncgroup
// operations that the store watcher meets in its database's log).
//
//   watchPrefixTable t;
//   t.addWatchPrefix(dbId, toCollectionPrefixStr(c), gid);
//   if (t.syncable(dbId, oid)) ...    // a row under a watched collection
//
// One lock, a leaf, taken by each call alone. Also: the store watcher's
// one pass, for tests that drive it step by step; the thread itself is
// started by syncService::startStoreWatcher.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_WATCHER_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_WATCHER_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/ysync.h"

namespace x::ref::services::tidestore::store::watchable {
class Store;
}  // namespace x::ref::services::tidestore::store::watchable

namespace x::ref::services::tidestore::ysync {

class watchPrefixTable {
 public:
  void addWatchPrefix(const tsapi::Id& dbId, const std::string& prefix,
                      const server::interfaces::GroupId& gid) EXCLUDES(mu_);
  // Forgets the prefix when no syncgroup is left watching it.
  void rmWatchPrefix(const tsapi::Id& dbId, const std::string& prefix,
                     const server::interfaces::GroupId& gid) EXCLUDES(mu_);
  sgPrefixes watchedPrefixes(const tsapi::Id& dbId) EXCLUDES(mu_);
  // Whether the object id (its key after the first part) lies under a
  // watched prefix of the database.
  bool syncable(const tsapi::Id& dbId, std::string_view oid) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::map<tsapi::Id, sgPrefixes, idLess> prefixes_ GUARDED_BY(mu_);
};

enum class passResult {
  idle,       // no batch: wait for the next commit
  processed,  // a batch was stored: read on at once
  failed,     // the same batch is read again after a pause
};

passResult processDatabaseForTest(syncService& s, const y42::context::Ptr& ctx,
                                  const tsapi::Id& dbId,
                                  const std::shared_ptr<store::watchable::Store>& st);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_WATCHER_H_
