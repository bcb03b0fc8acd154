#include "x/ref/services/tidestore/server/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/call_testutil.h"
#include "x/ref/services/tidestore/server/row.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "y42/query/tideql/errors.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {
namespace {

namespace yerror = ::y42::yerror;
namespace tideql = ::y42::query::tideql;
using store::testutil::ExpectErr;
using testing::Alice;
using testing::Ctx;
using testing::ExecCall;
using testing::Local;
using testing::QueryCause;
using testing::ServiceTest;
using y42::yom::RawBytes;
using y42::yom::RawBytesOf;

RawBytes S(const std::string& s) { return RawBytesOf(s); }

class QueryTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    db_ = MakeDb({"svc", "db"});
    // Read for alice on the database; the collection's own permissions
    // decide what she may do with rows.
    t_ = MakeCollection(db_, {"yx:u:wux", "T"});
    for (const char* k : {"a", "b", "c"}) PutRow(t_, k, std::string("v") + k);
  }
  void TearDown() override {
    internal::SetBeforeQueryCommitForTest(nullptr);
    ServiceTest::TearDown();
  }

  base::Error Exec(ExecCall& call, const std::string& q, const tsapi::BatchHandle& bh = "",
                   const tsapi::RawValues& params = {}) {
    return db_->Exec(Ctx(), call, bh, q, params);
  }
  // The row keys of T, as the service sees them.
  std::vector<std::string> Keys() {
    ExecCall call(Local("Read"));
    EXPECT_FALSE(Exec(call, "select k from T"));
    std::vector<std::string> keys;
    for (size_t i = 1; i < call.sent.size(); ++i) {
      std::string k;
      EXPECT_FALSE(call.sent[i].at(0).ToValue(&k));
      keys.push_back(k);
    }
    return keys;
  }

  std::shared_ptr<database> db_;
  std::shared_ptr<collectionReq> t_;
};

using Rows = std::vector<tsapi::RawValues>;
const std::vector<std::string> kAll = {"a", "b", "c"};

TEST_F(QueryTest, SelectAndDelete) {
  ExecCall sel(Local("Read"));
  ASSERT_FALSE(Exec(sel, "select k, v from T where k > ?", "", {S("a")}));
  EXPECT_EQ(sel.sent, (Rows{{S("k"), S("v")}, {S("b"), S("vb")}, {S("c"), S("vc")}}));

  // Key ranges of several parts come range after range.
  ExecCall ranges(Local("Read"));
  ASSERT_FALSE(Exec(ranges, "select k from T where k = \"c\" or k = \"a\" or k like \"b%\""));
  EXPECT_EQ(ranges.sent, (Rows{{S("k")}, {S("a")}, {S("b")}, {S("c")}}));

  // A filter on the value is evaluated on every row (no index fields).
  ExecCall byValue(Local("Read"));
  ASSERT_FALSE(Exec(byValue, "select k from T where v = \"vb\""));
  EXPECT_EQ(byValue.sent, (Rows{{S("k")}, {S("b")}}));

  ExecCall del(Local("Read"));
  ASSERT_FALSE(Exec(del, "delete from T where k = ?", "", {S("b")}));
  ASSERT_EQ(del.sent.size(), 2u);  // the header and the count
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(QueryTest, EmptySelectSendsOnlyTheHeader) {
  MakeCollection(db_, {"yx:u:wux", "Empty"});
  ExecCall call(Local("Read"));
  ASSERT_FALSE(Exec(call, "select k, v from Empty"));
  EXPECT_EQ(call.sent, (Rows{{S("k"), S("v")}}));
  // A WHERE that matches nothing is the same.
  ExecCall none(Local("Read"));
  ASSERT_FALSE(Exec(none, "select k from T where k = \"zz\""));
  EXPECT_EQ(none.sent, (Rows{{S("k")}}));
}

// Failures reach the caller as the engine's errors, with nothing sent.
TEST_F(QueryTest, Failures) {
  // A collection of another blessing is out of reach: the mapped Id's
  // permissions key is missing.
  MakeCollection(db_, {"svc", "Other"});
  struct Case {
    std::string name, query;
    tsapi::BatchHandle bh;
    std::string id, contains;  // of what TableCantAccess wraps, if it is that
  } cases[] = {
      {"other blessing", "select k from Other", "", yerror::ErrNoExist.ID,
       "c\xfeyx:u:wux,Other\xfe"},
      {"missing table", "delete from Nope", "", yerror::ErrNoExist.ID, "c\xfeyx:u:wux,Nope\xfe"},
      {"malformed handle", "select k from T", "x", yerror::ErrBadArg.ID, ""},
      {"unknown batch", "select k from T", "t0000000000000001", tsapi::ErrUnknownBatch.ID, ""},
      {"does not parse", "select k frm T", "", tideql::ErrExpectedFrom.ID, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecCall call(Local("Read"));
    base::Error err = Exec(call, c.query, c.bh);
    if (c.id != tideql::ErrExpectedFrom.ID) ExpectErr(err, tideql::ErrTableCantAccess.ID, "");
    ExpectErr(QueryCause(err), c.id, c.contains);
    EXPECT_TRUE(call.sent.empty());
  }
  // Too few parameters.
  ExecCall call(Local("Read"));
  EXPECT_TRUE(Exec(call, "select k from T where k = ?"));
  EXPECT_TRUE(call.sent.empty());

  auto absent = std::make_shared<database>(svc_.get(), tsapi::Id{"svc", "missing"});
  ExecCall onAbsent(Local("Read"));
  ExpectErr(absent->Exec(Ctx(), onAbsent, "", "select k from T", {}), yerror::ErrNoExist.ID,
            "svc,missing");
  EXPECT_EQ(Keys(), kAll);
}

// A stored value that does not decode ends the scan with the decoding
// error; a DELETE meeting it deletes nothing.
TEST_F(QueryTest, UndecodableValue) {
  auto tx = db_->st()->NewWatchableTransaction();
  ASSERT_FALSE(tx->Put(common::JoinKeyParts({"r", "yx:u:wux,T", "bb"}), "\xff\x01junk"));
  ASSERT_FALSE(tx->Commit());
  ExecCall sel(Local("Read"));
  EXPECT_TRUE(Exec(sel, "select k from T"));
  EXPECT_LE(sel.sent.size(), 3u);  // the header and "a", "b" at most
  ExecCall del(Local("Read"));
  EXPECT_TRUE(Exec(del, "delete from T"));
  EXPECT_TRUE(del.sent.empty());
  auto still = rowReq("a", t_).Exists(Ctx(), Local("Read"), "");
  EXPECT_TRUE(still.ok() && *still);
}

TEST_F(QueryTest, FailedSendEndsTheStatement) {
  base::Error broken = base::NewError("broken stream");
  ExecCall call(Local("Read"));
  call.sendOk = 2;
  call.sendErr = broken;
  EXPECT_EQ(Exec(call, "select k from T"), broken);
  EXPECT_EQ(call.sent.size(), 2u);
}

TEST_F(QueryTest, Batches) {
  // Read-only: DELETE is not writable there, SELECT works.
  tsapi::BatchHandle ro = Begin(db_, /*readOnly=*/true);
  ExecCall del(Local("Read"));
  base::Error err = Exec(del, "delete from T", ro);
  ExpectErr(err, tideql::ErrTableCantAccess.ID, "");
  ExpectErr(QueryCause(err), tideql::ErrNotWritable.ID, "Can't write to table yx:u:wux,T");
  EXPECT_TRUE(del.sent.empty());
  ExecCall sel(Local("Read"));
  ASSERT_FALSE(Exec(sel, "select k from T", ro));
  EXPECT_EQ(sel.sent.size(), 4u);
  EXPECT_EQ(Keys(), kAll);

  // Read-write: the batch sees its own delete, others only after Commit.
  tsapi::BatchHandle rw = Begin(db_, /*readOnly=*/false);
  ExecCall del2(Local("Read"));
  ASSERT_FALSE(Exec(del2, "delete from T where k = \"a\"", rw));
  ExecCall inBatch(Local("Read"));
  ASSERT_FALSE(Exec(inBatch, "select k from T", rw));
  EXPECT_EQ(inBatch.sent, (Rows{{S("k")}, {S("b")}, {S("c")}}));
  EXPECT_EQ(Keys(), kAll);
  ASSERT_FALSE(db_->Commit(Ctx(), Local("Read"), rw));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"b", "c"}));
}

// Exec carries Read, but a DELETE writes: a caller with Read alone on the
// collection is refused and nothing is deleted; with Write she may.
TEST_F(QueryTest, DeleteNeedsWrite) {
  ASSERT_FALSE(t_->SetPermissions(Ctx(), Local("Admin"), "", AlicePerms({"Read"})));
  ExecCall sel(Alice("Read"));
  ASSERT_FALSE(Exec(sel, "select k from T"));
  EXPECT_EQ(sel.sent.size(), 4u);
  ExecCall del(Alice("Read"));
  ExpectErr(QueryCause(Exec(del, "delete from T")), yerror::ErrNoAccess.ID, "");
  EXPECT_TRUE(del.sent.empty());
  EXPECT_EQ(Keys(), kAll);

  // In her own batch too: refused at once, and the commit has nothing to do.
  tsapi::BatchHandle rw = Begin(db_, /*readOnly=*/false, Alice("Read"));
  ExecCall inBatch(Alice("Read"));
  ExpectErr(QueryCause(Exec(inBatch, "delete from T", rw)), yerror::ErrNoAccess.ID, "");
  ASSERT_FALSE(db_->Commit(Ctx(), Alice("Read"), rw));
  EXPECT_EQ(Keys(), kAll);

  ASSERT_FALSE(t_->SetPermissions(Ctx(), Local("Admin"), "", AlicePerms({"Read", "Write"})));
  ExecCall ok(Alice("Read"));
  ASSERT_FALSE(Exec(ok, "delete from T where k = \"c\""));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "b"}));
}

// A concurrent commit makes the first run's commit fail: the statement runs
// again, and the caller sees the header and the count of the second run
// only.
TEST_F(QueryTest, RetriedDeleteShowsOneRun) {
  int commits = 0;
  internal::SetBeforeQueryCommitForTest([&] {
    if (++commits == 1) PutRow(t_, "d", "vd");  // inside the range the DELETE read
  });
  ExecCall call(Local("Read"));
  ASSERT_FALSE(Exec(call, "delete from T where k >= \"b\""));
  EXPECT_EQ(commits, 2);
  ASSERT_EQ(call.sent.size(), 2u);
  EXPECT_EQ(call.sent[0].size(), 1u);  // one header
  // The second run deleted b, c and the row the conflict added.
  EXPECT_EQ(call.sent[1], (tsapi::RawValues{RawBytesOf(int64_t{3})}));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a"}));
}

// Commits that always conflict give up after the last attempt, with the
// storage engine's error and nothing sent.
TEST_F(QueryTest, RetriesEnd) {
  int commits = 0;
  internal::SetBeforeQueryCommitForTest([&] { PutRow(t_, "a", "v" + std::to_string(++commits)); });
  ExecCall call(Local("Read"));
  ExpectErr(Exec(call, "delete from T where k = \"a\""), store::ErrConcurrentTransaction.ID, "");
  EXPECT_EQ(commits, 101);
  EXPECT_TRUE(call.sent.empty());
  internal::SetBeforeQueryCommitForTest(nullptr);
  EXPECT_EQ(Keys(), kAll);
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
