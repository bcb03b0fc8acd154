// The namespace: turns object names into the servers that serve them by
// asking mount tables, mounts and unmounts servers under names, deletes
// names, keeps the permissions of names, and globs the name space. T is the
// interface; the runtime's client (x/ref/runtime/internal/naming/namespace)
// implements it and is shared by every thread of the process.
//
//   base::Result<naming::MountEntry> e = ns->Resolve(ctx, "a/b", {});
//   if (e.ok()) for (const std::string& n : e->Names()) Call(n);
//   base::Error err = ns->Mount(ctx, "a/b", "/host:1234", 80 * base::Second,
//                               {std::make_shared<naming::ServesMountTable>(true)});
#ifndef Y42_NAMESPACE_NAMESPACE_H_
#define Y42_NAMESPACE_NAMESPACE_H_

#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "y42/context/context_fwd.h"
#include "y42/naming/glob_reply.h"
#include "y42/naming/namespace_opt.h"
#include "y42/security/access/types.h"

namespace y42::namespace_ {

// Permissions of a name with the version they were read at.
struct PermissionsAndVersion {
  security::access::Permissions Perms;
  std::string Version;
};

class T {
 public:
  virtual ~T() = default;

  // Applies the controls in order (naming::DisableCache switches the
  // resolution cache) and reports the controls in force.
  virtual naming::CacheCtls CacheCtl(const naming::CacheCtls& ctls) = 0;
  // Deletes the name at its mount table; with delete_subtree, the names below
  // it too.
  virtual base::Error Delete(const context::Ptr& ctx, const std::string& name, bool delete_subtree,
                             const naming::NamespaceOpts& opts) = 0;
  // Removes what the resolution cache holds for the name; true when
  // something was removed.
  virtual bool FlushCacheEntry(const context::Ptr& ctx, const std::string& name) = 0;
  virtual base::Result<PermissionsAndVersion> GetPermissions(const context::Ptr& ctx,
                                                             const std::string& name,
                                                             const naming::NamespaceOpts& opts) = 0;
  // Streams one reply per matching name or per failure; the channel closes
  // when the walk ends. Read it until it closes; a caller that stops early
  // ends its context, which ends the walk and closes the channel.
  virtual base::Result<base::Chan<naming::GlobReply>> Glob(const context::Ptr& ctx,
                                                           const std::string& pattern,
                                                           const naming::NamespaceOpts& opts) = 0;
  // Mounts server under name for ttl; the flag options (naming::ReplaceMount,
  // naming::ServesMountTable, naming::IsLeaf) select the mount flags.
  virtual base::Error Mount(const context::Ptr& ctx, const std::string& name,
                            const std::string& server, base::Duration ttl,
                            const naming::NamespaceOpts& opts) = 0;
  // The entry of the server that serves the object.
  virtual base::Result<naming::MountEntry> Resolve(const context::Ptr& ctx, const std::string& name,
                                                   const naming::NamespaceOpts& opts) = 0;
  // The entry of the last mount table on the name's path; its Name is the
  // part of the name that table holds.
  virtual base::Result<naming::MountEntry> ResolveToMountTable(
      const context::Ptr& ctx, const std::string& name, const naming::NamespaceOpts& opts) = 0;
  virtual std::vector<std::string> Roots() = 0;
  virtual base::Error SetPermissions(const context::Ptr& ctx, const std::string& name,
                                     const security::access::Permissions& perms,
                                     const std::string& version,
                                     const naming::NamespaceOpts& opts) = 0;
  // Replaces the roots; each must be a rooted name.
  virtual base::Error SetRoots(const std::vector<std::string>& roots) = 0;
  // One step past the last mount table on the name's path.
  virtual base::Result<naming::MountEntry> ShallowResolve(const context::Ptr& ctx,
                                                          const std::string& name,
                                                          const naming::NamespaceOpts& opts) = 0;
  // Unmounts server from name.
  virtual base::Error Unmount(const context::Ptr& ctx, const std::string& name,
                              const std::string& server, const naming::NamespaceOpts& opts) = 0;
};

}  // namespace y42::namespace_

#endif  // Y42_NAMESPACE_NAMESPACE_H_
