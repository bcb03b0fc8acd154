// Many calls that block for as long as their callers let them (watch
// streams) do not hold up short calls on the same server: with hundreds of
// watches open, puts and gets complete and their changes reach the open
// watches. The server gives every call flow a thread of its own; a server
// that served calls from a bounded pool would hang this test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "x/ref/lib/security/principal.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/runtime.h"
#include "y42/services/tidestore/database.h"
#include "y42/tidestore/tidestore.h"
#include "y42/tidestore/util/util.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::server::e2e {
namespace {

namespace context = ::y42::context;
namespace lsec = ::x::ref::lib::security;
namespace tsapi = ::y42::services::tidestore;
namespace util = ::y42::tidestore::util;

// Watch streams held open, spread over this many connections (each caller
// has its own RPC client and so its own connection to the server).
constexpr int kConnections = 8;
constexpr int kWatchesPerConnection = 25;
// Puts (each followed by a get) made while the watches are open.
constexpr int kShortCalls = 10;
// Every this many-th watch reads every change.
constexpr int kSampleEvery = 10;

class BlockedCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartModules();
    ASSERT_FALSE(dir_.path.empty());
    std::tie(root_, shutdown_) = context::RootContext();
    std::shared_ptr<y42::security::Principal> serverP = lsec::NewPrincipal().value();
    ASSERT_FALSE(lsec::InitDefaultBlessings(*serverP, "server"));
    auto [sstack, closeServerClient] = WithCallStack(root_, serverP);
    closeServerClient_ = closeServerClient;
    // A lame-duck time-out that never passes in a test: the server stops
    // only once every watch has ended on its side too.
    base::Error err = store_.Start(sstack, dir_.path + "/store", me_,
                                   {std::make_shared<y42::options::LameDuckTimeout>(base::Hour)});
    ASSERT_FALSE(err) << err.ToString();
    dbName_ = y42::naming::Join(store_.Name(), util::EncodeId({me_, "db"}));

    // The callers: one principal blessed by the server, a call stack (and
    // so a connection) each.
    std::shared_ptr<y42::security::Principal> p = NewClientOf(*serverP);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < kConnections; ++i) stacks_.push_back(WithCallStack(root_, p));
  }

  void TearDown() override {
    for (watch& w : watches_) w.cancel();
    watches_.clear();
    store_.Close();
    for (auto& [ctx, close] : stacks_) close();
    if (closeServerClient_) closeServerClient_();
    if (shutdown_) shutdown_();
  }

  struct watch {
    context::CancelFunc cancel;
    std::unique_ptr<tsapi::DatabaseWatcherWatchPatternsClientCall> call;
  };

  const std::string me_ = std::string("server:") + kClientExtension;
  tempDir dir_;
  context::Ptr root_;
  context::CancelFunc shutdown_;
  std::function<void()> closeServerClient_;
  servedStore store_;
  std::string dbName_;
  std::vector<std::pair<context::Ptr, std::function<void()>>> stacks_;
  std::vector<watch> watches_;
};

TEST_F(BlockedCallsTest, OpenWatchesDoNotStarveShortCalls) {
  const context::Ptr& ctx = stacks_[0].first;
  const tsapi::Id collId{me_, "c"};
  const std::string collName = y42::naming::Join(dbName_, util::EncodeId(collId));
  tsapi::DatabaseClientStub db(y42::GetClient(ctx), dbName_);
  ASSERT_FALSE(db.Create(ctx, std::nullopt, AllTo(me_)));
  tsapi::CollectionClientStub coll(y42::GetClient(ctx), collName);
  ASSERT_FALSE(coll.Create(ctx, tsapi::BatchHandle(), AllTo(me_)));
  auto marker = db.GetResumeMarker(ctx, tsapi::BatchHandle());
  ASSERT_TRUE(marker.ok()) << marker.error().ToString();

  // The watches, all from the same marker, each under a context of its own.
  const std::vector<tsapi::CollectionRowPattern> patterns{{me_, "c", "%"}};
  for (int i = 0; i < kConnections * kWatchesPerConnection; ++i) {
    const context::Ptr& sc = stacks_[i % kConnections].first;
    auto [wctx, cancel] = context::WithCancel(sc);
    tsapi::DatabaseClientStub wdb(y42::GetClient(sc), dbName_);
    auto w = wdb.WatchPatterns(wctx, *marker, patterns);
    if (!w.ok()) cancel();
    ASSERT_TRUE(w.ok()) << i << ": " << w.error().ToString();
    watches_.push_back({cancel, std::move(*w)});
  }

  // Short calls, spread over the connections, complete while every watch
  // is open; each row reads back as it was put.
  for (int i = 0; i < kShortCalls; ++i) {
    const context::Ptr& sc = stacks_[i % kConnections].first;
    const std::string key = "k" + std::to_string(i), value = "v" + std::to_string(i);
    tsapi::RowClientStub row(y42::GetClient(sc), y42::naming::Join(collName, util::Encode(key)));
    ASSERT_FALSE(row.Put(sc, tsapi::BatchHandle(), y42::yom::RawBytesFromValue(value).value()))
        << key;
    auto got = row.Get(sc, tsapi::BatchHandle());
    ASSERT_TRUE(got.ok()) << key << ": " << got.error().ToString();
    std::string v;
    EXPECT_FALSE(got->ToValue(&v));
    EXPECT_EQ(v, value);
  }

  // The sampled watches saw every put, in order.
  for (size_t i = 0; i < watches_.size(); i += kSampleEvery) {
    SCOPED_TRACE("watch " + std::to_string(i));
    auto& in = watches_[i].call->RecvStream();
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

  // Every watch ends once canceled, with an error; then the server stops,
  // which it does only when every watch has ended on its side as well.
  for (watch& w : watches_) w.cancel();
  for (size_t i = 0; i < watches_.size(); ++i) {
    EXPECT_TRUE(watches_[i].call->Finish()) << "watch " << i << " ended without an error";
  }
  watches_.clear();
  store_.stop();
  store_.server->Closed()->Wait();
  EXPECT_EQ(store_.server->Status().State, y42::rpc::ServerState::Stopped);
}

}  // namespace
}  // namespace x::ref::services::tidestore::server::e2e
