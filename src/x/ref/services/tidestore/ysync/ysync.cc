/*
 * Builds, runs and tears down the sync engine of one server. New settles the engine's persistent
 * id, has initSync rebuild the in-memory sync state from the databases' stores, opens the blob
 * store, creates the peer manager and only then starts four long-running tasks. Those tasks and
 * outside callers meet in the engine's tables, with separate mutexes for the blob store pointer,
 * the task list and the random generator. Shutdown hangs on a single signal: Close raises it,
 * joins the tasks and releases the blob store last. The remaining functions walk databases and
 * syncgroups for the parts that need them, or wrap a database together with its engine.
 */
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>

#include "base/go.h"
#include "base/log_limit.h"
#include "base/select.h"
#include "base/signal.h"
#include "x/ref/lib/stats/types.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/watchable/sync_ops.h"
#include "x/ref/services/tidestore/yclock/yclock.h"
#include "x/ref/services/tidestore/ysync/advertise.h"
#include "x/ref/services/tidestore/ysync/blob.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "x/ref/services/tidestore/ysync/neighbourhood.h"
#include "x/ref/services/tidestore/ysync/peer_manager.h"
#include "x/ref/services/tidestore/ysync/signpost.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/syncgroup_publish.h"
#include "x/ref/services/tidestore/ysync/tick_loop.h"
#include "x/ref/services/tidestore/ysync/watcher.h"
#include "y42/discovery/discovery.h"
#include "y42/root.h"
#include "y42/security/names.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;

// The runtime's answer when it has no discovery factory.
constexpr std::string_view kErrDiscoveryNotInitialized =
    "yx/x/ref/option/internal/rt.errDiscoveryNotInitialized";

namespace {

// Period of the syncer loop.
constexpr base::Duration peerSyncInterval = 50 * base::Millisecond;

// Stores a log's generation mark in its database, in a transaction of its
// own: it must outlast the reserving transaction, which may abort.
genMarkStore storedGenMarks(syncService* s, y42::context::Ptr ctx) {
  // The closure keeps a bare engine pointer. New hands it to the sync state table, which the same
  // engine owns, so the pointer must not be passed on to anything that outlives the engine.
  return [s, ctx](const tsapi::Id& dbId, std::string_view prefix, uint64_t mark) -> base::Error {
    base::Result<std::shared_ptr<store::watchable::Store>> st = s->getDbStore(ctx, nullptr, dbId);
    base::Error err =
        st.ok()
            ? store::RunInTransaction(
                  *st, [&](store::Transaction& tx) { return raiseGenMark(ctx, tx, prefix, mark); })
            : st.error();
    if (err) {
      ctx->Errorf("sync: %v: cannot store the generation mark %d of log %q: %v", dbId, mark,
                  std::string(prefix), err);
    }
    return err;
  };
}

// Immortal: exchanges may end while the process exits.
x::ref::lib::stats::Integer& exchangesUnderWay() {
  static auto* n = new std::shared_ptr<x::ref::lib::stats::Integer>(
      x::ref::lib::stats::NewInteger(kExchangesStat));
  return **n;
}

}  // namespace

// The count follows object lifetime, so an exchange that ends by an early return is taken off
// again by the destructor.
exchangeUnderWay::exchangeUnderWay() { exchangesUnderWay().Incr(1); }
exchangeUnderWay::~exchangeUnderWay() { exchangesUnderWay().Incr(-1); }

// Lowercase hex without prefix or padding: 255 gives "ff" and 0 gives "0".
std::string tidestoreIdToName(uint64_t id) { return fmt::format("{:x}", id); }

base::Time unixNanoToTime(int64_t timestamp) {
  // Floor division keeps the nanoseconds in [0, 1e9) for instants before
  // the epoch.
  int64_t sec = timestamp / 1000000000;
  int64_t nsec = timestamp % 1000000000;
  // C++ division truncates toward zero, so -1500000000 first gives sec -1 and nsec -500000000; the
  // correction makes that -2 and 500000000, the same instant.
  if (nsec < 0) {
    sec -= 1;
    nsec += 1000000000;
  }
  return base::FromUnix(sec, nsec);
}

// The generator has no locking of its own, so rand64 and randIntn use it under rngLock_. It is
// seeded from the clock and is not fit for secrets.
struct syncService::rngState {
  explicit rngState(uint64_t seed) : gen(seed) {}
  std::mt19937_64 gen;
};

// Builds only the parts that need no store and cannot report an error. The id, name, advertiser,
// sync state, blob store and peer manager stay unset until New fills them in.
syncService::syncService(const y42::context::Ptr& ctx, server::interfaces::Service* sv,
                         std::shared_ptr<yclock::YClock> clock, bool publishInNh)
    : sv_(sv),
      ctx_(ctx),
      clock_(std::move(clock)),
      publishInNh_(publishInNh),
      closed_(base::NewSignal()),
      rng_(std::make_unique<rngState>(static_cast<uint64_t>(base::Now().UnixNano()))),
      allMembers_(std::make_unique<memberView>()),
      nh_(std::make_unique<neighbourhood>()),
      batches_(std::make_unique<batchTable>([this] { return rand64(); })),
      watchPrefixes_(std::make_unique<watchPrefixTable>()),
      publishQueue_(std::make_unique<sgPublishQueue>()),
      blobs_(std::make_unique<blobTransfers>()),
      peerLogs_(std::make_unique<base::LogLimit>()),
      unappliedLog_(std::make_unique<base::LogLimit>()) {}

// Also runs when New gives up early, so Close may use only what the constructor built, plus the
// blob store, which it tests for null. After an explicit Close it finds no tasks to join and no
// blob store to close.
syncService::~syncService() { Close(*this); }

// The lock covers reading the pointer, not its use. The result is null before New has opened the
// store and after Close has taken it, and the engine keeps ownership.
localblobstore::BlobStore* syncService::BlobStore() {
  base::MutexLock l(mu_);
  return bst_.get();
}

bool syncService::isClosed() const { return closed_->Closed(); }

uint64_t syncService::rand64() {
  base::MutexLock l(rngLock_);
  return rng_->gen();
}

// Returns a value in [0, n-1], so n must be at least 1; randIntn(3) gives 0, 1 or 2.
int syncService::randIntn(int n) {
  base::MutexLock l(rngLock_);
  return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng_->gen));
}

// The lock is held from the test to the push. Close sets tasksClosed_ under the same lock, so a
// task is either in the list that Close joins or never starts.
bool syncService::goTask(std::string name, std::function<void()> fn) {
  base::MutexLock l(tasksMu_);
  if (tasksClosed_) return false;
  base::Task t = base::Go(std::move(name), std::move(fn));
  // The name was moved into the task, so the message has to read it back from there.
  if (!t.started()) {
    ctx_->Errorf("sync: cannot start %s: %v", t.name(), t.err());
    return false;
  }
  tasks_.push_back(std::move(t));
  return true;
}

// Visits the databases until fn returns true. Errors are logged or skipped, not returned: one
// unreadable database does not end the walk, and a failed listing means that fn is not called at
// all.
void syncService::forEachDatabaseStore(
    const y42::context::Ptr& ctx,
    const std::function<bool(const tsapi::Id&, const std::shared_ptr<store::watchable::Store>&)>&
        fn) {
  base::Result<std::vector<tsapi::Id>> ids = sv_->DatabaseIds(ctx, nullptr);
  if (!ids.ok()) {
    ctx->Errorf("sync: forEachDatabaseStore: cannot get all db ids: %v", ids.error());
    return;
  }
  for (const tsapi::Id& id : *ids) {
    base::Result<std::shared_ptr<ifc::Database>> db = sv_->Database(ctx, nullptr, id);
    if (!db.ok()) {
      ctx->Errorf("sync: forEachDatabaseStore: cannot get db %v: %v", id, db.error());
      continue;
    }
    base::Result<std::shared_ptr<store::watchable::Store>> st = (*db)->St();
    if (!st.ok()) continue;  // destroyed meanwhile
    if (fn(id, *st)) return;
  }
}

// The engine's own work passes a null call, as storedGenMarks does; the error may come from
// finding the database or from its store.
base::Result<std::shared_ptr<store::watchable::Store>> syncService::getDbStore(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall* call, const tsapi::Id& dbId) {
  base::Result<std::shared_ptr<ifc::Database>> db = sv_->Database(ctx, call, dbId);
  if (!db.ok()) return db.error();
  return (*db)->St();
}

// The visitor refers to s, which must outlive it. Each database is read in a snapshot of its own,
// so the syncgroups of one database agree with each other, but two databases may be seen at
// different moments.
syncgroupVisitor allSyncgroups(const y42::context::Ptr& ctx, syncService& s) {
  return
      [&s, ctx](
          const std::function<void(const tsapi::Id&, const GroupId&, const ifc::Syncgroup&)>& fn) {
        s.forEachDatabaseStore(
            ctx, [&](const tsapi::Id& dbId, const std::shared_ptr<store::watchable::Store>& st) {
              store::RunWithSnapshot(st, [&](store::SnapshotOrTransaction& snap) -> base::Error {
                forEachSyncgroup(ctx, snap, [&](const GroupId& gid, const ifc::Syncgroup& sg) {
                  fn(dbId, gid, sg);
                  return false;
                });
                return base::Error();
              }).IgnoreError();
              return false;
            });
      };
}

std::map<std::string, uint32_t> syncService::getMembers(const y42::context::Ptr& ctx) {
  return allMembers_->getMembers(ctx, allSyncgroups(ctx, *this));
}

// Passes no visitor, unlike getMembers, so the view is not given the means to rescan the databases
// here.
std::optional<memberInfo> syncService::copyMemberInfo(const y42::context::Ptr& ctx,
                                                      const std::string& member) {
  return allMembers_->copyMemberInfo(ctx, member);
}

void syncService::filterSignpost(const y42::context::Ptr& ctx,
                                 const std::vector<std::string>& names, ifc::Signpost* sp) {
  // The namespace is spelled out because the plain name would find this method and hide the free
  // function.
  ysync::filterSignpost(ctx, names, allSyncgroups(ctx, *this), sp);
}

base::Result<connInfo> syncService::pickPeer(const y42::context::Ptr& ctx) {
  // The peer manager exists only once New has got past initSync and the blob store.
  if (!pm_) return yerror::ErrInternal.New(ctx, "no usable peer");
  return pm_->pickPeer(ctx);
}

void syncService::syncerWork(const y42::context::Ptr& ctx) {
  // A new peer link is made for each pass and lives until syncerPass returns.
  if (pm_) syncerPass(ctx, *this, *pm_, *newRpcPeerLink(name_));
}

void syncService::syncer() {
  tickUntilClosed(closed_, peerSyncInterval, [this] { syncerWork(ctx_); });
  ctx_->VI(1)->Infof("sync: syncer: channel closed, stop work and exit");
}

// Needs no null test, since New sets pm_ before it starts this task.
void syncService::managePeers() { pm_->managePeers(ctx_); }

void syncService::discoverNeighborhood() {
  // Without a runtime's discovery there is no neighbourhood to scan; tests
  // may hand the engine a handle after New.
  std::shared_ptr<y42::discovery::T> d = advertiser_->waitDiscovery(closed_);
  // The wait also takes closed_, so its return alone does not prove that a handle came.
  if (isClosed()) return;
  nh_->discoverNeighborhood(ctx_, d, closed_);
}

// For each database it loads the stored vectors, then walks the syncgroups to refill the watch
// prefixes, publish queue, member map and log counters. Needs syncState_ to be set and must finish
// before any task starts. An error does not stop the walk, but the last one is returned and makes
// New fail.
base::Error syncService::initSync(const y42::context::Ptr& ctx) {
  ctx->VI(2)->Infof("sync: initSync: begin");
  // Filled by the walk, installed at its end; nothing else runs yet.
  syncStateTable::states rebuilt;
  memberMap members;
  base::Error last;
  forEachDatabaseStore(
      ctx, [&](const tsapi::Id& dbId, const std::shared_ptr<store::watchable::Store>& st) {
        DbSyncState stored;
        if (base::Result<DbSyncState> ds = getDbSyncState(ctx, *st); ds.ok()) {
          // A database with no stored state is not an error: it goes on with the defaults of
          // DbSyncState.
          stored = *ds;
        } else if (yerror::IDOf(ds.error()) != yerror::ErrNoExist.ID) {
          last = ds.error();
          return false;
        }
        dbSyncStateInMem ds;
        ds.genvecs = stored.GenVecs;
        ds.sggenvecs = stored.SgGenVecs;
        ds.isPaused = stored.IsPaused;
        int nsgs = 0;
        forEachSyncgroup(ctx, *st, [&](const GroupId& gid, const ifc::Syncgroup& sg) {
          ++nsgs;
          base::Result<SgLocalState> ls = getSGIdEntry(ctx, *st, gid);
          if (!ls.ok()) {
            last = ls.error();
            return false;
          }
          // Only syncgroups stored as watched get their collection prefixes back.
          if (ls->Watched) {
            for (const tsapi::Id& c : sg.Spec.Collections) {
              watchPrefixes_->addWatchPrefix(dbId, toCollectionPrefixStr(c), gid);
            }
          }
          // A publish still pending when the server stopped is queued again, so a restart does not
          // lose it.
          if (sg.Status == ifc::SyncgroupStatus::PublishPending) {
            publishQueue_->enqueue(sg.Id, dbId, false);
          }
          refreshSyncgroupMembers(gid, sg, dbId, members);
          std::string oid = sgOID(gid);
          // Indexing by oid adds an empty vector for a syncgroup that has none stored, and that
          // entry stays in the state installed below.
          base::Result<localGenInfoInMem> info =
              syncState_->startCounters(ctx, *st, oid, ds.sggenvecs[oid]);
          if (!info.ok()) {
            last = info.error();
            return false;
          }
          ds.sgs[oid] = *info;
          return false;
        });
        // A database without syncgroups gets no entry in the rebuilt table.
        if (nsgs == 0) {
          ctx->VI(2)->Infof("sync: initSync: initing db %v done (no sgs found)", dbId);
          return false;
        }
        // The database has one data log, so its counters start from the highest generation per
        // device over all its vectors: {A:3, B:5} and {A:4} give {A:4, B:5}.
        ifc::GenVector maxgenvec;
        for (const auto& [_, gv] : ds.genvecs) {
          for (const auto& [dev, gen] : gv) {
            uint64_t& g = maxgenvec[dev];
            if (gen > g) g = gen;
          }
        }
        base::Result<localGenInfoInMem> data =
            syncState_->startCounters(ctx, *st, kDataLogPrefix, maxgenvec);
        if (!data.ok()) {
          last = data.error();
          return false;
        }
        ds.data = *data;
        rebuilt[dbId] = std::move(ds);
        ctx->VI(2)->Infof("sync: initSync: initing db %v done", dbId);
        return false;
      });
  syncState_->reset(std::move(rebuilt));
  // Lasts memberViewTTL: the peer manager's first calls need no rescan.
  allMembers_->reset(std::move(members), base::Now().Add(memberViewTTL));
  ctx->VI(2)->Infof("sync: initSync: end");
  return last;
}

base::Result<std::shared_ptr<syncService>> New(
    const y42::context::Ptr& ctx, server::interfaces::Service* sv, const std::string& blobStEngine,
    const std::string& blobRootDir, std::shared_ptr<yclock::YClock> clock, bool publishInNh) {
  Init();
  auto s = std::make_shared<syncService>(ctx, sv, std::move(clock), publishInNh);
  std::shared_ptr<y42::discovery::T> disc;
  if (y42::RuntimeRunning()) {
    base::Result<std::shared_ptr<y42::discovery::T>> d = y42::NewDiscovery(ctx);
    if (d.ok()) {
      // A runtime without a discovery factory is accepted and leaves disc empty; other discovery
      // errors end New.
      disc = *d;
    } else if (yerror::IDOf(d.error()) != kErrDiscoveryNotInitialized) {
      return d.error();
    }
  }
  std::shared_ptr<store::Store> top = sv->St();
  SyncData data;
  base::Error err = store::RunInTransaction(top, [&](store::Transaction& tx) -> base::Error {
    base::Error gerr = store::Get(ctx, *top, kSyncPrefix, &data);
    if (!gerr) return base::Error();
    if (yerror::IDOf(gerr) != yerror::ErrNoExist.ID) return gerr;
    // Reached only on the first start with this store. The id is saved, so later starts read the
    // same id and keep the same name.
    data.Id = s->rand64();
    return store::Put(ctx, tx, kSyncPrefix, data);
  });
  if (err) return err;
  s->id_ = data.Id;
  s->name_ = tidestoreIdToName(data.Id);
  ctx->VI(1)->Infof("sync: New: Tidestore ID is %x", data.Id);
  s->advertiser_ = std::make_unique<nhAdvertiser>(s->ctx_, s->name_, publishInNh);
  s->advertiser_->setDiscovery(std::move(disc));
  // Has to precede initSync, which starts the log counters through this table.
  s->syncState_ = std::make_unique<syncStateTable>(data.Id, storedGenMarks(s.get(), s->ctx_));
  if (base::Error err = s->initSync(ctx)) return yerror::ErrInternal.New(ctx, err);
  auto bst = localblobstore::fs_cablobstore::Create(ctx, blobStEngine, blobRootDir + "/blobs");
  if (!bst.ok()) return bst.error();
  {
    base::MutexLock l(s->mu_);
    s->bst_ = std::move(*bst);
  }
  // The tasks get a bare pointer. A shared one would let the engine's own task list keep it alive,
  // and the destructor would never run. Close joins the tasks before the members go away.
  syncService* raw = s.get();
  s->pm_ = newPeerManager(newSyncPeerEnv(raw), s->closed_, nullptr);
  // The chain stops at the first task that fails to start; Close then ends and joins those already
  // running.
  if (!s->goTask("sync.managePeers", [raw] { raw->managePeers(); }) ||
      !s->goTask("sync.syncer", [raw] { raw->syncer(); }) ||
      !s->goTask("sync.discoverNeighborhood", [raw] { raw->discoverNeighborhood(); }) ||
      !s->goTask("sync.publishWorker", [raw] { raw->publishWorker(); })) {
    Close(*s);
    return yerror::ErrInternal.New(ctx, "cannot start the sync threads");
  }
  return s;
}

// The signal comes first because the loops end on it. Must not be called from one of the engine's
// tasks, which would then wait for itself.
void Close(syncService& s) {
  s.ctx_->VI(2)->Infof("sync: Close: begin");
  s.closed_->Close();
  // Fetches from peers write to the blob store: they end before it closes.
  s.blobs_->close();
  std::vector<base::Task> tasks;
  {
    base::MutexLock l(s.tasksMu_);
    s.tasksClosed_ = true;
    // The list is taken out so that the joins run without the lock: a task that calls goTask while
    // ending would otherwise block on it for good.
    tasks = std::move(s.tasks_);
    s.tasks_.clear();
  }
  for (base::Task& t : tasks) t.Join();
  std::unique_ptr<localblobstore::BlobStore> bst;
  {
    base::MutexLock l(s.mu_);
    // From here BlobStore() returns null, and the close itself runs outside the lock.
    bst = std::move(s.bst_);
  }
  if (bst) bst->Close().IgnoreError();
  s.ctx_->VI(2)->Infof("sync: Close: end");
}

// Shares ownership of both, so the engine lives at least as long as this object. sync may be null,
// in which case StartStoreWatcher does nothing.
syncDatabase::syncDatabase(std::shared_ptr<server::interfaces::Database> db,
                           std::shared_ptr<syncService> sync)
    : db_(std::move(db)), sync_(std::move(sync)) {}

// The result shares ownership with s, so holding the interface keeps the engine alive.
std::shared_ptr<server::interfaces::SyncServerMethods> SyncMethods(std::shared_ptr<syncService> s) {
  return s;
}

std::shared_ptr<syncDatabase> NewSyncDatabase(std::shared_ptr<server::interfaces::Database> db,
                                              std::shared_ptr<syncService> sync) {
  return std::make_shared<syncDatabase>(std::move(db), std::move(sync));
}

void syncDatabase::StartStoreWatcher(const y42::context::Ptr&) {
  // Under the engine's context, not the caller's: a database created by a
  // call outlives that call.
  if (!sync_) return;
  // Without a use: the watcher ends when a destroy closes the store.
  sync_->startStoreWatcher(db_->Id(), db_->StWithoutUse());
}

// May be called repeatedly and from several threads: the first call does the work and concurrent
// ones wait for it. New calls it before it touches a store.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    localblobstore::fs_cablobstore::Init();
    server::interfaces::Init();
    yclock::Init();
    store::watchable::Init();
    watchable::Init();
    InitTypes();
    yerror::RegisterAll({&ErrTooManyMembers});
    // Readable as 0 from the start: a reader that waits for it to read 0
    // must not wait for the first exchange.
    exchangesUnderWay();
  });
}

}  // namespace x::ref::services::tidestore::ysync
