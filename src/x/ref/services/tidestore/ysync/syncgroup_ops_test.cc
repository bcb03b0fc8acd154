/*
 * Runs syncgroup operations against a test engine's real store and checks both what callers see
 * and what gets stored. Calls enter through a database facade, which creates, reads, changes and
 * lists syncgroups; the tests then open snapshots to read the local state, version graph nodes and
 * log records that the calls left behind. One test skips the facade and hands a received syncgroup
 * to the storage functions inside a transaction. Access is varied through the permissions of the
 * database, the collections and the syncgroup, with a local caller used for setup and a remote one
 * for the checks.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/watchable/sync_ops_types.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "x/ref/services/tidestore/ysync/sync_testutil.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/syncgroup_publish.h"
#include "y42/security/access/types.h"
#include "y42/tidestore/util/util.h"
#include "y42/ydl/type.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {
namespace {

namespace access = ::y42::security::access;
namespace ifc = server::interfaces;
namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;

// Googletest builds a new fixture for each test, so every test starts with an empty publish queue,
// no syncgroups and the three collections that SetUp() writes. The database's own permissions live
// in engine_.db().perms, and tests assign to that field in midstream to change what a remote
// caller may do.
class SyncgroupOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Collections c1 (one row) and c2 (none), readable by alice; c3 not.
    access::Permissions readable = access::Permissions().Add("org:alice", {"Read"});
    putCollection(c1_, readable);
    putCollection(c2_, readable);
    putCollection(c3_, access::Permissions());
    ASSERT_FALSE(store::watchable::RunInTransaction(engine_.db().store(), [&](store::watchable::
                                                                                  Transaction& tx) {
      // The single row gives c1 something to report when a syncgroup takes it over. Its key has
      // the parts "r", the encoded collection id and the row name.
      return tx.Put(common::JoinKeyParts({"r", y42::tidestore::util::EncodeId(c1_), "k1"}), "v");
    }));
  }

  void putCollection(const tsapi::Id& c, const access::Permissions& perms) {
    ASSERT_FALSE(store::watchable::RunInTransaction(
        engine_.db().store(), [&](store::watchable::Transaction& tx) {
          // A collection exists here as its permissions record, stored under "c", the encoded id
          // and an empty last part. A spec naming an id without such a record is refused as a
          // missing collection.
          return store::Put(testutil::Ctx(), tx,
                            common::JoinKeyParts({"c", y42::tidestore::util::EncodeId(c), ""}),
                            ifc::CollectionPerms(perms));
        }));
  }

  // Grants alice "Read" and nobody "Admin", so a test that needs a remote caller to change the
  // spec must replace Perms first.
  tsapi::SyncgroupSpec spec(std::vector<tsapi::Id> collections) {
    tsapi::SyncgroupSpec s;
    s.Description = "d";
    s.Perms.Add("org:alice", {"Read"});
    s.Collections = std::move(collections);
    return s;
  }

  // A call marked as local. It succeeds even where the permissions name nobody or somebody else,
  // which is why tests use it to set up state and to look at results after taking rights away.
  testutil::ServerCall local() {
    return testutil::ServerCall(testutil::SecurityCall(true, "Read"));
  }
  // The same call marked as remote, so the permissions granted to org:alice decide its outcome.
  testutil::ServerCall alice() {
    return testutil::ServerCall(testutil::SecurityCall(false, "Read"));
  }

  // Joins the creator with fixed member settings. CreateStoresTheFirstVersion reads both back:
  // priority 3 from the member list and device type 2 from the blob store, so changing them here
  // means changing them there.
  base::Error create(const tsapi::Id& sgId, const tsapi::SyncgroupSpec& s,
                     const testutil::ServerCall& call) {
    return facade_->CreateSyncgroup(testutil::Ctx(), call, sgId, s,
                                    {.SyncPriority = 3, .BlobDevType = 2});
  }

  testutil::Engine engine_;
  // Initialised from engine_, so it must stay declared after it: members are constructed in
  // declaration order and destroyed in reverse.
  std::shared_ptr<syncDatabase> facade_ = engine_.facade();
  const tsapi::Id c1_{"root", "c1"}, c2_{"root", "c2"}, c3_{"root", "c3"};
  const tsapi::Id sg_{"root", "sg"};
};

TEST_F(SyncgroupOpsTest, CreateStoresTheFirstVersion) {
  // Taken before the create, so that the batch read from this marker at the end starts after the
  // writes SetUp() made.
  auto [marker, merr] = store::watchable::GetResumeMarker(*engine_.db().store());
  ASSERT_FALSE(merr);
  ASSERT_FALSE(create(sg_, spec({c1_, c2_}), local()));
  auto ctx = testutil::Ctx();
  const std::string self = engine_.sync().name();

  auto got = facade_->GetSyncgroupSpec(ctx, local(), sg_);
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  auto [gotSpec, version] = *got;
  EXPECT_EQ(gotSpec.Collections, (std::vector<tsapi::Id>{c1_, c2_}));
  // Sixteen hex digits are enough for 64 bits, and shorter versions are accepted because leading
  // zeros need not be written.
  EXPECT_TRUE(std::regex_match(version, std::regex("[0-9a-f]{1,16}"))) << version;
  auto members = facade_->GetSyncgroupMembers(ctx, local(), sg_);
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 1u);
  // The creator is a member from the start, listed under the name of its own sync service.
  EXPECT_EQ(members->at(self).SyncPriority, 3);

  // Stored: local state, the head with a parentless node, its log record of
  // this device's first generation, and the blob priority of this joiner.
  GroupId gid = SgIdToGid(engine_.db().Id(), sg_);
  // One snapshot serves the reads below, so state, head, node and log record are compared as of
  // the same moment.
  auto sn = engine_.db().store()->NewSnapshot();
  base::Result<SgLocalState> ls = getSGIdEntry(ctx, *sn, gid);
  ASSERT_TRUE(ls.ok());
  EXPECT_EQ(ls->NumLocalJoiners, 1u);
  EXPECT_FALSE(ls->SyncPending);
  EXPECT_EQ(*getSyncgroupVersion(ctx, *sn, gid), version);
  base::Result<DagNode> node = getNode(ctx, *sn, sgOID(gid), version);
  ASSERT_TRUE(node.ok());
  EXPECT_TRUE(node->Parents.empty());
  // The node points to its log record by key. The generation in that key is 1 because this is the
  // first change this device logs for the syncgroup's object.
  EXPECT_EQ(node->Logrec, logRecKey(sgOID(gid), engine_.sync().id(), 1));
  base::Result<LocalLogRec> rec = getLogRec(ctx, *sn, sgOID(gid), engine_.sync().id(), 1);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Metadata.CurVers, version);
  sn->Abort().IgnoreError();
  localblobstore::PerSyncgroup psg;
  ASSERT_FALSE(engine_.sync().BlobStore()->GetPerSyncgroup(ctx, gid, &psg));
  EXPECT_EQ(psg.Priority.DevType, 2);
  EXPECT_FLOAT_EQ(psg.Priority.Distance, 2.0f);

  // The bootstrap: one syncgroup operation with both prefixes, then the
  // collections' permissions ("c") and the existing row ("r").
  auto batch = store::watchable::ReadBatchFromLog(*engine_.db().store(), marker);
  ASSERT_TRUE(batch.ok());
  std::vector<std::string> ops;
  for (const store::watchable::LogEntry& e : batch->Entries) {
    // The entry is decoded twice: first into a generic value, just to learn its type name, then
    // into the concrete type that the name selects.
    y42::ydl::Value v;
    ASSERT_FALSE(e.Op.ToValue(&v));
    std::string name = v.Type()->Name();
    if (name.ends_with(".GetOp")) continue;  // the reads of the collections' permissions
    if (name == y42::ydl::TypeOf<watchable::SyncSnapshotOp>()->Name()) {
      watchable::SyncSnapshotOp op;
      ASSERT_FALSE(e.Op.ToValue(&op));
      // Reduces a key to its kind and collection, dropping the row name. The key made of "r",
      // "root,c1" and "k1" becomes "r:root,c1".
      name = common::FirstKeyPart(op.Key) + ":" + common::SplitKeyParts(op.Key)[1];
    } else if (name == y42::ydl::TypeOf<watchable::SyncgroupOp>()->Name()) {
      watchable::SyncgroupOp op;
      ASSERT_FALSE(e.Op.ToValue(&op));
      EXPECT_EQ(op.SgId, gid);
      EXPECT_EQ(op.Prefixes.size(), 2u);
      name = "sg";
    }
    // An operation of a type not handled above is kept under its type name, so an unexpected write
    // makes the comparison fail rather than pass unseen.
    ops.push_back(name);
  }
  // c2 has a "c" entry but no "r" entry since it holds no rows, and c3 is absent because the spec
  // doesn't name it.
  EXPECT_EQ(ops, (std::vector<std::string>{"sg", "c:root,c1", "c:root,c2", "r:root,c1"}));
}

TEST_F(SyncgroupOpsTest, CreateRefusals) {
  ASSERT_FALSE(create(sg_, spec({c1_}), local()));
  // Alice holds the database's right while the table runs, so her refusal over c1 and c3 comes
  // from c3, whose permissions name nobody.
  engine_.db().perms = access::Permissions().Add("org:alice", {"Read"});
  struct Case {
    const char* name;
    tsapi::Id sgId;
    tsapi::SyncgroupSpec spec;
    bool byAlice;
    std::string id, text;
  } cases[] = {
      {"missing collection",
       {"root", "a"},
       spec({{"root", "nope"}}),
       false,
       yerror::ErrNoExist.ID,
       "collection missing"},
      {"same id again", sg_, spec({c1_}), false, yerror::ErrExist.ID, "group id already exists"},
      {"no collections",
       {"root", "b"},
       spec({}),
       false,
       yerror::ErrBadArg.ID,
       "group has no collections specified"},
      {"a collection the caller may not read",
       {"root", "c"},
       spec({c1_, c3_}),
       true,
       yerror::ErrNoAccess.ID,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectErr(create(c.sgId, c.spec, c.byAlice ? alice() : local()), c.id, c.text);
  }
  // Alice may create one over what she reads; without the database's
  // right she may not.
  ASSERT_FALSE(create({"root", "alices"}, spec({c1_, c2_}), alice()));
  engine_.db().perms = access::Permissions();
  ExpectErr(create({"root", "d"}, spec({c1_}), alice()), yerror::ErrNoAccess.ID, "");
  // The two that remain are sg_ and the one alice created.
  auto ids = facade_->ListSyncgroups(testutil::Ctx(), local());
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 2u);  // nothing of the refused ones remains

  // A database holds a bounded number of syncgroups.
  ASSERT_FALSE(store::watchable::RunInTransaction(
      engine_.db().store(), [&](store::watchable::Transaction& tx) -> base::Error {
        // Fills the database up to the bound, counting from the two already there: i runs from 2
        // to the bound minus 1. The fillers are bare local state entries without a spec or
        // version, which is enough for the next create to be refused. This comes last because no
        // further create can succeed in this store.
        for (size_t i = ids->size(); i < maxSyncgroupsPerDatabase; ++i) {
          GroupId filler("filler" + std::to_string(i));
          if (base::Error err = setSGIdEntry(testutil::Ctx(), tx, filler, {})) return err;
        }
        return base::Error();
      }));
  ExpectErr(create({"root", "one_too_many"}, spec({c1_}), local()), yerror::ErrBadState.ID,
            "database holds the most syncgroups it may");
}

TEST_F(SyncgroupOpsTest, ListOrderAndPublishQueue) {
  tsapi::SyncgroupSpec published = spec({c1_});
  published.PublishTidestoreName = "/127.0.0.1:1/peer";
  // The creation order differs from the expected listing, which sorts by the second part of the id
  // and then by the first. Sorting by the first part would give a, b, c instead of c, a, b.
  for (const tsapi::Id& id : std::vector<tsapi::Id>{{"b", "z"}, {"a", "z"}, {"c", "y"}}) {
    ASSERT_FALSE(create(id, id.Blessing == "a" ? published : spec({c1_}), local()));
  }
  auto ids = facade_->ListSyncgroups(testutil::Ctx(), local());
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (tsapi::Ids{{"c", "y"}, {"a", "z"}, {"b", "z"}}));
  std::list<sgPublishInfo> q = engine_.sync().publishQueue().entries();
  // Three syncgroups were created, but just the one whose spec names a store to publish to is
  // queued.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.front().sgId.Blessing, "a");
  // enqueue() sets both times from one clock reading when it is told that an attempt was already
  // made. With lastTry set, due() holds the entry back for the first retry wait; a zero lastTry
  // would make it due at once.
  EXPECT_EQ(q.front().lastTry, q.front().queued);
  auto got = facade_->GetSyncgroupSpec(testutil::Ctx(), local(), {"a", "z"});
  ASSERT_TRUE(got.ok());
}

TEST_F(SyncgroupOpsTest, SetSpec) {
  ASSERT_FALSE(create(sg_, spec({c1_, c2_}), local()));
  auto ctx = testutil::Ctx();
  GroupId gid = SgIdToGid(engine_.db().Id(), sg_);
  // Asks the facade anew at every call, so it gives the head of that moment. The tests keep
  // earlier results to have a version that has since gone stale.
  auto version = [&] { return std::get<1>(*facade_->GetSyncgroupSpec(ctx, local(), sg_)); };
  std::string v1 = version();

  // The same two collections in another order do not count as a modification, so this change is
  // accepted. Adding c3, in the table below, is refused.
  tsapi::SyncgroupSpec reordered = spec({c2_, c1_});
  reordered.Description = "new";
  ASSERT_FALSE(facade_->SetSyncgroupSpec(ctx, local(), sg_, reordered, v1));
  std::string v2 = version();
  EXPECT_NE(v2, v1);
  struct Case {
    const char* name;
    tsapi::SyncgroupSpec spec;
    std::string version;
    std::string id, text;
  } cases[] = {
      {"stale version", reordered, v1, yerror::ErrBadVersion.ID, ""},
      {"one collection more", spec({c1_, c2_, c3_}), "", yerror::ErrBadArg.ID,
       "cannot modify collections"},
      {"a bad spec", spec({}), v2, yerror::ErrBadArg.ID, "group has no collections specified"},
      {"unknown syncgroup", reordered, "", yerror::ErrNoExist.ID, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table has no id column: the one case that needs a different id is picked out by its
    // name, so the two strings must stay the same.
    tsapi::Id id = std::string(c.name) == "unknown syncgroup" ? tsapi::Id{"root", "x"} : sg_;
    ExpectErr(facade_->SetSyncgroupSpec(ctx, local(), id, c.spec, c.version), c.id, c.text);
  }
  // An empty version is never stale.
  ASSERT_FALSE(facade_->SetSyncgroupSpec(ctx, local(), sg_, reordered, ""));
  // The refused calls above must have left no version behind, or the parent found below would be
  // something other than v2.
  std::string v3 = version();
  auto sn = engine_.db().store()->NewSnapshot();
  base::Result<DagNode> node = getNode(ctx, *sn, sgOID(gid), v3);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->Parents, std::vector<std::string>{v2});  // exactly the previous head
  sn->Abort().IgnoreError();
  EXPECT_EQ(std::get<0>(*facade_->GetSyncgroupSpec(ctx, local(), sg_)).Description, "new");
}

// A new version of the syncgroup takes this store's time, unless its parent
// was written later by another device's clock: then just above the
// parent's, so that it sorts above what it was made over wherever the two
// meet, as every new version does.
TEST_F(SyncgroupOpsTest, ANewVersionSortsAboveItsParent) {
  ASSERT_FALSE(create(sg_, spec({c1_, c2_}), local()));
  auto ctx = testutil::Ctx();
  const std::string oid = sgOID(SgIdToGid(engine_.db().Id(), sg_));
  auto version = [&] { return std::get<1>(*facade_->GetSyncgroupSpec(ctx, local(), sg_)); };
  const struct {
    const char* name;
    base::Duration parentAhead;  // the parent's time, from now
    bool raised;
  } cases[] = {
      {"a parent written by a clock ahead", base::Hour, true},
      {"a parent of this clock's past", -base::Hour, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the second round the parent is the version written in the first, whose time lies about an
    // hour ahead. The transaction below overwrites that time, so the rounds don't affect each
    // other.
    const std::string parent = version();
    const base::Time parentTime = base::Now().Add(c.parentAhead);
    ASSERT_FALSE(store::watchable::RunInTransaction(
        engine_.db().store(), [&](store::watchable::Transaction& tx) -> base::Error {
          // Follows the node to its log record and changes the update time there, in place. The
          // node, its version and the head stay as they were, so the parent still passes as the
          // current version.
          base::Result<DagNode> node = getNode(ctx, tx, oid, parent);
          if (!node.ok()) return node.error();
          base::Result<LocalLogRec> rec = getLogRecByKey(ctx, tx, node->Logrec);
          if (!rec.ok()) return rec.error();
          rec->Metadata.UpdTime = parentTime;
          return store::Put(ctx, tx, node->Logrec, *rec);
        }));
    // Together with the second clock reading after the write, this brackets the time that an
    // unraised version may carry.
    const base::Time before = base::Now();
    tsapi::SyncgroupSpec changed = spec({c1_, c2_});
    changed.Description = c.name;
    ASSERT_FALSE(facade_->SetSyncgroupSpec(ctx, local(), sg_, changed, parent));
    auto sn = engine_.db().store()->NewSnapshot();
    base::Result<DagNode> node = getNode(ctx, *sn, oid, version());
    ASSERT_TRUE(node.ok());
    EXPECT_EQ(node->Parents, std::vector<std::string>{parent});
    base::Result<LocalLogRec> rec = getLogRecByKey(ctx, *sn, node->Logrec);
    sn->Abort().IgnoreError();
    ASSERT_TRUE(rec.ok());
    const base::Time written = rec->Metadata.UpdTime;
    if (c.raised) {
      // With the parent at T plus one hour, the new version must carry T plus one hour and one
      // nanosecond, although this store's clock still reads about T.
      EXPECT_EQ(written, parentTime.Add(base::Nanosecond));
    } else {
      // Written as "not less than" so that equal clock readings also pass.
      EXPECT_FALSE(written < before);
      EXPECT_FALSE(base::Now() < written);
    }
  }
}

// A syncgroup that arrives from another store: no local joiner, pending,
// no log record, and this store, not among its joiners, of device type 0
// at distance 1.
TEST_F(SyncgroupOpsTest, AddReceivedSyncgroup) {
  auto ctx = testutil::Ctx();
  ifc::Syncgroup sg;
  sg.Id = sg_;
  sg.DbId = engine_.db().Id();
  sg.Creator = "c0ffee";
  sg.SpecVersion = "5";
  sg.Spec = spec({c1_});
  sg.Joiners["c0ffee"] = {.SyncPriority = 1, .BlobDevType = 2};
  GroupId gid = SgIdToGid(sg.DbId, sg.Id);
  ifc::GenVector pending{{0xc0ffee, 4}};
  // Adds the same syncgroup under a version chosen by the caller, as a receiver does with the
  // version it is sent. The false argument asks for no log record, even though a generation and
  // position are passed along.
  auto add = [&](const std::string& version) {
    return store::watchable::RunInTransaction(
        engine_.db().store(), [&](store::watchable::Transaction& tx) {
          return addSyncgroup(ctx, engine_.sync(), tx, version, false, "c0ffee", pending,
                              {.id = 0xc0ffee, .gen = 9, .pos = 0}, sg);
        });
  };
  ASSERT_FALSE(add("7"));
  // The entry is keyed by the group id and not by the version, so a second add is refused even
  // under a different version.
  ExpectErr(add("8"), yerror::ErrExist.ID, "group id already exists");

  auto sn = engine_.db().store()->NewSnapshot();
  base::Result<SgLocalState> ls = getSGIdEntry(ctx, *sn, gid);
  ASSERT_TRUE(ls.ok());
  EXPECT_EQ(ls->NumLocalJoiners, 0u);
  EXPECT_EQ(ls->RemotePublisher, "c0ffee");
  EXPECT_TRUE(ls->SyncPending);
  EXPECT_EQ(ls->PendingGenVec, pending);
  base::Result<DagNode> node = getNode(ctx, *sn, sgOID(gid), "7");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->Logrec, "");
  // Looks at device 0xc0ffee and generation 9, the very position given to add(), to show that
  // nothing was logged there.
  EXPECT_FALSE(getLogRec(ctx, *sn, sgOID(gid), 0xc0ffee, 9).ok());
  sn->Abort().IgnoreError();
  localblobstore::PerSyncgroup psg;
  ASSERT_FALSE(engine_.sync().BlobStore()->GetPerSyncgroup(ctx, gid, &psg));
  EXPECT_EQ(psg.Priority.DevType, 0);
  EXPECT_EQ(psg.Priority.Distance, 1.0f);

  // A copy stored under no version gets a fresh one, which becomes the head
  // with the previous head as parent.
  ASSERT_FALSE(store::watchable::RunInTransaction(
      engine_.db().store(), [&](store::watchable::Transaction& tx) {
        return updateSyncgroupVersioning(ctx, engine_.sync(), tx, gid, "", false, {}, sg);
      }));
  // A new snapshot is needed, as the earlier one shows the store from before this transaction.
  sn = engine_.db().store()->NewSnapshot();
  base::Result<std::string> head = getSyncgroupVersion(ctx, *sn, gid);
  ASSERT_TRUE(head.ok());
  EXPECT_NE(*head, "7");
  EXPECT_EQ(getNode(ctx, *sn, sgOID(gid), *head)->Parents, std::vector<std::string>{"7"});
  sn->Abort().IgnoreError();
}

// The syncgroup's own permissions: "Read" to see its spec and members,
// "Admin" to change its spec, whatever the database allows.
TEST_F(SyncgroupOpsTest, SyncgroupPermissions) {
  tsapi::SyncgroupSpec s = spec({c1_});
  s.Perms = access::Permissions().Add("org:bob", {"Read", "Admin"});
  ASSERT_FALSE(create(sg_, s, local()));
  // The database lets alice in while the table runs, so the outcomes below depend on the
  // syncgroup's permissions alone.
  engine_.db().perms = access::Permissions().Add("org:alice", {"Read"});
  auto ctx = testutil::Ctx();
  // In the last case alice matches the grant to "org" for both tags but is blacklisted for "Read".
  // She can then change the spec without being able to see it, since each tag is judged by itself.
  struct Case {
    access::Permissions sgPerms;
    bool read, admin;
  } cases[] = {
      {access::Permissions().Add("org:bob", {"Read", "Admin"}), false, false},
      {access::Permissions().Add("org:alice", {"Read"}), true, false},
      {access::Permissions().Add("org:alice", {"Read", "Admin"}), true, true},
      {access::Permissions().Add("org", {"Read", "Admin"}).Blacklist("org:alice", {"Read"}), false,
       true},
  };
  for (const Case& c : cases) {
    s.Perms = c.sgPerms;
    // The local caller installs each round's permissions, because alice often lacks the right to
    // do so. No version is given, as the previous round may have moved the head.
    ASSERT_FALSE(facade_->SetSyncgroupSpec(ctx, local(), sg_, s, ""));
    auto got = facade_->GetSyncgroupSpec(ctx, alice(), sg_);
    auto members = facade_->GetSyncgroupMembers(ctx, alice(), sg_);
    EXPECT_EQ(got.ok(), c.read);
    EXPECT_EQ(members.ok(), c.read);
    if (!c.read) ExpectErr(got.error(), yerror::ErrNoAccess.ID, "");
    // Writes back the spec already held, so success or refusal turns on the "Admin" right and not
    // on the content.
    base::Error err = facade_->SetSyncgroupSpec(ctx, alice(), sg_, s, "");
    if (c.admin) {
      EXPECT_FALSE(err) << err.ToString();
    } else {
      ExpectErr(err, yerror::ErrNoAccess.ID, "");
    }
  }
  // Without the database's right nothing is told, not even the syncgroup's
  // existence.
  engine_.db().perms = access::Permissions();
  // The id doesn't exist, yet the answer is the access error and not ErrNoExist: the database's
  // right is checked before the lookup result is told.
  ExpectErr(facade_->GetSyncgroupSpec(ctx, alice(), {"root", "unknown"}).error(),
            yerror::ErrNoAccess.ID, "");
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
