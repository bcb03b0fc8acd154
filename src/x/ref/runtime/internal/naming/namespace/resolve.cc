// Name resolution: steps through mount tables with "ResolveStep", each step
// answered from the cache when it can be, and the flushing of cached
// resolutions.
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "x/ref/lib/apilog/apilog.h"
#include "x/ref/runtime/internal/naming/namespace/cache.h"
#include "x/ref/runtime/internal/naming/namespace/common.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "y42/context/context.h"
#include "y42/naming/errors.h"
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

namespace {

// The entry of the first Preresolved option: nullopt when there is none, an
// entry without servers when the option holds none.
std::optional<ynaming::MountEntry> preresolved(const ynaming::NamespaceOpts& opts) {
  for (const auto& o : opts) {
    if (const auto* p = dynamic_cast<const options::Preresolved*>(o.get())) return p->Resolution;
  }
  return std::nullopt;
}

// What the steps of one resolution share: the RPC client, the call options,
// and those of the calls to the root entry, which carry the name's pattern.
struct walk {
  std::shared_ptr<y42::rpc::Client> client;
  y42::rpc::CallOpts callOpts;
  y42::rpc::CallOpts rootOpts;

  // Pass 0 is the step that asks the root entry's servers; later passes reach servers named by
  // mount tables, to which the pattern in the name does not apply.
  const y42::rpc::CallOpts& optsOf(int pass) const { return pass == 0 ? rootOpts : callOpts; }
};

// Fails when the context yields no RPC client, so callers run it after the exits that need no
// call.
base::Result<walk> startWalk(const context::Ptr& ctx, const ynaming::NamespaceOpts& opts,
                             const y42::security::BlessingPattern& pattern) {
  base::Result<std::shared_ptr<y42::rpc::Client>> client = clientOf(ctx);
  if (!client.ok()) return client.error();
  walk w{*client, getCallOpts(opts), {}};
  w.rootOpts = withServerPattern(w.callOpts, pattern);
  return w;
}

}  // namespace

// Makes one step: looks for a cached answer under each server of e, and only without a hit sends
// "ResolveStep" to the servers that remain, then caches what they answer. Errors are returned as
// they came, for the loops to interpret.
base::Result<ynaming::MountEntry> Namespace::resolveAgainstMountTable(
    const context::Ptr& ctx, y42::rpc::Client& client, const ynaming::MountEntry& e,
    const y42::rpc::CallOpts& opts) {
  // Held for the whole step, so that the answer is stored in the same cache that was searched,
  // even if the namespace switches to another one during the call.
  std::shared_ptr<cache> c = currentCache();
  bool changed = false;
  for (const ynaming::MountedServer& s : e.Servers) {
    // Servers that earlier failed as mount tables are passed over; changed notes that the entry
    // must be filtered before it is sent.
    if (c->isNotMT(s.Server)) {
      changed = true;
      continue;
    }
    std::string key = ynaming::JoinAddressName(s.Server, e.Name);
    if (base::Result<ynaming::MountEntry> hit = c->lookup(ctx, key); hit.ok()) {
      logV(ctx, 2, "resolveAMT %s from cache -> %v", key, hit->Names());
      return hit;
    }
  }
  ynaming::MountEntry asked = e;
  if (changed) {
    asked.Servers.clear();
    for (const ynaming::MountedServer& s : e.Servers) {
      if (!c->isNotMT(s.Server)) asked.Servers.push_back(s);
    }
  }
  // Reached when e had no servers or when each of them is marked as not a mount table; no call is
  // made then.
  if (asked.Servers.empty()) {
    logV(ctx, 2, "resolveAMT %s -> No servers", e.Name);
    return errNoServers.New(ctx);
  }
  y42::rpc::CallOpts callOpts = opts;
  // Gives the client its servers and suffix directly, so that it need not resolve the name, which
  // is the very work being done here.
  callOpts.push_back(std::make_shared<options::Preresolved>(asked));
  ynaming::MountEntry answer;
  auto [callCtx, cancel] = withTimeout(ctx);
  base::Error err = client.Call(callCtx, asked.Name, "ResolveStep", {},
                                {ydl::ReflectValue::Of(answer)}, callOpts);
  // Ends the timeout's context as soon as the call is back, on success and failure alike.
  cancel();
  if (err) {
    // Reserved names ("__debug", ...) are served by every server; a failure
    // there says nothing about whether the server is a mount table.
    if (notAnMT(err) && !asked.Name.starts_with("__")) {
      // Marks each server that was asked, so the next step that meets one of them skips it without
      // a call.
      for (const ynaming::MountedServer& s : asked.Servers) c->setNotMT(s.Server);
    }
    return err;
  }
  // The answer is stored under each server asked, so a later lookup hits whichever of them it
  // tries first.
  for (const ynaming::MountedServer& s : asked.Servers) {
    c->remember(ctx, ynaming::JoinAddressName(s.Server, asked.Name), answer);
  }
  logV(ctx, 2, "resolveAMT %s -> %v", asked.Name, entryText(answer));
  return answer;
}

// Follows mount entries from the root until one no longer serves a mount table, and returns that
// one. Each step replaces curr with the answer, whose Name is the part of the name still to be
// resolved.
base::Result<ynaming::MountEntry> Namespace::resolveLoop(const context::Ptr& ctx,
                                                         const std::string& name,
                                                         const ynaming::NamespaceOpts& opts) {
  std::optional<ynaming::MountEntry> pre = preresolved(opts);
  // The caller already knows the servers, so the name is not even looked at.
  if (pre.has_value() && !pre->Servers.empty()) return *pre;
  rootEntry root = rootMountEntry(name);
  logV(ctx, 2, "Resolve(%s) -> rootEntry %v", name, entryText(root.entry));
  // A Preresolved option without servers asks for no resolution at all: the root entry is the
  // answer, with or without servers.
  if (pre.has_value()) return root.entry;
  if (root.entry.Servers.empty()) return ynaming::ErrNoSuchName.New(ctx, name);
  base::Result<walk> w = startWalk(ctx, opts, root.pattern);
  if (!w.ok()) return w.error();
  ynaming::MountEntry curr = std::move(root.entry);
  // The bound ends walks through mount tables that lead back to each other. An entry obtained in
  // the last pass is not examined any more: with a limit of 2, the second step's answer ends in
  // the depth error even if it is no mount table.
  for (int pass = 0; pass < maxResolveDepth_; ++pass) {
    logV(ctx, 2, "Resolve(%s) loop %v", name, entryText(curr));
    if (!curr.ServesMountTable) {
      logV(ctx, 1, "Resolve(%s) -> %v", name, entryText(curr));
      return curr;
    }
    base::Result<ynaming::MountEntry> next =
        resolveAgainstMountTable(ctx, *w->client, curr, w->optsOf(pass));
    if (!next.ok()) {
      base::Error err = next.error();
      // The entry was marked as a mount table but its server does not act as one, so the walk has
      // already arrived and curr is the result.
      if (notAnMT(err)) {
        logV(ctx, 1, "Resolve(%s) -> %v", name, entryText(curr));
        return curr;
      }
      // Callers of Resolve get one ID for an unknown name, whichever kind of table reported it,
      // and the full name instead of the suffix that was asked.
      if (yerror::IDOf(err) == ynaming::ErrNoSuchNameRoot.ID) {
        err = ynaming::ErrNoSuchName.New(ctx, name);
      }
      logV(ctx, 1, "Resolve(%s) -> (%s: %v)", name, err, entryText(curr));
      return err;
    }
    curr = std::move(*next);
  }
  return ynaming::ErrResolutionDepthExceeded.New(ctx);
}

base::Result<ynaming::MountEntry> Namespace::Resolve(const context::Ptr& ctx,
                                                     const std::string& name,
                                                     const ynaming::NamespaceOpts& opts) {
  auto done = apilog::LogCallf(ctx, "name=%.10s...,opts...=%v", name, opts);
  base::Result<ynaming::MountEntry> e = resolveLoop(ctx, name, opts);
  done(ctx, "");
  // Successful results and failures of other names pass through unchanged.
  if (e.ok() || !hasEndpointPrefix(name)) return e;
  // A name that starts with an endpoint but lacks the leading "/" is almost
  // always a typing slip: say what was probably meant.
  base::Error err = yerror::Convert(yerror::IDAction{}, ctx, e.error());
  auto hint = std::make_shared<yerror::E>();
  // The hint travels as a sub-error, so the original failure remains the main error and the
  // corrected name only adds to its message.
  hint->SetMsg("/" + name);
  return yerror::AddSubErrs(
      err, nullptr, {yerror::SubErr{"Did you mean", base::Error(hint), yerror::ShowInMessage}});
}

// Finds the mount table that holds, or would hold, the name. It walks like resolveLoop but keeps
// the previous entry in last, because only the step after a table shows whether the name ends
// there. Say "a" on the root leads to table T and "a/b" is asked: if T has "b" mounted on a
// server, the next entry has an empty Name and last, {T, "b"}, is returned; if T does not know
// "b", curr, the same {T, "b"}, is returned.
base::Result<Namespace::mountTable> Namespace::resolveToMountTable(
    const context::Ptr& ctx, const std::string& name, const ynaming::NamespaceOpts& opts) {
  rootEntry root = rootMountEntry(name);
  logV(ctx, 2, "ResolveToMountTable(%s) -> rootNames %v", name, entryText(root.entry));
  if (root.entry.Servers.empty()) return ynaming::ErrNoMountTable.New(ctx);
  base::Result<walk> w = startWalk(ctx, opts, root.pattern);
  if (!w.ok()) return w.error();
  // Starting with the root entry means there is a table to return even if the first step fails.
  // The flag says that the entry is the root one, so its calls still need the name's pattern.
  mountTable last{root.entry, true};
  ynaming::MountEntry curr = std::move(root.entry);
  for (int pass = 0; pass < maxResolveDepth_; ++pass) {
    logV(ctx, 2, "ResolveToMountTable(%s) loop %v", name, entryText(curr));
    if (!curr.ServesMountTable || curr.Name.empty()) {
      logV(ctx, 1, "ResolveToMountTable(%s) -> %v", name, entryText(last.entry));
      return last;
    }
    base::Result<ynaming::MountEntry> next =
        resolveAgainstMountTable(ctx, *w->client, curr, w->optsOf(pass));
    if (next.ok()) {
      // curr must move into last before the answer overwrites it. It was the root entry only if
      // this was pass 0.
      last = {std::move(curr), pass == 0};
      curr = std::move(*next);
      continue;
    }
    yerror::ID id = yerror::IDOf(next.error());
    // A root table that does not know the name is not taken as its holder; the table before it is.
    // In pass 0 that is the root entry itself.
    if (id == ynaming::ErrNoSuchNameRoot.ID) {
      logV(ctx, 1, "ResolveToMountTable(%s) -> %v (NoSuchRoot: %v)", name, entryText(last.entry),
           entryText(curr));
      return last;
    }
    // An ordinary table answered that it lacks the name, so it is where the name would be mounted.
    if (id == ynaming::ErrNoSuchName.ID) {
      logV(ctx, 1, "ResolveToMountTable(%s) -> %v (NoSuchName: %v)", name, entryText(curr),
           entryText(curr));
      return mountTable{std::move(curr), pass == 0};
    }
    // curr turned out not to be a mount table, so the name that led to it is held by last.
    if (notAnMT(next.error())) {
      logV(ctx, 1, "ResolveToMountTable(%s) -> %v", name, entryText(last.entry));
      return last;
    }
    logV(ctx, 1, "ResolveToMountTable(%s) -> %v", name, next.error());
    return next.error();
  }
  return ynaming::ErrResolutionDepthExceeded.New(ctx);
}

base::Result<ynaming::MountEntry> Namespace::ResolveToMountTable(
    const context::Ptr& ctx, const std::string& name, const ynaming::NamespaceOpts& opts) {
  auto done = apilog::LogCallf(ctx, "name=%.10s...,opts...=%v", name, opts);
  base::Result<mountTable> mt = resolveToMountTable(ctx, name, opts);
  done(ctx, "");
  if (!mt.ok()) return mt.error();
  return std::move(mt->entry);
}

base::Result<ynaming::MountEntry> Namespace::ShallowResolve(const context::Ptr& ctx,
                                                            const std::string& name,
                                                            const ynaming::NamespaceOpts& opts) {
  auto done = apilog::LogCallf(ctx, "name=%.10s...,opts...=%v", name, opts);
  base::Result<ynaming::MountEntry> e = shallowResolve(ctx, name, opts);
  done(ctx, "");
  return e;
}

// Finds the holding mount table and asks it for the name once, returning its answer without
// following it further.
base::Result<ynaming::MountEntry> Namespace::shallowResolve(const context::Ptr& ctx,
                                                            const std::string& name,
                                                            const ynaming::NamespaceOpts& opts) {
  base::Result<mountTable> mt = resolveToMountTable(ctx, name, opts);
  if (!mt.ok()) return mt.error();
  // Nothing of the name is left to ask for, so the table's own entry is the answer.
  if (mt->entry.Name.empty()) return std::move(mt->entry);
  base::Result<std::shared_ptr<y42::rpc::Client>> client = clientOf(ctx);
  if (!client.ok()) return client.error();
  y42::rpc::CallOpts callOpts = getCallOpts(opts);
  // The table found is the root entry, so the call needs the pattern that the walk used in pass 0.
  if (mt->atRoot) callOpts = withServerPattern(std::move(callOpts), rootMountEntry(name).pattern);
  callOpts.push_back(std::make_shared<options::Preresolved>(mt->entry));
  ynaming::MountEntry answer;
  // Called directly and not through resolveAgainstMountTable, so this last answer is neither taken
  // from the cache nor put into it.
  base::Error err =
      (*client)->Call(ctx, name, "ResolveStep", {}, {ydl::ReflectValue::Of(answer)}, callOpts);
  if (err) return err;
  return answer;
}

// Follows cached answers as a resolution would and forgets the deepest one it reaches, leaving
// those above it cached. Returns whether something was forgotten; a name without a cached answer
// gives false, which tells the caller one level up that its own entry is the deepest.
bool Namespace::flushCacheEntry(const context::Ptr& ctx, cache& c, const std::string& name,
                                std::set<std::string>& visited) {
  bool flushed = false;
  for (const std::string& n : rootName(name)) {
    base::Result<ynaming::MountEntry> hit = c.lookup(ctx, n);
    if (!hit.ok() || flushed) continue;
    // Mount tables that mount each other lead the walk in a circle: a name
    // met before on this walk is not followed again.
    if (!visited.insert(n).second) continue;
    for (const ynaming::MountedServer& s : hit->Servers) {
      if (flushed) break;
      flushed = flushCacheEntry(ctx, c, ynaming::Join(s.Server, hit->Name), visited);
    }
    if (!flushed) {
      // hit->Name is the part of n that the cached answer left unresolved; cutting it off gives
      // the name the answer is for. With n "/mt0/a/b" and "b" left over, that is "/mt0/a".
      c.forget(ctx, {ynaming::TrimSuffix(n, hit->Name)});
      flushed = true;
    }
  }
  return flushed;
}

bool Namespace::FlushCacheEntry(const context::Ptr& ctx, const std::string& name) {
  auto done = apilog::LogCallf(nullptr, "name=%.10s...", name);
  std::shared_ptr<cache> c = currentCache();
  // Belongs to this one walk; keeping it longer would stop later flushes from following the same
  // names.
  std::set<std::string> visited;
  bool flushed = flushCacheEntry(ctx, *c, name, visited);
  done(nullptr, "");
  return flushed;
}

}  // namespace x::ref::runtime::internal::naming::namespace_
