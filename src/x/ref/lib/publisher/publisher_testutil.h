// A namespace for publisher tests and benchmarks: it records every Mount and
// Unmount, fails them on demand, and can hold them until released. The
// other operations are not used by the publisher and fail.
//
//   auto ns = std::make_shared<publisher::testutil::fakeNamespace>();
//   ns->FailMount(yerror::ErrNoExist.New(nullptr));
//   ns->Hold();                  // calls now wait in the namespace...
//   ns->Entered().Recv();        // ...a call has arrived
//   ns->Release();
#ifndef X_REF_LIB_PUBLISHER_PUBLISHER_TESTUTIL_H_
#define X_REF_LIB_PUBLISHER_PUBLISHER_TESTUTIL_H_

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "y42/namespace/namespace.h"
#include "y42/naming/namespace_opt.h"
#include "y42/options/options.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::publisher::testutil {

class fakeNamespace final : public y42::namespace_::T {
 public:
  struct Call {
    std::string op;  // "Mount" or "Unmount"
    std::string name;
    std::string server;
    base::Duration ttl;    // Mount only
    uint32_t flags = 0;    // Mount only
    bool noRetry = false;  // an options::NoRetry was given
    bool operator==(const Call&) const = default;
    friend void PrintTo(const Call& c, std::ostream* os) {
      *os << c.op << "(" << c.name << ", " << c.server << ", " << c.ttl.String() << ", " << c.flags
          << (c.noRetry ? ", NoRetry)" : ")");
    }
  };

  // When set (empty: succeed), every later Mount / Unmount fails with err.
  void FailMount(base::Error err) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    mountErr_ = std::move(err);
  }
  void FailUnmount(base::Error err) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    unmountErr_ = std::move(err);
  }
  // Whether Calls keeps the calls (on at first).
  void RecordCalls(bool on) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    record_ = on;
  }
  // From now on each call, once recorded, sends its Call on Entered() and
  // waits until Release.
  void Hold() EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    gate_ = base::NewSignal();
  }
  void Release() EXCLUDES(mu_) {
    base::SignalPtr g;
    {
      base::MutexLock l(&mu_);
      g = std::move(gate_);
      gate_ = nullptr;
    }
    if (g) g->Close();
  }
  const base::Chan<Call>& Entered() const { return entered_; }

  std::vector<Call> Calls() const EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return calls_;
  }
  // The calls of one kind, sorted (the publisher makes them in no fixed
  // order).
  std::vector<Call> Sorted(const std::string& op) const {
    std::vector<Call> out;
    for (Call& c : Calls()) {
      if (c.op == op) out.push_back(std::move(c));
    }
    std::sort(out.begin(), out.end(), [](const Call& a, const Call& b) {
      return std::tie(a.name, a.server) < std::tie(b.name, b.server);
    });
    return out;
  }

  base::Error Mount(const y42::context::Ptr&, const std::string& name, const std::string& server,
                    base::Duration ttl, const y42::naming::NamespaceOpts& opts) override {
    return record({"Mount", name, server, ttl, y42::naming::MountFlagsOf(opts), noRetry(opts)},
                  true);
  }
  base::Error Unmount(const y42::context::Ptr&, const std::string& name, const std::string& server,
                      const y42::naming::NamespaceOpts& opts) override {
    return record({"Unmount", name, server, base::Duration(), 0, noRetry(opts)}, false);
  }

  y42::naming::CacheCtls CacheCtl(const y42::naming::CacheCtls&) override { return {}; }
  base::Error Delete(const y42::context::Ptr& ctx, const std::string&, bool,
                     const y42::naming::NamespaceOpts&) override {
    return unused(ctx);
  }
  bool FlushCacheEntry(const y42::context::Ptr&, const std::string&) override { return false; }
  base::Result<y42::namespace_::PermissionsAndVersion> GetPermissions(
      const y42::context::Ptr& ctx, const std::string&,
      const y42::naming::NamespaceOpts&) override {
    return unused(ctx);
  }
  base::Result<base::Chan<y42::naming::GlobReply>> Glob(
      const y42::context::Ptr& ctx, const std::string&,
      const y42::naming::NamespaceOpts&) override {
    return unused(ctx);
  }
  base::Result<y42::naming::MountEntry> Resolve(const y42::context::Ptr& ctx, const std::string&,
                                                const y42::naming::NamespaceOpts&) override {
    return unused(ctx);
  }
  base::Result<y42::naming::MountEntry> ResolveToMountTable(
      const y42::context::Ptr& ctx, const std::string&,
      const y42::naming::NamespaceOpts&) override {
    return unused(ctx);
  }
  std::vector<std::string> Roots() override { return {}; }
  base::Error SetPermissions(const y42::context::Ptr& ctx, const std::string&,
                             const y42::security::access::Permissions&, const std::string&,
                             const y42::naming::NamespaceOpts&) override {
    return unused(ctx);
  }
  base::Error SetRoots(const std::vector<std::string>&) override { return unused(nullptr); }
  base::Result<y42::naming::MountEntry> ShallowResolve(const y42::context::Ptr& ctx,
                                                       const std::string&,
                                                       const y42::naming::NamespaceOpts&) override {
    return unused(ctx);
  }

 private:
  static bool noRetry(const y42::naming::NamespaceOpts& opts) {
    return std::any_of(opts.begin(), opts.end(), [](const auto& o) {
      return dynamic_cast<const y42::options::NoRetry*>(o.get()) != nullptr;
    });
  }
  static base::Error unused(const y42::context::Ptr& ctx) {
    return y42::yerror::ErrNotImplemented.New(ctx);
  }

  base::Error record(Call c, bool isMount) EXCLUDES(mu_) {
    base::SignalPtr gate;
    base::Error err;
    {
      base::MutexLock l(&mu_);
      if (record_) calls_.push_back(c);
      gate = gate_;
      err = isMount ? mountErr_ : unmountErr_;
    }
    if (gate) {
      entered_.Send(std::move(c));
      gate->Wait();
    }
    return err;
  }

  mutable base::Mutex mu_;
  bool record_ GUARDED_BY(mu_) = true;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  base::Error mountErr_ GUARDED_BY(mu_);
  base::Error unmountErr_ GUARDED_BY(mu_);
  base::SignalPtr gate_ GUARDED_BY(mu_);
  // Room for every call a test holds.
  const base::Chan<Call> entered_{1024};
};

}  // namespace x::ref::lib::publisher::testutil

#endif  // X_REF_LIB_PUBLISHER_PUBLISHER_TESTUTIL_H_
