#include "x/ref/services/tidestore/ysync/ysync.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>

#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/watchable/sync_ops.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/signpost.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/tick_loop.h"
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

}  // namespace

std::string tidestoreIdToName(uint64_t id) { return fmt::format("{:x}", id); }

base::Time unixNanoToTime(int64_t timestamp) {
  // Floor division keeps the nanoseconds in [0, 1e9) for instants before
  // the epoch.
  int64_t sec = timestamp / 1000000000;
  int64_t nsec = timestamp % 1000000000;
  if (nsec < 0) {
    sec -= 1;
    nsec += 1000000000;
  }
  return base::FromUnix(sec, nsec);
}

base::Error namesAuthorizer::Authorize(const y42::context::Ptr& ctx,
                                       const y42::security::Call& call) const {
  std::vector<std::string> names = y42::security::RemoteBlessingNames(ctx, &call).first;
  ctx->VI(4)->Infof("sync: Authorize: names %v", names);
  for (const std::string& want : expNames_) {
    if (std::find(names.begin(), names.end(), want) == names.end()) {
      return yerror::ErrInternal.New(ctx, "server blessings changed");
    }
  }
  ctx->VI(4)->Infof("sync: Authorize: remote peer allowed");
  return base::Error();
}

syncService::syncService(const y42::context::Ptr& ctx, server::interfaces::Service* sv,
                         std::shared_ptr<yclock::YClock> clock, bool publishInNh)
    : sv_(sv),
      ctx_(ctx),
      clock_(std::move(clock)),
      publishInNh_(publishInNh),
      closed_(base::NewSignal()),
      rng_(static_cast<uint64_t>(base::Now().UnixNano())) {}

syncService::~syncService() { Close(*this); }

localblobstore::BlobStore* syncService::BlobStore() {
  base::MutexLock l(mu_);
  return bst_.get();
}

uint64_t syncService::rand64() {
  base::MutexLock l(rngLock_);
  return rng_();
}

int syncService::randIntn(int n) {
  base::MutexLock l(rngLock_);
  return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng_));
}

bool syncService::goTask(std::string name, std::function<void()> fn) {
  base::MutexLock l(tasksMu_);
  if (tasksClosed_) return false;
  base::Task t = base::Go(std::move(name), std::move(fn));
  if (!t.started()) {
    ctx_->Errorf("sync: cannot start %s: %v", t.name(), t.err());
    return false;
  }
  tasks_.push_back(std::move(t));
  return true;
}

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

base::Result<std::shared_ptr<store::watchable::Store>> syncService::getDbStore(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall* call, const tsapi::Id& dbId) {
  base::Result<std::shared_ptr<ifc::Database>> db = sv_->Database(ctx, call, dbId);
  if (!db.ok()) return db.error();
  return (*db)->St();
}

syncgroupVisitor syncService::allSyncgroups(const y42::context::Ptr& ctx) {
  return
      [this, ctx](
          const std::function<void(const tsapi::Id&, const GroupId&, const ifc::Syncgroup&)>& fn) {
        forEachDatabaseStore(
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
  return allMembers_.getMembers(ctx, allSyncgroups(ctx));
}

std::optional<memberInfo> syncService::copyMemberInfo(const y42::context::Ptr& ctx,
                                                      const std::string& member) {
  return allMembers_.copyMemberInfo(ctx, member);
}

void syncService::filterSignpost(const y42::context::Ptr& ctx,
                                 const std::vector<std::string>& names, ifc::Signpost* sp) {
  ysync::filterSignpost(ctx, names, allSyncgroups(ctx), sp);
}

base::Result<connInfo> syncService::pickPeer(const y42::context::Ptr& ctx) {
  if (!pm_) return yerror::ErrInternal.New(ctx, "no usable peer");
  return pm_->pickPeer(ctx);
}

void syncService::syncerWork(const y42::context::Ptr& ctx) {
  if (pm_) syncerPass(ctx, *this, *pm_, rpcSyncerCalls(name_));
}

void syncService::syncer() {
  tickUntilClosed(closed_, peerSyncInterval, [this] { syncerWork(ctx_); });
  ctx_->VI(1)->Infof("sync: syncer: channel closed, stop work and exit");
}

void syncService::managePeers() { pm_->managePeers(ctx_); }

void syncService::discoverNeighborhood() {
  // Without a runtime's discovery there is no neighbourhood to scan; tests
  // may hand the engine a handle after New.
  base::Select().OnSignal(discoverySet_).OnSignal(closed_).Run();
  if (isClosed()) return;
  std::shared_ptr<y42::discovery::T> d;
  {
    base::MutexLock l(nameLock_);
    d = discovery_;
  }
  nh_.discoverNeighborhood(ctx_, d, closed_);
}

base::Result<std::shared_ptr<syncService>> New(
    const y42::context::Ptr& ctx, server::interfaces::Service* sv, const std::string& blobStEngine,
    const std::string& blobRootDir, std::shared_ptr<yclock::YClock> clock, bool publishInNh) {
  Init();
  auto s = std::make_shared<syncService>(ctx, sv, std::move(clock), publishInNh);
  if (y42::RuntimeRunning()) {
    base::Result<std::shared_ptr<y42::discovery::T>> d = y42::NewDiscovery(ctx);
    if (d.ok()) {
      s->setDiscovery(*d);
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
    data.Id = s->rand64();
    return store::Put(ctx, tx, kSyncPrefix, data);
  });
  if (err) return err;
  s->id_ = data.Id;
  s->name_ = tidestoreIdToName(data.Id);
  ctx->VI(1)->Infof("sync: New: Tidestore ID is %x", data.Id);
  if (base::Error err = s->initSync(ctx)) return yerror::ErrInternal.New(ctx, err);
  auto bst = localblobstore::fs_cablobstore::Create(ctx, blobStEngine, blobRootDir + "/blobs");
  if (!bst.ok()) return bst.error();
  {
    base::MutexLock l(s->mu_);
    s->bst_ = std::move(*bst);
  }
  syncService* raw = s.get();
  s->pm_ = newPeerManager(newSyncPeerEnv(raw), s->closed_, nullptr);
  if (!s->goTask("sync.managePeers", [raw] { raw->managePeers(); }) ||
      !s->goTask("sync.syncer", [raw] { raw->syncer(); }) ||
      !s->goTask("sync.discoverNeighborhood", [raw] { raw->discoverNeighborhood(); }) ||
      !s->goTask("sync.publishWorker", [raw] { raw->publishWorker(); })) {
    Close(*s);
    return yerror::ErrInternal.New(ctx, "cannot start the sync threads");
  }
  return s;
}

void Close(syncService& s) {
  s.ctx_->VI(2)->Infof("sync: Close: begin");
  s.closed_->Close();
  // Fetches from peers write to the blob store: they end before it closes.
  s.blobs_.close();
  std::vector<base::Task> tasks;
  {
    base::MutexLock l(s.tasksMu_);
    s.tasksClosed_ = true;
    tasks = std::move(s.tasks_);
    s.tasks_.clear();
  }
  for (base::Task& t : tasks) t.Join();
  std::unique_ptr<localblobstore::BlobStore> bst;
  {
    base::MutexLock l(s.mu_);
    bst = std::move(s.bst_);
  }
  if (bst) bst->Close().IgnoreError();
  s.ctx_->VI(2)->Infof("sync: Close: end");
}

syncDatabase::syncDatabase(std::shared_ptr<server::interfaces::Database> db,
                           std::shared_ptr<server::interfaces::SyncServerMethods> sync)
    : db_(std::move(db)), sync_(std::move(sync)) {}

std::shared_ptr<syncDatabase> NewSyncDatabase(std::shared_ptr<server::interfaces::Database> db) {
  std::shared_ptr<server::interfaces::SyncServerMethods> sync = db->Service()->Sync();
  return std::make_shared<syncDatabase>(std::move(db), std::move(sync));
}

void syncDatabase::StartStoreWatcher(const y42::context::Ptr&) {
  // Under the engine's context, not the caller's: a database created by a
  // call outlives that call.
  auto s = std::dynamic_pointer_cast<syncService>(sync_);
  if (!s) return;
  // Without a use: the watcher ends when a destroy closes the store.
  s->startStoreWatcher(db_->Id(), db_->StWithoutUse());
}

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
  });
}

}  // namespace x::ref::services::tidestore::ysync
