#include "x/ref/lib/discovery/discovery_testutil.h"

#include "x/ref/lib/discovery/types.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "y42/runtime.h"

namespace x::ref::lib::discovery::testing {

namespace context = ::y42::context;

LoopbackEnv::LoopbackEnv() {
  ::x::ref::lib::security::Init();
  ::x::ref::runtime::internal::flow::conn::Init();
  ::x::ref::runtime::protocols::tcp::Init();
  ::x::ref::runtime::internal::flow::manager::Init();
  ::x::ref::runtime::internal::naming::namespace_::Init();
  ::x::ref::runtime::internal::rpc::Init();
  Init();
  auto [root, cancel] = context::RootContext();
  cancel_ = cancel;
  // One principal for every instance of the test: each directory's caller
  // and server trust each other.
  std::shared_ptr<::y42::security::Principal> p = ::x::ref::lib::security::NewPrincipal().value();
  (void)::x::ref::lib::security::InitDefaultBlessings(*p, "discovery-test");
  context::Ptr ctx = ::y42::WithPrincipal(root, p);
  ctx = ::y42::WithNamespace(
      ctx, ::x::ref::runtime::internal::naming::namespace_::Namespace::New({}).value());
  ::y42::rpc::ListenSpec spec;
  spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
  ctx = ::y42::WithListenSpec(ctx, spec);
  client_ = ::x::ref::runtime::internal::rpc::NewClient(ctx, {});
  ctx_ = ::y42::WithClient(ctx, client_);
}

LoopbackEnv::~LoopbackEnv() {
  cancel_();
  client_->Close();
}

bool FiresWithin(const base::SignalPtr& sig, base::Duration bound) {
  bool fired = false;
  base::Select().OnSignal(sig, [&] { fired = true; }).After(bound).Run();
  return fired;
}

}  // namespace x::ref::lib::discovery::testing
