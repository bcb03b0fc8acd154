// The engine's test fixture: an engine over the in-memory service of
// fake_service_testutil.h.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_TESTUTIL_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/fake_service_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"

namespace x::ref::services::tidestore::ysync::testing {

// A service with one database "db" and an engine over it (New: its threads
// run; the database's watcher does not, tests drive it).
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Restarts the engine over the same stores.
  void Restart();
  // Stores a syncgroup over the collections, with local state Watched.
  GroupId AddSyncgroup(const std::string& name, const std::vector<tsapi::Id>& collections,
                       access::Permissions perms);
  // Stores sg in the store as its only version, with local state Watched,
  // under the group id "<sg name>-gid"; nothing else learns of it.
  GroupId StoreSyncgroup(const std::shared_ptr<store::watchable::Store>& dbStore,
                         const ifc::Syncgroup& sg);
  // Commits fn in a watchable transaction of the database.
  void Commit(const std::function<base::Error(store::watchable::Transaction&)>& fn);

  tsapi::Id dbId{"root:app", "db"};
  // The database's engine store when a fixture sets it before SetUp; else
  // an in-memory one.
  std::shared_ptr<store::Store> dbInner;
  std::string dir;
  std::shared_ptr<fakeService> svc;
  std::shared_ptr<store::watchable::Store> st;
  std::shared_ptr<syncService> s;
};

}  // namespace x::ref::services::tidestore::ysync::testing

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_TESTUTIL_H_
