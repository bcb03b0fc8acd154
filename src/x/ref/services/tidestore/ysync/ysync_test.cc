#include "x/ref/services/tidestore/ysync/ysync.h"

#include <gtest/gtest.h>

#include "base/select.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
namespace swatch = store::watchable;

class LifecycleTest : public testing::EngineTest {};

TEST_F(LifecycleTest, WatcherRunsAndCloseJoinsEveryThread) {
  AddSyncgroup("sg", {{"root:app", "c"}}, testing::ReaderPerms());
  long before = st.use_count();
  NewSyncDatabase(svc->Database(Ctx(), nullptr, dbId).value())->StartStoreWatcher(Ctx());
  const std::string row = "r\xferoot:app,c\xferow";
  auto [updates, cancel] = swatch::WatchUpdates(st);
  Commit([&](swatch::Transaction& tx) { return tx.Put(row, "v"); });
  // The watcher's own commits wake this client too.
  bool timedOut = false;
  while (!getHead(Ctx(), *st, row).ok() && !timedOut) {
    base::Select()
        .Recv(updates, [](std::optional<bool>) {})
        .After(30 * base::Second, [&] { timedOut = true; })
        .Run();
  }
  cancel();
  ASSERT_FALSE(timedOut);
  Close(*s);
  // The watcher's thread held the store: it is gone once Close returns.
  EXPECT_EQ(st.use_count(), before);
  // A watcher asked for after Close does not start.
  s->startStoreWatcher(dbId, st);
  EXPECT_EQ(st.use_count(), before);
}

TEST_F(LifecycleTest, SyncerIdlesWithoutPeers) {
  // No peer is usable: a pass does nothing and fails nothing.
  s->syncerWork(Ctx());
  EXPECT_FALSE(s->pickPeer(Ctx()).ok());
  EXPECT_FALSE(s->isClosed());
}

TEST_F(LifecycleTest, MethodsOfLaterEnginesAnswerNotImplemented) {
  testing::deltasCall call;
  y42::rpc::testing::NullCall<y42::rpc::ServerCall> plain;
  EXPECT_EQ(y42::yerror::IDOf(s->PublishSyncgroup(Ctx(), plain, "p", {}, "v", {}).error()),
            y42::yerror::ErrNotImplemented.ID);
}

TEST(NamesAuthorizer, WantsEveryExpectedName) {
  // The reader presents "root:reader" alone.
  struct {
    std::vector<std::string> exp;
    bool admitted;
  } cases[] = {
      {{}, true},
      {{"root:reader"}, true},
      {{"root:reader", "root:other"}, false},
      {{"other:x"}, false},
  };
  for (const auto& c : cases) {
    base::Error err = namesAuthorizer(c.exp).Authorize(Ctx(), *testing::ReaderCall(true));
    EXPECT_EQ(!err, c.admitted) << ::testing::PrintToString(c.exp);
    if (err) {
      EXPECT_NE(err.ToString().find("server blessings changed"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
