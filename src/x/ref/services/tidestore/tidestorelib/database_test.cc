// The exported service, database, batch and syncgroup functions against the
// service in process, and misuse by the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "x/ref/services/tidestore/bridge/bridge.h"
#include "x/ref/services/tidestore/tidestorelib/tidestorelib_testutil.h"

namespace x::ref::services::tidestore::tidestorelib {
namespace {

using namespace testing;  // NOLINT: the helpers of this test

// Drives the exported C functions as a host would: inputs built by helpers such as CStr and CPerms
// are consumed by the call, while results land in out structs that the test frees itself. One
// error record is reused through each test, and TakeErrId reads its identifier after a call, with
// an empty identifier meaning success. The tests move from plain database calls through
// permissions, batches and syncgroups to misuse. They share the fixture's installed bridge, which
// Misuse removes and puts back, so each step there depends on its place in the order.
class DatabaseTest : public BridgeTest {};

TEST_F(DatabaseTest, ListCreateExistsDestroy) {
  y42_tidestore_YError err{};
  y42_tidestore_Ids ids{};
  y42_tidestore_ServiceListDatabases(&ids, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  // A successful empty list still has a non-null pointer with n at 0. A host can thus tell it from
  // a failed call, which leaves p null.
  EXPECT_NE(ids.p, nullptr);
  EXPECT_EQ(ids.n, 0);
  y42_tidestore_FreeIds(&ids);

  y42_tidestore_DbCreate(CStr("app,db1"), CPerms(kAllJson), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  y42_tidestore_DbCreate(CStr("app,db2"), CPerms(kAllJson), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  y42_tidestore_ServiceListDatabases(&ids, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  ASSERT_EQ(ids.n, 2);
  // Compared as a set, since the order of the listing is not part of what is checked. The ASSERT
  // on n comes first because entries 0 and 1 are read here.
  std::set<std::string> names = {Str(ids.p[0].blessing) + "," + Str(ids.p[0].name),
                                 Str(ids.p[1].blessing) + "," + Str(ids.p[1].name)};
  EXPECT_EQ(names, (std::set<std::string>{"app,db1", "app,db2"}));
  y42_tidestore_FreeIds(&ids);

  struct Case {
    const char* name;
    std::string db;
    std::string perms;
    std::string wantErr;
  };
  // The order matters: "app,db3" is first refused for its permissions and then created without
  // any. Had the refused call left a database behind, the next case would get Exist instead of
  // success. "noComma" lacks the comma that separates blessing from name.
  for (const Case& c : std::vector<Case>{
           {"again", "app,db1", kAllJson, "yx/y42/yerror.Exist"},
           {"permissions that do not parse", "app,db3", "{", "yx/y42/yerror.BadArg"},
           // The service gives a database created without permissions its own.
           {"no permissions", "app,db3", "", ""},
           {"invalid name", "noComma", kAllJson, "yx/y42/services/tidestore.InvalidName"},
       }) {
    y42_tidestore_DbCreate(CStr(c.db), CPerms(c.perms), &err);
    EXPECT_EQ(TakeErrId(&err), c.wantErr) << c.name;
  }

  // Starts at 7, neither true nor false, so the 1 expected below can only have been written by the
  // call.
  y42_tidestore_Bool exists = 7;
  y42_tidestore_DbExists(CStr("app,db1"), &exists, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(exists, 1);
  y42_tidestore_DbDestroy(CStr("app,db1"), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  y42_tidestore_DbDestroy(CStr("app,db1"), &err);  // gone already: no error
  EXPECT_EQ(TakeErrId(&err), "");
  // exists still holds 1 from the earlier call, so reading 0 shows that the output was written
  // again.
  y42_tidestore_DbExists(CStr("app,db1"), &exists, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(exists, 0);
}

TEST_F(DatabaseTest, Permissions) {
  MakeDbAndCollection();
  y42_tidestore_YError err{};
  y42_tidestore_Permissions perms{};
  y42_tidestore_String version{};
  y42_tidestore_DbGetPermissions(CStr(kDb), &perms, &version, &err);
  ASSERT_EQ(TakeErrId(&err), "");
  std::string json = Bytes(perms.json);
  EXPECT_EQ(json.back(), '\n');
  EXPECT_NE(json.find("\"Admin\""), std::string::npos);
  // Copied out because the version buffer is freed just below, while the text is needed for two
  // later calls.
  std::string v = Str(version);
  y42_tidestore_FreePermissions(&perms);
  y42_tidestore_FreeString(&version);

  // The first write presents the version just read and succeeds, which moves the version on. The
  // second presents the same text, now stale, and gets BadVersion. The third passes an empty
  // version, which skips the comparison and succeeds.
  y42_tidestore_DbSetPermissions(CStr(kDb), CPerms(kAllJson), CStr(v), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  y42_tidestore_DbSetPermissions(CStr(kDb), CPerms(kAllJson), CStr(v), &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadVersion");
  y42_tidestore_DbSetPermissions(CStr(kDb), CPerms(kAllJson), CStr(""), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  // An empty text would lock everybody out: refused, nothing changes.
  y42_tidestore_DbSetPermissions(CStr(kDb), CPerms(""), CStr(""), &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadArg");
  y42_tidestore_DbSetPermissions(CStr("app,missing"), CPerms(kAllJson), CStr(""), &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.NoExist");

  y42_tidestore_ServiceGetPermissions(&perms, &version, &err);
  ASSERT_EQ(TakeErrId(&err), "");
  // Each call consumes its version argument, so a fresh copy is passed and the original stays
  // valid for the second call and for FreeString at the end. As with a database, the second use of
  // the same version is stale.
  y42_tidestore_ServiceSetPermissions(CPerms(kAllJson), CStr(Str(version)), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  y42_tidestore_ServiceSetPermissions(CPerms(kAllJson), CStr(Str(version)), &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadVersion");
  y42_tidestore_ServiceSetPermissions(CPerms(""), CStr(""), &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadArg");
  y42_tidestore_FreePermissions(&perms);
  y42_tidestore_FreeString(&version);
}

TEST_F(DatabaseTest, Batches) {
  MakeDbAndCollection();
  y42_tidestore_YError err{};

  std::string bh = BeginBatch(false);
  // A handle is one letter for the kind of batch and 16 more characters: 't' here, 's' for the
  // read-only batch below.
  EXPECT_EQ(bh.size(), 17u);
  EXPECT_EQ(bh[0], 't');
  y42_tidestore_Ids ids{};
  y42_tidestore_DbListCollections(CStr(kDb), CStr(bh), &ids, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  ASSERT_EQ(ids.n, 1);
  EXPECT_EQ(Str(ids.p[0].name), "c");
  y42_tidestore_FreeIds(&ids);
  // bh is kept after the commit: the table below uses it as the handle of a batch that has ended.
  y42_tidestore_DbCommit(CStr(kDb), CStr(bh), &err);
  EXPECT_EQ(TakeErrId(&err), "");

  struct Case {
    const char* name;
    std::string handle;
    bool commit;
    std::string wantErr;
  };
  // Left open on purpose: the commit in the table must fail because the batch is read-only, not
  // because its handle is unknown.
  std::string ro = BeginBatch(true);
  EXPECT_EQ(ro[0], 's');
  std::string aborted = BeginBatch(false);
  y42_tidestore_DbAbort(CStr(kDb), CStr(aborted), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  // An empty handle means no batch at all and gives NotBoundToBatch. A handle whose batch was
  // committed or aborted gives UnknownBatch, whichever of the two calls follows.
  for (const Case& c : std::vector<Case>{
           {"commit no batch", "", true, "yx/y42/services/tidestore.NotBoundToBatch"},
           {"abort no batch", "", false, "yx/y42/services/tidestore.NotBoundToBatch"},
           {"commit committed", bh, true, "yx/y42/services/tidestore.UnknownBatch"},
           {"commit aborted", aborted, true, "yx/y42/services/tidestore.UnknownBatch"},
           {"abort committed", bh, false, "yx/y42/services/tidestore.UnknownBatch"},
           {"commit read-only", ro, true, "yx/y42/services/tidestore.ReadOnlyBatch"},
       }) {
    if (c.commit) {
      y42_tidestore_DbCommit(CStr(kDb), CStr(c.handle), &err);
    } else {
      y42_tidestore_DbAbort(CStr(kDb), CStr(c.handle), &err);
    }
    EXPECT_EQ(TakeErrId(&err), c.wantErr) << c.name;
  }

  y42_tidestore_Bytes m1{}, m2{};
  // Nothing is written between the two reads, so both markers must be equal.
  y42_tidestore_DbGetResumeMarker(CStr(kDb), CStr(""), &m1, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  y42_tidestore_DbGetResumeMarker(CStr(kDb), CStr(""), &m2, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(Bytes(m1), Bytes(m2));
  EXPECT_NE(Bytes(m1), "");
  y42_tidestore_FreeBytes(&m1);
  y42_tidestore_FreeBytes(&m2);
  // m1 is reused, so its first buffer had to be freed above. The ended batch makes this call fail,
  // and the output must then be null.
  y42_tidestore_DbGetResumeMarker(CStr(kDb), CStr(bh), &m1, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/services/tidestore.UnknownBatch");
  EXPECT_EQ(m1.p, nullptr);
  y42_tidestore_DbListCollections(CStr("app,missing"), CStr(""), &ids, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.NoExist");
  EXPECT_EQ(ids.p, nullptr);
}

TEST_F(DatabaseTest, Syncgroups) {
  MakeDbAndCollection();
  y42_tidestore_YError err{};
  y42_tidestore_Ids ids{};
  y42_tidestore_DbListSyncgroups(CStr(kDb), &ids, &err);
  ASSERT_EQ(TakeErrId(&err), "");
  EXPECT_NE(ids.p, nullptr);
  EXPECT_EQ(ids.n, 0);
  y42_tidestore_FreeIds(&ids);

  // A syncgroup over the collection: its spec and members come back;
  // joining, which needs a peer, is declined and writes no output.
  y42_tidestore_SyncgroupSpec out{};
  y42_tidestore_String outVersion{};
  y42_tidestore_SyncgroupMemberInfoMap outMembers{};
  // The trailing {1, 2} is the creator's member info. Its 2 comes back below as blobDevType of the
  // only member.
  y42_tidestore_DbCreateSyncgroup(
      CStr(kDb), CId("app", "sg"),
      {CStr("d"), CStr(""), CPerms(kAllJson), CIds({{"app", "c"}}), CStrs({}), false}, {1, 2},
      &err);
  EXPECT_EQ(TakeErrId(&err), "");
  y42_tidestore_DbGetSyncgroupSpec(CStr(kDb), CId("app", "sg"), &out, &outVersion, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(Str(out.description), "d");
  EXPECT_NE(Str(outVersion), "");
  y42_tidestore_FreeSyncgroupSpec(&out);
  y42_tidestore_FreeString(&outVersion);
  y42_tidestore_DbGetSyncgroupMembers(CStr(kDb), CId("app", "sg"), &outMembers, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  // Stops the test here unless there is exactly one member, since values[0] is read next.
  ASSERT_EQ(outMembers.n, 1);
  EXPECT_EQ(outMembers.values[0].blobDevType, 2);
  y42_tidestore_FreeSyncgroupMemberInfoMap(&outMembers);
  y42_tidestore_DbListSyncgroups(CStr(kDb), &ids, &err);
  ASSERT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(ids.n, 1);
  y42_tidestore_FreeIds(&ids);
  y42_tidestore_DbJoinSyncgroup(CStr(kDb), CStr("remote"), CStrs({"b"}), CId("app", "sg"), {1, 2},
                                &out, &err);
  // This store holds the syncgroup: the join is local and gives its spec.
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(Str(out.description), "d");
  y42_tidestore_FreeSyncgroupSpec(&out);

  // The unary plus turns each lambda into a plain function pointer. Without it the three closures
  // have different types and the list's element type could not be deduced.
  for (auto fn : {+[](y42_tidestore_String n, y42_tidestore_YError*e) {
                    y42_tidestore_DbLeaveSyncgroup(n, CId("app", "sg"), e);
                  },
                  +[](y42_tidestore_String n, y42_tidestore_YError*e) {
                    y42_tidestore_DbDestroySyncgroup(n, CId("app", "sg"), e);
                  },
                  +[](y42_tidestore_String n, y42_tidestore_YError*e) {
                    y42_tidestore_DbEjectFromSyncgroup(n, CId("app", "sg"), CStr("m"), e);
                  }}) {
    // Each function runs twice: an existing database gives NotImplemented, a missing one NoExist,
    // so the database is looked up before the operation is declined. The first record is freed by
    // hand because its action code and message are read as well as its identifier.
    fn(CStr(kDb), &err);
    EXPECT_EQ(Str(err.id), "yx/y42/yerror.NotImplemented");
    EXPECT_EQ(err.actionCode, 0u);
    EXPECT_NE(Str(err.msg).find("Not implemented"), std::string::npos);
    y42_tidestore_FreeYError(&err);
    fn(CStr("app,missing"), &err);
    EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.NoExist");
  }

  // Every nested buffer of a spec is consumed, also when the call fails.
  y42_tidestore_SyncgroupSpec spec{CStr("d"),      CStr(""), CPerms(kAllJson), CIds({{"app", "c"}}),
                                   CStrs({"/mt"}), false};
  // The call takes over the buffers inside spec, so spec must be neither freed nor used again. The
  // "/mt" entry gives the string list an element to release too.
  y42_tidestore_DbCreateSyncgroup(CStr("app,missing"), CId("app", "sg"), spec, {1, 2}, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.NoExist");
  y42_tidestore_SyncgroupSpec got{};
  y42_tidestore_String version{};
  y42_tidestore_DbGetSyncgroupSpec(CStr("app,missing"), CId("app", "sg"), &got, &version, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.NoExist");
  EXPECT_EQ(got.description.p, nullptr);
  y42_tidestore_SyncgroupMemberInfoMap members{};
  y42_tidestore_DbGetSyncgroupMembers(CStr("app,missing"), CId("app", "sg"), &members, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.NoExist");
  y42_tidestore_DbJoinSyncgroup(CStr("app,missing"), CStr("remote"), CStrs({"b1", "b2"}),
                                CId("app", "sg"), {1, 2}, &got, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.NoExist");
  // The database and the syncgroup both exist here, so the unparsable permissions "{" are what
  // brings BadArg.
  y42_tidestore_DbSetSyncgroupSpec(
      CStr(kDb), CId("app", "sg"),
      {CStr("d"), CStr(""), CPerms("{"), CIds({{"app", "c"}}), CStrs({}), false}, CStr(""), &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadArg");
}

// The host's mistakes come back in the error record; the process goes on
// and every input buffer is still consumed.
TEST_F(DatabaseTest, Misuse) {
  MakeDbAndCollection();
  y42_tidestore_YError err{};
  // A null output pointer is reported as BadArg instead of being written through. The calls below
  // do the same for a batch handle and for a pair of outputs.
  y42_tidestore_DbExists(CStr(kDb), nullptr, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadArg");
  y42_tidestore_DbBeginBatch(CStr(kDb), {CStr("h"), false}, nullptr, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadArg");
  y42_tidestore_ServiceGetPermissions(nullptr, nullptr, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadArg");
  y42_tidestore_DbDestroy(CStr("app,other"), nullptr);  // no error record: tolerated

  // A database function given a collection's name.
  y42_tidestore_Bool exists = 0;
  y42_tidestore_DbExists(CStr(kCollection), &exists, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.Internal");

  // Before start-up (or once the record is gone).
  bridge::Install(nullptr);
  // With no bridge installed, calls are refused with BadState and outputs stay null.
  y42_tidestore_DbCreate(CStr("app,db9"), CPerms(kAllJson), &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadState");
  y42_tidestore_Ids ids{};
  y42_tidestore_ServiceListDatabases(&ids, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadState");
  EXPECT_EQ(ids.p, nullptr);
  y42_tidestore_String s{};
  // This function takes no error record, so the missing bridge shows only as an empty string.
  y42_tidestore_BlessingStoreDebugString(&s);
  EXPECT_EQ(Str(s), "");
  y42_tidestore_FreeString(&s);
  // Restores the fixture's own bridge; until this line exported calls find none.
  bridge::Install(bridge_);
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestorelib
