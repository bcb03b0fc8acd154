// The runtime's namespace client: the implementation of y42::namespace_::T.
// Every operation is a sequence of RPC calls to mount tables, made through
// the RPC client found in the caller's context (y42::GetClient), starting at
// the namespace roots; resolution answers are kept in a time-to-live cache
// (cache.h) that CacheCtl can switch off.
//
//   base::Result<std::shared_ptr<Namespace>> ns = Namespace::New({"/mt.example:8101"});
//   base::Result<y42::naming::MountEntry> e = (*ns)->Resolve(ctx, "a/b", {});
//
// Glob walks the mount tables on threads of its own (glob_walk.cc): a walk ends
// when its reply stream has been read to the end, or when the caller's
// context ends.
//
// A client is shared by all threads of the process. mu_ guards the roots and
// the reference to the cache; the cache has its own lock, taken after mu_ is
// released. No lock is held while a mount table is called. The depth limits
// are plain values, set before the client is shared.
#ifndef X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_H_
#define X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_H_

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/namespace/namespace.h"
#include "y42/rpc/call_model.h"
#include "y42/security/blessing_pattern.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::naming::namespace_ {

namespace ynaming = ::y42::naming;
class cache;

// Raised by New and SetRoots; the parameter is the whole list.
extern const y42::yerror::ErrorDef<std::vector<std::string>> errNotRootedName;
// A resolution step whose entry has no server left to ask.
extern const y42::yerror::ErrorDef<> errNoServers;

// Module start-up: registers the errors. Idempotent and thread-safe.
void Init();

// What the runtime may call on the client it made, to use another in its
// place.
using Factory = std::function<base::Result<std::shared_ptr<y42::namespace_::T>>(
    const y42::context::Ptr& ctx, std::shared_ptr<y42::namespace_::T> ns,
    const std::vector<std::string>& roots)>;

// The entry at which resolution and glob of a name start.
struct rootEntry {
  ynaming::MountEntry entry;
  bool rooted = false;
  // The blessing pattern the name gave for its first server ("__(p)/..."),
  // empty for none: the calls to that server must find it matched.
  y42::security::BlessingPattern pattern;
};

class Namespace final : public y42::namespace_::T {
 public:
  static constexpr int kDefaultMaxResolveDepth = 32;
  static constexpr int kDefaultMaxRecursiveGlobDepth = 10;

  // Fails with errNotRootedName when a root has no address. The cache is off
  // when the environment variable "Y42_DISABLE_NS_CACHE" is non-empty.
  // `clock` (null: the system clock) drives deadlines and the cache.
  static base::Result<std::shared_ptr<Namespace>> New(const std::vector<std::string>& roots,
                                                      base::Clock* clock = nullptr);

  // A negative value leaves that limit unchanged. Not thread-safe: call it
  // before the client is shared.
  void SetDepthLimits(int resolve, int glob);

  ynaming::CacheCtls CacheCtl(const ynaming::CacheCtls& ctls) override EXCLUDES(mu_);
  base::Error Delete(const y42::context::Ptr& ctx, const std::string& name, bool delete_subtree,
                     const ynaming::NamespaceOpts& opts) override;
  bool FlushCacheEntry(const y42::context::Ptr& ctx, const std::string& name) override;
  base::Result<y42::namespace_::PermissionsAndVersion> GetPermissions(
      const y42::context::Ptr& ctx, const std::string& name,
      const ynaming::NamespaceOpts& opts) override;
  base::Result<base::Chan<ynaming::GlobReply>> Glob(const y42::context::Ptr& ctx,
                                                    const std::string& pattern,
                                                    const ynaming::NamespaceOpts& opts) override;
  base::Error Mount(const y42::context::Ptr& ctx, const std::string& name,
                    const std::string& server, base::Duration ttl,
                    const ynaming::NamespaceOpts& opts) override;
  base::Result<ynaming::MountEntry> Resolve(const y42::context::Ptr& ctx, const std::string& name,
                                            const ynaming::NamespaceOpts& opts) override;
  base::Result<ynaming::MountEntry> ResolveToMountTable(
      const y42::context::Ptr& ctx, const std::string& name,
      const ynaming::NamespaceOpts& opts) override;
  std::vector<std::string> Roots() override EXCLUDES(mu_);
  base::Error SetPermissions(const y42::context::Ptr& ctx, const std::string& name,
                             const y42::security::access::Permissions& perms,
                             const std::string& version,
                             const ynaming::NamespaceOpts& opts) override;
  base::Error SetRoots(const std::vector<std::string>& roots) override EXCLUDES(mu_);
  base::Result<ynaming::MountEntry> ShallowResolve(const y42::context::Ptr& ctx,
                                                   const std::string& name,
                                                   const ynaming::NamespaceOpts& opts) override;
  base::Error Unmount(const y42::context::Ptr& ctx, const std::string& name,
                      const std::string& server, const ynaming::NamespaceOpts& opts) override;

  // Internals, open to the tests of this module.
  rootEntry rootMountEntry(const std::string& name) EXCLUDES(mu_);
  std::vector<std::string> rootName(const std::string& name) EXCLUDES(mu_);
  std::shared_ptr<cache> currentCache() EXCLUDES(mu_);

 private:
  Namespace(std::vector<std::string> roots, std::shared_ptr<cache> c, base::Clock* clock);

  // The last mount table on the name's path, and whether it is the root
  // entry (whose calls carry the name's blessing pattern).
  struct mountTable {
    ynaming::MountEntry entry;
    bool atRoot = false;
  };
  base::Result<mountTable> resolveToMountTable(const y42::context::Ptr& ctx,
                                               const std::string& name,
                                               const ynaming::NamespaceOpts& opts);
  base::Result<ynaming::MountEntry> resolveLoop(const y42::context::Ptr& ctx,
                                                const std::string& name,
                                                const ynaming::NamespaceOpts& opts);
  base::Result<ynaming::MountEntry> resolveAgainstMountTable(const y42::context::Ptr& ctx,
                                                             y42::rpc::Client& client,
                                                             const ynaming::MountEntry& e,
                                                             const y42::rpc::CallOpts& opts);
  base::Result<ynaming::MountEntry> shallowResolve(const y42::context::Ptr& ctx,
                                                   const std::string& name,
                                                   const ynaming::NamespaceOpts& opts);
  bool flushCacheEntry(const y42::context::Ptr& ctx, cache& c, const std::string& name,
                       std::set<std::string>& visited);
  // Resolves the name to its mount table, calls the method there and forgets
  // the cached resolutions below that table.
  base::Error callMountTable(const y42::context::Ptr& ctx, const std::string& name,
                             const std::string& method, std::vector<y42::ydl::ReflectValue> in,
                             std::vector<y42::ydl::ReflectValue> results,
                             const ynaming::NamespaceOpts& opts);
  void forget(const y42::context::Ptr& ctx, const ynaming::MountEntry& me);
  // Glob without the call logging: checks the pattern and starts the walk.
  base::Result<base::Chan<ynaming::GlobReply>> startGlob(const y42::context::Ptr& ctx,
                                                         const std::string& pattern,
                                                         const ynaming::NamespaceOpts& opts);

  base::Clock* const clock_;  // constant
  int maxResolveDepth_ = kDefaultMaxResolveDepth;
  int maxRecursiveGlobDepth_ = kDefaultMaxRecursiveGlobDepth;
  base::SharedMutex mu_;
  std::vector<std::string> roots_ GUARDED_BY(mu_);
  std::shared_ptr<cache> cache_ GUARDED_BY(mu_);
};

}  // namespace x::ref::runtime::internal::naming::namespace_

#endif  // X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_H_
