#include "x/ref/services/tidestore/ysync/ysync.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/select.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "x/ref/services/tidestore/ysync/signpost.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/watcher.h"
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"
#include "y42/security/call.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;
namespace access = ::y42::security::access;

class LifecycleTest : public testing::EngineTest {};

TEST_F(LifecycleTest, WatcherRunsAndCloseJoinsEveryThread) {
  AddSyncgroup("sg", {{"root:app", "c"}}, testing::ReaderPerms());
  long before = st.use_count();
  NewSyncDatabase(svc->Database(Ctx(), nullptr, dbId).value(), s)->StartStoreWatcher(Ctx());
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
  EXPECT_EQ(y42::yerror::IDOf(s->RequestTakeBlob(Ctx(), plain, "br", "p", {})),
            y42::yerror::ErrNotImplemented.ID);
}

// Syncgroups in two databases: "a" in db (joiners m1 and this store, mount
// table /mt1), "b" in db2 (joiner m1, mount tables /mt1 and /mt2).
class MembersTest : public testing::EngineTest {
 protected:
  ifc::Syncgroup Sg(const tsapi::Id& db, const std::string& name,
                    std::map<std::string, tsapi::SyncgroupMemberInfo> joiners,
                    std::vector<std::string> mts) {
    ifc::Syncgroup sg;
    sg.Id = {"root:app", name};
    sg.DbId = db;
    sg.Spec.Collections = {{"root:app", "c"}};
    sg.Spec.MountTables = std::move(mts);
    sg.Joiners = std::move(joiners);
    return sg;
  }
  void AddBoth() {
    ga = StoreSyncgroup(st, Sg(dbId, "a", {{"m1", {1, 1}}, {s->name(), {2, 0}}}, {"/mt1"}));
    gb = StoreSyncgroup(svc->AddDb(db2), Sg(db2, "b", {{"m1", {3, 0}}}, {"/mt1", "/mt2"}));
  }
  tsapi::Id db2{"root:app", "db2"};
  GroupId ga, gb;
};

TEST_F(MembersTest, StartUpBuildsTheViewOfEveryDatabase) {
  AddBoth();
  EXPECT_FALSE(s->copyMemberInfo(Ctx(), "m1")) << "the view is only built at start-up";
  Restart();
  std::optional<memberInfo> m1 = s->copyMemberInfo(Ctx(), "m1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->mtTables, (std::set<std::string>{"/mt1", "/mt2"}));
  ASSERT_EQ(m1->db2sg.size(), 2u);
  EXPECT_EQ(m1->db2sg[dbId][ga].SyncPriority, 1);
  EXPECT_EQ(m1->db2sg[db2][gb].SyncPriority, 3);
  std::optional<memberInfo> self = s->copyMemberInfo(Ctx(), s->name());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->mtTables, (std::set<std::string>{"/mt1"}));
  // Blob transfer asks which members are servers: m1 in b only.
  EXPECT_EQ(s->allMembers().syncgroupsWithServer({}, "m1", {ga, gb}), (std::set<GroupId>{gb}));
}

TEST_F(MembersTest, AnExpiredViewIsRebuiltFromEveryDatabase) {
  AddBoth();
  s->allMembers().reset({}, base::Time());  // expired
  EXPECT_EQ(s->getMembers(Ctx()), (std::map<std::string, uint32_t>{{"m1", 2}, {s->name(), 1}}));
}

TEST_F(MembersTest, PeerManagerReadsTheEnginesView) {
  AddBoth();
  std::shared_ptr<peerEnv> env = newSyncPeerEnv(s.get());
  // A view still fresh is what the peer manager sees, stale as it may be.
  s->allMembers().reset({{"m9", memberInfo{{}, {"/mt9"}}}}, base::Now().Add(base::Hour));
  using members = std::map<std::string, std::set<std::string>>;
  EXPECT_EQ(env->members(Ctx()), (members{{"m9", {"/mt9"}}}));
  // Once expired, the peer manager's read rebuilds it for the initiator too.
  s->allMembers().reset({}, base::Time());
  EXPECT_EQ(env->members(Ctx()), (members{{"m1", {"/mt1", "/mt2"}}, {s->name(), {"/mt1"}}}));
  ASSERT_TRUE(s->copyMemberInfo(Ctx(), "m1"));
  EXPECT_EQ(s->copyMemberInfo(Ctx(), "m1")->db2sg.size(), 2u);
}

TEST_F(MembersTest, SignpostsAreFilteredOverEveryDatabase) {
  // a is private and not readable by other:x; b is open. p1 joined a with
  // device type 1, p2 with type 0; p3 joined b; p4 is a hinted server;
  // p5 belongs to no syncgroup.
  ifc::Syncgroup a = Sg(dbId, "a", {{"p1", {0, 1}}, {"p2", {0, 0}}}, {});
  a.Spec.IsPrivate = true;
  a.Spec.Perms = testing::ReaderPerms();
  GroupId gidA = StoreSyncgroup(st, a);
  GroupId gidB = StoreSyncgroup(svc->AddDb(db2), Sg(db2, "b", {{"p3", {0, 1}}}, {}));
  ifc::Signpost sp;
  sp.SgIds = {gidA, gidB, GroupId("unknown")};
  for (const char* p : {"p1", "p2", "p3", "p5"}) sp.Locations[p] = peerLocationData(false, false);
  sp.Locations["p4"] = peerLocationData(true, false);

  struct {
    std::vector<std::string> names;
    std::set<GroupId> sgs;
    std::set<std::string> peers;
  } cases[] = {
      {{"other:x"}, {gidB, GroupId("unknown")}, {"p2", "p3", "p4"}},
      {{"root:reader"}, {gidA, gidB, GroupId("unknown")}, {"p1", "p2", "p3", "p4"}},
  };
  for (const auto& c : cases) {
    ifc::Signpost got = sp;
    s->filterSignpost(Ctx(), c.names, &got);
    EXPECT_EQ(got.SgIds, c.sgs) << c.names[0];
    std::set<std::string> peers;
    for (const auto& [p, _] : got.Locations) peers.insert(p);
    EXPECT_EQ(peers, c.peers) << c.names[0];
  }
}

// Two engines sharing collection c; the initiator's calls carry the
// reader's names.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access::Permissions perms;
    perms.Add("root:reader", {"Read", "Write", "Admin"});
    for (testing::instance* in : {&a, &b}) {
      gid = testing::addSharedSyncgroup(*in, {"root:app", "sg"}, {kC}, perms,
                                        {a.s->name(), b.s->name()});
    }
    // The writer's collection lets the reader write, as b checks.
    Commit(a, [&](swatch::Transaction& tx) {
      return store::Put(Ctx(), tx, common::JoinKeyParts({"c", "root:app,c", ""}),
                        ifc::CollectionPerms(perms));
    });
  }
  // Commits fn; the store watcher takes it in.
  void Commit(testing::instance& in, const std::function<base::Error(swatch::Transaction&)>& fn) {
    ASSERT_FALSE(swatch::RunInTransaction(in.st, fn));
    while (processDatabaseForTest(*in.s, Ctx(), in.dbId, in.st) == passResult::processed) {
    }
  }
  void Write(testing::instance& in, const std::string& row, const std::string& v) {
    Commit(in, [&](swatch::Transaction& tx) { return tx.Put(row, *y42::yom::Encode(v)); });
  }
  base::Error Pull(testing::instance& to, testing::instance& from) {
    return getDBDeltas(Ctx(), *to.s, to.dbId, {{gid, {}}}, from.s->name(), {"root:reader"},
                       testing::responderOpener(from, to.s->name()));
  }
  static std::string Value(testing::instance& in, const std::string& row) {
    std::string raw, out;
    if (in.st->Get(row, &raw) || y42::yom::Decode(raw, &out)) return "<none>";
    return out;
  }
  static void Restart(testing::instance& in) {
    Close(*in.s);
    base::Result<std::shared_ptr<syncService>> ns =
        New(Ctx(), in.svc.get(), "memstore", in.dir, nullptr, false);
    ASSERT_TRUE(ns.ok()) << ns.error().ToString();
    in.s = *ns;
    in.svc->sync = in.s;
  }

  const tsapi::Id kC{"root:app", "c"};
  const std::string kRow1 = "r\xferoot:app,c\xferow1", kRow2 = "r\xferoot:app,c\xferow2";
  testing::instance a, b;
  GroupId gid;
};

// A transaction reserved a generation and aborted; a cut passed it, and a
// peer learned of the cut. After a restart that generation is not handed
// out again: the next write reaches that peer.
TEST_F(RestartTest, NoGenerationAPeerWasToldOfIsHandedOutAgain) {
  Write(a, kRow1, "a1");
  {
    genHold aborted = a.s->syncState().holdDataGens(a.dbId);
    a.s->syncState().reserveHeldGenAndPos(aborted, 1);
  }
  ASSERT_FALSE(a.s->syncState().checkptLocalGen(Ctx(), a.dbId, {}));
  ASSERT_FALSE(Pull(b, a));
  ASSERT_EQ(Value(b, kRow1), "a1");
  const uint64_t told = a.s->syncState().copyDbGenInfo(Ctx(), a.dbId, {})->second;
  ASSERT_EQ(b.s->syncState()
                .copyDbSyncStateInMem(Ctx(), b.dbId)
                ->genvecs.at(toCollectionPrefixStr(kC))[a.s->id()],
            told);

  Restart(a);
  Write(a, kRow2, "a2");
  EXPECT_GT(a.s->syncState().copyDbGenInfo(Ctx(), a.dbId, {})->second, told);
  ASSERT_FALSE(Pull(b, a));
  EXPECT_EQ(Value(b, kRow2), "a2");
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

// A process that has run no exchange yet reads none under way, not an
// absent statistic: a reader waiting for 0 would otherwise wait for the
// first exchange, or its own deadline.
TEST(ExchangesStat, ReadsZeroBeforeTheFirstExchange) {
  // The threadsafe style runs this test alone in a new process, where no
  // other test has run an exchange.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Init();
        base::Result<x::ref::lib::stats::StatsValue> v = x::ref::lib::stats::Value(kExchangesStat);
        const int64_t* n = v.ok() ? v->Get<int64_t>() : nullptr;
        if (n == nullptr) {
          std::fprintf(stderr, "unreadable: %s\n",
                       v.ok() ? "not an integer" : v.error().ToString().c_str());
          std::_Exit(1);
        }
        std::fprintf(stderr, "exchanges under way: %lld\n", static_cast<long long>(*n));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "exchanges under way: 0\n");
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
