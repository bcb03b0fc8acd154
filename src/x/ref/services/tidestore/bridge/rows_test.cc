// The bridge's row lookup gives what the service's dispatcher gives, for
// names it has seen and names it has not, across a database's destruction
// and re-creation.
#include "x/ref/services/tidestore/bridge/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/row.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/tidestorelib/tidestorelib_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::bridge {
namespace {

using namespace tidestorelib::testing;  // NOLINT: the helpers of this test

class RowLookupTest : public tidestorelib::testing::BridgeTest {
 protected:
  const rowLookup& rows() const { return bridge_->Rows(); }

  // What each lookup gives for name: the row's key and database object, or
  // the error's identifier and message.
  struct found {
    std::string key;
    const server::database* d = nullptr;
    std::string err;
    friend bool operator==(const found&, const found&) = default;
  };
  static found of(const base::Result<std::shared_ptr<server::rowReq>>& r) {
    if (!r.ok())
      return {"", nullptr, std::string(y42::yerror::IDOf(r.error())) + " " + r.error().ToString()};
    return {(*r)->key + "|" + (*r)->stKey(), (*r)->c->d.get(), ""};
  }
  found viaBridge(const std::string& name) const { return of(rows().LookupRow(ctx_, name)); }
  found viaDispatcher(const std::string& name) const {
    return of(rows().Service()->LookupRow(ctx_, name));
  }
};

TEST_F(RowLookupTest, GivesWhatTheDispatcherGives) {
  MakeDbAndCollection();
  ASSERT_NE(rows().Service(), nullptr);
  const std::vector<std::string> names = {
      "app,db/app,c/k",
      "app,db/app,c/k/with/slashes",
      "app,db/app,c/%25",    // an escaped key
      "app,db/app,c/%zz",    // a key that does not unescape
      "app,db/app,c/",       // an empty key
      "app,db/app,other/k",  // a collection that does not exist (yet)
      "app,db/app,c",        // a collection
      "app,db",              // a database
      "",                    // the service
      "%%sync/app,c/k",      // the sync interface
      "app,nodb/app,c/k",    // a missing database
      "app,db/bad id/k",     // a collection Id that does not decode
      "app,db/app,c/k\xff",  // a key that is not valid
  };
  // Twice: the second time the collections are known.
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& name : names) {
      SCOPED_TRACE(::testing::Message() << "pass " << pass << " " << name);
      EXPECT_EQ(viaBridge(name), viaDispatcher(name));
    }
  }
  EXPECT_EQ(rows().collectionsForTest(), 2u);  // app,c and app,other
}

TEST_F(RowLookupTest, FollowsTheDatabaseThroughDestroyAndCreate) {
  MakeDbAndCollection();
  const std::string name = std::string(kCollection) + "/k";
  found before = viaBridge(name);
  ASSERT_EQ(before.err, "");
  EXPECT_EQ(viaBridge(name), before);  // from the cache

  y42_tidestore_YError err{};
  y42_tidestore_DbDestroy(CStr(kDb), &err);
  ASSERT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(viaBridge(name), viaDispatcher(name));
  EXPECT_NE(viaBridge(name).err, "");

  MakeDbAndCollection();
  found after = viaBridge(name);
  ASSERT_EQ(after.err, "");
  EXPECT_EQ(after, viaDispatcher(name));
  EXPECT_NE(after.d, before.d);  // the new database object
  EXPECT_EQ(after.d, svc_->openDb(tsapi::Id{"app", "db"}).get());

  // Rows of the new database are what the C interface reaches.
  PutRow("k", "again");
  y42_tidestore_Bool exists = 0;
  y42_tidestore_RowExists(CStr(name), CStr(""), &exists, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(exists, 1);
}

TEST_F(RowLookupTest, KeepsABoundedNumberOfCollections) {
  MakeDbAndCollection();
  for (size_t i = 0; i < rowLookup::kMaxCollections + 10; ++i) {
    const std::string name = std::string(kDb) + "/app,c" + std::to_string(i) + "/k";
    ASSERT_EQ(viaBridge(name), viaDispatcher(name));
    EXPECT_LE(rows().collectionsForTest(), rowLookup::kMaxCollections);
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::bridge
