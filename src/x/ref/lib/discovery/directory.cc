#include "x/ref/lib/discovery/directory.h"

#include <algorithm>
#include <utility>

#include "base/select.h"
#include "x/ref/lib/discovery/discovery.h"
#include "x/ref/lib/discovery/validate.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "y42/namespace/namespace.h"
#include "y42/naming/endpoint.h"
#include "y42/root.h"
#include "y42/rpc/reflect.h"
#include "y42/runtime.h"
#include "y42/security/authorizer.h"

namespace x::ref::lib::discovery::internal {

namespace yrpc = ::y42::rpc;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;

namespace {

// What the RPC server holds: the record only weakly, since the record holds
// the server.
class served final : public DirectoryServerMethods {
 public:
  explicit served(std::weak_ptr<dirServer> s) : s_(std::move(s)) {}
  base::Result<AdInfo> Lookup(const context::Ptr& ctx, const yrpc::ServerCall& call,
                              const ydisc::AdId& id) override {
    std::shared_ptr<dirServer> s = s_.lock();
    if (!s) return NewErrAdvertisementNotFound(ctx, id);
    return s->Lookup(ctx, call, id);
  }
  base::Result<::y42::ydl::Bytes> GetAttachment(const context::Ptr& ctx,
                                                const yrpc::ServerCall& call, const ydisc::AdId& id,
                                                const std::string& name) override {
    std::shared_ptr<dirServer> s = s_.lock();
    if (!s) return NewErrAdvertisementNotFound(ctx, id);
    return s->GetAttachment(ctx, call, id, name);
  }

 private:
  std::weak_ptr<dirServer> s_;
};

}  // namespace

std::optional<std::vector<std::string>> nextEndpointNames(const context::Ptr& ctx,
                                                          const yrpc::Server& server,
                                                          const std::vector<std::string>& current,
                                                          base::SignalPtr* dirty) {
  for (;;) {
    bool ended = false;
    base::Select().OnSignal(*dirty).OnSignal(context::Done(ctx), [&] { ended = true; }).Run();
    if (ended) return std::nullopt;
    yrpc::ServerStatus st = server.Status();
    *dirty = st.Dirty;
    if (st.State != yrpc::ServerState::Active) return std::nullopt;
    std::vector<std::string> next = sortedNames(st.Endpoints);
    if (next != current) return next;
  }
}

base::Result<std::shared_ptr<dirServer>> dirServer::newDirServer(const context::Ptr& ctx,
                                                                 idiscovery* d,
                                                                 const yrpc::ServerOpts& opts) {
  std::shared_ptr<dirServer> s(new dirServer());
  s->d_ = d;
  auto [sctx, cancel] = context::WithCancel(ctx);
  yrpc::Object obj = yrpc::ObjectOf(DirectoryServer(std::make_shared<served>(s)));
  auto everyone =
      std::const_pointer_cast<::y42::security::Authorizer>(::y42::security::AllowEveryone());
  std::shared_ptr<yrpc::Server> server;
  base::Error err;
  // The empty name: nothing is mounted; peers reach the directory through
  // the addresses that advertisements carry.
  if (::y42::RuntimeRunning()) {
    ::y42::ServerResult r = ::y42::WithNewServer(sctx, "", obj, everyone, opts);
    server = r.server;
    err = r.err;
  } else {
    rpcimpl::NewServerResult r = rpcimpl::WithNewServer(sctx, "", obj, everyone, nullptr, opts);
    server = r.server;
    err = r.err;
  }
  if (err) {
    cancel();
    return err;
  }
  yrpc::ServerStatus status = server->Status();
  std::vector<std::string> names = sortedNames(status.Endpoints);
  {
    base::MutexLock l(&s->mu_);
    s->dirAddrs_ = names;
  }
  base::MutexLock l(&s->taskMu_);
  s->cancel_ = cancel;
  s->server_ = server;
  // The watcher holds the record only weakly: the instance owns it.
  std::weak_ptr<dirServer> weak = s;
  s->watcher_ = base::Go("discovery-dir-watch",
                         [weak, names, sctx = sctx, server, dirty = status.Dirty]() mutable {
                           std::vector<std::string> current = names;
                           while (std::optional<std::vector<std::string>> next =
                                      nextEndpointNames(sctx, *server, current, &dirty)) {
                             std::shared_ptr<dirServer> s = weak.lock();
                             if (!s) return;
                             s->updateDirAddrs(*next);
                             current = std::move(*next);
                           }
                         });
  if (!s->watcher_.started()) {
    cancel();
    return s->watcher_.err();
  }
  return s;
}

dirServer::~dirServer() {
  base::MutexLock l(&taskMu_);
  if (cancel_) cancel_();
  if (watcher_.joinable()) watcher_.Detach();
}

void dirServer::shutdownServer() {
  base::MutexLock l(&taskMu_);
  if (cancel_) cancel_();
}

base::Result<AdInfo> dirServer::Lookup(const context::Ptr& ctx, const yrpc::ServerCall&,
                                       const ydisc::AdId& id) {
  base::MutexLock l(&mu_);
  auto it = adMap_.find(id);
  if (it == adMap_.end()) return NewErrAdvertisementNotFound(ctx, id);
  const AdInfo& published = *it->second;
  AdInfo copy = published;
  copy.Ad.Attachments.clear();
  size_t total = 0;
  for (const auto& [name, data] : published.Ad.Attachments) {
    if (total + data.size() > kMaxLookupAttachmentBytes) {
      copy.Status = AdStatusPartial;
      continue;
    }
    copy.Ad.Attachments.emplace(name, data);
    total += data.size();
  }
  return copy;
}

base::Result<::y42::ydl::Bytes> dirServer::GetAttachment(const context::Ptr& ctx,
                                                         const yrpc::ServerCall&,
                                                         const ydisc::AdId& id,
                                                         const std::string& name) {
  base::MutexLock l(&mu_);
  auto it = adMap_.find(id);
  if (it == adMap_.end()) return NewErrAdvertisementNotFound(ctx, id);
  auto a = it->second->Ad.Attachments.find(name);
  if (a == it->second->Ad.Attachments.end()) return ::y42::ydl::Bytes();
  return a->second;
}

std::shared_ptr<const AdInfo> dirServer::publish(AdInfo adinfo) {
  base::MutexLock l(&mu_);
  adinfo.DirAddrs = dirAddrs_;
  auto p = std::make_shared<const AdInfo>(std::move(adinfo));
  adMap_[p->Ad.Id] = p;
  return p;
}

void dirServer::unpublish(const ydisc::AdId& id) {
  base::MutexLock l(&mu_);
  adMap_.erase(id);
}

void dirServer::shutdown() {
  base::Task t;
  context::CancelFunc cancel;
  std::shared_ptr<yrpc::Server> server;
  {
    base::MutexLock l(&taskMu_);
    t = std::move(watcher_);
    cancel = std::move(cancel_);
    server = std::move(server_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  t.Join();
  // No server task may outlive the instance: calls in progress end first.
  if (server) server->Closed()->Wait();
}

std::vector<std::string> dirServer::dirAddrs() const {
  base::MutexLock l(&mu_);
  return dirAddrs_;
}

void dirServer::updateDirAddrs(std::vector<std::string> addrs) {
  std::vector<std::shared_ptr<const AdInfo>> copies;
  {
    base::MutexLock l(&mu_);
    dirAddrs_ = std::move(addrs);
    for (auto& [id, info] : adMap_) {
      AdInfo c = *info;
      c.DirAddrs = dirAddrs_;
      info = std::make_shared<const AdInfo>(std::move(c));
      copies.push_back(info);
    }
  }
  if (d_ == nullptr) return;
  // Outside mu: a restart waits for the plugins to stop.
  for (auto& c : copies) d_->updateAdvertising(c);
}

base::Result<std::shared_ptr<::y42::options::Preresolved>> dirClient::resolveDirAddrs(
    const context::Ptr& ctx) const {
  std::shared_ptr<::y42::namespace_::T> ns = ::y42::GetNamespace(ctx);
  ::y42::naming::MountEntry entry;
  entry.IsLeaf = true;
  for (const std::string& addr : dirAddrs_) {
    if (!ns) return base::NewError("discovery: no namespace client to resolve " + addr);
    base::Result<::y42::naming::MountEntry> r = ns->Resolve(ctx, addr, {});
    if (!r.ok()) return r.error();
    entry.Servers.insert(entry.Servers.end(), r->Servers.begin(), r->Servers.end());
  }
  return std::make_shared<::y42::options::Preresolved>(std::move(entry));
}

dirClient::dirClient(std::vector<std::string> dirAddrs) : dirAddrs_(std::move(dirAddrs)) {
  if (dirAddrs_.size() <= kMaxDirectoryAddresses) return;
  std::partial_sort(dirAddrs_.begin(), dirAddrs_.begin() + kMaxDirectoryAddresses, dirAddrs_.end());
  dirAddrs_.resize(kMaxDirectoryAddresses);
}

base::Result<AdInfo> dirClient::Lookup(const context::Ptr& ctx, const ydisc::AdId& id) const {
  auto [cctx, cancel] = context::WithTimeout(ctx, kDirectoryCallTimeout);
  auto opt = resolveDirAddrs(cctx);
  base::Result<AdInfo> out =
      opt.ok() ? DirectoryClientStub(::y42::GetClient(cctx), "").Lookup(cctx, id, {*opt})
               : base::Result<AdInfo>(opt.error());
  cancel();
  return out;
}

base::Result<::y42::ydl::Bytes> dirClient::GetAttachment(const context::Ptr& ctx,
                                                         const ydisc::AdId& id,
                                                         const std::string& name) const {
  auto [cctx, cancel] = context::WithTimeout(ctx, kDirectoryCallTimeout);
  auto opt = resolveDirAddrs(cctx);
  base::Result<::y42::ydl::Bytes> out =
      opt.ok()
          ? DirectoryClientStub(::y42::GetClient(cctx), "").GetAttachment(cctx, id, name, {*opt})
          : base::Result<::y42::ydl::Bytes>(opt.error());
  cancel();
  return out;
}

}  // namespace x::ref::lib::discovery::internal
