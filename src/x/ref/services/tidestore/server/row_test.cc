#include "x/ref/services/tidestore/server/row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/call_testutil.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {
namespace {

namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;
using testing::Alice;
using testing::Ctx;
using testing::Local;
using testing::ServiceTest;
using y42::yom::RawBytes;
using y42::yom::RawBytesOf;

class RowTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    db_ = MakeDb({"svc", "db"});
    c_ = MakeCollection(db_, {"svc", "c"});
  }
  std::shared_ptr<database> db_;
  std::shared_ptr<collectionReq> c_;
};

TEST_F(RowTest, PutGetDelete) {
  rowReq r("k", c_);
  ExpectErr(r.Get(Ctx(), Local("Read"), "").error(), yerror::ErrNoExist.ID, "r\xfesvc,c\xfek");
  ASSERT_FALSE(r.Put(Ctx(), Local("Write"), "", RawBytesOf(std::string("one"))));
  EXPECT_EQ(*r.Get(Ctx(), Local("Read"), ""), RawBytesOf(std::string("one")));
  // Replaced, with a value of another type: it comes back with its type.
  ASSERT_FALSE(r.Put(Ctx(), Local("Write"), "", RawBytesOf(int64_t{7})));
  EXPECT_EQ(*r.Get(Ctx(), Local("Read"), ""), RawBytesOf(int64_t{7}));
  ASSERT_FALSE(r.Delete(Ctx(), Local("Write"), ""));
  EXPECT_FALSE(*r.Exists(Ctx(), Local("Read"), ""));
  // Deleting an absent row succeeds.
  ASSERT_FALSE(r.Delete(Ctx(), Local("Write"), ""));

  // A row of a missing collection names the collection's permissions key.
  auto missing = std::make_shared<collectionReq>(tsapi::Id{"svc", "missing"}, db_);
  rowReq m("k", missing);
  ExpectErr(m.Get(Ctx(), Local("Read"), "").error(), yerror::ErrNoExist.ID, "c\xfesvc,missing\xfe");
  ExpectErr(m.Put(Ctx(), Local("Write"), "", RawBytesOf(std::string("x"))), yerror::ErrNoExist.ID,
            "");
  EXPECT_FALSE(*m.Exists(Ctx(), Local("Read"), ""));
}

// The key is stored raw: a "/" (escaped in the object name, unescaped by
// the dispatcher) comes back from Scan as it is.
TEST_F(RowTest, KeyWithSlash) {
  rowReq r("a/b", c_);
  EXPECT_EQ(r.stKey(), common::JoinKeyParts({"r", "svc,c", "a/b"}));
  ASSERT_FALSE(r.Put(Ctx(), Local("Write"), "", RawBytesOf(std::string("v"))));
  testing::ScanCall scan(Local("Read"));
  ASSERT_FALSE(c_->Scan(Ctx(), scan, "", y42::ydl::Bytes(""), y42::ydl::Bytes("")));
  ASSERT_EQ(scan.sent.size(), 1u);
  EXPECT_EQ(scan.sent[0].Key, "a/b");
}

// Exists carries Read, not Resolve: it tells whether a value is there.
TEST_F(RowTest, ExistsIsRead) {
  PutRow(c_, "k", "v");
  auto resolveOnly = MakeCollection(db_, {"svc", "r1"}, AlicePerms({"Resolve"}));
  auto readable = MakeCollection(db_, {"svc", "r2"}, AlicePerms({"Read"}));
  PutRow(resolveOnly, "k", "v");
  PutRow(readable, "k", "v");
  struct {
    std::shared_ptr<collectionReq> c;
    std::string key;
    bool want;
  } cases[] = {
      {resolveOnly, "k", false},
      {readable, "k", true},
      {readable, "absent", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.c->id.Name + "/" + tc.key);
    base::Result<bool> got = rowReq(tc.key, tc.c).Exists(Ctx(), Alice("Read"), "");
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ(*got, tc.want);
  }
  ExpectErr(rowReq("k", resolveOnly).Get(Ctx(), Alice("Read"), "").error(), yerror::ErrNoAccess.ID,
            "");
}

TEST_F(RowTest, Batches) {
  PutRow(c_, "k", "old");
  rowReq r("k", c_);
  tsapi::BatchHandle bh = Begin(db_, false);
  ASSERT_FALSE(r.Put(Ctx(), Local("Write"), bh, RawBytesOf(std::string("new"))));
  EXPECT_EQ(*r.Get(Ctx(), Local("Read"), bh), RawBytesOf(std::string("new")));
  EXPECT_EQ(*r.Get(Ctx(), Local("Read"), ""), RawBytesOf(std::string("old")));
  ASSERT_FALSE(db_->Commit(Ctx(), Local("Read"), bh));
  EXPECT_EQ(*r.Get(Ctx(), Local("Read"), ""), RawBytesOf(std::string("new")));

  // A read-only batch refuses writes before any check: even a caller who
  // would be refused (alice may only read) sees ReadOnlyBatch, and nothing
  // is written.
  ASSERT_FALSE(c_->SetPermissions(Ctx(), Local("Admin"), "", AlicePerms({"Read"})));
  tsapi::BatchHandle ro = Begin(db_, true, Alice("Read"));
  ExpectErr(r.Put(Ctx(), Alice("Write"), ro, RawBytesOf(std::string("x"))),
            tsapi::ErrReadOnlyBatch.ID, "");
  ExpectErr(r.Delete(Ctx(), Alice("Write"), ro), tsapi::ErrReadOnlyBatch.ID, "");
  EXPECT_EQ(*r.Get(Ctx(), Local("Read"), ""), RawBytesOf(std::string("new")));
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
