/*
 * Builds the fixtures the sync engine's tests run on and tears them down again. The principals are
 * made once per process and shared by the context, the security calls and the engines. An engine
 * reaches its database through the fake service, which stays in place when the engine is closed
 * and started again, so the in-memory data outlasts a restart. A step of setup that fails is
 * recorded as a test failure and leaves the member it should have filled null.
 */
#include "x/ref/services/tidestore/ysync/sync_testutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/names.h"
#include "y42/security/security_testutil.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync::testutil {

TempBlobStore::TempBlobStore() : dir_(store::testutil::TempDir()) {
  localblobstore::fs_cablobstore::Init();
  auto bs = localblobstore::fs_cablobstore::Create(nullptr, "leveldb", dir_ + "/blobs");
  if (!bs.ok()) {
    ADD_FAILURE() << bs.error().ToString();
    return;
  }
  bst_ = std::move(*bs);
}

TempBlobStore::~TempBlobStore() {
  // Null when Create failed or release() gave the store away; closing it is then up to the new
  // owner. Otherwise the store is closed before its directory is removed.
  if (bst_) bst_->Close().IgnoreError();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

namespace security = ::y42::security;
namespace access = ::y42::security::access;

const Principals& P() {
  static const Principals* p = [] {
    access::Init();
    // Never deleted, so the reference P() returns stays valid even while other statics are being
    // destroyed.
    auto* out = new Principals;
    out->server = security::testing::NewPrincipal();
    out->serverBlessings = security::testing::BlessSelf(*out->server, "svc");
    (void)out->server->BlessingStore()->SetDefault(out->serverBlessings);
    (void)security::AddToRoots(*out->server, out->serverBlessings);
    auto root = security::testing::NewPrincipal();
    auto client = security::testing::NewPrincipal();
    // The server has to accept org as a root for the names below it, alice's among them, to count
    // when it authorizes a call.
    security::Blessings org = security::testing::BlessSelf(*root, "org");
    (void)security::AddToRoots(*out->server, org);
    // Binds "alice", as an extension of org, to the client's public key. The client principal
    // itself is not kept in the result.
    out->alice = security::testing::Bless(*root, client->PublicKey(), org, "alice");
    return out;
  }();
  return *p;
}

y42::context::Ptr Ctx() {
  static const y42::context::Ptr* ctx =
      new y42::context::Ptr(y42::WithPrincipal(security::testing::Ctx(), P().server));
  return *ctx;
}

std::shared_ptr<const security::Call> SecurityCall(bool local, const std::string& tag) {
  security::CallParams p;
  p.Method = "Op";
  // With an empty tag, MethodTags keeps its default value.
  if (!tag.empty()) p.MethodTags = {y42::ydl::StringValue(access::TypicalTagType(), tag)};
  p.LocalPrincipal = P().server;
  p.LocalBlessings = P().serverBlessings;
  p.RemoteBlessings = local ? P().serverBlessings : P().alice;
  return security::NewCall(std::move(p));
}

namespace {

std::shared_ptr<store::Store> memStore() {
  auto st = store::util::OpenStore("memstore", "", {.CreateIfMissing = true});
  EXPECT_TRUE(st.ok());
  return st.ok() ? *st : nullptr;
}

}  // namespace

FakeDatabase::FakeDatabase(FakeService* sv, tsapi::Id id) : sv_(sv), id_(std::move(id)) {
  auto st = store::watchable::Wrap(memStore(), nullptr,
                                   {.ManagedPrefixes = std::vector<std::string>{"c", "r"}});
  if (!st.ok()) {
    ADD_FAILURE() << st.error().ToString();
    return;
  }
  st_ = *st;
}

base::Error FakeDatabase::CheckPermsInternal(const y42::context::Ptr& ctx,
                                             const y42::rpc::ServerCall& call,
                                             store::StoreReader&) {
  // Made from a copy of perms on each call, so what a test changes in perms applies from the next
  // check on. The store reader plays no part.
  auto authz = access::TypicalTagTypePermissionsAuthorizer(
      std::make_shared<const access::Permissions>(perms));
  if (base::Error err = authz->Authorize(ctx, *call.Security())) {
    return y42::yerror::ErrNoAccess.New(ctx, err);
  }
  return base::Error();
}

base::Result<tsapi::SchemaMetadata> FakeDatabase::GetSchemaMetadataInternal(
    const y42::context::Ptr& ctx) {
  return y42::yerror::ErrNoExist.New(ctx, "schema");
}

server::interfaces::Service* FakeDatabase::Service() { return sv_; }

FakeService::FakeService() : top_(memStore()) {}

base::Result<std::shared_ptr<server::interfaces::Database>> FakeService::Database(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall*, const tsapi::Id& id) {
  for (const auto& d : dbs) {
    if (d->Id().Blessing == id.Blessing && d->Id().Name == id.Name) return d;
  }
  return y42::yerror::ErrNoExist.New(ctx, id);
}

base::Result<std::vector<tsapi::Id>> FakeService::DatabaseIds(const y42::context::Ptr&,
                                                              const y42::rpc::ServerCall*) {
  std::vector<tsapi::Id> ids;
  for (const auto& d : dbs) ids.push_back(d->Id());
  return ids;
}

Engine::Engine(bool publishInNh) : dir_(store::testutil::TempDir()), publishInNh_(publishInNh) {
  ysync::Init();
  // The database keeps a raw pointer to svc_, and it has to be listed before restart() hands the
  // service to New.
  svc_.dbs.push_back(std::make_shared<FakeDatabase>(&svc_, tsapi::Id{"root", "db"}));
  restart();
}

void Engine::restart() {
  // The old engine is closed before New opens the same dir_. svc_ keeps its databases throughout;
  // if New fails, sync stays null.
  if (svc_.sync) ysync::Close(*svc_.sync);
  svc_.sync.reset();
  auto s = ysync::New(Ctx(), &svc_, "leveldb", dir_, nullptr, publishInNh_);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().ToString();
    return;
  }
  svc_.sync = *s;
}

Engine::~Engine() {
  // Closed first because the blob store lives in dir_. The error_code overload reports a failed
  // removal instead of throwing out of the destructor.
  if (svc_.sync) ysync::Close(*svc_.sync);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace x::ref::services::tidestore::ysync::testutil
