#include "x/ref/services/tidestore/ysync/sync_testutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/names.h"
#include "y42/security/security_testutil.h"
#include "y42/ydl/value.h"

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
  if (bst_) bst_->Close().IgnoreError();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

namespace security = ::y42::security;
namespace access = ::y42::security::access;

const Principals& P() {
  static const Principals* p = [] {
    access::Init();
    auto* out = new Principals;
    out->server = security::testing::NewPrincipal();
    out->serverBlessings = security::testing::BlessSelf(*out->server, "svc");
    (void)out->server->BlessingStore()->SetDefault(out->serverBlessings);
    (void)security::AddToRoots(*out->server, out->serverBlessings);
    auto root = security::testing::NewPrincipal();
    auto client = security::testing::NewPrincipal();
    security::Blessings org = security::testing::BlessSelf(*root, "org");
    (void)security::AddToRoots(*out->server, org);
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
  if (!tag.empty()) p.MethodTags = {y42::ydl::StringValue(access::TypicalTagType(), tag)};
  p.LocalPrincipal = P().server;
  p.LocalBlessings = P().serverBlessings;
  p.RemoteBlessings = local ? P().serverBlessings : P().alice;
  return security::NewCall(std::move(p));
}

}  // namespace x::ref::services::tidestore::ysync::testutil
