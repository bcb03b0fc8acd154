/*
 * Holds the state that namespace operations share, namely the roots, the cache, the clock and the
 * depth limits, together with helpers that prepare calls to mount tables and classify their
 * errors. A name enters through rootMountEntry, which splits off a blessing pattern and yields the
 * servers to ask first. Call options are then derived from the namespace options, and the pattern
 * is added as an extra check on the server. The mutex mu_ guards roots_ and cache_; readers copy
 * what they need under it and work on the copy after releasing it.
 */
#include "x/ref/runtime/internal/naming/namespace/namespace.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "x/ref/lib/apilog/apilog.h"
#include "x/ref/runtime/internal/naming/namespace/cache.h"
#include "x/ref/runtime/internal/naming/namespace/common.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/errors.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/rpc/errors.h"
#include "y42/runtime.h"
#include "y42/security/authorizer.h"
#include "y42/security/call.h"
#include "y42/security/init.h"
#include "y42/security/names.h"
#include "y42/security/pattern.h"

namespace x::ref::runtime::internal::naming::namespace_ {

namespace yerror = ::y42::yerror;
namespace options = ::y42::options;
namespace security = ::y42::security;
namespace context = ::y42::context;
namespace apilog = ::x::ref::lib::apilog;

constexpr yerror::Package kPkg{"yx/x/ref/runtime/internal/naming/namespace"};
const yerror::ErrorDef<std::vector<std::string>> errNotRootedName{
    kPkg, "errNotRootedName", yerror::NoRetry,
    "{1:}{2:} At least one root is not a rooted name{:_}"};
const yerror::ErrorDef<> errNoServers{kPkg, "errNoServers", yerror::NoRetry,
                                      "{1} {2} No servers found to resolve query {_}"};

// May be called repeatedly and from several threads: call_once runs the body once, and concurrent
// callers wait until it has finished. The packages used here are initialised before this one
// registers its own errors.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ynaming::Init();
    security::Init();
    y42::rpc::Init();
    yerror::RegisterAll({&errNotRootedName, &errNoServers});
  });
}

namespace {

// Lets a call through only when the server's blessings match the pattern,
// and then asks the authorizer held, if any.
class patternAuthorizer final : public security::Authorizer {
 public:
  patternAuthorizer(security::BlessingPattern p, std::shared_ptr<const security::Authorizer> next)
      : pattern_(std::move(p)), next_(std::move(next)) {}
  base::Error Authorize(const context::Ptr& ctx, const security::Call& call) const override {
    // The pattern is tested first, so on a mismatch the held authorizer is not consulted. Both
    // must agree for the call to pass; without a held authorizer the pattern alone decides.
    auto [names, rejected] = security::RemoteBlessingNames(ctx, &call);
    if (!pattern_.MatchedBy(names)) {
      return security::NewErrAuthorizationFailed(ctx, names, rejected, {pattern_});
    }
    return next_ != nullptr ? next_->Authorize(ctx, call) : base::Error();
  }

 private:
  const security::BlessingPattern pattern_;
  const std::shared_ptr<const security::Authorizer> next_;
};

std::shared_ptr<cache> newCache(base::Clock* clock, bool disabled) {
  if (disabled) return std::make_shared<nullCache>();
  return std::make_shared<ttlCache>(clock);
}

}  // namespace

// An empty list counts as rooted, so SetRoots({}) succeeds and leaves the namespace without roots.
bool rooted(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (ynaming::SplitAddressName(n).first.empty()) return false;
  }
  return true;
}

// Compares error IDs, not texts, so the message and its parameters do not matter. Success gives
// false, as does an access error, which a glob therefore still reports.
bool notAnMT(const base::Error& err) {
  if (!err) return false;
  yerror::ID id = yerror::IDOf(err);
  return id == yerror::ErrBadArg.ID || id == yerror::ErrNoExist.ID ||
         id == yerror::ErrUnknownMethod.ID || id == yerror::ErrUnknownSuffix.ID ||
         id == errNoServers.ID || id == yerror::ErrBadProtocol.ID;
}

// A deadline already on the context is kept, however distant, and paired with a cancel that does
// nothing. Callers can thus always call the cancel function without ending a context they do not
// own.
std::pair<context::Ptr, context::CancelFunc> withTimeout(const context::Ptr& ctx) {
  if (context::Deadline(ctx).has_value()) return {ctx, [] {}};
  return context::WithTimeout(ctx, 30 * base::Second);
}

y42::rpc::CallOpts getCallOpts(const ynaming::NamespaceOpts& opts) {
  y42::rpc::CallOpts out;
  for (const auto& o : opts) {
    // An authorizer meant for name resolution becomes the server authorizer of the call. Other
    // options pass through if they are also call options, and the rest are dropped.
    if (const auto* a = dynamic_cast<const options::NameResolutionAuthorizer*>(o.get())) {
      out.push_back(std::make_shared<options::ServerAuthorizer>(a->Held));
    } else if (auto c = std::dynamic_pointer_cast<const y42::rpc::CallOpt>(o)) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

y42::rpc::CallOpts withServerPattern(y42::rpc::CallOpts opts,
                                     const security::BlessingPattern& pattern) {
  if (pattern.empty()) return opts;
  for (auto& o : opts) {
    if (const auto* a = dynamic_cast<const options::ServerAuthorizer*>(o.get())) {
      // The new authorizer wraps the one already held instead of replacing it, so the pattern
      // narrows who is accepted. It is fully built before o is assigned, since that assignment may
      // destroy the object a points to.
      o = std::make_shared<options::ServerAuthorizer>(
          std::make_shared<patternAuthorizer>(pattern, a->Held));
      return opts;
    }
  }
  opts.push_back(std::make_shared<options::ServerAuthorizer>(
      std::make_shared<patternAuthorizer>(pattern, nullptr)));
  return opts;
}

base::Result<std::shared_ptr<y42::rpc::Client>> clientOf(const context::Ptr& ctx) {
  std::shared_ptr<y42::rpc::Client> c = y42::GetClient(ctx);
  if (c == nullptr) return yerror::ErrBadState.New(ctx, "no RPC client in the context");
  return c;
}

bool hasEndpointPrefix(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  // Without a slash, find returns npos and substr takes the whole name, so a bare endpoint is
  // recognised too.
  return ynaming::ParseEndpoint(name.substr(0, name.find('/'))).ok();
}

// Name a, servers /mt1 and /mt2 and the mount table flag give "{a [/mt1 /mt2] mt}".
std::string entryText(const ynaming::MountEntry& e) {
  std::string out = "{" + e.Name + " [";
  for (size_t i = 0; i < e.Servers.size(); ++i) {
    if (i > 0) out += " ";
    out += e.Servers[i].Server;
  }
  out += "]";
  if (e.ServesMountTable) out += " mt";
  if (e.IsLeaf) out += " leaf";
  return out + "}";
}

Namespace::Namespace(std::vector<std::string> roots, std::shared_ptr<cache> c, base::Clock* clock)
    : clock_(clock != nullptr ? clock : base::SystemClock()),
      roots_(std::move(roots)),
      cache_(std::move(c)) {}

base::Result<std::shared_ptr<Namespace>> Namespace::New(const std::vector<std::string>& roots,
                                                        base::Clock* clock) {
  if (!rooted(roots)) return errNotRootedName.New(nullptr, roots);
  const char* env = std::getenv("Y42_DISABLE_NS_CACHE");
  // Any non-empty value disables the cache, even "0"; unset or empty leaves it on.
  bool disabled = env != nullptr && env[0] != '\0';
  return std::shared_ptr<Namespace>(new Namespace(roots, newCache(clock, disabled), clock));
}

// A negative argument leaves that limit unchanged, while 0 is a real limit: (-1, 3) sets only the
// glob limit.
void Namespace::SetDepthLimits(int resolve, int glob) {
  if (resolve >= 0) maxResolveDepth_ = resolve;
  if (glob >= 0) maxRecursiveGlobDepth_ = glob;
}

base::Error Namespace::SetRoots(const std::vector<std::string>& roots) {
  auto done = apilog::LogCallf(nullptr, "roots...=%v", roots);
  base::Error err;
  if (!rooted(roots)) {
    err = errNotRootedName.New(nullptr, roots);
  } else {
    base::WriterLock l(mu_);
    roots_ = roots;
  }
  done(nullptr, "");
  return err;
}

std::vector<std::string> Namespace::Roots() {
  base::ReaderLock l(mu_);
  return roots_;
}

// The returned pointer shares ownership, so a cache that CacheCtl swaps out stays alive until its
// current users are done.
std::shared_ptr<cache> Namespace::currentCache() {
  base::ReaderLock l(mu_);
  return cache_;
}

ynaming::CacheCtls Namespace::CacheCtl(const ynaming::CacheCtls& ctls) {
  auto done = apilog::LogCallf(nullptr, "ctls...=%v", ctls);
  for (const auto& c : ctls) {
    const auto* d = dynamic_cast<const ynaming::DisableCache*>(c.get());
    if (d == nullptr) continue;
    base::WriterLock l(mu_);
    // Swaps only on a real change, so asking for caching when it is already on keeps the cached
    // entries. Turning it off and on again starts with an empty cache.
    if (cache_->isNull() != d->Value) cache_ = newCache(clock_, d->Value);
  }
  ynaming::CacheCtls in_force;
  {
    base::ReaderLock l(mu_);
    if (cache_->isNull()) in_force.push_back(std::make_shared<ynaming::DisableCache>(true));
  }
  done(nullptr, "");
  return in_force;
}

// With roots /mt0 and /mt1, a/b gives /mt0/a/b and /mt1/a/b. A rooted name is returned alone, and
// no roots give an empty list.
std::vector<std::string> Namespace::rootName(const std::string& name) {
  std::string clean = ynaming::Clean(name);
  if (!ynaming::SplitAddressName(clean).first.empty()) return {clean};
  base::ReaderLock l(mu_);
  std::vector<std::string> out;
  out.reserve(roots_.size());
  for (const std::string& r : roots_) out.push_back(ynaming::Join(r, clean));
  return out;
}

rootEntry Namespace::rootMountEntry(const std::string& name) {
  rootEntry r;
  // For __(alice)/a/b the pattern is alice and the rest is a/b. Having no address, it gets all the
  // roots as servers.
  auto [pattern, rest] = security::SplitPatternName(ynaming::Clean(name));
  r.pattern = std::move(pattern);
  y42::ydlroot::time::Deadline deadline{clock_->Now().Add(base::Hour)};
  auto [address, suffix] = ynaming::SplitAddressName(rest);
  r.entry.ServesMountTable = true;
  if (address.empty()) {
    r.entry.Name = rest;
    base::ReaderLock l(mu_);
    for (const std::string& root : roots_) r.entry.Servers.push_back({root, deadline});
    return r;
  }
  // An address that parses as an endpoint says itself whether it serves a mount table; otherwise
  // the assumption made above stands.
  if (auto ep = ynaming::ParseEndpoint(address); ep.ok()) {
    r.entry.ServesMountTable = ep->ServesMountTable;
  }
  r.entry.Name = suffix;
  // Joining with an empty name restores the rooted form, so /mt0/a gives server /mt0 and name a,
  // the same shape as a configured root.
  r.entry.Servers.push_back({ynaming::JoinAddressName(address, ""), deadline});
  r.rooted = true;
  return r;
}

}  // namespace x::ref::runtime::internal::naming::namespace_
