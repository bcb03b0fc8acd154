/*
 * Checks that the store's interface tables yield the right descriptions, access tags, server stubs
 * and client stubs. The fakes are generated from the same tables; they record each call and let a
 * test plug in behaviour by method name. Server tests wrap a FakeDatabase in DatabaseServer and a
 * reflecting invoker: Prepare makes the argument holders, Invoke runs the method, and the fake's
 * last record shows what arrived. The client test works the other way, with a fake client that
 * answers the stubs. Expected names, counts and tags are written out by hand, so a change to a
 * table has to be repeated here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "y42/context/context.h"
#include "y42/rpc/invoker.h"
#include "y42/rpc/reflect_impl.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"
#include "y42/ydl/convert.h"

namespace y42::services::tidestore {
namespace {

// An implementation of every method of a list that records the call and
// answers from `hooks` (given the call) or with zero results.
class Recorder {
 public:
  // One recorded call. args holds the in-arguments in table order, without the context and the
  // server call; stream items are not recorded here.
  struct Call {
    std::string method;
    std::vector<base::Any> args;
  };
  std::vector<Call> calls;
  // Keyed by the bare method name, which is enough because no two tables of one fake share a name.
  // A hook sees the server call but not the arguments, and the error it returns becomes the
  // method's error.
  std::map<std::string, std::function<base::Error(const rpc::ServerCall&)>> hooks;

  // The common body of the generated methods. R is given explicitly and is either base::Error, for
  // a method without results, or a result type that holds an error or a value; the call and
  // argument types are deduced.
  template <typename R, typename C, typename... A>
  R Handle(const char* method, C& call, const A&... args) {
    // Recorded before the hook runs, so a call that the hook refuses is in the list too.
    calls.push_back({method, {base::Any(args)...}});
    base::Error err;
    auto it = hooks.find(method);
    if (it != hooks.end()) err = it->second(AsCall(call));
    // Must be decided at compile time: with R as base::Error the other branch would ask for the
    // value_type of something that is not a result, and would not compile.
    if constexpr (std::is_same_v<R, base::Error>) {
      return err;
    } else {
      if (err) return err;
      // Reached without a hook or when the hook succeeds: the value is value-initialized, so
      // Exists, for example, answers false.
      return typename rpc::internal::IsResult<R>::value_type{};
    }
  }

 private:
  // Passes the same object on under its base type. It must stay a reference: the stream hooks cast
  // it back to the typed call with dynamic_cast, which would throw on a sliced copy.
  static const rpc::ServerCall& AsCall(const rpc::ServerCall& c) { return c; }
};

// Fits the M parameter of the tables and turns one entry into one override. Pasting the stream
// form to YRPC_I_SR_ picks the call type, so NOSTREAM and STREAM(...) select different macros. The
// method name as text is the key for both calls and hooks. The return type is spelled twice, for
// the method and as Handle's R, and the two must agree. X, Doc and Tags are not used, and override
// makes the compiler reject a signature that differs from the interface's.
#define FAKE_METHOD(X, N, Doc, Tags, Ins, Outs, Stream)                                        \
  YRPC_I_RET(Outs)                                                                             \
  N(const context::Ptr&, rpc::internal::CallParam<YRPC_I_SR_##Stream> call YRPC_I_PARAMS(Ins)) \
  override { return Handle<YRPC_I_RET(Outs)>(#N, call YRPC_I_ARGS(Ins)); }

// One object behind all eight interfaces of a database. The embedded tables are expanded one by
// one, since Y42_TIDESTORE_DATABASE lists only the database's own ten methods.
class FakeDatabase : public DatabaseServerMethods, public rpc::ChildrenGlobber, public Recorder {
 public:
  Y42_TIDESTORE_DATABASE(FAKE_METHOD, Database)
  Y42_PERMISSIONS_OBJECT(FAKE_METHOD, Object)
  Y42_TIDESTORE_DATABASE_WATCHER(FAKE_METHOD, DatabaseWatcher)
  Y42_WATCH_GLOB_WATCHER(FAKE_METHOD, GlobWatcher)
  Y42_TIDESTORE_SYNCGROUP_MANAGER(FAKE_METHOD, SyncgroupManager)
  Y42_TIDESTORE_BLOB_MANAGER(FAKE_METHOD, BlobManager)
  Y42_TIDESTORE_SCHEMA_MANAGER(FAKE_METHOD, SchemaManager)
  Y42_TIDESTORE_CONFLICT_MANAGER(FAKE_METHOD, ConflictManager)
  base::Error GlobChildren__(const context::Ptr&, rpc::GlobChildrenServerCall&,
                             const glob::Element*) override {
    // Succeeds without sending a child; the tests only check that the object is offered as the
    // globber.
    return base::Error();
  }
};

class FakeService : public ServiceServerMethods, public rpc::ChildrenGlobber, public Recorder {
 public:
  Y42_TIDESTORE_SERVICE(FAKE_METHOD, Service)
  Y42_PERMISSIONS_OBJECT(FAKE_METHOD, Object)
  base::Error GlobChildren__(const context::Ptr&, rpc::GlobChildrenServerCall&,
                             const glob::Element*) override {
    return base::Error();
  }
};

class FakeCollection : public CollectionServerMethods, public Recorder {
 public:
  Y42_TIDESTORE_COLLECTION(FAKE_METHOD, Collection)
};

// Has no globber base, unlike the database and the service, which is why its stub has no glob
// state.
class FakeRow : public RowServerMethods, public Recorder {
 public:
  Y42_TIDESTORE_ROW(FAKE_METHOD, Row)
};

class InterfacesTest : public ::testing::Test {
 protected:
  // Runs before each test, so Init has to bear being called many times in one process.
  void SetUp() override { Init(); }
  context::Ptr ctx_;
};

std::vector<std::string> Names(const std::vector<rpc::InterfaceDesc>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.Name);
  return out;
}

// The one tag of a method, as its text; "?" when it is not exactly one tag
// of the access tag type.
std::string TagOf(const rpc::MethodDesc& m) {
  // Looked up once, on the first call, which comes from a test body and so after Init.
  static const ydl::Type* tag_type = ydl::TypeOf<access::Tag>();
  // The size is tested first, so an empty list is never indexed. The "?" matches no expected line,
  // and the test then fails with a readable entry such as "Row.Get ?".
  if (m.Tags.size() != 1 || m.Tags[0].Type() != tag_type) return "?";
  return m.Tags[0].RawString();
}

// A stub describes the interface it was made for, not all that the object implements: the same db
// yields eight interfaces through DatabaseServer and one through BlobManagerServer. The vectors
// are compared element by element, so order counts.
TEST_F(InterfacesTest, DescribeListsTheTablesInOrder) {
  auto db = std::make_shared<FakeDatabase>();
  auto svc = std::make_shared<FakeService>();
  struct Case {
    const char* name;
    std::vector<rpc::InterfaceDesc> got;
    std::vector<std::string> want;
  } cases[] = {
      {"Service", ServiceServer(svc)->Describe__(), {"Service", "Object"}},
      {"Collection",
       CollectionServer(std::make_shared<FakeCollection>())->Describe__(),
       {"Collection"}},
      {"Row", RowServer(std::make_shared<FakeRow>())->Describe__(), {"Row"}},
      {"Object", permissions::ObjectServer(db)->Describe__(), {"Object"}},
      {"Database",
       DatabaseServer(db)->Describe__(),
       {"Database", "Object", "DatabaseWatcher", "GlobWatcher", "SyncgroupManager", "BlobManager",
        "SchemaManager", "ConflictManager"}},
      {"DatabaseWatcher",
       DatabaseWatcherServer(db)->Describe__(),
       {"DatabaseWatcher", "GlobWatcher"}},
      {"SyncgroupManager", SyncgroupManagerServer(db)->Describe__(), {"SyncgroupManager"}},
      {"BlobManager", BlobManagerServer(db)->Describe__(), {"BlobManager"}},
      {"SchemaManager", SchemaManagerServer(db)->Describe__(), {"SchemaManager"}},
      {"ConflictManager", ConflictManagerServer(db)->Describe__(), {"ConflictManager"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.got), c.want) << c.name;

  // The 37 methods of a database, each in exactly one table.
  std::vector<size_t> counts;
  // A name found in two tables would enter the set once but raise total twice, so both being 37
  // shows that the names are distinct.
  std::set<std::string> names;
  size_t total = 0;
  for (const auto& d : DatabaseServer(db)->Describe__()) {
    counts.push_back(d.Methods.size());
    for (const auto& m : d.Methods) {
      names.insert(m.Name);
      ++total;
    }
  }
  EXPECT_EQ(counts, (std::vector<size_t>{10, 2, 2, 1, 9, 10, 2, 1}));
  EXPECT_EQ(total, 37u);
  EXPECT_EQ(names.size(), 37u);
  // A Desc function lists only the interface's own methods: the service's 2 leave out those of the
  // Object it embeds.
  EXPECT_EQ(ServiceDesc().Methods.size(), 2u);
  EXPECT_EQ(CollectionDesc().Methods.size(), 7u);
  EXPECT_EQ(RowDesc().Methods.size(), 4u);

  // Embedded interfaces are named in the embedding table, in order.
  std::vector<std::string> embeds;
  // Only direct embeds appear here; GlobWatcher is missing because it comes in through
  // DatabaseWatcher.
  for (const auto& e : DatabaseDesc().Embeds) embeds.push_back(e.PkgPath + "." + e.Name);
  EXPECT_EQ(embeds, (std::vector<std::string>{
                        "yx/y42/services/permissions.Object",
                        "yx/y42/services/tidestore.DatabaseWatcher",
                        "yx/y42/services/tidestore.SyncgroupManager",
                        "yx/y42/services/tidestore.BlobManager",
                        "yx/y42/services/tidestore.SchemaManager",
                        "yx/y42/services/tidestore.ConflictManager",
                    }));
  ASSERT_EQ(ServiceDesc().Embeds.size(), 1u);
  EXPECT_EQ(ServiceDesc().Embeds[0].Doc, permissions::ObjectDesc().Doc);
}

// Pins the tag of each method, so that a changed tag cannot slip in with another edit to a table.
// A new method fails this test until its line is added at its place.
TEST_F(InterfacesTest, AccessTags) {
  // Every method of every table, in table order, with its one access tag.
  const std::vector<std::string> want = {
      "Object.SetPermissions Admin",
      "Object.GetPermissions Admin",
      "Service.DevModeUpdateYClock Admin",
      "Service.DevModeGetTime Admin",
      "Collection.Create Write",
      "Collection.Destroy Write",
      "Collection.Exists Resolve",
      "Collection.GetPermissions Admin",
      "Collection.SetPermissions Admin",
      "Collection.DeleteRange Write",
      "Collection.Scan Read",
      "Row.Exists Read",
      "Row.Get Read",
      "Row.Put Write",
      "Row.Delete Write",
      "Database.Create Write",
      "Database.Destroy Write",
      "Database.Exists Resolve",
      "Database.ListCollections Read",
      "Database.Exec Read",
      "Database.BeginBatch Read",
      "Database.Commit Read",
      "Database.Abort Read",
      "Database.PauseSync Write",
      "Database.ResumeSync Write",
      "DatabaseWatcher.GetResumeMarker Read",
      "DatabaseWatcher.WatchPatterns Resolve",
      "GlobWatcher.WatchGlob Resolve",
      "SyncgroupManager.ListSyncgroups Read",
      "SyncgroupManager.CreateSyncgroup Read",
      "SyncgroupManager.JoinSyncgroup Read",
      "SyncgroupManager.LeaveSyncgroup Read",
      "SyncgroupManager.DestroySyncgroup Read",
      "SyncgroupManager.EjectFromSyncgroup Read",
      "SyncgroupManager.GetSyncgroupSpec Read",
      "SyncgroupManager.SetSyncgroupSpec Read",
      "SyncgroupManager.GetSyncgroupMembers Read",
      "BlobManager.CreateBlob Write",
      "BlobManager.PutBlob Write",
      "BlobManager.CommitBlob Write",
      "BlobManager.GetBlobSize Read",
      "BlobManager.DeleteBlob Write",
      "BlobManager.GetBlob Read",
      "BlobManager.FetchBlob Read",
      "BlobManager.PinBlob Write",
      "BlobManager.UnpinBlob Write",
      "BlobManager.KeepBlob Write",
      "SchemaManager.GetSchemaMetadata Read",
      "SchemaManager.SetSchemaMetadata Write",
      "ConflictManager.StartConflictResolver Write",
  };
  std::vector<std::string> got;
  // The order has to match that of the expected list. Object stands once, although both the
  // service and the database embed it.
  for (const rpc::InterfaceDesc* d :
       {&permissions::ObjectDesc(), &ServiceDesc(), &CollectionDesc(), &RowDesc(), &DatabaseDesc(),
        &DatabaseWatcherDesc(), &watch::GlobWatcherDesc(), &SyncgroupManagerDesc(),
        &BlobManagerDesc(), &SchemaManagerDesc(), &ConflictManagerDesc()}) {
    for (const auto& m : d->Methods) got.push_back(d->Name + "." + m.Name + " " + TagOf(m));
  }
  EXPECT_EQ(got, want);
}

TEST_F(InterfacesTest, ArgumentAndResultNames) {
  // An unknown name is reported without stopping the test, and the empty description returned then
  // fails the comparisons under the method's trace. An ASSERT could not be used here, as it
  // returns void.
  auto find = [](const rpc::InterfaceDesc& d, const std::string& name) {
    for (const auto& m : d.Methods) {
      if (m.Name == name) return m;
    }
    ADD_FAILURE() << "no method " << name;
    return rpc::MethodDesc();
  };
  auto names = [](const std::vector<rpc::ArgDesc>& args) {
    std::vector<std::string> out;
    for (const auto& a : args) out.push_back(a.Name);
    return out;
  };
  using V = std::vector<std::string>;
  // An empty outs means no result, while {""} means one result without a name.
  struct Case {
    const rpc::InterfaceDesc& d;
    const char* method;
    V ins;
    V outs;
  } cases[] = {
      {permissions::ObjectDesc(), "GetPermissions", {}, {"perms", "version"}},
      {permissions::ObjectDesc(), "SetPermissions", {"perms", "version"}, {}},
      {ServiceDesc(), "DevModeGetTime", {}, {""}},
      {CollectionDesc(), "Exists", {"bh"}, {""}},
      {CollectionDesc(), "GetPermissions", {"bh"}, {""}},
      {CollectionDesc(), "Scan", {"bh", "start", "limit"}, {}},
      {RowDesc(), "Get", {"bh"}, {""}},
      {DatabaseDesc(), "Create", {"metadata", "perms"}, {}},
      {DatabaseDesc(), "Exec", {"bh", "query", "params"}, {}},
      {BlobManagerDesc(), "CreateBlob", {}, {"br"}},
      {SyncgroupManagerDesc(),
       "JoinSyncgroup",
       {"remoteTidestoreName", "expectedTidestoreBlessings", "sgId", "myInfo"},
       {"spec"}},
      {SyncgroupManagerDesc(), "GetSyncgroupSpec", {"sgId"}, {"spec", "version"}},
      {SyncgroupManagerDesc(), "GetSyncgroupMembers", {"sgId"}, {"members"}},
      {DatabaseWatcherDesc(), "WatchPatterns", {"resumeMarker", "patterns"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    rpc::MethodDesc m = find(c.d, c.method);
    EXPECT_EQ(names(m.InArgs), c.ins);
    EXPECT_EQ(names(m.OutArgs), c.outs);
    // Streams are not described as arguments: both stay at the default even for Scan, Exec and
    // WatchPatterns, which do send items.
    EXPECT_EQ(m.InStream, rpc::ArgDesc());
    EXPECT_EQ(m.OutStream, rpc::ArgDesc());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the doc text keeps its comment marks.
    EXPECT_EQ(m.Doc.rfind("// ", 0), 0u);
  }

  const rpc::InterfaceDesc& gw = watch::GlobWatcherDesc();
  EXPECT_EQ(gw.PkgPath, "yx/y42/services/watch");
  EXPECT_EQ(gw.Doc,
            "// GlobWatcher allows a client to receive updates for changes to objects\n"
            "// that match a pattern.  See the package comments for details.");
  ASSERT_EQ(gw.Methods.size(), 1u);
  EXPECT_EQ(gw.Methods[0].Doc, "// WatchGlob returns a stream of changes that match a pattern.");
  EXPECT_EQ(names(gw.Methods[0].InArgs), V{"req"});
  EXPECT_TRUE(gw.Methods[0].OutArgs.empty());
}

TEST_F(InterfacesTest, GlobStateIsTheImplementations) {
  auto db = std::make_shared<FakeDatabase>();
  std::shared_ptr<rpc::GlobState> gs = DatabaseServer(db)->Globber();
  ASSERT_NE(gs, nullptr);
  // Compares the pointer, so the glob state must hold the implementation itself and not a wrapper
  // around it.
  EXPECT_EQ(gs->ChildrenGlobber, db);
  EXPECT_EQ(gs->AllGlobber, nullptr);
  // The glob state follows the object, not the interface, so a stub for one embedded interface
  // offers it too.
  ASSERT_NE(DatabaseWatcherServer(db)->Globber(), nullptr);
  EXPECT_EQ(RowServer(std::make_shared<FakeRow>())->Globber(), nullptr);
}

// The database stub served by the invoker: every method, its tag from the
// tables, forwarded unchanged.
TEST_F(InterfacesTest, InvokerServesTheDatabaseStub) {
  auto db = std::make_shared<FakeDatabase>();
  auto inv = rpc::ReflectInvoker(rpc::ObjectOf(DatabaseServer(db)));
  ASSERT_TRUE(inv.ok()) << inv.error().ToString();
  rpc::testing::FakeStreamServerCall call;
  size_t methods = 0;
  for (const auto& d : DatabaseServer(db)->Describe__()) {
    for (const auto& m : d.Methods) {
      SCOPED_TRACE(m.Name);
      std::vector<ydl::NewValue> args;
      std::vector<ydl::Value> tags;
      // The count given is 0 for each method, yet args must come back with one holder per argument
      // in the table. A true error means failure, hence ASSERT_FALSE.
      ASSERT_FALSE((*inv)->Prepare(ctx_, m.Name, 0, &args, &tags));
      EXPECT_EQ(args.size(), m.InArgs.size());
      ASSERT_EQ(tags.size(), 1u);
      EXPECT_TRUE(ydl::EqualValue(tags[0], m.Tags[0]));
      std::vector<base::Any> results;
      EXPECT_FALSE((*inv)->Invoke(ctx_, call, m.Name, args, &results));
      EXPECT_EQ(results.size(), m.OutArgs.size());
      EXPECT_EQ(db->calls.back().method, m.Name);
      ++methods;
    }
  }
  // Guards the loop itself: with an empty description it would check nothing and still pass.
  EXPECT_EQ(methods, 37u);
  auto sig = (*inv)->Signature(ctx_, call);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->size(), 8u);  // every method is described

  // Arguments reach the implementation as given: the empty handle stays empty.
  std::vector<ydl::NewValue> args;
  std::vector<ydl::Value> tags;
  // The holders are passed on as Prepare left them, so the fake must see the zero value of each
  // argument. args and tags are used again for the calls below.
  ASSERT_FALSE((*inv)->Prepare(ctx_, "Commit", 1, &args, &tags));
  std::vector<base::Any> results;
  ASSERT_FALSE((*inv)->Invoke(ctx_, call, "Commit", args, &results));
  EXPECT_EQ(*db->calls.back().args[0].Get<BatchHandle>(), BatchHandle());
  // Create without schema metadata reaches the implementation with none.
  ASSERT_FALSE((*inv)->Prepare(ctx_, "Create", 2, &args, &tags));
  ASSERT_FALSE((*inv)->Invoke(ctx_, call, "Create", args, &results));
  // An optional without a value is distinct from one that holds empty metadata.
  EXPECT_FALSE(db->calls.back().args[0].Get<OptionalSchemaMetadata>()->has_value());
  ASSERT_FALSE((*inv)->Prepare(ctx_, "EjectFromSyncgroup", 2, &args, &tags));
  *args[1].rv().As<std::string>() = "peer";
  ASSERT_FALSE((*inv)->Invoke(ctx_, call, "EjectFromSyncgroup", args, &results));
  EXPECT_EQ(*db->calls.back().args[1].Get<std::string>(), "peer");

  // An implementation's error comes back unchanged.
  base::Error refused = base::NewError("refused");
  db->hooks["Abort"] = [&](const rpc::ServerCall&) { return refused; };
  ASSERT_FALSE((*inv)->Prepare(ctx_, "Abort", 1, &args, &tags));
  EXPECT_EQ((*inv)->Invoke(ctx_, call, "Abort", args, &results), refused);
}

// The streams of the typed calls, through the invoker's call stubs.
TEST_F(InterfacesTest, StreamStubs) {
  auto db = std::make_shared<FakeDatabase>();
  auto inv = rpc::ReflectInvoker(rpc::ObjectOf(DatabaseServer(db)));
  ASSERT_TRUE(inv.ok());
  // Does what a server does for one request, with zero arguments, and returns the first error from
  // Prepare or Invoke; the results are dropped.
  auto run = [&](const std::string& method, rpc::StreamServerCall& call) {
    std::vector<ydl::NewValue> args;
    std::vector<ydl::Value> tags;
    std::vector<base::Any> results;
    base::Error err = (*inv)->Prepare(ctx_, method, 0, &args, &tags);
    if (err) return err;
    return (*inv)->Invoke(ctx_, call, method, args, &results);
  };

  // Receiving: items until the client closes its side, which is no error.
  std::vector<std::string> pieces;
  // Starts as an error so that finding none later also proves that the hook ran to its end.
  base::Error recv_err = base::NewError("unset");
  db->hooks["PutBlob"] = [&](const rpc::ServerCall& c) {
    auto& in = dynamic_cast<const BlobManagerPutBlobServerCall&>(c);
    // The hook is given a const reference but reading a stream changes it. The cast is valid
    // because the object was passed to Handle as non-const.
    auto& r = const_cast<BlobManagerPutBlobServerCall&>(in).RecvStream();
    while (r.Advance()) pieces.push_back(r.Value());
    // Advance returns false both at the end and on failure; only Err tells the two apart.
    recv_err = r.Err();
    return base::Error();
  };
  {
    rpc::testing::FakeStreamServerCall call;
    call.Queue(ydl::Bytes("ab"));
    call.Queue(ydl::Bytes("c"));
    ASSERT_FALSE(run("PutBlob", call));
    // Two items, not "abc": the borders between the received items are kept.
    EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "c"}));
    EXPECT_FALSE(recv_err);
  }
  {
    // A client that closes at once: no item, no error.
    pieces.clear();
    rpc::testing::FakeStreamServerCall call;
    ASSERT_FALSE(run("PutBlob", call));
    EXPECT_TRUE(pieces.empty());
    EXPECT_FALSE(recv_err);
  }

  // A failed read ends the loop and is reported.
  base::Error broken = base::NewError("broken");
  std::vector<std::string> resolved;
  db->hooks["StartConflictResolver"] = [&](const rpc::ServerCall& c) {
    auto& call = const_cast<ConflictManagerStartConflictResolverServerCall&>(
        dynamic_cast<const ConflictManagerStartConflictResolverServerCall&>(c));
    // Binds the generated call type to the alias from database.h, so that code can hold the stream
    // without naming the call type.
    ConflictManagerStartConflictResolverServerStream& s = call;
    ConflictInfo ci;
    ci.Continued = true;
    // Sends before it reads, so the conflict is out even though the read fails later.
    if (base::Error err = s.SendStream().Send(ci)) return err;
    while (s.RecvStream().Advance()) resolved.push_back(s.RecvStream().Value().Key);
    return s.RecvStream().Err();
  };
  {
    rpc::testing::FakeStreamServerCall call;
    ResolutionInfo ri;
    ri.Key = "k1";
    call.Queue(ri);
    call.QueueError(broken);
    // The item queued ahead of the error is still delivered, and the same error then passes
    // through the hook, the fake, the stub and the invoker.
    EXPECT_EQ(run("StartConflictResolver", call), broken);
    EXPECT_EQ(resolved, (std::vector<std::string>{"k1"}));
    ASSERT_EQ(call.sent.size(), 1u);
    EXPECT_TRUE(call.sent[0].Get<ConflictInfo>()->Continued);
  }

  // Sending: each item in order; a failed send returns the call's error.
  db->hooks["Exec"] = [&](const rpc::ServerCall& c) {
    auto& call =
        const_cast<DatabaseExecServerCall&>(dynamic_cast<const DatabaseExecServerCall&>(c));
    // The items have 0, 1 and 2 values, so the size of each one tells its position in the stream.
    for (int i = 0; i < 3; ++i) {
      if (base::Error err = call.SendStream().Send(RawValues(i))) return err;
    }
    return base::Error();
  };
  {
    rpc::testing::FakeStreamServerCall call;
    ASSERT_FALSE(run("Exec", call));
    ASSERT_EQ(call.sent.size(), 3u);
    EXPECT_EQ(call.sent[2].Get<RawValues>()->size(), 2u);
    EXPECT_EQ(call.suffix, "fake/suffix");
    call.send_err = broken;
    call.sent.clear();
    EXPECT_EQ(run("Exec", call), broken);
    // The fake records an item even when its send fails, so 1 shows that the loop stopped at the
    // first failure.
    EXPECT_EQ(call.sent.size(), 1u);
  }
}

// Here the stubs are the caller: the fake client keeps the method, object name and arguments it
// was given.
TEST_F(InterfacesTest, ClientStubs) {
  auto client = std::make_shared<rpc::testing::FakeClient>();
  // Results are filled in by position, in the order of the table: first the spec, then the
  // version. The stub returns them as a tuple in that same order.
  client->answers["GetSyncgroupSpec"] = [](std::vector<ydl::ReflectValue>& results) {
    results[0].As<SyncgroupSpec>()->Description = "d";
    *results[1].As<std::string>() = "v7";
    return base::Error();
  };
  DatabaseClientStub db(client, "/h:1/s/db");
  auto spec = db.GetSyncgroupSpec(ctx_, Id{"root", "sg"});
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(std::get<0>(*spec).Description, "d");
  EXPECT_EQ(std::get<1>(*spec), "v7");
  EXPECT_EQ(client->calls.back().method, "GetSyncgroupSpec");
  EXPECT_EQ(client->calls.back().args[0].Get<Id>()->Name, "sg");

  // Embedded interfaces' methods go to the same object.
  EXPECT_FALSE(db.SetPermissions(ctx_, access::Permissions(), "v1"));
  EXPECT_EQ(client->calls.back().method, "SetPermissions");
  EXPECT_EQ(client->calls.back().name, "/h:1/s/db");

  // A streamed call ends without an error.
  client->stream->Queue(KeyValue{"a", {}});
  CollectionClientStub coll(client, "/h:1/s/db/c");
  auto scan = coll.Scan(ctx_, BatchHandle(), ydl::Bytes("a"), ydl::Bytes());
  ASSERT_TRUE(scan.ok());
  auto& in = (*scan)->RecvStream();
  ASSERT_TRUE(in.Advance());
  EXPECT_EQ(in.Value().Key, "a");
  // After the one queued item Advance gives false, and Err must then be empty, as at any normal
  // end.
  EXPECT_FALSE(in.Advance());
  EXPECT_FALSE(in.Err());
}

}  // namespace
}  // namespace y42::services::tidestore
