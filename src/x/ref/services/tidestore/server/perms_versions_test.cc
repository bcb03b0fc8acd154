#include "x/ref/services/tidestore/server/perms_versions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "x/ref/services/tidestore/server/call_testutil.h"
#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/server/row.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/security/access/access.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {
namespace {

namespace yerror = ::y42::yerror;
namespace watchable = store::watchable;
using store::testutil::ExpectErr;
using testing::Alice;
using testing::Ctx;
using testing::Local;
using testing::ServiceTest;
using y42::yom::RawBytesOf;

// A read of the latest state that raced a commit is dropped; one of the
// version the cache holds attaches its permissions whenever it was made.
TEST(PermsVersionsTest, LearnKeepsOnlyWhatNoCommitOvertook) {
  permsVersions pv;
  decodedPerms d{std::make_shared<const y42::security::access::Permissions>(), nullptr};
  uint64_t gen = pv.generation();
  pv.committed("other", "1");  // any commit in between
  pv.learn("k", "v1", d, gen);
  EXPECT_FALSE(pv.find("k").has_value());

  gen = pv.generation();
  pv.learn("k", "v1", std::nullopt, gen);
  ASSERT_TRUE(pv.find("k").has_value());
  EXPECT_EQ(pv.find("k")->version, "v1");
  EXPECT_FALSE(pv.find("k")->perms.has_value());
  pv.committed("other", "2");
  pv.learn("k", "v1", d, gen);  // of the version held: attached
  EXPECT_TRUE(pv.find("k")->perms.has_value());

  pv.committed("k", "v2");  // the commit replaces what was decoded
  EXPECT_EQ(pv.find("k")->version, "v2");
  EXPECT_FALSE(pv.find("k")->perms.has_value());
  pv.learn("k", "v1", d, pv.generation());  // a stale read of the old version
  EXPECT_EQ(pv.find("k")->version, "v2");
  EXPECT_FALSE(pv.find("k")->perms.has_value());
  pv.committed("k", "");
  EXPECT_EQ(pv.find("k")->version, "");

  // Full: everything is forgotten, and learned again.
  for (size_t i = 0; pv.sizeForTest() < permsVersions::kMaxEntries; ++i) {
    pv.committed("f" + std::to_string(i), "1");
  }
  pv.committed("last", "1");
  EXPECT_EQ(pv.sizeForTest(), 1u);
}

class PermsChangeTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    db_ = MakeDb({"svc", "db"});
    c_ = MakeCollection(db_, {"svc", "c"}, AlicePerms({"Read", "Write"}));
    PutRow(c_, "k", "v");
  }

  // Whether alice's get and put of the row are admitted; NoAccess (or
  // NoExist, for a removed collection) otherwise.
  void ExpectAlice(bool admitted, const yerror::ID& refusal = yerror::ErrNoAccess.ID) {
    rowReq r("k", c_);
    base::Result<y42::yom::RawBytes> got = r.Get(Ctx(), Alice("Read"), "");
    base::Error put = r.Put(Ctx(), Alice("Write"), "", RawBytesOf(std::string("w")));
    if (admitted) {
      EXPECT_TRUE(got.ok()) << got.error().ToString();
      EXPECT_FALSE(put) << put.ToString();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(yerror::IDOf(got.error()), refusal);
      EXPECT_EQ(yerror::IDOf(put), refusal);
    }
  }

  // Writes the collection's permissions record in a watchable transaction
  // of the database's store, as sync does: the record itself, or (atVersion)
  // its value at a new version and then the version record.
  void WriteRaw(const Permissions& perms, bool atVersion) {
    ASSERT_FALSE(watchable::RunInTransaction(db_->st(), [&](watchable::Transaction& tx) {
      watchable::SetTransactionFromSync(tx);
      if (!atVersion)
        return store::Put(Ctx(), tx, c_->permsKey(), interfaces::CollectionPerms(perms));
      base::Result<std::string> bytes = y42::yom::Encode(interfaces::CollectionPerms(perms));
      if (!bytes.ok()) return bytes.error();
      std::string version = watchable::NewVersion();
      if (base::Error err = watchable::PutAtVersion(Ctx(), tx, c_->permsKey(), *bytes, version)) {
        return err;
      }
      return watchable::PutVersion(Ctx(), tx, c_->permsKey(), version);
    }));
  }

  std::shared_ptr<database> db_;
  std::shared_ptr<collectionReq> c_;
};

// Every way permissions change is seen by the next call, for and against:
// the service's SetPermissions, a transaction of the store writing the
// record, sync's write at a version, the collection's removal. An aborted
// change changes nothing.
TEST_F(PermsChangeTest, NextCallSeesEveryCommittedChange) {
  struct Case {
    const char* name;
    std::function<void(const Permissions&)> set;
  };
  const Case cases[] = {
      {"SetPermissions",
       [&](const Permissions& p) {
         ASSERT_FALSE(c_->SetPermissions(Ctx(), Local("Admin"), "", p));
       }},
      {"raw transaction", [&](const Permissions& p) { WriteRaw(p, false); }},
      {"sync at a version", [&](const Permissions& p) { WriteRaw(p, true); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExpectAlice(true);  // now known to the cache
    tc.set(AlicePerms({}));
    ExpectAlice(false);
    tc.set(AlicePerms({"Read", "Write"}));
    ExpectAlice(true);
  }

  // Aborted: neither a removal nor a grant takes effect.
  auto tx = db_->st()->NewWatchableTransaction();
  ASSERT_FALSE(store::Put(Ctx(), *tx, c_->permsKey(), interfaces::CollectionPerms(AlicePerms({}))));
  ASSERT_FALSE(tx->Abort());
  ExpectAlice(true);

  ASSERT_FALSE(c_->Destroy(Ctx(), Local("Admin"), ""));
  ExpectAlice(false, yerror::ErrNoExist.ID);
  ASSERT_FALSE(c_->create(Ctx(), Local("Write"), "", AlicePerms({"Read"})));
  rowReq r("k", c_);
  ExpectErr(r.Get(Ctx(), Alice("Read"), "").error(), yerror::ErrNoExist.ID, "r\xfesvc,c\xfek");
  ExpectErr(r.Put(Ctx(), Alice("Write"), "", RawBytesOf(std::string("w"))), yerror::ErrNoAccess.ID,
            "");
}

// Gets run on threads while the main thread takes alice's right away and
// gives it back, again and again: no get made wholly between the return of
// a removal and the start of the next grant is admitted.
TEST_F(PermsChangeTest, NoGetAdmittedAfterTheRemovalReturned) {
  // Odd: the right is removed and no grant has begun.
  std::atomic<uint64_t> phase{0};
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0}, admitted{0}, otherErrors{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      rowReq r("k", c_);
      while (!stop.load()) {
        uint64_t before = phase.load();
        base::Result<y42::yom::RawBytes> got = r.Get(Ctx(), Alice("Read"), "");
        bool removedThroughout = before % 2 == 1 && phase.load() == before;
        if (got.ok()) {
          ++admitted;
          if (removedThroughout) ++violations;
        } else if (yerror::IDOf(got.error()) != yerror::ErrNoAccess.ID) {
          ++otherErrors;
        }
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    bool viaSync = round % 2 == 1;
    if (viaSync) {
      WriteRaw(AlicePerms({}), true);
    } else {
      ASSERT_FALSE(c_->SetPermissions(Ctx(), Local("Admin"), "", AlicePerms({})));
    }
    ++phase;
    ExpectErr(rowReq("k", c_).Get(Ctx(), Alice("Read"), "").error(), yerror::ErrNoAccess.ID, "");
    ++phase;
    if (viaSync) {
      WriteRaw(AlicePerms({"Read", "Write"}), false);
    } else {
      ASSERT_FALSE(c_->SetPermissions(Ctx(), Local("Admin"), "", AlicePerms({"Read", "Write"})));
    }
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(otherErrors.load(), 0);
  EXPECT_GT(admitted.load(), 0);
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
