/*
 * Checks that names reach the right objects, in both directions. One test feeds a table of
 * suffixes to both lookups, compares the stub type or the error, and calls a method through most
 * of the stubs to see what stands behind them. The other starts from the names that glob lists,
 * gives them back to the dispatcher unchanged, and reads the rows found that way. Both work on the
 * database and collection that the fixture makes before each test.
 */
#include "x/ref/services/tidestore/server/dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/services/tidestore/server/call_testutil.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/server/row.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "y42/glob/glob.h"
#include "y42/rpc/reflect.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {
namespace {

namespace rpc = ::y42::rpc;
namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;
using testing::Ctx;
using testing::Local;
using testing::ServiceTest;

// Adds one database, "svc,db", and one collection in it, "svc,c", to the base fixture. The
// collection starts without rows, and both tests count on that when they count rows.
class DispatcherTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    db_ = MakeDb({"svc", "db"});
    c_ = MakeCollection(db_, {"svc", "c"});
  }

  // Casts the object to the stub type it is expected to hold. The type infos are compared by
  // address, and a mismatch returns null after recording the failure, because EXPECT alone would
  // let the cast go ahead on the wrong type.
  template <typename Stub>
  std::shared_ptr<Stub> As(const rpc::Object& o) {
    EXPECT_EQ(o.Type, &Stub::YRPCTypeInfo());
    if (o.Type != &Stub::YRPCTypeInfo()) return nullptr;
    return std::static_pointer_cast<Stub>(o.Ptr);
  }

  std::shared_ptr<database> db_;
  std::shared_ptr<collectionReq> c_;
};

// The table and the checks after the loop belong together: the row cases store rows that the scan
// at the end reads back, and "svc,missing" must stay absent until the table is done.
TEST_F(DispatcherTest, Suffixes) {
  enum Kind { kService, kSync, kDatabase, kCollection, kRow, kFail };
  struct {
    std::string suffix;
    Kind kind;
    std::string_view wantID;    // kFail
    std::string_view wantText;  // kFail: in the message
  } cases[] = {
      {"", kService, "", ""},
      {"%%sync", kSync, "", ""},
      {"%%sync/x/y", kSync, "", ""},
      {"%%syncx", kFail, tsapi::ErrInvalidName.ID, "'%%syncx'"},
      {"svc,db", kDatabase, "", ""},
      {"svc,missing", kDatabase, "", ""},  // absent, but served
      {"svc,db/svc,c", kCollection, "", ""},
      {"svc,db/svc,c/k", kRow, "", ""},
      {"svc,db/svc,c/a/b", kRow, "", ""},  // the key is "a/b"
      {"/x", kFail, tsapi::ErrInvalidName.ID, "'/x'"},
      {"svc,db/", kFail, tsapi::ErrInvalidName.ID, "'svc,db/'"},
      {"svc,db//k", kFail, tsapi::ErrInvalidName.ID, "'svc,db//k'"},
      {"svc,db/svc,c/", kFail, tsapi::ErrInvalidName.ID, "row key cannot be empty"},
      {"nocomma", kFail, tsapi::ErrInvalidName.ID, "failed to decode id: nocomma"},
      {"svc,1db", kFail, tsapi::ErrInvalidName.ID, "does not satisfy regex"},
      {"svc,db/svc,c/a%zz", kFail, tsapi::ErrInvalidName.ID,
       "failed to decode component name: a%zz"},
      {"svc%2,db", kFail, tsapi::ErrInvalidName.ID, "failed to decode component name"},
      {"svc,missing/svc,c", kFail, yerror::ErrNoExist.ID, "missing"},
      {"svc,missing/svc,c/k", kFail, yerror::ErrNoExist.ID, "missing"},
      // A bad part is InvalidName before the database is looked up.
      {"svc,missing/bad", kFail, tsapi::ErrInvalidName.ID, "failed to decode id: bad"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.suffix);
    auto found = disp_->Lookup(Ctx(), tc.suffix);
    // The unwrapped row: the same failures, Internal for any other object.
    auto row = disp_->LookupRow(Ctx(), tc.suffix);
    // A row name is the only kind for which LookupRow may succeed.
    if (tc.kind == kRow) {
      ASSERT_TRUE(row.ok()) << row.error().ToString();
      EXPECT_EQ((*row)->c->id.Name, "c");
      // The prefix is 13 characters long, so "svc,db/svc,c/a/b" must give the key "a/b", slash
      // included.
      EXPECT_EQ((*row)->key, tc.suffix.substr(std::string_view("svc,db/svc,c/").size()));
    } else {
      ASSERT_FALSE(row.ok());
      if (tc.kind == kFail) {
        // The same Id and text are expected here as from Lookup below, which keeps the two
        // functions in step.
        ExpectErr(row.error(), tc.wantID, tc.wantText);
      } else {
        ExpectErr(row.error(), yerror::ErrInternal.ID, "");
      }
    }
    if (tc.kind == kFail) {
      ASSERT_FALSE(found.ok());
      ExpectErr(found.error(), tc.wantID, tc.wantText);
      // Failing cases end here, so the switch below sees only objects that were found.
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error().ToString();
    const rpc::Object& o = found->first;
    ASSERT_NE(found->second, nullptr);
    ASSERT_FALSE(o.Empty());
    switch (tc.kind) {
      case kService:
        // The type check inside As is the whole test for this kind.
        As<tsapi::ServiceServerStub>(o);
        break;
      case kSync: {
        // The engine answers a method it never serves so.
        auto sync = As<interfaces::SyncServerStub>(o);
        ASSERT_NE(sync, nullptr);
        ExpectErr(sync->RequestTakeBlob(Ctx(), Local(""), {}, "peer", {}),
                  yerror::ErrNotImplemented.ID, "");
        break;
      }
      case kDatabase: {
        auto d = As<tsapi::DatabaseServerStub>(o);
        ASSERT_NE(d, nullptr);
        // Both database cases must answer without an error: true for "svc,db", false for the
        // absent one.
        EXPECT_EQ(*d->Exists(Ctx(), Local("Resolve")), tc.suffix == "svc,db");
        break;
      }
      case kCollection:
        EXPECT_TRUE(*As<tsapi::CollectionServerStub>(o)->Exists(Ctx(), Local("Resolve"), ""));
        break;
      case kRow: {
        auto r = As<tsapi::RowServerStub>(o);
        ASSERT_NE(r, nullptr);
        // Stores the full suffix as the value; the key is not passed, so it can only come from the
        // name.
        ASSERT_FALSE(r->Put(Ctx(), Local("Write"), "", y42::yom::RawBytesOf(tc.suffix)));
        break;
      }
      case kFail:
        break;
    }
  }
  // The rows went in under the keys the names carry.
  testing::ScanCall scan(Local("Read"));
  ASSERT_FALSE(c_->Scan(Ctx(), scan, "", y42::ydl::Bytes(""), y42::ydl::Bytes("")));
  // One row for each of the two kRow cases. "a/b" comes before "k" in byte order.
  ASSERT_EQ(scan.sent.size(), 2u);
  EXPECT_EQ(scan.sent[0].Key, "a/b");
  EXPECT_EQ(scan.sent[1].Key, "k");

  // Create through the absent object makes the database; the next lookup
  // finds it.
  auto absent = As<tsapi::DatabaseServerStub>(disp_->Lookup(Ctx(), "svc,missing")->first);
  // The object was looked up while the database was absent, and the Create call goes through that
  // same object.
  ASSERT_FALSE(absent->Create(Ctx(), Local("Write"), std::nullopt, DbPerms()));
  auto created = As<tsapi::DatabaseServerStub>(disp_->Lookup(Ctx(), "svc,missing")->first);
  EXPECT_TRUE(*created->Exists(Ctx(), Local("Resolve")));
  // Succeeds although no collection was created in this database: Lookup only needs the database
  // to exist.
  EXPECT_TRUE(disp_->Lookup(Ctx(), "svc,missing/svc,c").ok());
}

// Every child that glob lists names, through the dispatcher, the object it
// stands for, also when a blessing, a name or a key holds "%" or "/".
TEST_F(DispatcherTest, GlobChildrenResolve) {
  // The blessings hold a "%", so a name listed without escaping it would not decode to the same
  // Id.
  auto pdb = MakeDb({"a%b", "db"});
  MakeCollection(pdb, {"x%y", "c"});
  auto pc = MakeCollection(pdb, {"svc", "p"});
  // Each row holds its own key as its value, so a read tells which row was reached. "%2F" is a key
  // that looks like an escape: decoding it once too often would turn it into "/".
  for (const char* k : {"plain", "a/b", "100%", "%2F"}) PutRow(pc, k, k);
  // Returns the child names listed directly under a name. It uses EXPECT throughout because ASSERT
  // needs a function that returns void, and this one returns the names.
  auto children = [&](std::string_view name) {
    testing::GlobCall call(testing::SecurityCall(true, {testing::Tag("Resolve")}));
    auto g = y42::glob::Parse("*");
    auto found = disp_->Lookup(Ctx(), std::string(name));
    EXPECT_TRUE(found.ok());
    // As the RPC server's glob walker finds it: the stub's glob state.
    std::shared_ptr<rpc::GlobState> gs = found->first.Globber->Globber();
    EXPECT_NE(gs->ChildrenGlobber, nullptr);
    // Only the first element of the pattern is handed over, since a single level is listed; "*"
    // matches any child.
    const y42::glob::Element head = g->Head();
    base::Error err = gs->ChildrenGlobber->GlobChildren__(Ctx(), call, &head);
    EXPECT_FALSE(err) << err.ToString();
    EXPECT_TRUE(call.errors.empty());
    return call.names;
  };
  std::vector<std::string> dbs = children("");
  // The fixture's "svc,db" and the one made above.
  EXPECT_EQ(dbs.size(), 2u);
  int rows = 0;
  for (const std::string& d : dbs) {
    SCOPED_TRACE(d);
    auto db = As<tsapi::DatabaseServerStub>(disp_->Lookup(Ctx(), d)->first);
    EXPECT_TRUE(*db->Exists(Ctx(), Local("Resolve")));
    for (const std::string& c : children(d)) {
      SCOPED_TRACE(c);
      // The listed names are joined as they come. Encoding them again here would hide a glob that
      // forgot to escape.
      auto coll = disp_->Lookup(Ctx(), d + "/" + c);
      ASSERT_TRUE(coll.ok()) << coll.error().ToString();
      EXPECT_TRUE(
          *As<tsapi::CollectionServerStub>(coll->first)->Exists(Ctx(), Local("Resolve"), ""));
      for (const std::string& k : children(d + "/" + c)) {
        SCOPED_TRACE(k);
        auto row = disp_->Lookup(Ctx(), d + "/" + c + "/" + k);
        ASSERT_TRUE(row.ok()) << row.error().ToString();
        auto r = As<tsapi::RowServerStub>(row->first);
        auto v = r->Get(Ctx(), Local("Read"), "");
        ASSERT_TRUE(v.ok()) << v.error().ToString();
        std::string got;
        ASSERT_FALSE(v->ToValue(&got));
        // The value is the plain key and k is the listed name, so the two agree only after
        // encoding the value.
        EXPECT_EQ(y42::tidestore::util::Encode(got), k);
        ++rows;
      }
    }
  }
  // The four rows put above; the other collections are empty. The count also catches loops that
  // listed nothing and so checked nothing.
  EXPECT_EQ(rows, 4);
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
