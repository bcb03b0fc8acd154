/*
 * Checks joining from both ends with two in-process stores, a as the admin and b as the joiner.
 * joinWorld builds the stores, has a create the syncgroup, and sends b's requests through a peer
 * client that records them and can change the answers. One test follows a join until a's row has
 * arrived, one checks that a failed join leaves no entry on b, and one calls the admin's method
 * directly. The write helpers drain the watcher after they commit, because a store takes up a
 * collection only once its watcher has processed the log.
 */
#include <gtest/gtest.h>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/peer_client_testutil.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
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
// Must spell the same key that CreateSyncgroup builds from the permissions prefix, the encoded
// collection id and an empty last part. For kC the encoded id is "root:app,c"; with another
// spelling the create in Init would fail with ErrNoExist.
const std::string kPermsC = common::JoinKeyParts({"c", "root:app,c", ""});
const tsapi::Id kSg{"root:app", "sg"};

void Drain(instance& in) {
  while (processDatabaseForTest(*in.s, Ctx(), in.dbId, in.st) == passResult::processed) {
  }
}

// The ASSERT ends only this helper, not the test that called it, so a failed write is reported and
// the caller runs on.
void Put(instance& in, const std::string& key, const std::string& value) {
  base::Error err = swatch::RunInTransaction(
      in.st, [&](swatch::Transaction& tx) { return tx.Put(key, *y42::yom::Encode(value)); });
  ASSERT_FALSE(err) << err.ToString();
  Drain(in);
}

void SetPerms(instance& in, const access::Permissions& p) {
  base::Error err = swatch::RunInTransaction(in.st, [&](swatch::Transaction& tx) {
    // Stored as CollectionPerms, the type that CreateSyncgroup decodes from this key.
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

// No error gives the empty string, which lets a table of cases write an expected success as "".
std::string Id(const base::Error& err) { return err ? std::string(yerror::IDOf(err)) : ""; }

// "Read" for the reader (the local clients), stores b and c and
// "root:admin"; "Admin" for stores a and b and "root:admin".
access::Permissions SgPerms() {
  // Store b is an admin too, so that a request to b while it is pending gets past the admin check
  // and fails with ErrBadState, not ErrNotAdmin. "root:d" is left out on purpose of the cases that
  // need an outsider.
  access::Permissions p;
  p.Add("root:reader", {"Read"}).Add("root:b", {"Read", "Admin"}).Add("root:c", {"Read"});
  p.Add("root:a", {"Admin"}).Add("root:admin", {"Read", "Admin"});
  return p;
}

// Store a ("root:a") holds syncgroup sg over collection c (one row) and
// admits joins; store b ("root:b") joins it through a, by the in-process
// client.
struct joinWorld {
  void Init() {
    pc->AddPeer("a", a.s, RootBlessings("a"));
    pc->AddPeer("b", b.s, RootBlessings("b"));
    // The blessings that a sees on b's requests; a case replaces them to join as somebody else.
    pc->caller = RootBlessings("b");
    // The permissions must be stored before the create, which requires the collection's row to
    // exist and to give the reader "Read".
    access::Permissions cp;
    cp.Add("root:reader", {"Read", "Write", "Admin"});
    SetPerms(a, cp);
    Put(a, kRow1, "a1");
    tsapi::SyncgroupSpec spec;
    spec.Collections = {kC};
    spec.Perms = SgPerms();
    ASSERT_FALSE(Db(a)->CreateSyncgroup(ctx, reader, kSg, spec, {}));
    Drain(a);
  }

  std::shared_ptr<syncDatabase> Db(instance& in) {
    return NewSyncDatabase(*in.svc->Database(Ctx(), nullptr, in.dbId));
  }
  // Runs on b for the local reader. The defaults ask store a and expect it to present "root:a"; an
  // empty list puts no demand on the server's names.
  base::Result<tsapi::SyncgroupSpec> Join(const std::vector<std::string>& expected = {"root:a"},
                                          const std::string& at = "a") {
    return Db(b)->JoinSyncgroup(ctx, reader, at, expected, kSg, {.SyncPriority = 3});
  }
  // Dereferences the result unchecked, so the store must hold kSg in its own database.
  ifc::Syncgroup Sg(instance& in) {
    return *getSyncgroupByGid(Ctx(), *in.st, SgIdToGid(in.dbId, kSg));
  }
  bool Holds(instance& in) { return *hasSGIdEntry(Ctx(), *in.st, SgIdToGid(in.dbId, kSg)); }

  instance a{nullptr, testing::StoreCtx("a")}, b{nullptr, testing::StoreCtx("b")};
  std::shared_ptr<testing::peerClient> pc = std::make_shared<testing::peerClient>();
  // The join takes its rpc client from this context, which is how its requests reach pc. Members
  // are initialised in the order declared, so pc must stay above this line.
  y42::context::Ptr ctx = y42::WithClient(Ctx(), pc);
  testing::securedCall reader{CallBy("reader", "Read")};
};

// The world is a separate struct so that a test can also build fresh ones of its own, one for each
// case.
class JoinTest : public ::testing::Test, public joinWorld {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(JoinTest, JoinThroughAdminThenRowsArrive) {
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
  std::string version = *getSyncgroupVersion(Ctx(), *a.st, gid);
  EXPECT_EQ(*getSyncgroupVersion(Ctx(), *b.st, gid), version);
  EXPECT_EQ(Sg(b).Joiners, atA.Joiners);
  SgLocalState ls = *getSGIdEntry(Ctx(), *b.st, gid);
  EXPECT_EQ(ls.NumLocalJoiners, 1u);
  EXPECT_TRUE(ls.SyncPending);
  DagNode node = *getNode(Ctx(), *a.st, sgOID(gid), version);
  LocalLogRec rec = *getLogRecByKey(Ctx(), *a.st, node.Logrec);
  // The admin puts the generation it reserved for this join under its own id in the vector it
  // returns, and b keeps that as the point it has to reach.
  EXPECT_EQ(ls.PendingGenVec[a.s->id()], rec.Metadata.Gen);

  // The store watcher takes up the collection; the initiator then brings
  // the admin's row and syncgroup log.
  Drain(b);
  EXPECT_TRUE(b.s->syncable(b.dbId, "r\xfe" + toCollectionPrefixStr(kC) + "x"));
  base::Error err = getDBDeltas(Ctx(), *b.s, b.dbId, {{gid, {}}}, a.s->name(), {"root:reader"},
                                testing::responderOpener(a, b.s->name()));
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(Value(b, kRow1), "a1");
  EXPECT_FALSE(getSGIdEntry(Ctx(), *b.st, gid)->SyncPending);

  // Joining again is local: one more joiner, no request.
  ASSERT_TRUE(Join().ok());
  // The second join ends in the first transaction of JoinSyncgroup: the count goes from 1 to 2,
  // and since it was not 0 the rows are not announced again.
  EXPECT_EQ(getSGIdEntry(Ctx(), *b.st, gid)->NumLocalJoiners, 2u);
  EXPECT_EQ(pc->Calls().size(), 1u);
}

TEST_F(JoinTest, FailedJoinsStoreNothing) {
  struct Case {
    std::string name;
    std::function<void(joinWorld&)> setup;
    std::vector<std::string> expected;
    std::string at;
    // An error of the request itself, a refusal by the admin included, reaches the caller as
    // SyncgroupJoinFailed. What b finds wrong after the answer keeps its own ID.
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
      {"local caller without Read on a collection held here",
       [](joinWorld& t) {
         // This row exists on b but does not name the reader. The check runs after addSyncgroup in
         // the same transaction, so its error must also discard the syncgroup just added.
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
    // A new world for each case, since a setup changes blessings, hooks or permissions that would
    // carry over.
    joinWorld t;
    t.Init();
    if (c.setup) c.setup(t);
    base::Result<tsapi::SyncgroupSpec> spec = t.Join(c.expected, c.at);
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(Id(spec.error()), c.id) << spec.error().ToString();
    EXPECT_FALSE(t.Holds(t.b));
    Drain(t.b);
    // Drained first, so that a collection announced in b's log by mistake would show up here.
    EXPECT_FALSE(t.b.s->syncable(t.b.dbId, kRow1));
  }
}

TEST_F(JoinTest, AdminRefusals) {
  // The cases below share this one world and run in order: members added stay, and the pause comes
  // last because it would turn later requests to a into ErrDbOffline.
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
      {"its entry again, by a reader", &a, a.dbId, "c", "c", nullptr, yerror::ErrNoAccess.ID},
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
         // The database exists but holds no syncgroup, so the request gets past the store lookup
         // and fails at the search for the syncgroup's version.
         t.a.svc->AddDb({"root:app", "empty"});
       },
       yerror::ErrNoExist.ID},
      {"a paused database", &a, a.dbId, "e", "c",
       [](joinWorld& t) { t.a.s->updateInMemoryPauseSt(Ctx(), t.a.dbId, true); },
       ifc::ErrDbOffline.ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(*this);
    // Read after the setup, so that the comparison below shows the effect of the call alone.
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
  // Leaves out "root:a", so a holds sg2 without administering it, while c has the "Read" a join
  // needs.
  spec.Perms.Add("root:c", {"Read"}).Add("root:admin", {"Admin"});
  // The last case left the database paused, and that is checked before anything else in the
  // request.
  a.s->updateInMemoryPauseSt(Ctx(), a.dbId, false);
  ASSERT_FALSE(Db(a)->CreateSyncgroup(ctx, reader, {"root:app", "sg2"}, spec, {}));
  testing::securedCall call(CallBy("c", "Read"));
  auto out = a.s->JoinSyncgroupAtAdmin(Ctx(), call, a.dbId, {"root:app", "sg2"}, "c", {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(Id(out.error()), ifc::ErrNotAdmin.ID);
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
