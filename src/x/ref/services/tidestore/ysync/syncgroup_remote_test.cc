#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/peer_client_testutil.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/syncgroup_publish.h"
#include "x/ref/services/tidestore/ysync/watcher.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
using testing::instance;
using testing::RootBlessings;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;
namespace access = ::y42::security::access;
namespace security = ::y42::security;
namespace yerror = ::y42::yerror;

const tsapi::Id kC{"root:app", "c"};
const std::string kRow1 = "r\xfe" + toCollectionPrefixStr(kC) + "row1";
const std::string kPermsC = common::JoinKeyParts({"c", "root:app,c", ""});
const tsapi::Id kSg{"root:app", "sg"};

void Drain(instance& in) {
  while (processDatabaseForTest(*in.s, Ctx(), in.dbId, in.st) == passResult::processed) {
  }
}

void Put(instance& in, const std::string& key, const std::string& value) {
  base::Error err = swatch::RunInTransaction(
      in.st, [&](swatch::Transaction& tx) { return tx.Put(key, *y42::yom::Encode(value)); });
  ASSERT_FALSE(err) << err.ToString();
  Drain(in);
}

void SetPerms(instance& in, const access::Permissions& p) {
  base::Error err = swatch::RunInTransaction(in.st, [&](swatch::Transaction& tx) {
    return store::Put(Ctx(), tx, kPermsC, ifc::CollectionPerms(p));
  });
  ASSERT_FALSE(err) << err.ToString();
  Drain(in);
}

std::string Value(instance& in, const std::string& key) {
  std::string raw, out;
  if (in.st->Get(key, &raw) || y42::yom::Decode(raw, &out)) return "<none>";
  return out;
}

// A call by a store or client presenting "root:<ext>", tagged with tag.
std::shared_ptr<const security::Call> CallBy(const std::string& ext, const std::string& tag) {
  security::CallParams p;
  p.MethodTags = {y42::ydl::StringValue(access::TypicalTagType(), tag)};
  p.LocalPrincipal = y42::GetPrincipal(Ctx());
  p.RemoteBlessings = RootBlessings(ext);
  return security::NewCall(std::move(p));
}

std::string Id(const base::Error& err) { return err ? std::string(yerror::IDOf(err)) : ""; }

// "Read" for the reader (the local clients), stores b and c and
// "root:admin"; "Admin" for stores a and b and "root:admin".
access::Permissions SgPerms() {
  access::Permissions p;
  p.Add("root:reader", {"Read"}).Add("root:b", {"Read", "Admin"}).Add("root:c", {"Read"});
  p.Add("root:a", {"Admin"}).Add("root:admin", {"Read", "Admin"});
  return p;
}

// Store a ("root:a") holds syncgroup sg over collection c (one row) and
// admits joins; store b ("root:b") joins it through a, by the in-process
// client.
// Store in holds row1 ("a1") of collection c, which the reader may
// administer, and creates syncgroup sg over c with perms, by the reader's
// call.
void CreateSg(instance& in, const y42::context::Ptr& ctx, const access::Permissions& perms) {
  access::Permissions cp;
  cp.Add("root:reader", {"Read", "Write", "Admin"});
  SetPerms(in, cp);
  Put(in, kRow1, "a1");
  tsapi::SyncgroupSpec spec;
  spec.Collections = {kC};
  spec.Perms = perms;
  testing::securedCall reader{CallBy("reader", "Read")};
  auto db = NewSyncDatabase(*in.svc->Database(Ctx(), nullptr, in.dbId), in.s);
  ASSERT_FALSE(db->CreateSyncgroup(ctx, reader, kSg, spec, {}));
  Drain(in);
}

struct joinWorld {
  void Init() {
    pc->AddPeer("a", a.s, RootBlessings("a"));
    pc->AddPeer("b", b.s, RootBlessings("b"));
    pc->caller = RootBlessings("b");
    CreateSg(a, ctx, SgPerms());
  }

  std::shared_ptr<syncDatabase> Db(instance& in) {
    return NewSyncDatabase(*in.svc->Database(Ctx(), nullptr, in.dbId), in.s);
  }
  base::Result<tsapi::SyncgroupSpec> Join(const std::vector<std::string>& expected = {"root:a"},
                                          const std::string& at = "a") {
    return Db(b)->JoinSyncgroup(ctx, reader, at, expected, kSg, {.SyncPriority = 3});
  }
  ifc::Syncgroup Sg(instance& in) {
    return *getSyncgroupByGid(Ctx(), *in.st, SgIdToGid(in.dbId, kSg));
  }
  bool Holds(instance& in) { return *hasSGIdEntry(Ctx(), *in.st, SgIdToGid(in.dbId, kSg)); }

  instance a{nullptr, testing::StoreCtx("a")}, b{nullptr, testing::StoreCtx("b")};
  std::shared_ptr<testing::peerClient> pc = std::make_shared<testing::peerClient>();
  y42::context::Ptr ctx = y42::WithClient(Ctx(), pc);
  testing::securedCall reader{CallBy("reader", "Read")};
};

class JoinTest : public ::testing::Test, public joinWorld {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(JoinTest, JoinThroughAdminThenRowsArrive) {
  // A fresh member view at the admin, which the join must not leave stale.
  EXPECT_EQ(a.s->getMembers(Ctx()).count(b.s->name()), 0u);
  base::Result<tsapi::SyncgroupSpec> spec = Join();
  ASSERT_TRUE(spec.ok()) << spec.error().ToString();
  EXPECT_EQ(spec->Collections, std::vector<tsapi::Id>{kC});
  EXPECT_EQ(pc->Calls(), std::vector<std::string>{"JoinSyncgroupAtAdmin a/%%sync"});

  // The admin stored a new version naming b; b holds that version, pending
  // until it has the admin's log up to the generation of that version.
  const GroupId gid = SgIdToGid(a.dbId, kSg);
  ifc::Syncgroup atA = Sg(a);
  ASSERT_EQ(atA.Joiners.count(b.s->name()), 1u);
  EXPECT_EQ(atA.Joiners[b.s->name()].SyncPriority, 3);
  EXPECT_EQ(a.s->getMembers(Ctx()).count(b.s->name()), 1u) << "the admin's view lacks the joiner";
  std::string version = *getSyncgroupVersion(Ctx(), *a.st, gid);
  EXPECT_EQ(*getSyncgroupVersion(Ctx(), *b.st, gid), version);
  EXPECT_EQ(Sg(b).Joiners, atA.Joiners);
  SgLocalState ls = *getSGIdEntry(Ctx(), *b.st, gid);
  EXPECT_EQ(ls.NumLocalJoiners, 1u);
  EXPECT_TRUE(ls.SyncPending);
  DagNode node = *getNode(Ctx(), *a.st, sgOID(gid), version);
  LocalLogRec rec = *getLogRecByKey(Ctx(), *a.st, node.Logrec);
  EXPECT_EQ(ls.PendingGenVec[a.s->id()], rec.Metadata.Gen);

  // The store watcher takes up the collection; the initiator then brings
  // the admin's row and syncgroup log, from a presenting names that may
  // write the row and administer the syncgroup.
  Drain(b);
  EXPECT_TRUE(b.s->watchPrefixes().syncable(b.dbId, "r\xfe" + toCollectionPrefixStr(kC) + "x"));
  base::Error err =
      getDBDeltas(Ctx(), *b.s, b.dbId, {{gid, {}}}, a.s->name(), {"root:admin", "root:reader"},
                  testing::responderOpener(a, b.s->name()));
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(Value(b, kRow1), "a1");
  EXPECT_FALSE(getSGIdEntry(Ctx(), *b.st, gid)->SyncPending);

  // Joining again is local: one more joiner, no request.
  ASSERT_TRUE(Join().ok());
  EXPECT_EQ(getSGIdEntry(Ctx(), *b.st, gid)->NumLocalJoiners, 2u);
  EXPECT_EQ(pc->Calls().size(), 1u);
}

TEST_F(JoinTest, FailedJoinsStoreNothing) {
  struct Case {
    std::string name;
    std::function<void(joinWorld&)> setup;
    std::vector<std::string> expected;
    std::string at;
    std::string id;
  } cases[] = {
      {"admin without the expected blessings",
       nullptr,
       {"root:other"},
       "a",
       tsapi::ErrSyncgroupJoinFailed.ID},
      {"no admin at the name", nullptr, {}, "nobody", tsapi::ErrSyncgroupJoinFailed.ID},
      {"joiner outside the syncgroup's Read",
       [](joinWorld& t) { t.pc->caller = RootBlessings("d"); },
       {},
       "a",
       tsapi::ErrSyncgroupJoinFailed.ID},
      {"admin answering another syncgroup",
       [](joinWorld& t) { t.pc->answerHook = [](ifc::Syncgroup& sg) { sg.Id.Name = "other"; }; },
       {},
       "a",
       yerror::ErrBadArg.ID},
      {"admin answering another database",
       [](joinWorld& t) { t.pc->answerHook = [](ifc::Syncgroup& sg) { sg.DbId.Name = "other"; }; },
       {},
       "a",
       yerror::ErrBadArg.ID},
      {"admin answering more members than a syncgroup holds",
       [](joinWorld& t) {
         t.pc->answerHook = [](ifc::Syncgroup& sg) {
           for (size_t i = 0; i < maxSyncgroupMembers; ++i)
             sg.Joiners["m" + std::to_string(i)] = {};
         };
       },
       {},
       "a",
       ErrTooManyMembers.ID},
      {"local caller without Read on a collection held here",
       [](joinWorld& t) {
         access::Permissions cp;
         cp.Add("root:someone", {"Read"});
         SetPerms(t.b, cp);
       },
       {},
       "a",
       yerror::ErrNoAccess.ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    joinWorld t;
    t.Init();
    if (c.setup) c.setup(t);
    base::Result<tsapi::SyncgroupSpec> spec = t.Join(c.expected, c.at);
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(Id(spec.error()), c.id) << spec.error().ToString();
    EXPECT_FALSE(t.Holds(t.b));
    Drain(t.b);
    EXPECT_FALSE(t.b.s->watchPrefixes().syncable(t.b.dbId, kRow1));
  }
}

TEST_F(JoinTest, AdminRefusals) {
  ASSERT_TRUE(Join().ok());  // b is now a member, still pending
  const std::string aName = a.s->name();
  struct Case {
    std::string name;
    instance* at;
    tsapi::Id dbId;
    std::string joiner;
    std::string caller;
    std::function<void(joinWorld&)> setup;
    std::string id;
  } cases[] = {
      {"a new member", &a, a.dbId, "c", "c", nullptr, ""},
      {"its entry again, unchanged, by a reader", &a, a.dbId, "c", "c", nullptr, ""},
      {"another member's entry, by a reader", &a, a.dbId, aName, "c", nullptr,
       yerror::ErrNoAccess.ID},
      {"another member's entry, by an admin", &a, a.dbId, aName, "admin", nullptr, ""},
      {"a new member by an outsider", &a, a.dbId, "d", "d", nullptr, yerror::ErrNoAccess.ID},
      {"an admin still pending", &b, b.dbId, "e", "c", nullptr, yerror::ErrBadState.ID},
      {"an unknown database", &a, {"root:app", "none"}, "e", "c", nullptr, yerror::ErrNoExist.ID},
      {"an unknown syncgroup",
       &a,
       {"root:app", "empty"},
       "e",
       "c",
       [](joinWorld& t) {
         t.a.svc->AddDb({"root:app", "empty"});
       },
       yerror::ErrNoExist.ID},
      {"a paused database", &a, a.dbId, "e", "c",
       [](joinWorld& t) { t.a.s->syncState().updateInMemoryPauseSt(Ctx(), t.a.dbId, true); },
       ifc::ErrDbOffline.ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(*this);
    ifc::Syncgroup before = Sg(*c.at);
    testing::securedCall call(CallBy(c.caller, "Read"));
    auto out =
        c.at->s->JoinSyncgroupAtAdmin(Ctx(), call, c.dbId, kSg, c.joiner, {.SyncPriority = 9});
    EXPECT_EQ(Id(out.ok() ? base::Error() : out.error()), c.id);
    if (!c.id.empty()) {
      EXPECT_EQ(Sg(*c.at).Joiners, before.Joiners);
    } else {
      EXPECT_EQ(Sg(*c.at).Joiners[c.joiner].SyncPriority, 9);
    }
  }

  // A store that does not administer the syncgroup refuses every joiner.
  tsapi::SyncgroupSpec spec;
  spec.Collections = {kC};
  spec.Perms.Add("root:c", {"Read"}).Add("root:admin", {"Admin"});
  a.s->syncState().updateInMemoryPauseSt(Ctx(), a.dbId, false);
  ASSERT_FALSE(Db(a)->CreateSyncgroup(ctx, reader, {"root:app", "sg2"}, spec, {}));
  testing::securedCall call(CallBy("c", "Read"));
  auto out = a.s->JoinSyncgroupAtAdmin(Ctx(), call, a.dbId, {"root:app", "sg2"}, "c", {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(Id(out.error()), ifc::ErrNotAdmin.ID);
}

// One caller adds a few member entries, and the list holds a bounded
// number: every version of the syncgroup carries all of them.
TEST(JoinBounds, MemberEntriesPerCallerAndInAll) {
  constexpr size_t kMax = maxSyncgroupMembers, kShare = maxMembersPerCaller;
  struct {
    const char* name;
    size_t members;  // the list filled to this many first
    size_t earlier;  // entries the caller added by its own joins before
    bool another;    // the join is made by another caller
    bool listed;     // the join names a member listed already, made by an admin
    std::string id;
  } cases[] = {
      {"the caller's last entry", 1, kShare - 1, false, false, ""},
      {"an entry past the caller's share", 1, kShare, false, false, ErrTooManyMembers.ID},
      {"another caller's first entry", 1, kShare, true, false, ""},
      {"the list's last member", kMax - 1, 0, false, false, ""},
      {"a member past the list's bound", kMax, 0, false, false, ErrTooManyMembers.ID},
      {"an admin changing a listed member's entry", kMax, 0, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    joinWorld t;
    t.Init();
    const GroupId gid = SgIdToGid(t.a.dbId, kSg);
    ifc::Syncgroup filled = t.Sg(t.a);
    for (size_t i = filled.Joiners.size(); i < c.members; ++i) {
      filled.Joiners["f" + std::to_string(i)] = {};
    }
    ASSERT_FALSE(store::RunInTransaction(t.a.st, [&](store::Transaction& tx) {
      return updateSyncgroupVersioning(Ctx(), *t.a.s, tx, gid, "", false, {}, filled);
    }));
    // One caller (one key) throughout, whatever names it joins under.
    testing::securedCall caller(CallBy("c", "Read"));
    auto join = [&](const y42::rpc::ServerCall& call, const std::string& joiner) {
      auto out =
          t.a.s->JoinSyncgroupAtAdmin(Ctx(), call, t.a.dbId, kSg, joiner, {.SyncPriority = 7});
      return Id(out.ok() ? base::Error() : out.error());
    };
    for (size_t i = 0; i < c.earlier; ++i) {
      ASSERT_EQ(join(caller, "e" + std::to_string(i)), "") << "earlier join " << i;
    }
    testing::securedCall other(CallBy("b", "Read")), admin(CallBy("admin", "Read"));
    const std::string joiner = c.listed ? t.a.s->name() : "new";
    const ifc::Syncgroup before = t.Sg(t.a);
    EXPECT_EQ(join(c.listed ? admin : c.another ? other : caller, joiner), c.id);
    ifc::Syncgroup after = t.Sg(t.a);
    if (c.id.empty()) {
      EXPECT_EQ(after.Joiners[joiner].SyncPriority, 7);
      EXPECT_LE(after.Joiners.size(), kMax);
    } else {
      EXPECT_EQ(after.Joiners.count(joiner), 0u);
      EXPECT_EQ(after.Joiners.size(), before.Joiners.size());
    }
  }
}

// A device that joins again under a name its key holds, after its answer
// or its entry was lost, costs no entry however often it does; the share
// counts the caller's names that are still listed.
TEST(JoinBounds, JoiningAgainCostsNoEntry) {
  joinWorld t;
  t.Init();
  const GroupId gid = SgIdToGid(t.a.dbId, kSg);
  testing::securedCall device(CallBy("c", "Read")), other(CallBy("reader", "Read"));
  std::string answered;  // the version of the last answer
  auto join = [&](const y42::rpc::ServerCall& call, const std::string& joiner, uint8_t prio = 7) {
    auto out =
        t.a.s->JoinSyncgroupAtAdmin(Ctx(), call, t.a.dbId, kSg, joiner, {.SyncPriority = prio});
    if (out.ok()) answered = std::get<1>(*out);
    return Id(out.ok() ? base::Error() : out.error());
  };
  auto head = [&] { return *getSyncgroupVersion(Ctx(), *t.a.st, gid); };
  // A version without these names, as a concurrent one that won would be.
  auto lose = [&](const std::vector<std::string>& names) {
    ifc::Syncgroup sg = t.Sg(t.a);
    for (const std::string& n : names) sg.Joiners.erase(n);
    ASSERT_FALSE(store::RunInTransaction(t.a.st, [&](store::Transaction& tx) {
      return updateSyncgroupVersioning(Ctx(), *t.a.s, tx, gid, "", false, {}, sg);
    }));
  };

  ASSERT_EQ(join(device, "x"), "");
  // The answer was lost: the same join again, by whoever may read,
  // changes nothing and writes nothing. Changing a listed entry stays an
  // admin's.
  const std::string v = head();
  EXPECT_EQ(join(device, "x"), "");
  EXPECT_EQ(join(other, "x"), "");
  EXPECT_EQ(head(), v);
  EXPECT_EQ(answered, v);
  EXPECT_EQ(join(device, "x", 8), yerror::ErrNoAccess.ID);
  EXPECT_EQ(head(), v);

  // Its entry is lost again and again.
  for (size_t i = 0; i < 3 * maxMembersPerCaller; ++i) {
    lose({"x"});
    ASSERT_EQ(join(device, "x"), "") << "join " << i << " after a lost entry";
    EXPECT_EQ(t.Sg(t.a).Joiners.count("x"), 1u);
  }

  // Distinct names still listed count: x and three more fill the share;
  // two of them lost leave room for two.
  for (const char* n : {"y", "z", "w"}) ASSERT_EQ(join(device, n), "") << n;
  EXPECT_EQ(join(device, "v"), ErrTooManyMembers.ID);
  lose({"y", "z"});
  EXPECT_EQ(join(device, "v"), "");
  EXPECT_EQ(join(device, "u"), "");
  EXPECT_EQ(join(device, "t"), ErrTooManyMembers.ID);
  EXPECT_EQ(join(device, "y"), ErrTooManyMembers.ID) << "a name dropped from the share";
}

// A clock for a database's commits that, once armed, runs a step of the
// test at the next commit.
class armedClock final : public swatch::Clock {
 public:
  base::Result<base::Time> Now() override {
    std::function<void()> then;
    {
      base::MutexLock l(mu_);
      then = std::move(then_);
      then_ = nullptr;
    }
    if (then) then();
    return base::Now();
  }
  void Arm(std::function<void()> then) {
    base::MutexLock l(mu_);
    then_ = std::move(then);
  }

 private:
  base::Mutex mu_;
  std::function<void()> then_ GUARDED_BY(mu_);
};

// A syncgroup operation at an admin tells peers of its own version, and of
// nothing past it: a generation of the syncgroup's log that another
// operation reserved while this one committed (its transaction still open)
// stays untold, or a peer asking meanwhile would take it for had and never
// ask for it again.
TEST(SyncgroupCuts, AnOperationTellsOfItsOwnVersionOnly) {
  joinWorld t;
  t.Init();
  armedClock clock;
  const tsapi::Id db2{"root:app", "db2"};
  std::shared_ptr<swatch::Store> st2 = t.a.svc->AddDb(db2, nullptr, &clock);
  access::Permissions cp;
  cp.Add("root:reader", {"Read", "Write", "Admin"});
  ASSERT_FALSE(swatch::RunInTransaction(st2, [&](swatch::Transaction& tx) {
    return store::Put(Ctx(), tx, kPermsC, ifc::CollectionPerms(cp));
  }));
  auto db = NewSyncDatabase(*t.a.svc->Database(Ctx(), nullptr, db2), t.a.s);
  tsapi::SyncgroupSpec spec;
  spec.Collections = {kC};
  spec.Perms = SgPerms();
  ASSERT_FALSE(db->CreateSyncgroup(t.ctx, t.reader, kSg, spec, {}));
  const GroupId gid = SgIdToGid(db2, kSg);
  const std::string oid = sgOID(gid);
  testing::securedCall admin(CallBy("admin", "Read")), joiner(CallBy("c", "Read"));
  struct {
    const char* name;
    std::function<base::Error()> op;
  } cases[] = {
      {"a spec change",
       [&] {
         spec.Description += "x";
         return db->SetSyncgroupSpec(t.ctx, admin, kSg, spec, "");
       }},
      {"a join admitted",
       [&] {
         auto out = t.a.s->JoinSyncgroupAtAdmin(Ctx(), joiner, db2, kSg, "c", {});
         return out.ok() ? base::Error() : out.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t other = 0;
    clock.Arm(
        [&] { other = t.a.s->syncState().reserveGenAndPosInDbLog(Ctx(), db2, oid, 1).first; });
    ASSERT_FALSE(c.op());
    ASSERT_NE(other, 0u) << "the operation committed nothing";
    const uint64_t told =
        t.a.s->syncState().copyDbGenInfo(Ctx(), db2, {gid})->first[oid][t.a.s->id()];
    EXPECT_LT(told, other);
    EXPECT_TRUE(getLogRec(Ctx(), *st2, oid, t.a.s->id(), told).ok()) << told;
  }
}

// Stores a, b and e administer syncgroup sg (a creates it; b and e join
// it through a), c and d may only read it; each pulls from another as the
// syncer does, metadata then rows, and every failed pull is kept.
struct adminsWorld {
  instance a{nullptr, testing::StoreCtx("a")}, b{nullptr, testing::StoreCtx("b")},
      c{nullptr, testing::StoreCtx("c")}, d{nullptr, testing::StoreCtx("d")},
      e{nullptr, testing::StoreCtx("e")}, f{nullptr, testing::StoreCtx("f")};
  std::shared_ptr<testing::peerClient> pc = std::make_shared<testing::peerClient>();
  y42::context::Ptr ctx = y42::WithClient(Ctx(), pc);
  std::map<instance*, std::string> names{{&a, "a"}, {&b, "b"}, {&c, "c"},
                                         {&d, "d"}, {&e, "e"}, {&f, "f"}};
  // The stores that hold sg, in the order they came to hold it.
  std::vector<instance*> members;
  std::vector<std::string> failed;

  // a creates sg over collection c, which holds one row.
  void Init() {
    for (auto& [in, name] : names) pc->AddPeer(name, in->s, RootBlessings(name));
    access::Permissions perms;
    for (const char* admin : {"root:a", "root:b", "root:e", "root:admin"}) {
      perms.Add(admin, {"Read", "Admin"});
    }
    perms.Add("root:c", {"Read"}).Add("root:d", {"Read"}).Add("root:f", {"Read"});
    perms.Add("root:reader", {"Read"});
    CreateSg(a, ctx, perms);
    members.push_back(&a);
  }
  instance& At(char n) {
    for (auto& [in, name] : names) {
      if (name[0] == n) return *in;
    }
    ADD_FAILURE() << "no store " << n;
    return a;
  }
  std::shared_ptr<syncDatabase> Db(instance& in) {
    return NewSyncDatabase(*in.svc->Database(Ctx(), nullptr, in.dbId), in.s);
  }
  GroupId gid() { return SgIdToGid(a.dbId, kSg); }
  // to pulls from from, as the syncer does: metadata, then rows, of every
  // syncgroup to holds.
  void Pull(instance& to, instance& from) {
    sgMemberInfo sgs;
    forEachSyncgroup(Ctx(), *to.st, [&](const GroupId& gid, const ifc::Syncgroup&) {
      sgs[gid] = {};
      return false;
    });
    base::Error err = getDBDeltas(Ctx(), *to.s, to.dbId, sgs, from.s->name(),
                                  {"root:" + names[&from], "root:reader"},
                                  testing::responderOpener(from, to.s->name()));
    if (err) failed.push_back(names[&to] + " from " + names[&from] + ": " + err.ToString());
  }
  // Each (to, from) in turn.
  void Pulls(const std::vector<std::pair<char, char>>& order) {
    for (const auto& [to, from] : order) Pull(At(to), At(from));
  }
  base::Error Join(instance& in, const std::string& at, const tsapi::Id& sg = kSg) {
    pc->caller = RootBlessings(names[&in]);
    testing::securedCall reader{CallBy("reader", "Read")};
    base::Error err = Db(in)->JoinSyncgroup(ctx, reader, at, {"root:" + at}, sg, {}).error();
    if (!err && sg == kSg) members.push_back(&in);
    Drain(in);
    return err;
  }
  base::Error Describe(instance& in, const std::string& what, const tsapi::Id& sg = kSg) {
    testing::securedCall admin{CallBy("admin", "Read")};
    auto got = Db(in)->GetSyncgroupSpec(ctx, admin, sg);
    if (!got.ok()) return got.error();
    auto [spec, version] = *got;
    spec.Description = what;
    return Db(in)->SetSyncgroupSpec(ctx, admin, sg, spec, version);
  }
  ifc::Syncgroup Sg(instance& in, const tsapi::Id& sg = kSg) {
    return *getSyncgroupByGid(Ctx(), *in.st, SgIdToGid(in.dbId, sg));
  }
  std::string Head(instance& in) { return *getSyncgroupVersion(Ctx(), *in.st, gid()); }
  // Every member holds one version, which lists every member.
  bool Converged() {
    for (instance* in : members) {
      if (Head(*in) != Head(a)) return false;
      if (Sg(a).Joiners.count(in->s->name()) == 0) return false;
    }
    return true;
  }
  // Rounds in which every member pulls from every other, until they
  // converge; false when they do not within rounds.
  bool Settle(int rounds = 3) {
    for (int i = 0; i < rounds && !Converged(); ++i) {
      for (instance* to : members) {
        for (instance* from : members) {
          if (to != from) Pull(*to, *from);
        }
      }
    }
    return Converged();
  }
};

// Two admins admitting members at the same moment, and changing the spec
// at the same moment: store a creates syncgroup sg and b, which joined it,
// administers it too; then c joins at a while d joins at b, and a and b
// each change the description before they exchange. Whatever order the
// stores then pull in, every pull succeeds (a joiner whose head is the
// version its join stored, without its record, meets the other admin's
// version among them), and they end on one version that lists all four.
TEST(TwoAdmins, ConcurrentJoinsKeepEveryMember) {
  // The pulls (to, from) between the joins and the spec changes, and
  // after those, before the rounds that follow.
  using order = std::vector<std::pair<char, char>>;
  struct {
    const char* name;
    order joined, changed;
  } cases[] = {
      {"a joiner whose version has its record meets the other admin's",
       {{'c', 'a'}},
       {{'c', 'b'}, {'d', 'b'}, {'d', 'a'}, {'a', 'b'}, {'b', 'a'}}},
      {"the admins meet first", {}, {{'a', 'b'}, {'b', 'a'}, {'c', 'b'}, {'d', 'a'}}},
      {"a joiner relays to an admin", {{'c', 'a'}}, {{'c', 'b'}, {'a', 'c'}, {'b', 'a'}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    adminsWorld w;
    w.Init();
    ASSERT_FALSE(w.Join(w.b, "a"));
    w.Pull(w.b, w.a);  // b catches up, and may admit joiners
    ASSERT_FALSE(getSGIdEntry(Ctx(), *w.b.st, w.gid())->SyncPending);

    ASSERT_FALSE(w.Join(w.c, "a"));
    ASSERT_FALSE(w.Join(w.d, "b"));
    w.Pulls(cs.joined);
    ASSERT_FALSE(w.Describe(w.a, "by a"));
    ASSERT_FALSE(w.Describe(w.b, "by b"));
    w.Pulls(cs.changed);
    const order round{{'a', 'b'}, {'b', 'a'}, {'c', 'a'}, {'c', 'b'}, {'d', 'a'}, {'d', 'b'}};
    for (int i = 0; i < 3 && !w.Converged(); ++i) w.Pulls(round);
    EXPECT_EQ(w.failed, std::vector<std::string>{});
    EXPECT_TRUE(w.Converged());
    for (instance* in : w.members) {
      ifc::Syncgroup sg = w.Sg(*in);
      EXPECT_EQ(sg.Joiners.size(), 4u) << w.names[in];
      EXPECT_EQ(sg.Spec.Description, w.Sg(w.a).Spec.Description) << w.names[in];
      EXPECT_EQ(Value(*in, kRow1), "a1") << w.names[in];
    }
  }
}

// A joiner whose admin goes away right after the join holds the version
// it was given without its record (none came, or the exchange that stored
// it was cut in the middle, which drops it), and the other admin changes
// the syncgroup meanwhile: the two heads cannot be weighed until the record
// comes, and the joiner keeps its own. Its metadata exchanges with the
// other admin still succeed, so that another syncgroup they share moves on
// (all of a database's syncgroups go in one exchange); once the admin is
// back every store converges, and the joiner's rows reach them all.
TEST(TwoAdmins, AJoinerWhoseAdminIsAwayHoldsBackNoOtherSyncgroup) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the record came in an exchange cut in the middle" : "no record came");
    adminsWorld w;
    w.Init();
    ASSERT_FALSE(w.Join(w.b, "a"));
    w.Pull(w.b, w.a);
    // b's own syncgroup, which c holds too.
    const tsapi::Id sg2{"root:app", "sg2"};
    testing::securedCall reader{CallBy("reader", "Read")};
    ASSERT_FALSE(w.Db(w.b)->CreateSyncgroup(w.ctx, reader, sg2, w.Sg(w.b).Spec, {}));
    Drain(w.b);
    ASSERT_FALSE(w.Join(w.c, "b", sg2));
    w.Pull(w.c, w.b);
    ASSERT_EQ(w.failed, std::vector<std::string>{});

    ASSERT_FALSE(w.Join(w.c, "a"));
    const std::string joined = w.Head(w.c);
    if (cut) {
      // a's answer breaks off, with a record of c's own, once the one of
      // the joined version has come; each record commits on its own.
      deltaOpener open =
          [&](const y42::context::Ptr& ctx,
              const ifc::DeltaReq& req) -> base::Result<std::unique_ptr<deltaStream>> {
        base::Result<std::unique_ptr<deltaStream>> whole =
            testing::responderOpener(w.a, w.c.s->name())(ctx, req);
        if (!whole.ok()) return whole;
        std::vector<ifc::DeltaResp> items;
        while ((*whole)->Advance()) {
          items.push_back((*whole)->Value());
          const auto* r = items.back().Get<ifc::DeltaRespRec>();
          if (r == nullptr || r->Value.Metadata.CurVers != joined) continue;
          ifc::LogRec own = r->Value;
          own.Metadata.Id = w.c.s->id();
          items.emplace_back(ifc::DeltaRespRec{std::move(own)});
          break;
        }
        (void)(*whole)->Finish();
        return testing::itemsOpener(std::move(items))(ctx, req);
      };
      deltaCaps one = maxDeltaCaps();
      one.recordsPerCommit = 1;
      base::Error err = getDBDeltas(Ctx(), *w.c.s, w.c.dbId, {{w.gid(), {}}}, w.a.s->name(),
                                    {"root:a", "root:reader"}, open, one);
      ASSERT_EQ(Id(err), yerror::ErrInternal.ID) << err.ToString();
      ASSERT_FALSE(getNode(Ctx(), *w.c.st, sgOID(w.gid()), joined)->Logrec.empty());
    }
    // a is away from now on.
    ASSERT_FALSE(w.Describe(w.b, "by b"));
    ASSERT_FALSE(w.Describe(w.b, "sg2 by b", sg2));
    w.Pulls({{'c', 'b'}, {'c', 'b'}});
    EXPECT_EQ(w.failed, std::vector<std::string>{});
    EXPECT_EQ(w.Sg(w.c, sg2).Spec.Description, "sg2 by b");
    EXPECT_EQ(w.Head(w.c), joined);

    Put(w.c, kRow1, "c1");
    w.failed.clear();
    EXPECT_TRUE(w.Settle());
    EXPECT_EQ(w.failed, std::vector<std::string>{});
    for (instance* in : w.members) {
      EXPECT_EQ(w.Sg(*in).Joiners.size(), 3u) << w.names[in];
      EXPECT_EQ(w.Sg(*in).Spec.Description, "by b") << w.names[in];
      EXPECT_EQ(Value(*in, kRow1), "c1") << w.names[in];
    }
  }
}

// Three admins (a, and b and e, which joined through a) each admit a
// member and change the description at the same moment (c joins at a, d at
// b, f at e); then the admins meet one another before the third's version
// reaches them, or the members that may only read carry the versions
// between them. Every pull succeeds, and the stores end on one version
// that lists all six, with every row everywhere.
TEST(ThreeAdmins, JoinsAtEachAtOnceKeepEveryMember) {
  using order = std::vector<std::pair<char, char>>;
  const order orders[] = {
      {{'a', 'b'}, {'b', 'e'}, {'e', 'a'}, {'c', 'e'}, {'d', 'a'}, {'f', 'b'}},
      {{'c', 'b'}, {'d', 'e'}, {'f', 'a'}, {'a', 'c'}, {'b', 'd'}, {'e', 'f'}},
  };
  for (const order& first : orders) {
    adminsWorld w;
    w.Init();
    ASSERT_FALSE(w.Join(w.b, "a"));
    ASSERT_FALSE(w.Join(w.e, "a"));
    w.Pulls({{'b', 'a'}, {'e', 'a'}});
    ASSERT_FALSE(w.Join(w.c, "a"));
    ASSERT_FALSE(w.Join(w.d, "b"));
    ASSERT_FALSE(w.Join(w.f, "e"));
    ASSERT_FALSE(w.Describe(w.a, "by a"));
    ASSERT_FALSE(w.Describe(w.b, "by b"));
    ASSERT_FALSE(w.Describe(w.e, "by e"));
    w.Pulls(first);
    Put(w.f, kRow1, "f1");
    EXPECT_TRUE(w.Settle());
    EXPECT_EQ(w.failed, std::vector<std::string>{});
    for (instance* in : w.members) {
      EXPECT_EQ(w.Sg(*in).Joiners.size(), 6u) << w.names[in];
      EXPECT_EQ(w.Sg(*in).Spec.Description, w.Sg(w.a).Spec.Description) << w.names[in];
      EXPECT_EQ(Value(*in, kRow1), "f1") << w.names[in];
    }
  }
}

// Store a ("root:a") creates syncgroups naming store c as their publish
// peer; c's database admits writers "root:a", "root:b" and "root:c".
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc->AddPeer("c", c.s, RootBlessings("c"));
    pc->caller = RootBlessings("a");
    access::Permissions dbp;
    dbp.Add("root:a", {"Write"}).Add("root:b", {"Write"}).Add("root:c", {"Write"});
    dbp.Add("root:reader", {"Read", "Write"});
    c.svc->SetDbPerms(c.dbId, dbp);
    access::Permissions cp;
    cp.Add("root:reader", {"Read", "Write", "Admin"});
    SetPerms(a, cp);
  }
  std::shared_ptr<syncDatabase> Db(instance& in) {
    return NewSyncDatabase(*in.svc->Database(Ctx(), nullptr, in.dbId), in.s);
  }
  tsapi::SyncgroupSpec Spec() {
    tsapi::SyncgroupSpec spec;
    spec.Collections = {kC};
    spec.Perms = SgPerms();
    spec.PublishTidestoreName = "c";
    return spec;
  }
  ifc::Syncgroup Sg(instance& in, const tsapi::Id& sgId = kSg) {
    return *getSyncgroupByGid(Ctx(), *in.st, SgIdToGid(in.dbId, sgId));
  }
  // A publish of sg to c by the store presenting "root:<by>" as publisher p.
  base::Result<std::string> PublishAtC(const ifc::Syncgroup& sg, const std::string& by,
                                       const std::string& p) {
    testing::securedCall call(CallBy(by, "Write"));
    return c.s->PublishSyncgroup(Ctx(), call, p, sg, "v1", {});
  }

  instance a{nullptr, testing::StoreCtx("a")}, c{nullptr, testing::StoreCtx("c")};
  std::shared_ptr<testing::peerClient> pc = std::make_shared<testing::peerClient>();
  y42::context::Ptr ctx = y42::WithClient(Ctx(), pc);
  testing::securedCall reader{CallBy("reader", "Read")};
};

TEST_F(PublishTest, CreatePublishesAndTheReceiverJoinsLocally) {
  ASSERT_FALSE(Db(a)->CreateSyncgroup(ctx, reader, kSg, Spec(), {}));
  ifc::Syncgroup atA = Sg(a);
  EXPECT_EQ(atA.Status, ifc::SyncgroupStatus::Running);
  ASSERT_EQ(atA.Joiners.count(c.s->name()), 1u);
  EXPECT_EQ(atA.Joiners[c.s->name()].SyncPriority, 0);
  EXPECT_EQ(atA.Joiners[c.s->name()].BlobDevType, 0);
  EXPECT_TRUE(a.s->publishQueue().entries().empty());

  // c holds what a published (the version before the status changed):
  // no local joiner, pending, a as publisher.
  const GroupId gid = SgIdToGid(c.dbId, kSg);
  SgLocalState ls = *getSGIdEntry(Ctx(), *c.st, gid);
  EXPECT_EQ(ls.NumLocalJoiners, 0u);
  EXPECT_TRUE(ls.SyncPending);
  EXPECT_EQ(ls.RemotePublisher, a.s->name());
  EXPECT_EQ(Sg(c).Status, ifc::SyncgroupStatus::PublishPending);

  // A local join at c needs nobody: c bootstraps what it holds.
  size_t calls = pc->Calls().size();
  ASSERT_TRUE(Db(c)->JoinSyncgroup(ctx, reader, "a", {}, kSg, {}).ok());
  EXPECT_EQ(getSGIdEntry(Ctx(), *c.st, gid)->NumLocalJoiners, 1u);
  EXPECT_EQ(pc->Calls().size(), calls);
  Drain(c);
  EXPECT_TRUE(c.s->watchPrefixes().syncable(c.dbId, kRow1));
}

TEST_F(PublishTest, ReceiverRefusalsStoreNothing) {
  ifc::Syncgroup sg;
  sg.Id = kSg;
  sg.DbId = c.dbId;
  sg.SpecVersion = "s1";
  sg.Spec = Spec();
  sg.Creator = "a";
  sg.Joiners["a"] = {};
  const GroupId gid = SgIdToGid(c.dbId, kSg);
  auto publisher = [&] { return getSGIdEntry(Ctx(), *c.st, gid)->RemotePublisher; };

  // Not yet held: Write on the database and Read on each collection held.
  EXPECT_EQ(Id(PublishAtC(sg, "d", "pd").error()), yerror::ErrNoAccess.ID);
  access::Permissions cp;
  cp.Add("root:b", {"Read"});
  SetPerms(c, cp);
  EXPECT_EQ(Id(PublishAtC(sg, "a", "pa").error()), yerror::ErrNoAccess.ID);
  EXPECT_FALSE(*hasSGIdEntry(Ctx(), *c.st, gid));
  cp.Add("root:a", {"Read"});
  SetPerms(c, cp);
  base::Result<std::string> got = PublishAtC(sg, "a", "pa");
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_EQ(*got, c.s->name());
  EXPECT_EQ(publisher(), "pa");

  // Held: another version only from an admin of the held record, and from
  // its publisher; the same publisher again changes nothing.
  cp.Add("root:c", {"Read"});
  SetPerms(c, cp);
  struct Case {
    std::string name, by, publisher, id;
  } cases[] = {
      {"a reader, not an admin", "c", "pc", yerror::ErrNoAccess.ID},
      {"an admin, another publisher", "b", "pb", ifc::ErrDupSyncgroupPublish.ID},
      {"the same publisher", "a", "pa", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    base::Result<std::string> r = PublishAtC(sg, k.by, k.publisher);
    EXPECT_EQ(Id(r.ok() ? base::Error() : r.error()), k.id);
    EXPECT_EQ(publisher(), "pa");
  }
}

TEST_F(PublishTest, ReceiverHoldingItAsJoinerRecordsThePublisher) {
  access::Permissions cp;
  cp.Add("root:reader", {"Read"}).Add("root:b", {"Read"});
  SetPerms(c, cp);
  tsapi::SyncgroupSpec spec = Spec();
  spec.PublishTidestoreName.clear();
  ASSERT_FALSE(Db(c)->CreateSyncgroup(ctx, reader, kSg, spec, {}));
  ifc::Syncgroup sg = Sg(c);
  const GroupId gid = SgIdToGid(c.dbId, kSg);
  ASSERT_TRUE(PublishAtC(sg, "b", "pb").ok());
  SgLocalState ls = *getSGIdEntry(Ctx(), *c.st, gid);
  EXPECT_EQ(ls.RemotePublisher, "pb");
  EXPECT_EQ(ls.NumLocalJoiners, 1u);
}

TEST_F(PublishTest, RetriesBackOffAndDropEntriesNoLongerPending) {
  pc->Drop("c");
  ASSERT_FALSE(Db(a)->CreateSyncgroup(ctx, reader, kSg, Spec(), {}));
  EXPECT_EQ(Sg(a).Status, ifc::SyncgroupStatus::PublishPending);
  std::list<sgPublishInfo> q = a.s->publishQueue().entries();
  ASSERT_EQ(q.size(), 1u);
  const base::Time t0 = q.front().lastTry;

  // Still unreachable: tried once the first back-off has passed, then
  // not before twice that.
  size_t calls = pc->Calls().size();
  retryPublishes(ctx, *a.s, t0.Add(base::Second));
  EXPECT_EQ(pc->Calls().size(), calls);
  retryPublishes(ctx, *a.s, t0.Add(3 * base::Second));
  EXPECT_EQ(pc->Calls().size(), calls + 1);
  ASSERT_EQ(a.s->publishQueue().entries().front().attempts, 1u);
  retryPublishes(ctx, *a.s, t0.Add(6 * base::Second));
  EXPECT_EQ(pc->Calls().size(), calls + 1);

  // Reachable again: published, Running, and off the queue.
  pc->AddPeer("c", c.s, RootBlessings("c"));
  retryPublishes(ctx, *a.s, t0.Add(8 * base::Second));
  EXPECT_EQ(Sg(a).Status, ifc::SyncgroupStatus::Running);
  EXPECT_TRUE(a.s->publishQueue().entries().empty());

  // Entries whose syncgroup no longer waits, or that name nobody to
  // publish to, or an unknown syncgroup, leave without a call.
  tsapi::SyncgroupSpec unnamed = Spec();
  unnamed.PublishTidestoreName.clear();
  ASSERT_FALSE(Db(a)->CreateSyncgroup(ctx, reader, {"root:app", "sg2"}, unnamed, {}));
  a.s->publishQueue().enqueue(kSg, a.dbId, false);
  a.s->publishQueue().enqueue({"root:app", "sg2"}, a.dbId, false);
  a.s->publishQueue().enqueue({"root:app", "none"}, a.dbId, false);
  calls = pc->Calls().size();
  retryPublishes(ctx, *a.s, base::Now());
  EXPECT_EQ(pc->Calls().size(), calls);
  EXPECT_TRUE(a.s->publishQueue().entries().empty());
}

// A syncgroup waiting for its publish keeps an entry for the receiver:
// joins leave it free, and a list full by other means (an admin unaware
// of it) is not published past the bound.
TEST_F(PublishTest, ThePublishKeepsTheMemberBound) {
  constexpr size_t kMax = maxSyncgroupMembers;
  struct {
    const char* name;
    size_t members;               // the list filled to this many first
    bool receiverListed;          // c among them
    std::string joinId;           // a join by a new member while pending
    ifc::SyncgroupStatus status;  // after the publish
  } cases[] = {
      {"a join takes the last entry but the receiver's", kMax - 2, false, "",
       ifc::SyncgroupStatus::Running},
      {"a join would take the receiver's entry", kMax - 1, false, ErrTooManyMembers.ID,
       ifc::SyncgroupStatus::Running},
      {"a full list", kMax, false, ErrTooManyMembers.ID, ifc::SyncgroupStatus::PublishPending},
      {"a full list naming the receiver", kMax, true, ErrTooManyMembers.ID,
       ifc::SyncgroupStatus::Running},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const tsapi::Id sgId{"root:app", "sg" + std::to_string(n++)};
    const GroupId gid = SgIdToGid(a.dbId, sgId);
    pc->Drop("c");
    ASSERT_FALSE(Db(a)->CreateSyncgroup(ctx, reader, sgId, Spec(), {}));
    ifc::Syncgroup filled = Sg(a, sgId);
    ASSERT_EQ(filled.Status, ifc::SyncgroupStatus::PublishPending);
    if (k.receiverListed) filled.Joiners[c.s->name()] = {};
    for (size_t i = 0; filled.Joiners.size() < k.members; ++i) {
      filled.Joiners["f" + std::to_string(i)] = {};
    }
    ASSERT_FALSE(store::RunInTransaction(a.st, [&](store::Transaction& tx) {
      return updateSyncgroupVersioning(Ctx(), *a.s, tx, gid, "", false, {}, filled);
    }));
    testing::securedCall joiner(CallBy("b", "Read"));
    auto joined = a.s->JoinSyncgroupAtAdmin(Ctx(), joiner, a.dbId, sgId, "new", {});
    EXPECT_EQ(Id(joined.ok() ? base::Error() : joined.error()), k.joinId);

    const std::string before = *getSyncgroupVersion(Ctx(), *a.st, gid);
    pc->AddPeer("c", c.s, RootBlessings("c"));
    base::Error err =
        publishSyncgroup(ctx, *a.s, **a.svc->Database(Ctx(), nullptr, a.dbId), sgId, "c");
    ifc::Syncgroup after = Sg(a, sgId);
    EXPECT_EQ(after.Status, k.status);
    EXPECT_LE(after.Joiners.size(), kMax);
    EXPECT_FALSE(verifySyncgroup(Ctx(), &after));
    if (k.status == ifc::SyncgroupStatus::Running) {
      EXPECT_FALSE(err) << err.ToString();
      EXPECT_EQ(after.Joiners.count(c.s->name()), 1u);
    } else {
      EXPECT_EQ(Id(err), ErrTooManyMembers.ID);
      EXPECT_EQ(*getSyncgroupVersion(Ctx(), *a.st, gid), before) << "a version was written";
    }
  }
}

TEST(SgPublishQueue, KeepsOneEntryPerSyncgroup) {
  const tsapi::Id dbId{"root:app", "db"};
  sgPublishQueue queue;
  tsapi::Id a{"root:app", "a"}, b{"root:app", "b"};
  queue.enqueue(a, dbId, false);
  queue.enqueue(b, dbId, false);
  queue.enqueue(a, dbId, true);
  std::list<sgPublishInfo> q = queue.entries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.front().sgId, a);
  EXPECT_NE(q.front().lastTry, base::Time());
  EXPECT_EQ(q.back().lastTry, base::Time());
}

TEST(PublishWorker, CloseEndsACallInFlight) {
  auto pc = std::make_shared<testing::peerClient>();
  instance a{nullptr, y42::WithClient(testing::StoreCtx("a"), pc)};
  access::Permissions cp;
  cp.Add("root:reader", {"Read", "Write", "Admin"});
  SetPerms(a, cp);
  tsapi::SyncgroupSpec spec;
  spec.Collections = {kC};
  spec.Perms = SgPerms();
  spec.PublishTidestoreName = "c";
  testing::securedCall reader{CallBy("reader", "Read")};
  auto db = NewSyncDatabase(*a.svc->Database(Ctx(), nullptr, a.dbId), a.s);
  ASSERT_FALSE(db->CreateSyncgroup(y42::WithClient(Ctx(), pc), reader, kSg, spec, {}));
  ASSERT_EQ(a.s->publishQueue().entries().size(), 1u);
  // The worker's retry waits in its call until the engine closes.
  base::SignalPtr waiting = pc->Block();
  waiting->Wait();
  Close(*a.s);
  EXPECT_EQ(a.s->publishQueue().entries().front().attempts, 1u);
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
