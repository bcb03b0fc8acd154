// Many calls that block for as long as their callers let them (watch
// streams) do not hold up short calls on the same server: with hundreds of
// watches open, puts and gets complete and their changes reach the open
// watches. The server gives every call flow a thread of its own; a server
// that served calls from a bounded pool would hang this test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "x/ref/services/tidestore/server/service.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/runtime.h"
#include "y42/security/caveat.h"
#include "y42/services/tidestore/database.h"
#include "y42/tidestore/tidestore.h"
#include "y42/tidestore/util/util.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::server::e2e {
namespace {

namespace context = ::y42::context;
namespace lsec = ::x::ref::lib::security;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;
namespace tsapi = ::y42::services::tidestore;
namespace util = ::y42::tidestore::util;

// Watch streams held open, spread over this many connections (each caller
// has its own RPC client and so its own connection to the server).
constexpr int kConnections = 8;
constexpr int kWatchesPerConnection = 25;
// Puts (each followed by a get) made while the watches are open.
constexpr int kShortCalls = 20;
// Every this many-th watch reads every change.
constexpr int kSampleEvery = 10;

std::string text(const y42::yom::RawBytes& r) {
  std::string s;
  EXPECT_FALSE(r.ToValue(&s));
  return s;
}

TEST(BlockedCallsTest, OpenWatchesDoNotStarveShortCalls) {
  StartModules();
  std::string tmpl = (std::filesystem::temp_directory_path() / "e2e-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  auto [root, shutdown] = context::RootContext();

  std::shared_ptr<y42::security::Principal> serverP = lsec::NewPrincipal().value();
  ASSERT_FALSE(lsec::InitDefaultBlessings(*serverP, "server"));
  const std::string me = std::string("server:") + kClientExtension;
  ServiceOptions o;
  o.Perms = AllTo(me);
  o.RootDir = dir + "/store";
  o.DevMode = true;
  auto [sstack, closeServerClient] = WithCallStack(root, serverP);
  std::shared_ptr<service> svc = NewService(sstack, o).value();

  // A lame-duck time-out that never passes in a test: the stop below
  // returns only when every watch has ended on the server too.
  y42::rpc::ListenSpec spec;
  spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
  auto [sctx, stopServer] = context::WithCancel(y42::WithListenSpec(sstack, spec));
  rpcimpl::NewServerResult r = rpcimpl::WithNewDispatchingServer(
      sctx, "", std::make_shared<dispatcher>(svc), nullptr,
      {std::make_shared<y42::options::LameDuckTimeout>(base::Hour)});
  ASSERT_FALSE(r.err) << r.err.ToString();
  ASSERT_FALSE(r.server->Status().Endpoints.empty());
  const std::string server = r.server->Status().Endpoints[0].Name();

  // The callers: one principal blessed by the server, one call stack per
  // connection.
  std::shared_ptr<y42::security::Principal> p = lsec::NewPrincipal().value();
  auto b = serverP->Bless(p->PublicKey(), serverP->BlessingStore()->Default().first,
                          kClientExtension, y42::security::unconstrainedUseCaveat());
  ASSERT_TRUE(b.ok()) << b.error().ToString();
  ASSERT_FALSE(lsec::SetDefaultBlessings(*p, *b));
  std::vector<std::pair<context::Ptr, std::function<void()>>> stacks;
  for (int i = 0; i < kConnections; ++i) stacks.push_back(WithCallStack(root, p));
  const context::Ptr& ctx = stacks[0].first;

  const std::string dbName = y42::naming::Join(server, util::EncodeId({me, "db"}));
  const tsapi::Id collId{me, "c"};
  const std::string collName = y42::naming::Join(dbName, util::EncodeId(collId));
  tsapi::DatabaseClientStub db(y42::GetClient(ctx), dbName);
  ASSERT_FALSE(db.Create(ctx, std::nullopt, AllTo(me)));
  tsapi::CollectionClientStub coll(y42::GetClient(ctx), collName);
  ASSERT_FALSE(coll.Create(ctx, tsapi::BatchHandle(), AllTo(me)));
  auto marker = db.GetResumeMarker(ctx, tsapi::BatchHandle());
  ASSERT_TRUE(marker.ok()) << marker.error().ToString();

  // The watches, all from the same marker, each under a context of its own.
  struct open {
    context::CancelFunc cancel;
    std::unique_ptr<tsapi::DatabaseWatcherWatchPatternsClientCall> call;
  };
  std::vector<open> watches;
  const std::vector<tsapi::CollectionRowPattern> patterns{{me, "c", "%"}};
  for (int i = 0; i < kConnections * kWatchesPerConnection; ++i) {
    const context::Ptr& sc = stacks[i % kConnections].first;
    auto [wctx, cancel] = context::WithCancel(sc);
    tsapi::DatabaseClientStub wdb(y42::GetClient(sc), dbName);
    auto w = wdb.WatchPatterns(wctx, *marker, patterns);
    ASSERT_TRUE(w.ok()) << i << ": " << w.error().ToString();
    watches.push_back({cancel, std::move(*w)});
  }

  // Short calls, spread over the connections, complete while every watch
  // is open; each row is read back as it was put.
  for (int i = 0; i < kShortCalls; ++i) {
    const context::Ptr& sc = stacks[i % kConnections].first;
    const std::string key = "k" + std::to_string(i);
    tsapi::RowClientStub row(y42::GetClient(sc), y42::naming::Join(collName, util::Encode(key)));
    ASSERT_FALSE(row.Put(sc, tsapi::BatchHandle(),
                         y42::yom::RawBytesFromValue("v" + std::to_string(i)).value()))
        << key;
    auto got = row.Get(sc, tsapi::BatchHandle());
    ASSERT_TRUE(got.ok()) << key << ": " << got.error().ToString();
    EXPECT_EQ(text(*got), "v" + std::to_string(i));
  }

  // The sampled watches saw every put, in order.
  for (size_t i = 0; i < watches.size(); i += kSampleEvery) {
    SCOPED_TRACE("watch " + std::to_string(i));
    auto& in = watches[i].call->RecvStream();
    for (int k = 0; k < kShortCalls; ++k) {
      ASSERT_TRUE(in.Advance()) << in.Err().ToString();
      auto c = y42::tidestore::ToWatchChange(in.Value());
      ASSERT_TRUE(c.ok()) << c.error().ToString();
      EXPECT_EQ(c->Row, "k" + std::to_string(k));
      EXPECT_EQ(c->Collection, collId);
      std::string v;
      EXPECT_FALSE(c->Value(&v));
      EXPECT_EQ(v, "v" + std::to_string(k));
    }
  }

  // Every watch ends once canceled, with an error.
  for (open& w : watches) w.cancel();
  for (size_t i = 0; i < watches.size(); ++i) {
    EXPECT_TRUE(watches[i].call->Finish()) << "watch " << i << " ended without an error";
  }
  watches.clear();

  // With every watch over on the server too, the server stops.
  stopServer();
  r.server->Closed()->Wait();
  EXPECT_EQ(r.server->Status().State, y42::rpc::ServerState::Stopped);
  for (auto& [c, close] : stacks) close();
  svc->Close();
  closeServerClient();
  shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace x::ref::services::tidestore::server::e2e
