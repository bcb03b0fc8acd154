// Every method of the service, database, collection and row
// interfaces, each called by a remote caller without the right its work
// needs (refused) and with only that right (admitted). The right is the
// method's tag in its interface description; where the description's tag
// is weaker than what the method does, the case names the stronger one.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/server/call_testutil.h"
#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/row.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {
namespace {

namespace rpc = ::y42::rpc;
namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;
using testing::Alice;
using testing::Ctx;
using testing::Local;
using testing::ServiceTest;
using Permissions = y42::security::access::Permissions;
using SecCall = std::shared_ptr<const y42::security::Call>;

const std::vector<std::string> kTags = {"Admin", "Read", "Write", "Debug", "Resolve"};

// A false answer of an existence query counts as a refusal.
base::Error existsErr(const base::Result<bool>& r) {
  if (!r.ok()) return r.error();
  return *r ? base::Error() : base::NewError("false");
}

base::Error globErr(
    const std::function<base::Error(rpc::GlobChildrenServerCall&, const y42::glob::Element*)>& glob,
    SecCall sec) {
  testing::GlobCall call(std::move(sec));
  auto g = y42::glob::Parse("*");
  const y42::glob::Element head = g->Head();
  return glob(call, &head);
}

class AccessTest : public ServiceTest {
 protected:
  // Where a case's guarding permissions live. kAnyRight: any one tag
  // anywhere in the database admits (the rights name the one the admitted
  // case is given on the database); with none at all the caller is refused.
  enum Guard { kService, kDatabase, kCollection, kAnyRight, kNone };

  struct Case {
    const rpc::InterfaceDesc* desc;
    std::string method;
    Guard guard;
    // The tags the caller needs on the guard; empty: the one the method
    // carries.
    std::vector<std::string> rights;
    // Runs the method as the caller sec on the fixture's objects.
    std::function<base::Error(SecCall sec)> run;
  };

  // Gives alice exactly the tags, on the guard's permissions.
  void Grant(Guard g, const std::vector<std::string>& tags) {
    Permissions p = AlicePerms(tags);
    base::Error err;
    switch (g) {
      case kService:
        err = svc_->SetPermissions(Ctx(), Local("Admin"), p, "");
        break;
      case kDatabase:
      case kAnyRight:
        err = db_->SetPermissions(Ctx(), Local("Admin"), p, "");
        break;
      case kCollection:
        err = c_->SetPermissions(Ctx(), Local("Admin"), "", p);
        break;
      case kNone:
        break;
    }
    ASSERT_FALSE(err) << err.ToString();
  }

  // Fresh objects for one run: database "svc,dN" with collection
  // "yx:u:wux,c" (which queries name "c") holding row "k".
  void Fresh() {
    ++n_;
    db_ = MakeDb({"svc", "d" + std::to_string(n_)}, AlicePerms({}));
    c_ = MakeCollection(db_, {"yx:u:wux", "c"});
    PutRow(c_, "k", "v");
  }

  std::vector<Case> Cases() {
    const rpc::InterfaceDesc* service = &tsapi::ServiceDesc();
    const rpc::InterfaceDesc* perms = &y42::services::permissions::ObjectDesc();
    const rpc::InterfaceDesc* database = &tsapi::DatabaseDesc();
    const rpc::InterfaceDesc* collection = &tsapi::CollectionDesc();
    const rpc::InterfaceDesc* row = &tsapi::RowDesc();
    auto call = [](SecCall sec) { return testing::ServerCall(std::move(sec)); };
    auto bytes = [](const char* s) { return y42::ydl::Bytes(s); };
    auto value = y42::yom::RawBytesOf(std::string("w"));
    return {
        // The service (development mode: the clock calls check permissions).
        {service,
         "DevModeUpdateYClock",
         kService,
         {},
         [=, this](SecCall s) { return svc_->DevModeUpdateYClock(Ctx(), call(s), {}); }},
        {service,
         "DevModeGetTime",
         kService,
         {},
         [=, this](SecCall s) {
           auto r = svc_->DevModeGetTime(Ctx(), call(s));
           return r.ok() ? base::Error() : r.error();
         }},
        {perms,
         "GetPermissions",
         kService,
         {},
         [=, this](SecCall s) {
           auto r = svc_->GetPermissions(Ctx(), call(s));
           return r.ok() ? base::Error() : r.error();
         }},
        {perms,
         "SetPermissions",
         kService,
         {},
         [=, this](SecCall s) {
           return svc_->SetPermissions(Ctx(), call(s), AlicePerms({"Admin"}), "");
         }},
        {service,
         "GlobChildren__",
         kService,
         {"Resolve"},
         [=, this](SecCall s) {
           return globErr([&](auto& c, auto* m) { return svc_->GlobChildren__(Ctx(), c, m); }, s);
         }},
        // The database.
        {database,
         "Create",
         kService,
         {},
         [=, this](SecCall s) {
           auto absent = std::make_shared<server::database>(
               svc_.get(), tsapi::Id{"svc", "new" + std::to_string(n_)});
           return absent->Create(Ctx(), call(s), std::nullopt, AlicePerms({}));
         }},
        // Destroying removes the permissions with the data: Admin as well as
        // the method's Write, as for a collection.
        {database,
         "Destroy",
         kDatabase,
         {"Write", "Admin"},
         [=, this](SecCall s) { return db_->Destroy(Ctx(), call(s)); }},
        {database,
         "Exists",
         kDatabase,
         {},
         [=, this](SecCall s) { return existsErr(db_->Exists(Ctx(), call(s))); }},
        {database,
         "ListCollections",
         kDatabase,
         {},
         [=, this](SecCall s) {
           auto r = db_->ListCollections(Ctx(), call(s), "");
           return r.ok() ? base::Error() : r.error();
         }},
        {perms,
         "GetPermissions",
         kDatabase,
         {},
         [=, this](SecCall s) {
           auto r = db_->GetPermissions(Ctx(), call(s));
           return r.ok() ? base::Error() : r.error();
         }},
        {perms,
         "SetPermissions",
         kDatabase,
         {},
         [=, this](SecCall s) {
           return db_->SetPermissions(Ctx(), call(s), AlicePerms({"Admin"}), "");
         }},
        {database,
         "PauseSync",
         kDatabase,
         {},
         [=, this](SecCall s) { return db_->PauseSync(Ctx(), call(s)); }},
        {database,
         "ResumeSync",
         kDatabase,
         {},
         [=, this](SecCall s) { return db_->ResumeSync(Ctx(), call(s)); }},
        {database,
         "GlobChildren__",
         kDatabase,
         {"Resolve"},
         [=, this](SecCall s) {
           return globErr([&](auto& c, auto* m) { return db_->GlobChildren__(Ctx(), c, m); }, s);
         }},
        // A batch needs some right in the database, no particular one: what
        // is done in it is checked as it is done, and again at commit.
        {database,
         "BeginBatch",
         kAnyRight,
         {"Debug"},
         [=, this](SecCall s) {
           auto r = db_->BeginBatch(Ctx(), call(s), {});
           return r.ok() ? base::Error() : r.error();
         }},
        {database,
         "Commit",
         kAnyRight,
         {"Debug"},
         [=, this](SecCall s) {
           auto bh = db_->BeginBatch(Ctx(), call(s), {});
           return bh.ok() ? db_->Commit(Ctx(), call(s), *bh) : bh.error();
         }},
        {database,
         "Abort",
         kAnyRight,
         {"Debug"},
         [=, this](SecCall s) {
           auto bh = db_->BeginBatch(Ctx(), call(s), {});
           return bh.ok() ? db_->Abort(Ctx(), call(s), *bh) : bh.error();
         }},
        // Queries are checked on the collection they name; Exec carries
        // Read, but a DELETE also needs Write. TableCantAccess wraps the
        // refusal.
        {database,
         "Exec",
         kCollection,
         {},
         [=, this](SecCall s) {
           testing::ExecCall c(std::move(s));
           return testing::QueryCause(db_->Exec(Ctx(), c, "", "select k from c", {}));
         }},
        {database,
         "Exec",
         kCollection,
         {"Read", "Write"},
         [=, this](SecCall s) {
           testing::ExecCall c(std::move(s));
           return testing::QueryCause(db_->Exec(Ctx(), c, "", "delete from c", {}));
         }},
        // Schema metadata and the resolver are guarded by the database (the
        // resolver's call is ended at once: only its check is of interest).
        {database,
         "GetSchemaMetadata",
         kDatabase,
         {},
         [=, this](SecCall s) {
           auto r = db_->GetSchemaMetadata(Ctx(), call(s));
           // No metadata was stored: admitted is NoExist, refused NoAccess.
           if (!r.ok() && yerror::IDOf(r.error()) == yerror::ErrNoExist.ID) return base::Error();
           return r.ok() ? base::Error() : r.error();
         }},
        {database,
         "SetSchemaMetadata",
         kDatabase,
         {},
         [=, this](SecCall s) { return db_->SetSchemaMetadata(Ctx(), call(s), {}); }},
        {database,
         "StartConflictResolver",
         kDatabase,
         {},
         [=, this](SecCall s) {
           auto [ctx, cancel] = y42::context::WithCancel(Ctx());
           cancel();
           testing::ResolverCall c(std::move(s));
           return db_->StartConflictResolver(ctx, c);
         }},
        // The collection; its Create is guarded by the database.
        {collection,
         "Create",
         kDatabase,
         {},
         [=, this](SecCall s) {
           auto c = std::make_shared<collectionReq>(tsapi::Id{"svc", "other"}, db_);
           return c->Create(Ctx(), call(s), "", Permissions());
         }},
        {collection,
         "Destroy",
         kCollection,
         {"Write", "Admin"},
         [=, this](SecCall s) { return c_->Destroy(Ctx(), call(s), ""); }},
        {collection,
         "Exists",
         kCollection,
         {},
         [=, this](SecCall s) { return existsErr(c_->Exists(Ctx(), call(s), "")); }},
        {collection,
         "GetPermissions",
         kCollection,
         {},
         [=, this](SecCall s) {
           auto r = c_->GetPermissions(Ctx(), call(s), "");
           return r.ok() ? base::Error() : r.error();
         }},
        {collection,
         "SetPermissions",
         kCollection,
         {},
         [=, this](SecCall s) {
           return c_->SetPermissions(Ctx(), call(s), "", AlicePerms({"Admin"}));
         }},
        {collection,
         "DeleteRange",
         kCollection,
         {},
         [=, this](SecCall s) {
           return c_->DeleteRange(Ctx(), call(s), "", bytes(""), bytes(""));
         }},
        {collection,
         "Scan",
         kCollection,
         {},
         [=, this](SecCall s) {
           testing::ScanCall sc(s);
           return c_->Scan(Ctx(), sc, "", bytes(""), bytes(""));
         }},
        {collection,
         "GlobChildren__",
         kCollection,
         {"Resolve"},
         [=, this](SecCall s) {
           return globErr([&](auto& c, auto* m) { return c_->GlobChildren__(Ctx(), c, m); }, s);
         }},
        // The row, guarded by its collection.
        {row,
         "Exists",
         kCollection,
         {},
         [=, this](SecCall s) { return existsErr(rowReq("k", c_).Exists(Ctx(), call(s), "")); }},
        {row,
         "Get",
         kCollection,
         {},
         [=, this](SecCall s) {
           auto r = rowReq("k", c_).Get(Ctx(), call(s), "");
           return r.ok() ? base::Error() : r.error();
         }},
        {row,
         "Put",
         kCollection,
         {},
         [=, this](SecCall s) { return rowReq("k", c_).Put(Ctx(), call(s), "", value); }},
        {row,
         "Delete",
         kCollection,
         {},
         [=, this](SecCall s) { return rowReq("k", c_).Delete(Ctx(), call(s), ""); }},
    };
  }

  bool DevMode() const override { return true; }

  int n_ = 0;
  std::shared_ptr<server::database> db_;
  std::shared_ptr<collectionReq> c_;
};

// Methods outside the table: the watch methods, which need no right of their
// own but send only the changes of collections the caller may read (each
// change checked against its collection, see watch_test); the blob and
// syncgroup methods, which the database hands to the sync engine unchecked
// (the engine authorizes them itself; its stand-in answers NotImplemented);
// leave, destroy and eject, which answer NotImplemented to everyone.
const std::set<std::string> kOutsideTable = {
    "GetResumeMarker",    "WatchPatterns",    "WatchGlob",        "ListSyncgroups",
    "CreateSyncgroup",    "JoinSyncgroup",    "LeaveSyncgroup",   "DestroySyncgroup",
    "EjectFromSyncgroup", "GetSyncgroupSpec", "SetSyncgroupSpec", "GetSyncgroupMembers",
    "CreateBlob",         "PutBlob",          "CommitBlob",       "GetBlobSize",
    "DeleteBlob",         "GetBlob",          "FetchBlob",        "PinBlob",
    "UnpinBlob",          "KeepBlob"};

TEST_F(AccessTest, EveryMethodRefusesWithoutItsRightAndAdmitsWithIt) {
  std::vector<Case> cases = Cases();

  // The table covers every method of the four interfaces (with the
  // permissions methods they embed) but those outside it.
  std::set<std::string> covered;
  for (const Case& c : cases) covered.insert(c.desc->Name + "." + c.method);
  for (const rpc::InterfaceDesc* d : {&tsapi::ServiceDesc(), &tsapi::DatabaseDesc(),
                                      &tsapi::CollectionDesc(), &tsapi::RowDesc()}) {
    for (const rpc::MethodDesc& m : d->Methods) {
      if (kOutsideTable.count(m.Name)) continue;
      EXPECT_TRUE(covered.count(d->Name + "." + m.Name)) << d->Name << "." << m.Name;
    }
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc->Name + "." + c.method);
    // The call carries the description's tag (Resolve for a glob).
    std::vector<y42::ydl::Value> tags = testing::TagsOf(*c.desc, c.method);
    if (tags.empty()) tags = {testing::Tag("Resolve")};
    ASSERT_EQ(tags.size(), 1u);
    std::vector<std::string> rights = c.rights;
    if (rights.empty()) rights = {testing::TagName(tags[0])};

    // Refused: no right at all.
    if (c.guard == kAnyRight) {
      SCOPED_TRACE("without any right");
      Fresh();
      ExpectErr(c.run(testing::SecurityCall(false, tags)), yerror::ErrNoAccess.ID, "");
    }
    // Refused: every tag but one of the rights.
    if (c.guard != kNone && c.guard != kAnyRight) {
      for (const std::string& missing : rights) {
        SCOPED_TRACE("without " + missing);
        Fresh();
        std::vector<std::string> others;
        for (const std::string& t : kTags) {
          if (t != missing) others.push_back(t);
        }
        Grant(c.guard, others);
        base::Error err = c.run(testing::SecurityCall(false, tags));
        ASSERT_TRUE(err);
        if (err.ToString() != "false") ExpectErr(err, yerror::ErrNoAccess.ID, "");
      }
    }

    // Admitted: the rights only (nothing at all where none is needed).
    Fresh();
    Grant(c.guard, c.guard == kNone ? std::vector<std::string>{} : rights);
    base::Error err = c.run(testing::SecurityCall(false, tags));
    EXPECT_FALSE(err) << err.ToString();
  }
}

// Pause and resume are checked with their tag (Write) on the database's
// permissions; each admitted request reaches the change log, a refused one
// leaves no trace.
TEST_F(AccessTest, PauseAndResumeSyncReachTheLog) {
  Fresh();
  auto marker = [&] {
    auto [m, err] = store::watchable::GetResumeMarker(*db_->st());
    EXPECT_FALSE(err);
    return m;
  };
  std::string before = marker();
  ExpectErr(db_->PauseSync(Ctx(), Alice("Write")), yerror::ErrNoAccess.ID, "");
  EXPECT_EQ(marker(), before);
  ASSERT_FALSE(db_->PauseSync(Ctx(), Local("Write")));
  ASSERT_FALSE(db_->PauseSync(Ctx(), Local("Write")));
  ASSERT_FALSE(db_->ResumeSync(Ctx(), Local("Write")));
  std::string at = before;
  for (int i = 0; i < 3; ++i) {
    base::Result<store::watchable::LogBatch> b = store::watchable::ReadBatchFromLog(*db_->st(), at);
    ASSERT_TRUE(b.ok()) << b.error().ToString();
    ASSERT_EQ(b->Entries.size(), 1u);
    at = b->Next;
  }
  EXPECT_EQ(at, marker());

  // The name of a missing database: NoExist.
  auto absent = std::make_shared<database>(svc_.get(), tsapi::Id{"svc", "missing"});
  ExpectErr(absent->PauseSync(Ctx(), Local("Write")), yerror::ErrNoExist.ID, "missing");
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
