/*
 * Starts and stops the service and takes databases through creation, use and removal. The
 * top-level store holds an info record for a live database and a garbage-collection entry for a
 * directory due for removal. createDatabase and destroyDatabase swap one for the other in a single
 * transaction, so that after a crash the next start knows whether to open a directory or destroy
 * it. dbs_ mirrors the info records in memory and is changed after that commit.
 */
#include "x/ref/services/tidestore/server/service.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fmt.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/types.h"
#include "x/ref/services/tidestore/server/util/util.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/yclock/yclock.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/rpc/model.h"
#include "y42/runtime.h"
#include "y42/security/names.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {

namespace yerror = ::y42::yerror;
namespace fs = std::filesystem;
using y42::context::Ptr;

namespace {

base::Mutex hookMu;
// The function object is allocated once and not freed, so it stays usable while static objects are
// torn down at exit.
std::function<void(std::string_view)>& hookFn() {
  static auto* fn = new std::function<void(std::string_view)>();
  return *fn;
}

// Reports a step of database creation or destruction to the test hook.
void lifecycleStep(std::string_view step) {
  std::function<void(std::string_view)> fn;
  {
    // Only the copy is made under the lock. Calling the hook while holding it would deadlock if
    // the hook called SetLifecycleHook.
    base::MutexLock l(hookMu);
    fn = hookFn();
  }
  if (fn) fn(step);
}

std::string idText(const tsapi::Id& id) { return y42::tidestore::util::EncodeId(id); }

base::Error noExist(const Ptr& ctx, const tsapi::Id& id) {
  return yerror::New(yerror::ErrNoExist, ctx, idText(id));
}

}  // namespace

void service::SetLifecycleHook(std::function<void(std::string_view)> hook) {
  base::MutexLock l(hookMu);
  hookFn() = std::move(hook);
}

service::service(std::shared_ptr<store::Store> st, std::shared_ptr<yclock::YClock> clock,
                 ServiceOptions opts)
    : st_(std::move(st)), yclock_(std::move(clock)), opts_(std::move(opts)) {}

service::~service() = default;

std::shared_ptr<interfaces::SyncServerMethods> service::Sync() { return ysync::SyncMethods(sync_); }

// --- Start-up and shutdown.

base::Result<std::shared_ptr<service>> NewService(const Ptr& ctx, ServiceOptions opts) {
  Init();
  if (opts.Engine.empty()) opts.Engine = "leveldb";
  if (opts.RootDir.empty()) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return base::NewError(ec.message());
    std::string tmpl = (tmp / "tidestored-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) {
      return base::Errorf("mkdtemp %s: %s", tmpl,
                          std::error_code(errno, std::generic_category()).message());
    }
    opts.RootDir = tmpl;
    ctx->Infof("Created new root dir: %s", opts.RootDir);
  }

  // The engine name is also the directory name: root "/data" with engine "leveldb" gives
  // "/data/leveldb".
  auto st = store::util::OpenStore(opts.Engine, opts.RootDir + "/" + opts.Engine,
                                   {.CreateIfMissing = true, .ErrorIfExists = false});
  if (!st.ok()) {
    if (yerror::IDOf(st.error()) != tsapi::ErrCorruptDatabase.ID) return st.error();
    // The engine moved the top-level store aside; without it the databases
    // cannot be found, so they go aside with it and the next start begins
    // afresh.
    ctx->Errorf("top-level store is corrupt, moving all databases aside");
    std::string apps = opts.RootDir + "/apps";
    std::error_code ec;
    fs::rename(apps, apps + ".corrupt." + base::Now().Local().RFC3339(), ec);
    if (ec) {
      return yerror::New(yerror::ErrInternal, ctx,
                         "could not move databases aside: " + ec.message());
    }
    return st.error();
  }

  auto clock = std::make_shared<yclock::YClock>(*st);
  auto s = std::make_shared<service>(*st, clock, opts);
  if (base::Error err = clock->InitYClockData()) return err;

  ServiceData sd;
  // The service record tells an existing service from a new one. An error other than ErrNoExist
  // ends the start, so that an unreadable record is not overwritten.
  base::Error err = store::Get(ctx, **st, stKey(), &sd);
  if (!err) {
    sd.Perms.Normalize();
    if (opts.Perms) {
      access::Permissions given = *opts.Perms;
      if (given.Normalize() != sd.Perms) {
        ctx->Infof("Warning: configured permissions will be ignored: %v",
                   PermsString(ctx, *opts.Perms));
      }
    }
    ctx->Infof("Using persisted permissions: %v", PermsString(ctx, sd.Perms));
    // Runs while no database store is open yet, which is why it can destroy directories without
    // closing anything first.
    if (base::Error err = runGCInactiveDatabases(ctx, *st)) return err;
    if (base::Error err = s->openDatabases(ctx)) {
      return yerror::New(yerror::ErrInternal, ctx, err);
    }
  } else if (yerror::IDOf(err) == yerror::ErrNoExist.ID) {
    access::Permissions perms;
    if (opts.Perms) {
      perms = *opts.Perms;
    } else {
      ctx->Infof("Permissions flag not set. Giving local principal all permissions.");
      std::shared_ptr<y42::security::Principal> p = y42::GetPrincipal(ctx);
      perms = defaultPerms(p ? y42::security::DefaultBlessingPatterns(*p)
                             : std::vector<y42::security::BlessingPattern>{});
    }
    ctx->Infof("Using permissions: %v", PermsString(ctx, perms));
    if (base::Error err =
            store::Put(ctx, **st, stKey(), ServiceData{.Version = 0, .Perms = perms})) {
      return err;
    }
  } else {
    return err;
  }

  // Made after the databases are open, so that the loop below can attach a store watcher to each
  // of them.
  auto sync = ysync::New(ctx, s.get(), opts.Engine, opts.RootDir, clock, !opts.SkipPublishInNh);
  if (!sync.ok()) return sync.error();
  s->sync_ = *sync;
  {
    base::MutexLock l(s->mu_);
    for (auto& [_, d] : s->dbs_) ysync::NewSyncDatabase(d, s->sync_)->StartStoreWatcher(ctx);
  }
  // In dev mode the configured NTP host is withheld; DevModeUpdateYClock can inject one later.
  s->yclockD_ =
      std::make_unique<yclock::YClockD>(clock, opts.DevMode ? std::string() : opts.NtpHost);
  s->yclockD_->Start();
  return s;
}

base::Error service::openDatabases(const Ptr& ctx) {
  auto [start, limit] = common::ScanPrefixArgs(kDbInfoPrefix, "");
  std::shared_ptr<store::Stream> it = st_->Scan(start, limit);
  std::string value;
  while (it->Advance()) {
    DbInfo info;
    if (base::Error err = y42::yom::Decode(it->Value(&value), &info)) {
      it->Cancel();
      return yerror::New(yerror::ErrInternal, ctx, err);
    }
    // No permissions are passed, as a recorded database keeps its own. CreateIfMissing is false so
    // that a lost directory shows up as an error instead of an empty database.
    auto d = openDatabase(ctx, this, info.Id,
                          {.Perms = std::nullopt, .RootDir = info.RootDir, .Engine = info.Engine},
                          {.CreateIfMissing = false, .ErrorIfExists = false});
    if (!d.ok()) {
      it->Cancel();
      if (yerror::IDOf(d.error()) == tsapi::ErrCorruptDatabase.ID) {
        // The engine moved the store aside; forgetting the database lets
        // the next start open the others.
        ctx->Errorf("database %v is corrupt, deleting the reference to it", idText(info.Id));
        if (base::Error err = delDbInfo(ctx, *st_, info.Id)) {
          ctx->Errorf("failed to delete reference to corrupt database %v: %v", idText(info.Id),
                      err);
        }
        return d.error();
      }
      return yerror::New(yerror::ErrInternal, ctx, d.error());
    }
    base::MutexLock l(mu_);
    dbs_[idText(info.Id)] = *d;
  }
  // Advance returns false both at the end and on failure; without this check a broken scan would
  // look like a shorter list of databases.
  if (base::Error err = it->Err()) return yerror::New(yerror::ErrInternal, ctx, err);
  return base::Error();
}

base::Error service::AddNames(const Ptr& ctx, y42::rpc::Server* server) {
  return ysync::AddNames(ctx, *sync_, server);
}

void service::Close() {
  // The clock was built on st_, so its daemon stops before the store closes. The null checks cover
  // a service whose start did not get that far.
  if (yclockD_) yclockD_->Close();
  if (sync_) ysync::Close(*sync_);
  st_->Close().IgnoreError();
}

// --- Database lifecycle.

base::Result<std::string> service::rootDirForDb(const Ptr&, const tsapi::Id& id) {
  // The random suffix gives a database created again under the same id a new directory, so a
  // pending removal of the old directory does not hit the new store.
  base::Result<std::string> suffix = randomHexSuffix();
  if (!suffix.ok()) return suffix.error();
  return (fs::path(opts_.RootDir) / "apps" / dirNameFrom(id.Blessing) / "dbs" /
          (dirNameFrom(id.Name) + "-" + *suffix))
      .string();
}

base::Error wrapGCError(const DbInfo& info, const base::Error& err) {
  return base::Errorf("failed to destroy store at %q for database %v: %v", info.RootDir,
                      idText(info.Id), err);
}

// Each step runs only if the one before succeeded. The entry goes last because it is what leads
// the next start to a dead directory: a crash or error earlier leaves it in place. A crash right
// after "finalize:removed" makes that start destroy a directory that is already gone. A null st
// means that no store is open here.
base::Error finalizeDatabaseDestroy(const Ptr& ctx, store::StoreWriter& stw, const DbInfo& info,
                                    store::Store* st) {
  ctx->VI(2)->Infof("server: destroying store at %q for database %v (closing: %v)", info.RootDir,
                    idText(info.Id), st != nullptr);
  if (st) {
    if (base::Error err = st->Close()) return wrapGCError(info, err);
  }
  lifecycleStep("finalize:closed");
  if (base::Error err = store::util::DestroyStore(info.Engine, info.RootDir)) {
    return wrapGCError(info, err);
  }
  lifecycleStep("finalize:removed");
  if (base::Error err = delDbGCEntry(ctx, stw, info)) return wrapGCError(info, err);
  return base::Error();
}

// The whole info moves into the entry, since the root directory has a random suffix and cannot be
// worked out from the id later. Both writes belong to tx, so the caller's commit makes them take
// effect together.
base::Result<DbInfo> deleteDatabaseEntry(const Ptr& ctx, store::Transaction& tx,
                                         const tsapi::Id& id) {
  base::Result<DbInfo> info = getDbInfo(ctx, tx, id);
  if (!info.ok()) return info.error();
  if (base::Error err = putDbGCEntry(ctx, tx, *info)) return err;
  if (base::Error err = delDbInfo(ctx, tx, id)) return err;
  return info;
}

base::Error runGCInactiveDatabases(const Ptr& ctx, const std::shared_ptr<store::Store>& st) {
  ctx->VI(2)->Infof("server: starting garbage collection of inactive databases");
  auto [start, limit] = common::ScanPrefixArgs(kDbGCPrefix, "");
  std::shared_ptr<store::Stream> it = st->Scan(start, limit);
  std::string value;
  int64_t total = 0, collected = 0;
  while (it->Advance()) {
    DbInfo info;
    if (base::Error err = y42::yom::Decode(it->Value(&value), &info)) {
      it->Cancel();
      return yerror::New(yerror::ErrInternal, ctx, err);
    }
    // Counted before the attempt: with three entries of which one fails, the log says 2 out of 3.
    ++total;
    if (base::Error err = finalizeDatabaseDestroy(ctx, *st, info, nullptr)) {
      ctx->Errorf("%v", err);
      continue;
    }
    ++collected;
  }
  if (base::Error err = it->Err()) return yerror::New(yerror::ErrInternal, ctx, err);
  ctx->VI(2)->Infof("server: garbage collected %d out of %d inactive databases", collected, total);
  return base::Error();
}

// Marks a database that is going away destroyed; its store is closed and
// removed, and the entry deleted, once its last running use ends.
static void retireDatabase(const Ptr& ctx, const std::shared_ptr<store::Store>& top,
                           const std::shared_ptr<database>& d, const DbInfo& info) {
  // The closure holds the pointers to both stores, so they outlive the entry in dbs_. It may run
  // after the request is over, so an error can only be logged.
  d->markDestroyed([ctx, top, st = d->st(), info] {
    if (base::Error err = finalizeDatabaseDestroy(ctx, *top, info, st.get())) {
      ctx->Errorf("%v", err);
    }
  });
}

base::Error service::createDatabase(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                    const tsapi::Id& id, std::optional<access::Permissions> perms,
                                    const std::optional<tsapi::SchemaMetadata>& metadata) {
  base::MutexLock l(mu_);
  if (dbs_.count(idText(id))) return yerror::New(yerror::ErrExist, ctx, idText(id));
  ServiceData sd;
  if (base::Error err = server::util::GetWithAuth(ctx, call, *st_, stKey(), &sd)) return err;
  base::Result<std::string> dir = rootDirForDb(ctx, id);
  if (!dir.ok()) return yerror::New(yerror::ErrInternal, ctx, dir.error());
  DbInfo info{.Id = id, .RootDir = *dir, .Engine = opts_.Engine};
  // Written on its own before newDatabase makes the directory: after a crash at "create:entry" or
  // "create:store" the next start finds this entry and clears the remains.
  if (base::Error err = putDbGCEntry(ctx, *st_, info)) return err;
  lifecycleStep("create:entry");

  std::shared_ptr<database> d;
  // Undoes what was made: the entry stays until the directory is gone.
  auto cleanup = [&](base::Error err) {
    // A database object has a store to close, so its removal goes through retireDatabase. In both
    // cases the caller gets the error that stopped the creation, not one from the cleanup.
    if (d) {
      retireDatabase(ctx, st_, d, info);
    } else if (base::Error cerr = finalizeDatabaseDestroy(ctx, *st_, info, nullptr)) {
      ctx->Errorf("%v", cerr);
    }
    return err;
  };

  if (!perms) perms = sd.Perms;
  auto [nd, err] = newDatabase(ctx, this, id, metadata,
                               {.Perms = perms, .RootDir = info.RootDir, .Engine = info.Engine});
  // Assigned before err is tested, so that cleanup sees an object returned along with an error and
  // closes its store.
  d = nd;
  if (err) return cleanup(err);
  lifecycleStep("create:store");

  err = store::RunInTransaction(st_, [&](store::Transaction& tx) -> base::Error {
    ServiceData now;
    if (base::Error err = server::util::GetWithAuth(ctx, call, *st_, stKey(), &now)) return err;
    // SetPermissions does not take mu_, so the service record may have changed while the store was
    // made. If sd has version 3 and now has 4, creation ends with a bad-version error instead of
    // using outdated permissions.
    if (now.Version != sd.Version) return yerror::NewErrBadVersion(ctx);
    base::Result<DbInfo> existing = getDbInfo(ctx, tx, id);
    if (existing.ok()) return yerror::New(yerror::ErrExist, ctx, idText(id));
    if (yerror::IDOf(existing.error()) != yerror::ErrNoExist.ID) return existing.error();
    // This commit turns the directory from due for removal to live. With two separate commits, a
    // crash between them would leave a live database with a removal entry, and the next start
    // would destroy it.
    if (base::Error err = putDbInfo(ctx, tx, info)) return err;
    return delDbGCEntry(ctx, tx, info);
  });
  if (err) return cleanup(err);
  lifecycleStep("create:committed");
  dbs_[idText(id)] = d;
  return base::Error();
}

base::Error service::destroyDatabase(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                     const tsapi::Id& id) {
  base::MutexLock l(mu_);
  auto found = dbs_.find(idText(id));
  // An id that is not open counts as destroyed, so repeating the call succeeds.
  if (found == dbs_.end()) return base::Error();
  std::shared_ptr<database> d = found->second;
  // The method's own tag (Write) on the database; and since destroying
  // removes every row and the permissions with them, which no caller
  // without Admin may do to the database otherwise, Admin as well.
  std::shared_ptr<const y42::security::Call> sec = call.Security();
  if (!sec) return yerror::New(yerror::ErrNoAccess, ctx, "no security view");
  DatabaseData data;
  base::Error err = server::util::GetWithAuth(ctx, *sec, *d->st(), database::stKey(), &data);
  if (yerror::IDOf(err) == yerror::ErrNoExist.ID) return base::Error();
  if (err) return err;
  if (!hasPermission(ctx, *sec, data.Perms, access::Admin)) {
    return yerror::New(yerror::ErrNoAccess, ctx, "Admin on the database is needed to destroy it");
  }
  DbInfo info;
  err = store::RunInTransaction(st_, [&](store::Transaction& tx) -> base::Error {
    base::Result<DbInfo> r = deleteDatabaseEntry(ctx, tx, id);
    if (!r.ok()) return r.error();
    info = *r;
    return base::Error();
  });
  if (err) return err;
  lifecycleStep("destroy:committed");
  // Comes after the commit, so a failed transaction leaves the database in use. Once it is erased,
  // no new call can look it up, while uses already running end before the store closes.
  dbs_.erase(found);
  retireDatabase(ctx, st_, d, info);
  return base::Error();
}

base::Error service::setDatabasePerms(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                      const tsapi::Id& id, const access::Permissions& perms,
                                      const std::string& version) {
  // Not under mu_, which every call to a database takes to look it up: the
  // commit may wait for a retry loop that holds the database store's turn.
  // The database's use, taken by setPermsInternal, keeps it from being
  // destroyed meanwhile.
  std::shared_ptr<database> d = openDb(id);
  if (d == nullptr) return noExist(ctx, id);
  return d->setPermsInternal(ctx, call, perms, version);
}

// --- The public methods.

base::Error service::SetPermissions(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                    const access::Permissions& perms, const std::string& version) {
  // sd lives inside the transaction function, so a retry starts from a fresh record.
  // Authorization, version check and update share the transaction, so that the version checked is
  // the one replaced.
  return store::RunInTransaction(st_, [&](store::Transaction& tx) {
    ServiceData sd;
    return server::util::UpdateWithAuth(ctx, call, tx, stKey(), &sd, [&]() -> base::Error {
      if (base::Error err = server::util::CheckVersion(ctx, version, sd.Version)) return err;
      sd.Perms = perms;
      // Makes version strings handed out earlier by GetPermissions stale, and lets createDatabase
      // notice the change: a stored 3 becomes 4.
      ++sd.Version;
      return base::Error();
    });
  });
}

base::Result<std::tuple<access::Permissions, std::string>> service::GetPermissions(
    const Ptr& ctx, const y42::rpc::ServerCall& call) {
  ServiceData sd;
  if (base::Error err = server::util::GetWithAuth(ctx, call, *st_, stKey(), &sd)) return err;
  return std::make_tuple(sd.Perms, server::util::FormatVersion(sd.Version));
}

base::Error service::GlobChildren__(const Ptr& ctx, y42::rpc::GlobChildrenServerCall& call,
                                    const y42::glob::Element* matcher) {
  // One snapshot serves both the permission check and the listing, so they see the same state.
  // Names come from the stored info records rather than dbs_, so mu_ is not needed.
  return store::RunWithSnapshot(st_, [&](store::SnapshotOrTransaction& sn) -> base::Error {
    ServiceData sd;
    if (base::Error err = server::util::GetWithAuth(ctx, call, sn, stKey(), &sd)) return err;
    return server::util::GlobEncodedChildren(ctx, call, *matcher, sn, kDbInfoPrefix);
  });
}

base::Error service::DevModeUpdateYClock(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                         const tsapi::DevModeUpdateYClockOpts& uco) {
  if (!opts_.DevMode) return tsapi::NewErrNotInDevMode(ctx);
  ServiceData sd;
  if (base::Error err = server::util::GetWithAuth(ctx, call, *st_, stKey(), &sd)) return err;
  // The host and time are injected before the updates, so that an update asked for in the same
  // call runs with them. A failing update returns at once, but what was injected is not taken
  // back.
  if (!uco.NtpHost.empty()) yclockD_->InjectNtpHost(uco.NtpHost);
  if (!uco.Now.IsZero()) yclock_->InjectFakeSysClock(uco.Now, uco.ElapsedTime);
  if (uco.DoNtpUpdate) {
    if (base::Error err = yclockD_->DoNtpUpdate()) return err;
  }
  if (uco.DoLocalUpdate) {
    if (base::Error err = yclockD_->DoLocalUpdate()) return err;
  }
  return base::Error();
}

base::Result<base::Time> service::DevModeGetTime(const Ptr& ctx, const y42::rpc::ServerCall& call) {
  if (!opts_.DevMode) return tsapi::NewErrNotInDevMode(ctx);
  ServiceData sd;
  if (base::Error err = server::util::GetWithAuth(ctx, call, *st_, stKey(), &sd)) return err;
  return yclock_->Now();
}

// --- The sync engine's view.

base::Result<std::shared_ptr<interfaces::Database>> service::Database(const Ptr& ctx,
                                                                      const y42::rpc::ServerCall*,
                                                                      const tsapi::Id& id) {
  base::MutexLock l(mu_);
  auto it = dbs_.find(idText(id));
  if (it == dbs_.end()) return noExist(ctx, id);
  return std::shared_ptr<interfaces::Database>(it->second);
}

// The shared pointer keeps the object in memory after mu_ is released, but does not hold off
// destruction: for that a caller must take a use of the database, as setPermsInternal does.
std::shared_ptr<database> service::openDb(const tsapi::Id& id) {
  base::MutexLock l(mu_);
  auto it = dbs_.find(idText(id));
  return it == dbs_.end() ? nullptr : it->second;
}

// Copies the ids under mu_, so the caller can go through them without the lock. They come in the
// order of their encoded text, the map's key.
base::Result<std::vector<tsapi::Id>> service::DatabaseIds(const Ptr&, const y42::rpc::ServerCall*) {
  base::MutexLock l(mu_);
  std::vector<tsapi::Id> ids;
  for (const auto& [_, d] : dbs_) ids.push_back(d->Id());
  return ids;
}

}  // namespace x::ref::services::tidestore::server
