/*
 * Runs an engine over an in-memory service for each test and writes syncgroups straight into a
 * database store. SetUp makes the service and store, then uses Restart to start the engine on
 * them, so a test can restart later and find its data again. AddSyncgroup builds on StoreSyncgroup
 * and then updates the running engine, while StoreSyncgroup alone changes only the store.
 */
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"

#include <filesystem>

#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/watcher.h"

namespace x::ref::services::tidestore::ysync::testing {

void EngineTest::SetUp() {
  Init();
  dir = store::testutil::TempDir();
  svc = std::make_shared<fakeService>();
  st = svc->AddDb(dbId, dbInner);
  Restart();
}

void EngineTest::Restart() {
  // The old engine's threads must be joined before a new one opens the same stores. On the call
  // from SetUp there is none yet.
  if (s) Close(*s);
  s.reset();
  base::Result<std::shared_ptr<syncService>> ns =
      New(Ctx(), svc.get(), "memstore", dir, nullptr, false);
  ASSERT_TRUE(ns.ok()) << ns.error().ToString();
  s = *ns;
  svc->sync = s;
}

void EngineTest::TearDown() {
  if (s) Close(*s);
  svc->sync.reset();
  s.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

GroupId EngineTest::AddSyncgroup(const std::string& name, const std::vector<tsapi::Id>& collections,
                                 access::Permissions perms) {
  ifc::Syncgroup sg;
  sg.Id = {"root:app", name};
  sg.DbId = dbId;
  sg.SpecVersion = "sv1";
  sg.Spec.Collections = collections;
  sg.Spec.Perms = std::move(perms);
  sg.Status = ifc::SyncgroupStatus::Running;
  GroupId gid = StoreSyncgroup(st, sg);
  // The store write does not reach the running engine, so its watch prefixes and in-memory sync
  // state are set by hand.
  for (const tsapi::Id& c : collections)
    s->watchPrefixes().addWatchPrefix(dbId, toCollectionPrefixStr(c), gid);
  s->syncState().initSyncStateInMem(Ctx(), dbId, sgOID(gid));
  return gid;
}

GroupId EngineTest::StoreSyncgroup(const std::shared_ptr<store::watchable::Store>& dbStore,
                                   const ifc::Syncgroup& sg) {
  // The id comes from the name alone: "a" gives "a-gid" in whichever database, so tests with two
  // databases need distinct names.
  GroupId gid(sg.Id.Name + "-gid");
  base::Error err = store::RunInTransaction(dbStore, [&](store::Transaction& tx) -> base::Error {
    SgLocalState ls;
    ls.Watched = true;
    if (base::Error err = setSGIdEntry(Ctx(), tx, gid, ls)) return err;
    if (base::Error err = setSGDataEntryByOID(Ctx(), tx, sgOID(gid), "v1", sg)) return err;
    return setHead(Ctx(), tx, sgOID(gid), "v1");
  });
  // ASSERT_FALSE would not compile here, as the method returns a value.
  EXPECT_FALSE(err) << err.ToString();
  return gid;
}

void EngineTest::Commit(const std::function<base::Error(store::watchable::Transaction&)>& fn) {
  base::Error err = store::watchable::RunInTransaction(st, fn);
  ASSERT_FALSE(err) << err.ToString();
}

}  // namespace x::ref::services::tidestore::ysync::testing
