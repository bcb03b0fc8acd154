/*
 * Gives the discovery tests a loopback RPC context, a server driven by the test, and probes for
 * signals and thread names. The environment stacks its context in layers, each made from the one
 * before, and on destruction cancels the root before it closes the client. The server guards its
 * status with one mutex, and after construction every change goes through one helper, which stores
 * the new status before it closes the old change signal. A reader woken by that signal therefore
 * finds the new status, not the one it already had.
 */
#include "x/ref/lib/discovery/discovery_testutil.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>

#include "x/ref/lib/discovery/types.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "y42/naming/endpoint.h"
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
  // The client is built from a context that already carries the principal, namespace and listen
  // spec; the context kept in ctx_ is a further layer that adds the client.
  client_ = ::x::ref::runtime::internal::rpc::NewClient(ctx, {});
  ctx_ = ::y42::WithClient(ctx, client_);
}

LoopbackEnv::~LoopbackEnv() {
  cancel_();
  client_->Close();
}

namespace {

std::vector<::y42::naming::Endpoint> parseEndpoints(const std::vector<std::string>& eps) {
  std::vector<::y42::naming::Endpoint> out;
  // Each text must be a well-formed endpoint, as the result is unwrapped with no error path.
  for (const std::string& ep : eps) out.push_back(::y42::naming::ParseEndpoint(ep).value());
  return out;
}

}  // namespace

ChangingServer::ChangingServer(const std::vector<std::string>& endpoints) {
  base::MutexLock l(&mu_);
  status_.State = ::y42::rpc::ServerState::Active;
  status_.Endpoints = parseEndpoints(endpoints);
  status_.Dirty = base::NewSignal();
}

::y42::rpc::ServerStatus ChangingServer::Status() const {
  base::MutexLock l(&mu_);
  ::y42::rpc::ServerStatus out = status_;
  // out was copied before this change, so the caller holds the old endpoints and a signal that is
  // closed before Status returns. The request is cleared, so it serves one call.
  if (changeAfterStatus_) {
    ::y42::rpc::ServerStatus next = status_;
    next.Endpoints = parseEndpoints(*changeAfterStatus_);
    changeAfterStatus_.reset();
    changeLocked(std::move(next));
  }
  return out;
}

void ChangingServer::SetEndpoints(const std::vector<std::string>& endpoints) {
  base::MutexLock l(&mu_);
  ::y42::rpc::ServerStatus next = status_;
  next.Endpoints = parseEndpoints(endpoints);
  changeLocked(std::move(next));
}

void ChangingServer::ChangeAfterNextStatus(const std::vector<std::string>& endpoints) {
  base::MutexLock l(&mu_);
  changeAfterStatus_ = endpoints;
}

void ChangingServer::Stop() {
  {
    base::MutexLock l(&mu_);
    ::y42::rpc::ServerStatus next = status_;
    next.State = ::y42::rpc::ServerState::Stopped;
    changeLocked(std::move(next));
  }
  // By now the state reads Stopped, so whoever wakes on Closed() can't still see an active server.
  closed_->Close();
}

void ChangingServer::changeLocked(::y42::rpc::ServerStatus next) const {
  // next starts as a copy of status_ and carries the same signal. That signal is taken out here
  // and replaced below, or the new status would hold one that is about to close.
  base::SignalPtr old = std::move(status_.Dirty);
  status_ = std::move(next);
  status_.Dirty = base::NewSignal();
  old->Close();
}

bool FiresWithin(const base::SignalPtr& sig, base::Duration bound) {
  bool fired = false;
  base::Select().OnSignal(sig, [&] { fired = true; }).After(bound).Run();
  return fired;
}

int ThreadsNamed(const std::vector<std::string>& names) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  // -1 keeps an unreadable task directory apart from a count of zero.
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name) && std::find(names.begin(), names.end(), name) != names.end()) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace x::ref::lib::discovery::testing
