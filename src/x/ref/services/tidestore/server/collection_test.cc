#include "x/ref/services/tidestore/server/collection.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/server/call_testutil.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/row.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "y42/glob/glob.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {
namespace {

namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;
using testing::Alice;
using testing::Ctx;
using testing::Local;
using testing::ScanCall;
using testing::ServiceTest;
using Permissions = y42::security::access::Permissions;

class CollectionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    db_ = MakeDb({"svc", "db"});
  }

  // The keys a full scan by the service sees.
  std::vector<std::string> Keys(const std::shared_ptr<collectionReq>& c,
                                const std::string& start = "", const std::string& limit = "",
                                const tsapi::BatchHandle& bh = "") {
    ScanCall call(Local("Read"));
    base::Error err = c->Scan(Ctx(), call, bh, y42::ydl::Bytes(start), y42::ydl::Bytes(limit));
    EXPECT_FALSE(err) << err.ToString();
    std::vector<std::string> keys;
    for (const tsapi::KeyValue& kv : call.sent) keys.push_back(kv.Key);
    return keys;
  }

  std::shared_ptr<database> db_;
};

// Encoded Ids that are prefixes of one another ("svc,c" of "svc,cc"), and
// row keys that would straddle the boundary if the separator were left out.
TEST_F(CollectionTest, PrefixIdsNeverCross) {
  auto c = MakeCollection(db_, {"svc", "c"});
  auto cc = MakeCollection(db_, {"svc", "cc"});
  for (const char* k : {"a", "b", "z"}) PutRow(c, k, k);
  for (const char* k : {"a", "c\x01", "\x01"}) PutRow(cc, k, k);

  EXPECT_EQ(Keys(c), (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_EQ(Keys(cc), (std::vector<std::string>{"\x01", "a", "c\x01"}));

  ASSERT_FALSE(c->DeleteRange(Ctx(), Local("Write"), "", y42::ydl::Bytes(""), y42::ydl::Bytes("")));
  EXPECT_TRUE(Keys(c).empty());
  EXPECT_EQ(Keys(cc).size(), 3u);

  PutRow(c, "a", "again");
  ASSERT_FALSE(c->Destroy(Ctx(), Local("Write"), ""));
  EXPECT_EQ(Keys(cc).size(), 3u);
  auto exists = c->Exists(Ctx(), Local("Resolve"), "");
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  // Recreated, it holds none of its old rows.
  c = MakeCollection(db_, {"svc", "c"});
  EXPECT_TRUE(Keys(c).empty());
}

TEST_F(CollectionTest, Ranges) {
  auto c = MakeCollection(db_, {"svc", "c"});
  for (const char* k : {"a", "b", "c", "d"}) PutRow(c, k, k);
  struct {
    std::string start, limit;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"a", "b", "c", "d"}},
      {"b", "", {"b", "c", "d"}},  // an empty limit runs to the last row
      {"b", "d", {"b", "c"}},      // the limit itself stays out
      {"b", "b", {}},              // a limit equal to the start: nothing
      {"c", "b", {}},              // below the start: nothing
      {"d\x01", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.start + ".." + tc.limit);
    EXPECT_EQ(Keys(c, tc.start, tc.limit), tc.want);
  }
  // DeleteRange over the same bounds deletes what Scan shows, nothing more.
  ASSERT_FALSE(
      c->DeleteRange(Ctx(), Local("Write"), "", y42::ydl::Bytes("b"), y42::ydl::Bytes("b")));
  EXPECT_EQ(Keys(c).size(), 4u);
  ASSERT_FALSE(
      c->DeleteRange(Ctx(), Local("Write"), "", y42::ydl::Bytes("b"), y42::ydl::Bytes("d")));
  EXPECT_EQ(Keys(c), (std::vector<std::string>{"a", "d"}));
  ASSERT_FALSE(
      c->DeleteRange(Ctx(), Local("Write"), "", y42::ydl::Bytes("b"), y42::ydl::Bytes("")));
  EXPECT_EQ(Keys(c), (std::vector<std::string>{"a"}));
}

TEST_F(CollectionTest, ScanValuesAndStreamFailures) {
  auto c = MakeCollection(db_, {"svc", "c"});
  PutRow(c, "k1", "v1");
  PutRow(c, "k2", "v2");
  ScanCall call(Local("Read"));
  ASSERT_FALSE(c->Scan(Ctx(), call, "", y42::ydl::Bytes(""), y42::ydl::Bytes("")));
  ASSERT_EQ(call.sent.size(), 2u);
  EXPECT_EQ(call.sent[1].Value, y42::yom::RawBytesOf(std::string("v2")));

  // A failed send ends the scan with that error; what was sent stays sent.
  ScanCall broken(Local("Read"));
  broken.sendOk = 1;
  broken.sendErr = base::NewError("stream broken");
  base::Error err = c->Scan(Ctx(), broken, "", y42::ydl::Bytes(""), y42::ydl::Bytes(""));
  EXPECT_EQ(err.ToString(), "stream broken");
  EXPECT_EQ(broken.sent.size(), 1u);

  // Refused before anything is sent.
  ScanCall refused(Alice("Read"));
  ExpectErr(c->Scan(Ctx(), refused, "", y42::ydl::Bytes(""), y42::ydl::Bytes("")),
            yerror::ErrNoAccess.ID, "");
  EXPECT_TRUE(refused.sent.empty());
}

TEST_F(CollectionTest, CreateAndDestroy) {
  // No permissions given: the database's.
  auto c = MakeCollection(db_, {"svc", "c"});
  auto perms = c->GetPermissions(Ctx(), Local("Admin"), "");
  ASSERT_TRUE(perms.ok());
  EXPECT_EQ(*perms, DbPerms());

  // A present but empty map is stored as it is.
  auto empty = std::make_shared<collectionReq>(tsapi::Id{"svc", "empty"}, db_);
  ASSERT_FALSE(empty->create(Ctx(), Local("Write"), "", Permissions()));
  perms = empty->GetPermissions(Ctx(), Local("Admin"), "");
  ASSERT_TRUE(perms.ok());
  EXPECT_TRUE(perms->empty());

  ExpectErr(c->Create(Ctx(), Local("Write"), "", Permissions()), yerror::ErrExist.ID, "svc");
  // Refused by the database record, existing collection or not.
  ExpectErr(c->Create(Ctx(), Alice("Write"), "", Permissions()), yerror::ErrNoAccess.ID, "");
  auto other = std::make_shared<collectionReq>(tsapi::Id{"svc", "other"}, db_);
  ExpectErr(other->Create(Ctx(), Alice("Write"), "", Permissions()), yerror::ErrNoAccess.ID, "");

  // Destroy of a missing collection succeeds and writes nothing.
  ASSERT_FALSE(other->Destroy(Ctx(), Alice("Write"), ""));
  // Destroy removes the permissions with the rows: Write alone is not enough.
  auto guarded = MakeCollection(db_, {"svc", "guarded"}, AlicePerms({"Write", "Resolve"}));
  ExpectErr(guarded->Destroy(Ctx(), Alice("Write"), ""), yerror::ErrNoAccess.ID, "Admin");
  EXPECT_TRUE(*guarded->Exists(Ctx(), Alice("Resolve"), ""));

  // Inside a batch: Create of one created earlier in it is Exist; the
  // batch sees its own Create and Destroy, the outside neither until commit.
  tsapi::BatchHandle bh = Begin(db_, false);
  ASSERT_FALSE(other->Create(Ctx(), Local("Write"), bh, Permissions()));
  ExpectErr(other->Create(Ctx(), Local("Write"), bh, Permissions()), yerror::ErrExist.ID, "");
  EXPECT_TRUE(*other->Exists(Ctx(), Local("Resolve"), bh));
  EXPECT_FALSE(*other->Exists(Ctx(), Local("Resolve"), ""));
  ASSERT_FALSE(c->Destroy(Ctx(), Local("Write"), bh));
  EXPECT_FALSE(*c->Exists(Ctx(), Local("Resolve"), bh));
  EXPECT_TRUE(*c->Exists(Ctx(), Local("Resolve"), ""));
  ASSERT_FALSE(db_->Commit(Ctx(), Local("Read"), bh));
  EXPECT_TRUE(*other->Exists(Ctx(), Local("Resolve"), ""));
  EXPECT_FALSE(*c->Exists(Ctx(), Local("Resolve"), ""));

  // Writes through a read-only batch fail before anything is checked.
  tsapi::BatchHandle ro = Begin(db_, true, Alice("Read"));
  ExpectErr(other->Create(Ctx(), Alice("Write"), ro, Permissions()), tsapi::ErrReadOnlyBatch.ID,
            "");
}

// Exists carries Resolve: a caller admitted only to Resolve learns that the
// collection is there; one admitted only to Read does not, and neither
// learns whether a collection it may not resolve exists.
TEST_F(CollectionTest, ExistsIsResolve) {
  auto c = MakeCollection(db_, {"svc", "c"}, AlicePerms({"Resolve"}));
  auto hidden = MakeCollection(db_, {"svc", "hidden"}, AlicePerms({"Read"}));
  auto missing = std::make_shared<collectionReq>(tsapi::Id{"svc", "missing"}, db_);
  struct {
    std::shared_ptr<collectionReq> c;
    bool want;
  } cases[] = {{c, true}, {hidden, false}, {missing, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.c->id.Name);
    base::Result<bool> got = tc.c->Exists(Ctx(), Alice("Resolve"), "");
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ(*got, tc.want);
  }
  // Admin is not Read: alice may scan a Read collection but not see its
  // permissions.
  ScanCall scan(Alice("Read"));
  EXPECT_FALSE(hidden->Scan(Ctx(), scan, "", y42::ydl::Bytes(""), y42::ydl::Bytes("")));
  ExpectErr(hidden->GetPermissions(Ctx(), Alice("Admin"), "").error(), yerror::ErrNoAccess.ID, "");
}

TEST_F(CollectionTest, GlobChildrenEscapesRowKeys) {
  auto c = MakeCollection(db_, {"svc", "c"});
  for (const char* k : {"a/b", "a%c", "b"}) PutRow(c, k, k);
  testing::GlobCall call(Local("Resolve"));
  auto g = y42::glob::Parse("a*");
  ASSERT_TRUE(g.ok());
  const y42::glob::Element head = g->Head();
  ASSERT_FALSE(c->GlobChildren__(Ctx(), call, &head));
  EXPECT_EQ(call.names, (std::vector<std::string>{"a%25c", "a%2Fb"}));
  testing::GlobCall refused(Alice("Resolve"));
  ExpectErr(c->GlobChildren__(Ctx(), refused, &head), yerror::ErrNoAccess.ID, "");
}

// Collection permissions changed inside a batch are validated at commit
// against the committer; changed outside it, they fail the batch's commit,
// whatever the batch saw of them.
TEST_F(CollectionTest, PermissionChangeMatrix) {
  const Permissions all = AlicePerms({"Read", "Write", "Admin", "Resolve"});
  const Permissions noWrite = AlicePerms({"Read", "Admin", "Resolve"});
  const Permissions readOnly = AlicePerms({"Read", "Resolve"});
  enum Step { kPut, kSetPerms, kOutside };
  struct {
    const char* name;
    Permissions initial;
    std::vector<std::pair<Step, Permissions>> steps;  // alice's, in her batch
    std::string_view wantID;                          // of the commit
  } cases[] = {
      {"write, then drop own write", all, {{kPut, {}}, {kSetPerms, noWrite}}, ""},
      {"grant own write, then write", noWrite, {{kSetPerms, all}, {kPut, {}}}, ""},
      {"write, then give up admin", all, {{kPut, {}}, {kSetPerms, readOnly}}, ""},
      // Each step was allowed when it was made, as it would have been
      // outside a batch, though neither end state grants the write.
      {"grant own write, write, revoke it",
       noWrite,
       {{kSetPerms, all}, {kPut, {}}, {kSetPerms, noWrite}},
       ""},
      {"revoked outside after the write",
       all,
       {{kPut, {}}, {kOutside, readOnly}},
       tsapi::ErrConcurrentBatch.ID},
      // The batch reads the permissions as they were when it began: the
      // write passes its own check, and only the commit can catch it.
      {"revoked outside before the write",
       all,
       {{kOutside, readOnly}, {kPut, {}}},
       tsapi::ErrConcurrentBatch.ID},
      {"changed outside after a change",
       all,
       {{kSetPerms, noWrite}, {kOutside, all}},
       tsapi::ErrConcurrentBatch.ID},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = MakeCollection(db_, {"svc", "m" + std::to_string(n++)}, tc.initial);
    tsapi::BatchHandle bh = Begin(db_, false, Alice("Read"));
    bool put = false;
    for (const auto& [step, perms] : tc.steps) {
      base::Error err;
      if (step == kPut) {
        rowReq r("k", c);
        err = r.Put(Ctx(), Alice("Write"), bh, y42::yom::RawBytesOf(std::string("v")));
        put = true;
      } else if (step == kSetPerms) {
        err = c->SetPermissions(Ctx(), Alice("Admin"), bh, perms);
      } else {
        err = c->SetPermissions(Ctx(), Local("Admin"), "", perms);
      }
      ASSERT_FALSE(err) << err.ToString();
    }
    base::Error err = db_->Commit(Ctx(), Alice("Read"), bh);
    if (tc.wantID.empty()) {
      EXPECT_FALSE(err) << err.ToString();
      EXPECT_EQ(Keys(c).size(), put ? 1u : 0u);
      continue;
    }
    ExpectErr(err, tc.wantID, "");
    // Refused or failed, the batch stays open until aborted, and nothing
    // of it is visible.
    EXPECT_TRUE(Keys(c).empty());
    EXPECT_EQ(db_->openBatches(), 1u);
    db_->Abort(Ctx(), Alice("Read"), bh).IgnoreError();
    EXPECT_EQ(db_->openBatches(), 0u);
  }
}

// Two permission changes in one batch: the permissions from before the
// first are the initial ones, those of the second the final ones.
TEST_F(CollectionTest, SetPermissionsTwiceInABatch) {
  auto c = MakeCollection(db_, {"svc", "c"});
  const Permissions first = AlicePerms({"Read"});
  const Permissions second = AlicePerms({"Write"});
  tsapi::BatchHandle bh = Begin(db_, false);
  ASSERT_FALSE(c->SetPermissions(Ctx(), Local("Admin"), bh, first));
  ASSERT_FALSE(c->SetPermissions(Ctx(), Local("Admin"), bh, second));
  base::Result<std::shared_ptr<transactionState>> ts =
      db_->batchTransaction(Ctx(), Local("Read"), bh);
  ASSERT_TRUE(ts.ok());
  permissionState ps = (*ts)->permsState(c->id);
  EXPECT_TRUE(ps.permsChanged);
  EXPECT_FALSE(ps.dataChanged);
  EXPECT_EQ(ps.initialPerms, DbPerms());
  EXPECT_EQ(ps.finalPerms, second);
  ASSERT_FALSE(db_->Commit(Ctx(), Local("Read"), bh));
  EXPECT_EQ(*c->GetPermissions(Ctx(), Local("Admin"), ""), second);
}

// Outside a batch every write checks the permissions that are current.
TEST_F(CollectionTest, PermissionChangeOutsideABatch) {
  auto c = MakeCollection(db_, {"svc", "c"}, AlicePerms({"Read", "Write", "Admin"}));
  rowReq r("k", c);
  ASSERT_FALSE(r.Put(Ctx(), Alice("Write"), "", y42::yom::RawBytesOf(std::string("v"))));
  ASSERT_FALSE(c->SetPermissions(Ctx(), Alice("Admin"), "", AlicePerms({"Read", "Admin"})));
  ExpectErr(r.Put(Ctx(), Alice("Write"), "", y42::yom::RawBytesOf(std::string("w"))),
            yerror::ErrNoAccess.ID, "");
  ExpectErr(c->DeleteRange(Ctx(), Alice("Write"), "", y42::ydl::Bytes(""), y42::ydl::Bytes("")),
            yerror::ErrNoAccess.ID, "");
  ASSERT_FALSE(c->SetPermissions(Ctx(), Alice("Admin"), "", AlicePerms({"Read"})));
  ExpectErr(c->GetPermissions(Ctx(), Alice("Admin"), "").error(), yerror::ErrNoAccess.ID, "");
  EXPECT_EQ(*r.Get(Ctx(), Alice("Read"), ""), y42::yom::RawBytesOf(std::string("v")));
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
