/*
 * Answers Mount, Unmount, ResolveStep and Glob__ out of one in-memory map from name to entry.
 * Lookup makes a new mountTableObject for the suffix of the call, and the objects of one
 * dispatcher share its mounts, so state lives in the map and outlasts the object that changed it.
 * The methods lock the map's mutex for their work on entries, and release it before they tell the
 * observer or send Glob replies. A name's entry appears with its first Mount and goes with its
 * last server, so between calls an entry in the map has at least one server.
 */
#include "x/ref/services/tidestore/server/e2e/mount_table_testutil.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "y42/glob/glob.h"
#include "y42/naming/errors.h"
#include "y42/naming/glob_reply.h"
#include "y42/naming/namespace_opt.h"
#include "y42/naming/naming.h"
#include "y42/rpc/interface.h"
#include "y42/rpc/interface_impl.h"
#include "y42/security/access/access.h"
#include "y42/security/access/types.h"

// The methods of a mount table that the namespace client calls (with the
// reserved __Glob).
#define E2E_MOUNT_TABLE(M, X)                                                                  \
  M(X, Mount, "// Mount adds server at the name for ttl seconds.",                             \
    (::y42::security::access::Admin),                                                          \
    ((std::string, server), (uint32_t, ttl), (::y42::naming::MountFlag, flags)), (), NOSTREAM) \
  M(X, Unmount, "// Unmount removes server from the name, every server when empty.",           \
    (::y42::security::access::Admin), ((std::string, server)), (), NOSTREAM)                   \
  M(X, ResolveStep, "// ResolveStep gives the servers of the longest mounted prefix.",         \
    (::y42::security::access::Resolve), (), ((::y42::naming::MountEntry, )), NOSTREAM)
namespace e2etest {
YRPC_INTERFACE(MountTable, "yx/e2etest", "// MountTable is the test's mount table.", (),
               E2E_MOUNT_TABLE);
YRPC_DEFINE_INTERFACE(MountTable, E2E_MOUNT_TABLE);
}  // namespace e2etest

namespace x::ref::services::tidestore::server::e2e {
namespace {

namespace context = ::y42::context;
namespace ynaming = ::y42::naming;

// A flat mount table: mounted names (cleaned, relative to the table) and
// their entries. The object at each suffix answers for that name.
struct mounts {
  explicit mounts(MountTableObserver f) : onChange(std::move(f)) {}
  base::Mutex mu;
  // Keyed by cleaned name without the table's own name; the empty key is the table's root.
  std::map<std::string, ynaming::MountEntry> byName GUARDED_BY(mu);
  const MountTableObserver onChange;  // may be empty
  // Call this with mu released, so that a slow observer holds up no other call. Concurrent changes
  // may therefore reach the observer at the same time, or in another order than the map took them.
  void changed(const char* what, const std::string& name, const std::string& server) const {
    if (onChange) onChange(std::string(what) + " " + name + " " + server);
  }
};

class mountTableObject final : public e2etest::MountTableServerMethods,
                               public y42::rpc::AllGlobber {
 public:
  // Cleaning here gives Mount, Unmount and the lookups the same key for differently written forms
  // of a name.
  mountTableObject(std::shared_ptr<mounts> m, std::string name)
      : m_(std::move(m)), name_(ynaming::Clean(name)) {}

  base::Error Mount(const context::Ptr&, const y42::rpc::ServerCall&, const std::string& server,
                    const uint32_t& ttl, const ynaming::MountFlag& flags) override {
    {
      base::MutexLock l(&m_->mu);
      // The first mount of a name creates its entry here.
      ynaming::MountEntry& e = m_->byName[name_];
      if ((flags & ynaming::MountFlagReplace) != 0) e.Servers.clear();
      // Mounting a server again replaces its old record, so a renewal moves the deadline and
      // leaves no duplicate: after mounts of A, B and A the list is B, A.
      std::erase_if(e.Servers, [&](const ynaming::MountedServer& s) { return s.Server == server; });
      ynaming::MountedServer s{server, {}};
      s.Deadline.Time = base::Now().Add(base::Duration::FromChrono(std::chrono::seconds(ttl)));
      e.Servers.push_back(s);
      // The two properties belong to the whole entry, not to one server: the flags of the latest
      // mount win.
      e.ServesMountTable = (flags & ynaming::MountFlagMountTable) != 0;
      e.IsLeaf = (flags & ynaming::MountFlagLeaf) != 0;
    }
    m_->changed("MOUNT", name_, server);
    return base::Error();
  }

  // An unknown name is an error and reports no change. A known name succeeds even if the server
  // given was not among its servers, and the change is then still reported.
  base::Error Unmount(const context::Ptr& ctx, const y42::rpc::ServerCall&,
                      const std::string& server) override {
    {
      base::MutexLock l(&m_->mu);
      auto it = m_->byName.find(name_);
      if (it == m_->byName.end()) return ynaming::ErrNoSuchName.New(ctx, name_);
      std::erase_if(it->second.Servers, [&](const ynaming::MountedServer& s) {
        return server.empty() || s.Server == server;
      });
      // An entry left without servers has to go, or ResolveStep would find it and return an empty
      // server list instead of trying shorter prefixes.
      if (it->second.Servers.empty()) m_->byName.erase(it);
    }
    m_->changed("UNMOUNT", name_, server);
    return base::Error();
  }

  // Cuts elements off the end of the name until what is left is mounted, and returns what was cut
  // as the entry's Name. With "apps/store" mounted, "apps/store/db" misses once, then matches with
  // the rest "db"; an exact match leaves Name empty.
  base::Result<ynaming::MountEntry> ResolveStep(const context::Ptr& ctx,
                                                const y42::rpc::ServerCall&) override {
    base::MutexLock l(&m_->mu);
    std::string prefix = name_, rest;
    for (;;) {
      if (auto it = m_->byName.find(prefix); it != m_->byName.end()) {
        // A copy, so that setting Name does not alter the entry in the map.
        ynaming::MountEntry e = it->second;
        e.Name = rest;
        return e;
      }
      // The empty prefix has been looked up by now, so a server mounted at the root answers for
      // names with no closer mount. This check also ends the loop.
      if (prefix.empty()) return ynaming::ErrNoSuchName.New(ctx, name_);
      size_t slash = prefix.rfind('/');
      std::string last = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
      // Elements are cut from the right, so each goes in front: for "a/b/c" rest is "c", then
      // "b/c".
      rest = rest.empty() ? last : last + "/" + rest;
      prefix = slash == std::string::npos ? "" : prefix.substr(0, slash);
    }
  }

  // Every mounted name below this one that the whole pattern matches.
  base::Error Glob__(const context::Ptr&, y42::rpc::GlobServerCall& call,
                     const y42::glob::Glob* pattern) override {
    // Matches are gathered under the lock and sent after it, so a slow receiver does not block
    // mounts.
    std::vector<ynaming::MountEntry> found;
    {
      base::MutexLock l(&m_->mu);
      for (const auto& [name, e] : m_->byName) {
        std::string rel = name;
        if (!name_.empty()) {
          // The slash keeps "apps2/x" out of a glob on "apps"; the name "apps" itself is left out
          // too.
          if (!name.starts_with(name_ + "/")) continue;
          rel = name.substr(name_.size() + 1);
        }
        // Each name starts again from the full pattern, since the loop below shortens g by one
        // element per step.
        y42::glob::Glob g = *pattern;
        bool match = true;
        size_t start = 0;
        while (match && start <= rel.size()) {
          size_t slash = rel.find('/', start);
          std::string elem =
              rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
          match = g.Head().Match(elem);
          g = g.Tail();
          if (slash == std::string::npos) break;
          start = slash + 1;
        }
        if (match && (g.Len() == 0 || g.Recursive())) {
          ynaming::MountEntry out = e;
          out.Name = rel;
          found.push_back(out);
        }
      }
    }
    for (ynaming::MountEntry& e : found) {
      if (base::Error err = call.SendStream().Send(ynaming::GlobReplyEntry{std::move(e)})) {
        return err;
      }
    }
    return base::Error();
  }

 private:
  const std::shared_ptr<mounts> m_;
  const std::string name_;
};

// Serves the mount table at every suffix under the authorizer given.
class mountTableDispatcher final : public y42::rpc::Dispatcher {
 public:
  mountTableDispatcher(std::shared_ptr<y42::security::Authorizer> auth, MountTableObserver onChange)
      : auth_(std::move(auth)), m_(std::make_shared<mounts>(std::move(onChange))) {}

  // Succeeds for names not mounted yet as well, since Mount has to reach an object at a new name.
  base::Result<std::pair<y42::rpc::Object, std::shared_ptr<y42::security::Authorizer>>> Lookup(
      const context::Ptr&, const std::string& suffix) const override {
    return std::make_pair(y42::rpc::ObjectOf(e2etest::MountTableServer(
                              std::make_shared<mountTableObject>(m_, suffix))),
                          auth_);
  }

 private:
  const std::shared_ptr<y42::security::Authorizer> auth_;  // null: the default
  const std::shared_ptr<mounts> m_;
};

}  // namespace

std::shared_ptr<y42::rpc::Dispatcher> NewMountTableDispatcher(const std::string& admit,
                                                              MountTableObserver onChange) {
  std::shared_ptr<y42::security::Authorizer> auth;
  if (!admit.empty()) {
    auto perms = std::make_shared<y42::security::access::Permissions>();
    perms->Add(y42::security::BlessingPattern(admit),
               {"Admin", "Read", "Write", "Resolve", "Debug"});
    // The cast drops const because Lookup hands out a pointer to a non-const Authorizer.
    auth = std::const_pointer_cast<y42::security::Authorizer>(
        y42::security::access::TypicalTagTypePermissionsAuthorizer(perms));
  }
  return std::make_shared<mountTableDispatcher>(std::move(auth), std::move(onChange));
}

}  // namespace x::ref::services::tidestore::server::e2e
