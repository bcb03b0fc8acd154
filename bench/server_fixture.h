// What the database service's benchmarks share: a service on leveldb in a
// temporary directory, whose own principal ("svc") makes every request, so
// that each permission check admits at once, as the native bridge's calls
// are admitted.
#ifndef BENCH_SERVER_FIXTURE_H_
#define BENCH_SERVER_FIXTURE_H_

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/server/types.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/context/context.h"
#include "y42/naming/endpoint.h"
#include "y42/rpc/model.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/security/keys.h"
#include "y42/security/principal.h"

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    abort();
  }
}

// A server call (of Base, a ServerCall or a typed streaming call) whose
// security view is sec and that has nothing else.
template <typename Base>
class SelfServerCall : public Base {
 public:
  explicit SelfServerCall(std::shared_ptr<const y42::security::Call> sec) : sec_(std::move(sec)) {}
  y42::security::Blessings GrantedBlessings() const override { return {}; }
  y42::naming::Endpoint LocalEndpoint() const override { return {}; }
  y42::naming::Endpoint RemoteEndpoint() const override { return {}; }
  std::shared_ptr<const y42::security::Call> Security() const override { return sec_; }
  std::shared_ptr<y42::rpc::Server> Server() const override { return nullptr; }
  std::string Suffix() const override { return ""; }

 private:
  std::shared_ptr<const y42::security::Call> sec_;
};

struct ServerFixture {
  explicit ServerFixture(const char* name) : dir(MakeTempDir(name)) {
    namespace security = y42::security;
    x::ref::services::tidestore::server::Init();
    auto key = security::GenerateECDSAKey(security::Curve::P256);
    Check(key.ok(), "key");
    auto p = security::CreatePrincipal(security::NewInMemoryECDSASigner(*key), nullptr, nullptr);
    Check(p.ok(), "principal");
    principal = *p;
    auto b = principal->BlessSelf("svc", {});
    Check(b.ok(), "blessing");
    self = *b;
    ctx = y42::WithPrincipal(y42::context::RootContext().first, principal);

    opts.RootDir = dir + "/svc";
    opts.Engine = "leveldb";
    opts.DevMode = true;
    opts.SkipPublishInNh = true;
    opts.Perms =
        security::access::Permissions().Add("svc", {"Admin", "Read", "Write", "Debug", "Resolve"});
    std::filesystem::create_directories(opts.RootDir);
    auto s = x::ref::services::tidestore::server::NewService(ctx, opts);
    Check(s.ok(), "service");
    svc = *s;
  }
  ~ServerFixture() {
    svc->Close();
    std::filesystem::remove_all(dir);
  }

  // The security view of a request of method with the one tag, made by the
  // service's own principal.
  std::shared_ptr<const y42::security::Call> SelfCall(const char* tag,
                                                      const char* method = "Op") const {
    y42::security::CallParams p;
    p.Method = method;
    p.MethodTags = {y42::ydl::StringValue(y42::security::access::TypicalTagType(), tag)};
    p.LocalPrincipal = principal;
    p.LocalBlessings = self;
    p.RemoteBlessings = self;
    return y42::security::NewCall(std::move(p));
  }

  // The floor the service is compared with: a watchable store in the same
  // directory, on the same engine, managing the same prefixes.
  std::shared_ptr<x::ref::services::tidestore::store::watchable::Store> BareStore() const {
    namespace store = x::ref::services::tidestore::store;
    auto inner = store::util::OpenStore("leveldb", dir + "/bare", {.CreateIfMissing = true});
    Check(inner.ok(), "store open");
    auto wst = store::watchable::Wrap(*inner, nullptr, {std::vector<std::string>{"c", "r"}});
    Check(wst.ok(), "watchable wrap");
    return *wst;
  }

  const std::string dir;
  std::shared_ptr<y42::security::Principal> principal;
  y42::security::Blessings self;
  y42::context::Ptr ctx;
  x::ref::services::tidestore::server::ServiceOptions opts;
  std::shared_ptr<x::ref::services::tidestore::server::service> svc;
};

#endif  // BENCH_SERVER_FIXTURE_H_
