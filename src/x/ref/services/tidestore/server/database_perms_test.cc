/*
 * Exercises the permissions, collection listing, globbing and sync requests of a database through
 * direct method calls, without a network. Each test starts from a fresh database whose version is
 * 0, and builds the collections it needs. The version tests follow the number from one accepted
 * change to the next, and the turn test adds threads to show that a blocked change leaves lookups
 * free. The last test sends the same entry points to a database that was never created.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/signal.h"
#include "x/ref/services/tidestore/server/call_testutil.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/turn.h"
#include "x/ref/services/tidestore/store/turn_testutil.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/glob/glob.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {
namespace {

namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;
using testing::Alice;
using testing::Ctx;
using testing::Local;
using testing::ServiceTest;

// Encoding the Ids again lets the expectations be written as stored: {"a%b", "c"} becomes
// "a%25b,c".
std::vector<std::string> Names(const tsapi::Ids& ids) {
  std::vector<std::string> out;
  for (const tsapi::Id& id : ids) out.push_back(y42::tidestore::util::EncodeId(id));
  return out;
}

class DatabasePermsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    db_ = MakeDb({"svc", "db"}, AlicePerms({"Admin"}));
  }
  std::shared_ptr<database> db_;
};

TEST_F(DatabasePermsTest, Versions) {
  auto got = db_->GetPermissions(Ctx(), Alice("Admin"));
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_EQ(std::get<0>(*got), AlicePerms({"Admin"}));
  EXPECT_EQ(std::get<1>(*got), "0");

  const Permissions next = AlicePerms({"Admin", "Read"});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success. This
  // change takes the version from 0 to 1, which makes the "0" used next stale.
  ASSERT_FALSE(db_->SetPermissions(Ctx(), Alice("Admin"), next, "0"));
  // Stale, or not the exact text: refused, and nothing changes.
  ExpectErr(db_->SetPermissions(Ctx(), Alice("Admin"), DbPerms(), "0"), yerror::ErrBadVersion.ID,
            "");
  ExpectErr(db_->SetPermissions(Ctx(), Alice("Admin"), DbPerms(), "01"), yerror::ErrBadVersion.ID,
            "");
  got = db_->GetPermissions(Ctx(), Alice("Admin"));
  EXPECT_EQ(std::get<0>(*got), next);
  EXPECT_EQ(std::get<1>(*got), "1");
  // An empty version always passes.
  ASSERT_FALSE(db_->SetPermissions(Ctx(), Alice("Admin"), next, ""));
  // The permissions were the same as before, yet the version still moved from 1 to 2.
  EXPECT_EQ(std::get<1>(*db_->GetPermissions(Ctx(), Alice("Admin"))), "2");
}

// Setting a database's permissions while a retry loop (of the test's
// thread) holds the database store's turn waits for the turn, and holds up
// no lookup of the service's databases meanwhile: every call to a database
// looks it up.
TEST_F(DatabasePermsTest, SetPermissionsWaitingForTheTurnHoldsUpNoLookup) {
  constexpr base::Duration kBound = 10 * base::Second;
  store::internal::turn* turn = db_->st()->commitTurn();
  ASSERT_NE(turn, nullptr);
  // A lease of one minute is six times kBound, so its expiry cannot be what lets the setter
  // through while the test is waiting.
  turn->setLeaseBoundsForTest(base::Minute, base::Minute);
  std::unique_ptr<store::internal::retryLoop> holder = store::testutil::HoldTurn(*db_->st());
  ASSERT_NE(holder, nullptr);
  // Written by the setter thread alone and read only after its join, so it needs no lock.
  base::Error setErr;
  std::thread setter([&] {
    setErr = db_->SetPermissions(Ctx(), Alice("Admin"), AlicePerms({"Admin", "Read"}), "");
  });
  // The result is kept and checked after the joins. A fatal assertion here would return with a
  // joinable thread, and destroying that ends the process. It also makes sure that the setter is
  // queued before the lookup starts.
  bool waiting = turn->awaitWaitersForTest(1, kBound);
  base::SignalPtr looked = base::NewSignal();
  bool found = false;
  std::thread looker([&] {
    found = svc_->openDb({"svc", "db"}) != nullptr;
    looked->Close();
  });
  // The bounded wait turns a blocked lookup into a failed expectation instead of a hanging test.
  bool lookedInTime = looked->WaitFor(kBound);
  // The turn must be given up before the joins, because the setter cannot finish while it is held.
  holder.reset();
  setter.join();
  looker.join();
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(lookedInTime);
  EXPECT_TRUE(found);
  EXPECT_FALSE(setErr) << setErr.ToString();
  EXPECT_EQ(std::get<1>(*db_->GetPermissions(Ctx(), Alice("Admin"))), "1");
}

TEST_F(DatabasePermsTest, ListCollectionsHonoursTheBatch) {
  MakeCollection(db_, {"svc", "b"});
  MakeCollection(db_, {"a%b", "c"});
  // The batch begins between the creations, so its view has the first two collections but not
  // "svc,a", which only the later call with an empty handle lists.
  tsapi::BatchHandle bh = Begin(db_, true);
  MakeCollection(db_, {"svc", "a"});
  auto inBatch = db_->ListCollections(Ctx(), Local("Read"), bh);
  ASSERT_TRUE(inBatch.ok()) << inBatch.error().ToString();
  EXPECT_EQ(Names(*inBatch), (std::vector<std::string>{"a%25b,c", "svc,b"}));
  auto now = db_->ListCollections(Ctx(), Local("Read"), "");
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(Names(*now), (std::vector<std::string>{"a%25b,c", "svc,a", "svc,b"}));
  // The Id comes back decoded; the escape exists only in the encoded name.
  EXPECT_EQ((*now)[0].Blessing, "a%b");
}

// The pattern's fixed prefix is matched against the names as they are
// listed, escaped.
TEST_F(DatabasePermsTest, GlobPatterns) {
  // Listed in key order these are "a%25b,c", "a,c" and "ab,c", as '%' sorts before ',' and ','
  // before 'b'. The comma is an ordinary character to the pattern, so "a?c" finds "a,c", while
  // "a%b*" finds nothing because the listed name goes on with "%25".
  for (const char* b : {"a%b", "a", "ab"}) MakeCollection(db_, {b, "c"});
  struct {
    std::string pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"*", {"a%25b,c", "a,c", "ab,c"}},
      {"a%25*", {"a%25b,c"}},
      {"a%25b,c", {"a%25b,c"}},
      {"a?c", {"a,c"}},
      {"a%b*", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pattern);
    auto g = y42::glob::Parse(tc.pattern);
    ASSERT_TRUE(g.ok());
    const y42::glob::Element head = g->Head();
    // A new call for each pattern, since the names collect in it and would otherwise carry over
    // into the next case.
    testing::GlobCall call(Local("Resolve"));
    ASSERT_FALSE(db_->GlobChildren__(Ctx(), call, &head));
    EXPECT_EQ(call.names, tc.want);
  }
}

TEST_F(DatabasePermsTest, MissingDatabase) {
  // Built directly and never created, so the object is usable but has no database behind it.
  auto absent = std::make_shared<database>(svc_.get(), tsapi::Id{"svc", "missing"});
  auto g = y42::glob::Parse("*");
  const y42::glob::Element head = g->Head();
  testing::GlobCall call(Local("Resolve"));
  std::vector<base::Error> errs = {
      absent->GetPermissions(Ctx(), Local("Admin")).error(),
      absent->SetPermissions(Ctx(), Local("Admin"), DbPerms(), ""),
      absent->ListCollections(Ctx(), Local("Read"), "").error(),
      absent->GlobChildren__(Ctx(), call, &head),
      absent->PauseSync(Ctx(), Local("Write")),
      absent->ResumeSync(Ctx(), Local("Write")),
  };
  // Each error must carry the NoExist ID and mention the database's name, so a refusal for lack of
  // access would not pass.
  for (const base::Error& err : errs) ExpectErr(err, yerror::ErrNoExist.ID, "missing");
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
