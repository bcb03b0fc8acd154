#include "x/ref/lib/discovery/directory.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/select.h"
#include "x/ref/lib/discovery/discovery.h"
#include "x/ref/lib/discovery/validate.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "y42/namespace/namespace.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/naming.h"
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

namespace {

// Whether the namespace resolves addr without asking the network: a rooted
// endpoint name that serves no mount table, as every address a directory
// advertises of itself is.
bool resolvesHere(const std::string& addr) {
  auto [address, suffix] = ::y42::naming::SplitAddressName(addr);
  if (address.empty()) return false;
  base::Result<::y42::naming::Endpoint> ep = ::y42::naming::ParseEndpoint(address);
  return ep.ok() && !ep->ServesMountTable;
}

}  // namespace

base::Result<std::shared_ptr<::y42::options::Preresolved>> dirClient::resolveDirAddrs(
    const context::Ptr& ctx) const {
  std::shared_ptr<::y42::namespace_::T> ns = ::y42::GetNamespace(ctx);
  if (!ns) {
    return base::NewError("discovery: no namespace client to resolve a directory's addresses");
  }
  using Clock = std::chrono::steady_clock;
  base::Duration budget = kDirectoryCallTimeout;
  if (std::optional<base::Time> d = context::Deadline(ctx)) {
    // Only a sooner one: a deadline far off may not add to a clock reading.
    budget = std::min(budget, d->Sub(base::Now()));
  }
  // Passed already, though its timer may not have cancelled ctx yet.
  if (budget.Nanoseconds() <= 0) return context::DeadlineExceeded();
  const Clock::time_point end = Clock::now() + budget.ToChrono();
  // By address, in the order tried; nullopt where it failed or was not
  // reached.
  std::vector<std::optional<::y42::naming::MountEntry>> got(dirAddrs_.size());
  std::vector<base::Error> errs(dirAddrs_.size());
  size_t room = kMaxDirectoryServers;
  auto resolve = [&](size_t i, Clock::time_point by) {
    auto [rctx, cancel] = context::WithTimeout(
        ctx, base::Duration::FromNanoseconds(
                 std::chrono::duration_cast<std::chrono::nanoseconds>(by - Clock::now()).count()));
    base::Result<::y42::naming::MountEntry> r = ns->Resolve(rctx, dirAddrs_[i], {});
    cancel();
    if (!r.ok()) {
      errs[i] = r.error();
      return;
    }
    if (r->Servers.size() > room) r->Servers.resize(room);
    room -= r->Servers.size();
    got[i] = std::move(*r);
  };
  // Those that need no network first, whatever the others cost: an honest
  // directory's own addresses are never left for lack of time.
  std::vector<size_t> asking;
  for (size_t i = 0; i < dirAddrs_.size(); ++i) {
    if (!resolvesHere(dirAddrs_[i])) {
      asking.push_back(i);
      continue;
    }
    if (context::Done(ctx)->Closed()) return context::Err(ctx);
    resolve(i, end);
  }
  // Then the rest, each with its share of the time left (the time left
  // over the addresses left), so that a resolution that hangs takes no
  // other's share, until the time or the room for servers is spent.
  for (size_t k = 0; k < asking.size() && room > 0; ++k) {
    if (context::Done(ctx)->Closed()) return context::Err(ctx);
    const Clock::time_point now = Clock::now();
    if (now >= end) break;
    const size_t i = asking[k];
    resolve(i, now + (end - now) / static_cast<int64_t>(asking.size() - k));
  }
  ::y42::naming::MountEntry entry;
  entry.IsLeaf = true;
  bool resolved = false;
  for (size_t i = 0; i < dirAddrs_.size(); ++i) {
    if (!got[i]) continue;
    resolved = true;
    entry.Servers.insert(entry.Servers.end(), got[i]->Servers.begin(), got[i]->Servers.end());
  }
  if (!resolved) {
    if (context::Done(ctx)->Closed()) return context::Err(ctx);
    for (const base::Error& e : errs) {
      if (e) return e;
    }
    return base::NewError("discovery: no directory address");
  }
  return std::make_shared<::y42::options::Preresolved>(std::move(entry));
}

std::string directoryHost(const std::string& addr) {
  auto [address, suffix] = ::y42::naming::SplitAddressName(addr);
  base::Result<::y42::naming::Endpoint> ep = ::y42::naming::ParseEndpoint(address);
  if (!ep.ok()) return addr;
  std::string host = ep->Address;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos &&
      host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    host.resize(colon);
  }
  return host;
}

namespace {

// The 16 bytes of the IP address a host's text names, IPv4 in its mapped
// IPv6 form, without the brackets an endpoint puts around IPv6 and without
// a zone ("[FE80::1%eth0]" is fe80::1, "::ffff:127.0.0.1" is 127.0.0.1);
// nullopt for a name that is no IP address. A transport tells where it
// heard from in one form, an advertiser names its addresses in any.
std::optional<std::array<uint8_t, 16>> ipBytes(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string text(host.substr(0, host.find('%')));
  std::array<uint8_t, 16> b{};
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    b[10] = b[11] = 0xff;
    std::memcpy(b.data() + 12, &a4, 4);
    return b;
  }
  if (inet_pton(AF_INET6, text.c_str(), b.data()) == 1) return b;
  return std::nullopt;
}

// Whether a round's failure leaves the directory unreached, so that the
// next round's addresses are worth dialing: anything but the directory's
// own answer, or the caller giving up.
bool unreached(const context::Ptr& ctx, const base::Error& err) {
  return !context::Done(ctx)->Closed() && ::y42::yerror::IDOf(err) != ErrAdvertisementNotFound.ID;
}

// Calls call on each round from `first` on, each with its own deadline and
// the servers of its addresses, until one succeeds or leaves nothing to
// try; *more (when given) tells whether a failure left rounds untried.
template <typename T>
base::Result<T> inRounds(
    const context::Ptr& ctx, const dirClient& client, size_t first, size_t last, bool* more,
    const std::function<base::Result<T>(const context::Ptr&, const yrpc::CallOpts&)>& call) {
  if (more) *more = false;
  base::Result<std::shared_ptr<::y42::options::Preresolved>> all = client.resolveDirAddrs(ctx);
  if (!all.ok()) return all.error();
  const std::vector<::y42::naming::MountedServer>& servers = (*all)->Resolution.Servers;
  const size_t rounds = (servers.size() + kMaxDirectoryDials - 1) / kMaxDirectoryDials;
  base::Result<T> out = base::NewError("discovery: no directory address");
  for (size_t r = first; r < std::min(rounds, last); ++r) {
    ::y42::naming::MountEntry entry = (*all)->Resolution;
    const size_t begin = r * kMaxDirectoryDials;
    entry.Servers.assign(servers.begin() + begin,
                         servers.begin() + std::min(servers.size(), begin + kMaxDirectoryDials));
    // Tried once: a round whose addresses refuse at once gives way to the
    // next at once instead of retrying until its deadline.
    yrpc::CallOpts opts{std::make_shared<::y42::options::Preresolved>(std::move(entry)),
                        std::make_shared<::y42::options::NoRetry>()};
    auto [cctx, cancel] = context::WithTimeout(ctx, kDirectoryCallTimeout);
    out = call(cctx, opts);
    cancel();
    if (out.ok() || !unreached(ctx, out.error())) return out;
  }
  if (more) *more = std::min(rounds, last) < rounds;
  return out;
}

}  // namespace

dirClient::dirClient(std::vector<std::string> dirAddrs, const std::string& heardFrom)
    : dirAddrs_(std::move(dirAddrs)) {
  std::sort(dirAddrs_.begin(), dirAddrs_.end());
  dirAddrs_.erase(std::unique(dirAddrs_.begin(), dirAddrs_.end()), dirAddrs_.end());
  if (!heardFrom.empty()) {
    const std::optional<std::array<uint8_t, 16>> from = ipBytes(heardFrom);
    if (from) {
      std::stable_partition(dirAddrs_.begin(), dirAddrs_.end(), [&](const std::string& a) {
        return ipBytes(directoryHost(a)) == from;
      });
    }
  }
  if (dirAddrs_.size() > kMaxDirectoryAddresses) dirAddrs_.resize(kMaxDirectoryAddresses);
}

base::Result<AdInfo> dirClient::Lookup(const context::Ptr& ctx, const ydisc::AdId& id) const {
  return inRounds<AdInfo>(
      ctx, *this, 0, SIZE_MAX, nullptr, [&](const context::Ptr& cctx, const yrpc::CallOpts& opts) {
        return DirectoryClientStub(::y42::GetClient(cctx), "").Lookup(cctx, id, opts);
      });
}

base::Result<AdInfo> dirClient::LookupRound(const context::Ptr& ctx, const ydisc::AdId& id,
                                            size_t round, bool* more) const {
  return inRounds<AdInfo>(
      ctx, *this, round, round + 1, more,
      [&](const context::Ptr& cctx, const yrpc::CallOpts& opts) {
        return DirectoryClientStub(::y42::GetClient(cctx), "").Lookup(cctx, id, opts);
      });
}

base::Result<::y42::ydl::Bytes> dirClient::GetAttachment(const context::Ptr& ctx,
                                                         const ydisc::AdId& id,
                                                         const std::string& name) const {
  return inRounds<::y42::ydl::Bytes>(
      ctx, *this, 0, SIZE_MAX, nullptr, [&](const context::Ptr& cctx, const yrpc::CallOpts& opts) {
        return DirectoryClientStub(::y42::GetClient(cctx), "").GetAttachment(cctx, id, name, opts);
      });
}

}  // namespace x::ref::lib::discovery::internal
