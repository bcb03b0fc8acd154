// Mount, unmount, delete and permissions: one call to the last mount table
// on the name's path, after which the cached resolutions below that table
// are forgotten, whether or not the call succeeded.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "x/ref/lib/apilog/apilog.h"
#include "x/ref/runtime/internal/naming/namespace/cache.h"
#include "x/ref/runtime/internal/naming/namespace/common.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/runtime.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::naming::namespace_ {

namespace yerror = ::y42::yerror;
namespace options = ::y42::options;
namespace context = ::y42::context;
namespace ydl = ::y42::ydl;
namespace apilog = ::x::ref::lib::apilog;
namespace access = ::y42::security::access;

namespace {

// Whole seconds, the fraction dropped, within the unsigned 32-bit range.
uint32_t ttlSeconds(base::Duration ttl) {
  // Integer division truncates toward zero, so 90.7 s gives 90 and 999 ms gives 0. A negative
  // duration such as -5 s would become a huge count if cast, so it is sent as 0.
  int64_t s = ttl.Nanoseconds() / base::Second.Nanoseconds();
  if (s < 0) return 0;
  // The comparison is made in 64 bits, before the cast, so 5,000,000,000 s is sent as
  // 4,294,967,295 instead of wrapping to 705,032,704.
  return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(s);
}

}  // namespace

// Turns the resolved entry back into full names, one for each server: servers /mt1 and /mt2 with
// the name b/c give /mt1/b/c and /mt2/b/c. The cache comes from currentCache(), so mu_ is already
// released when the cache does its work. An entry without servers yields an empty list.
void Namespace::forget(const context::Ptr& ctx, const ynaming::MountEntry& me) {
  std::vector<std::string> names;
  names.reserve(me.Servers.size());
  for (const ynaming::MountedServer& s : me.Servers) {
    names.push_back(ynaming::JoinAddressName(s.Server, me.Name));
  }
  currentCache()->forget(ctx, names);
}

// Mount, Unmount, Delete and both permission methods run through here and differ only in the
// method name and the values they pass. If the name does not resolve, or the context has no
// client, the error is returned early: the method is not called and the cache is not told to
// forget anything.
base::Error Namespace::callMountTable(const context::Ptr& ctx, const std::string& name,
                                      const std::string& method, std::vector<ydl::ReflectValue> in,
                                      std::vector<ydl::ReflectValue> results,
                                      const ynaming::NamespaceOpts& opts) {
  base::Result<mountTable> mt = resolveToMountTable(ctx, name, opts);
  if (!mt.ok()) return mt.error();
  base::Result<std::shared_ptr<y42::rpc::Client>> client = clientOf(ctx);
  if (!client.ok()) return client.error();
  y42::rpc::CallOpts callOpts = getCallOpts(opts);
  // A pattern written in the name, as in __(alice)/a, speaks only for the root server. When
  // resolution went past the root, applying it would test the blessings of a different server, so
  // it is left out.
  if (mt->atRoot) callOpts = withServerPattern(std::move(callOpts), rootMountEntry(name).pattern);
  callOpts.push_back(std::make_shared<options::Preresolved>(mt->entry));
  auto [callCtx, cancel] = withTimeout(ctx);
  base::Error err =
      (*client)->Call(callCtx, name, method, std::move(in), std::move(results), callOpts);
  // Releases the timeout context once Call has returned. When the caller brought its own deadline
  // this is a no-op, so the caller's context is not cancelled.
  cancel();
  // Done before the error is looked at, because a failed call may still have changed the table,
  // for example when it times out after the server has acted. Keeping the old resolutions could
  // then give stale answers.
  forget(ctx, mt->entry);
  return err;
}

base::Error Namespace::Mount(const context::Ptr& ctx, const std::string& name,
                             const std::string& server, base::Duration ttl,
                             const ynaming::NamespaceOpts& opts) {
  auto done = apilog::LogCallf(ctx, "name=%.10s...,server=%.10s...,ttl=%v,opts...=%v", name, server,
                               ttl, opts);
  std::string s = server;
  uint32_t secs = ttlSeconds(ttl);
  ynaming::MountFlag flags = ynaming::MountFlagsOf(opts);
  base::Error err = callMountTable(
      ctx, name, "Mount",
      {ydl::ReflectValue::Of(s), ydl::ReflectValue::Of(secs), ydl::ReflectValue::Of(flags)}, {},
      opts);
  logV(ctx, 1, "Mount(%s, %q) -> %v", name, server, err);
  done(ctx, "");
  return err;
}

base::Error Namespace::Unmount(const context::Ptr& ctx, const std::string& name,
                               const std::string& server, const ynaming::NamespaceOpts& opts) {
  auto done = apilog::LogCallf(ctx, "name=%.10s...,server=%.10s...,opts...=%v", name, server, opts);
  std::string s = server;
  base::Error err = callMountTable(ctx, name, "Unmount", {ydl::ReflectValue::Of(s)}, {}, opts);
  logV(ctx, 1, "Unmount(%s, %s) -> %v", name, server, err);
  done(ctx, "");
  return err;
}

base::Error Namespace::Delete(const context::Ptr& ctx, const std::string& name, bool delete_subtree,
                              const ynaming::NamespaceOpts& opts) {
  auto done = apilog::LogCallf(ctx, "name=%.10s...,deleteSubtree=%v,opts...=%v", name,
                               delete_subtree, opts);
  bool subtree = delete_subtree;
  base::Error err = callMountTable(ctx, name, "Delete", {ydl::ReflectValue::Of(subtree)}, {}, opts);
  logV(ctx, 1, "Remove(%s, %v) -> %v", name, delete_subtree, err);
  done(ctx, "");
  return err;
}

base::Error Namespace::SetPermissions(const context::Ptr& ctx, const std::string& name,
                                      const access::Permissions& perms, const std::string& version,
                                      const ynaming::NamespaceOpts& opts) {
  // The permissions are not logged.
  auto done = apilog::LogCallf(ctx, "name=%.10s...,perms=,version=%.10s...,opts...=%v", name,
                               version, opts);
  access::Permissions p = perms;
  std::string v = version;
  base::Error err = callMountTable(ctx, name, "SetPermissions",
                                   {ydl::ReflectValue::Of(p), ydl::ReflectValue::Of(v)}, {}, opts);
  logV(ctx, 1, "SetPermissions(%s, %v, %s) -> %v", name, perms, version, err);
  done(ctx, "");
  return err;
}

base::Result<y42::namespace_::PermissionsAndVersion> Namespace::GetPermissions(
    const context::Ptr& ctx, const std::string& name, const ynaming::NamespaceOpts& opts) {
  auto done = apilog::LogCallf(ctx, "name=%.10s...,opts...=%v", name, opts);
  y42::namespace_::PermissionsAndVersion out;
  // Perms and Version are handed over as result slots for the call to fill, in that order, which
  // is why out is declared before the call.
  base::Error err =
      callMountTable(ctx, name, "GetPermissions", {},
                     {ydl::ReflectValue::Of(out.Perms), ydl::ReflectValue::Of(out.Version)}, opts);
  logV(ctx, 1, "GetPermissions(%s) -> (%v, %v, %v)", name, out.Perms, out.Version, err);
  done(ctx, "perms=,version=%.10s...,err=%v", out.Version, err);
  // On failure the slots may hold nothing or only part of an answer, so out is dropped and the
  // error alone is returned.
  if (err) return err;
  return out;
}

}  // namespace x::ref::runtime::internal::naming::namespace_
