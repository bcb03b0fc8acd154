/*
 * Keeps one database's store, the batches open on it and a count of the operations using it. An
 * operation takes a dbUse through acquire; markDestroyed refuses further uses, aborts the open
 * batches and leaves its finalizer to the last release. beginBatch files a snapshot or a
 * transaction under a random number, later calls find it again by handle and caller, and Commit or
 * Abort takes it out. Work that names no batch runs in a snapshot or a retried transaction of its
 * own. A batch's transactionState gathers the permissions its changes were checked against, and
 * Commit checks those again before it writes.
 */
#include "x/ref/services/tidestore/server/database.h"

#include <openssl/rand.h>

#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/perms_versions.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/server/util/util.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "y42/security/access/access.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {

namespace yerror = ::y42::yerror;
namespace security = ::y42::security;
using y42::context::Ptr;

// Serves both limits in beginBatch: parameter 4 is the limit that was hit, the database's or the
// single caller's.
const yerror::ErrorDef<std::string, int64_t> ErrTooManyBatches{
    yerror::Package{"yx/x/ref/services/tidestore/server"}, "TooManyBatches", yerror::RetryBackoff,
    "{1:}{2:} too many open batches on database {3} (limit {4}){:_}"};

// --- transactionState

transactionState::transactionState(std::shared_ptr<store::watchable::Transaction> t,
                                   bool recordPerms)
    : tx(std::move(t)), recordPerms_(recordPerms) {}

void transactionState::MarkDataChanged(const tsapi::Id& collectionId,
                                       const access::Permissions& perms) {
  // A row write leaves the permissions as they are, so the same map stands for before and after.
  mark(collectionId, /*data=*/true, perms, perms);
}

void transactionState::MarkPermsChanged(const tsapi::Id& collectionId,
                                        const access::Permissions& before,
                                        const access::Permissions& after) {
  // Only the permissions being replaced are judged at commit; the new ones are kept as finalPerms
  // and are judged only if a later step is made under them.
  mark(collectionId, /*data=*/false, before, after);
}

// Example: a write under P0, a change from P0 to P1, then a write under P1 leave initialPerms P0,
// finalPerms P1, writePerms {P0, P1} and changePerms {P0}.
void transactionState::mark(const tsapi::Id& collectionId, bool data,
                            const access::Permissions& seen, const access::Permissions& now) {
  // Transactions made by runInTransactionWithOpts do not record: they commit directly, without
  // validatePermissionChanges, so the lists would have no reader.
  if (!recordPerms_) return;
  base::MutexLock l(mu_);
  permissionState& ps = permsChanges_[y42::tidestore::util::EncodeId(collectionId)];
  (data ? ps.dataChanged : ps.permsChanged) = true;
  // Set by the first mark only, so it keeps what the batch found before its own changes.
  if (!ps.initialPerms) ps.initialPerms = seen;
  ps.finalPerms = now;
  std::vector<access::Permissions>& list = data ? ps.writePerms : ps.changePerms;
  // Drops adjacent repeats, so a thousand rows written under the same permissions keep one entry.
  // The sequence A, B, A keeps three, which only repeats a check at commit.
  if (list.empty() || list.back() != seen) list.push_back(seen);
}

permissionState transactionState::permsState(const tsapi::Id& collectionId) {
  base::MutexLock l(mu_);
  // For a collection the batch never marked this inserts an empty entry. Validation passes over
  // it, since both of its lists are empty.
  return permsChanges_[y42::tidestore::util::EncodeId(collectionId)];
}

// A batch is judged as the same operations made one by one outside a batch
// would be: every row write needs Write in the permissions in force when it
// was made, and every permission change needs Admin in the permissions it
// replaced, both for the committer (who is the caller that began the batch,
// batches being bound to their caller). Checking only the first and last
// permissions the batch saw would refuse a batch that grants Write, writes
// and then revokes it, which the same calls outside a batch would all pass.
bool transactionState::validatePermissionChanges(const Ptr& ctx, const security::Call& call) {
  // Held through all the checks, so that no mark can add to a list while it is being walked.
  base::MutexLock l(mu_);
  for (const auto& [_, ps] : permsChanges_) {
    for (const access::Permissions& perms : ps.writePerms) {
      if (!hasPermission(ctx, call, perms, access::Write)) return false;
    }
    for (const access::Permissions& perms : ps.changePerms) {
      if (!hasPermission(ctx, call, perms, access::Admin)) return false;
    }
  }
  return true;
}

namespace {

// The calling process itself: local and remote blessings of one key.
bool isSelf(const security::Call& call) {
  // The IsZero tests come first in the condition below, so a public key is asked only of blessings
  // that are present.
  security::Blessings local = call.LocalBlessings();
  security::Blessings remote = call.RemoteBlessings();
  return !local.IsZero() && !remote.IsZero() && local.PublicKey()->Equal(*remote.PublicKey());
}

}  // namespace

bool hasPermission(const Ptr& ctx, const security::Call& call, const access::Permissions& perms,
                   const access::Tag& tag) {
  // Decided before the map is read: the process itself keeps access even when the permissions are
  // empty or lack the tag.
  if (isSelf(call)) return true;
  auto it = perms.find(tag);
  if (it == perms.end()) return false;
  // Authorize returns an error for a refusal, so no error means admitted.
  return !it->second.Authorize(ctx, call);
}

bool hasAnyPermission(const Ptr& ctx, const security::Call& call,
                      const access::Permissions& perms) {
  // With an empty map the loop below admits nobody, which leaves the process itself as the one
  // caller let in.
  if (isSelf(call)) return true;
  for (const auto& [tag, acl] : perms) {
    if (!acl.Authorize(ctx, call)) return true;
  }
  return false;
}

// The identity a batch is bound to is the caller's public key, not its blessing names: the same
// key with other blessings still reaches its batches.
std::string callerKey(const y42::rpc::ServerCall& call) {
  std::shared_ptr<const security::Call> sec = call.Security();
  if (!sec) return "";
  security::Blessings remote = sec->RemoteBlessings();
  if (remote.IsZero()) return "";
  return remote.PublicKey()->MarshalBinary();
}

// --- dbUse

dbUse& dbUse::operator=(dbUse&& o) noexcept {
  // Without this test a self-assignment would release the use and then go on holding it.
  if (this != &o) {
    // The old use ends here, which may run that database's finalizer.
    if (d_) d_->release();
    d_ = std::move(o.d_);
  }
  return *this;
}

dbUse::~dbUse() {
  if (d_) d_->release();
}

// --- database

database::database(service* s, tsapi::Id id) : id_(std::move(id)), s_(s), exists_(false) {}

// permsVersions_ is built from st_, so st_ has to be declared before it in the class: members are
// initialized in declaration order. The empty last key part makes the prefix end in the separator,
// so it matches only keys whose whole first part is the permissions prefix.
database::database(service* s, tsapi::Id id, std::shared_ptr<store::watchable::Store> st,
                   std::shared_ptr<yclock::YClock> clock)
    : id_(std::move(id)),
      s_(s),
      exists_(true),
      clock_(std::move(clock)),
      st_(std::move(st)),
      permsVersions_(st_ ? permsVersions::Attach(
                               *st_, common::JoinKeyParts({common::CollectionPermsPrefix, ""}))
                         : nullptr) {}

database::~database() = default;

base::Error database::noExist(const Ptr& ctx) const {
  return yerror::New(yerror::ErrNoExist, ctx, y42::tidestore::util::EncodeId(id_));
}

base::Result<dbUse> database::acquire(const Ptr& ctx) {
  // An object made without a store stops here, so code that holds a use can rely on st_. exists_
  // is set in the constructor and read without mu_.
  if (!exists_) return noExist(ctx);
  {
    base::MutexLock l(mu_);
    // The test and the count share one lock. Between them markDestroyed could otherwise see no
    // uses and run the finalizer under an operation about to start.
    if (destroyed_) return noExist(ctx);
    ++uses_;
  }
  return dbUse(shared_from_this());
}

void database::release() {
  std::function<void()> finalize;
  {
    base::MutexLock l(mu_);
    // The decrement must stay first in the condition: behind destroyed_ it would be skipped while
    // the database is alive. With two uses left at destruction, the first release goes from 2 to 1
    // and does nothing, the second reaches 0 and takes the finalizer.
    if (--uses_ == 0 && destroyed_) std::swap(finalize, finalize_);
  }
  // Run after mu_ is dropped, so the finalizer may call methods that lock it.
  if (finalize) finalize();
}

bool database::destroyed() const {
  base::MutexLock l(mu_);
  return destroyed_;
}

size_t database::openBatches() const {
  base::MutexLock l(mu_);
  return sns_.size() + txs_.size();
}

void database::markDestroyed(std::function<void()> finalize) {
  std::map<uint64_t, snEntry> sns;
  std::map<uint64_t, txEntry> txs;
  bool now = false;
  {
    base::MutexLock l(mu_);
    // A second call changes nothing, and its finalizer is dropped without being run.
    if (destroyed_) return;
    destroyed_ = true;
    // The maps are emptied under the lock and the batches aborted after it, so the aborts do not
    // hold up other calls. From here on a lookup finds no batch.
    sns.swap(sns_);
    txs.swap(txs_);
    // With destroyed_ set, acquire gives out no more uses, so the count can only fall. Either it
    // is 0 now and the finalizer runs at the end of this method, or the release that brings it to
    // 0 runs it.
    if (uses_ == 0) {
      now = true;
    } else {
      finalize_ = std::move(finalize);
    }
  }
  // Closed after destroyed_ is set: whoever wakes on it already sees destroyed() answer true.
  destroyedSig_->Close();
  // Aborted before the finalizer can run from this call. An operation still working in one of
  // these batches has its own pointer to it, so the object outlives the map entry.
  for (auto& [_, e] : sns) e.sn->Abort().IgnoreError();
  for (auto& [_, e] : txs) e.ts->tx->Abort().IgnoreError();
  if (now && finalize) finalize();
}

base::Error database::Create(const Ptr& ctx, const y42::rpc::ServerCall& call,
                             const tsapi::OptionalSchemaMetadata& metadata,
                             const access::Permissions& perms) {
  // A quick answer for a live database; an absent or destroyed one goes on to the service.
  if (exists_ && !destroyed()) {
    return yerror::New(yerror::ErrExist, ctx, y42::tidestore::util::EncodeId(id_));
  }
  std::optional<access::Permissions> p;
  // An empty map is passed on as no permissions given.
  if (!perms.empty()) p = perms;
  return s_->createDatabase(ctx, call, id_, std::move(p), metadata);
}

base::Error database::Destroy(const Ptr& ctx, const y42::rpc::ServerCall& call) {
  return s_->destroyDatabase(ctx, call, id_);
}

base::Result<bool> database::Exists(const Ptr& ctx, const y42::rpc::ServerCall& call) {
  auto use = acquire(ctx);
  // Absent and destroyed databases are an ordinary false here, not an error.
  if (!use.ok()) return false;
  DatabaseData data;
  return server::util::ErrorToExists(server::util::GetWithAuth(ctx, call, *st_, stKey(), &data));
}

namespace {

base::Result<uint64_t> drawBatchNumber(const Ptr& ctx) {
  uint64_t n = 0;
  // A failed draw is reported rather than replaced by a number that could be guessed.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
    return yerror::New(yerror::ErrInternal, ctx, "no random batch number");
  }
  // Clears the top bit, leaving 0 to 2^63 - 1, which also fits a signed 64-bit integer: all ones
  // becomes 0x7FFFFFFFFFFFFFFF.
  return n & ~(uint64_t{1} << 63);
}

}  // namespace

// Admits a caller holding any tag in the database's record or, failing that, in the permissions of
// at least one collection. It reads st_, so the caller must hold a use.
base::Error database::checkHoldsAnyRight(const Ptr& ctx, const y42::rpc::ServerCall& call) {
  std::shared_ptr<const security::Call> sec = call.Security();
  if (!sec) return yerror::New(yerror::ErrNoAccess, ctx, "no security view");
  DatabaseData data;
  if (base::Error err = store::Get(ctx, *st_, stKey(), &data)) return err;
  if (hasAnyPermission(ctx, *sec, data.Perms)) return base::Error();
  // Only a caller without a right in the database itself pays for reading
  // the collections' permissions.
  bool admitted = false;
  base::Error err = store::RunWithSnapshot(st_, [&](store::SnapshotOrTransaction& sn) {
    auto [start, limit] = common::ScanPrefixArgs(common::CollectionPermsPrefix, "");
    std::shared_ptr<store::Stream> it = sn.Scan(start, limit);
    std::string keyBuf;
    while (!admitted && it->Advance()) {
      std::vector<std::string> parts = common::SplitNKeyParts(it->Key(&keyBuf), 3);
      // A permissions key, "c", encoded Id, "", splits into exactly three parts, with the Id in
      // the middle. Keys of another shape and Ids that do not decode are passed over.
      if (parts.size() != 3) continue;
      base::Result<tsapi::Id> id = y42::tidestore::util::DecodeId(parts[1]);
      if (!id.ok()) continue;
      // Uses storedPerms, not checkAccess, because the question is whether the caller holds any
      // tag, not the tags of this call. A record that cannot be read admits nobody and the scan
      // goes on.
      auto perms = collectionReq(*id, shared_from_this()).storedPerms(ctx, sn);
      admitted = perms.ok() && hasAnyPermission(ctx, *sec, **perms);
    }
    // The first match settles the answer, so the rest of the scan is given up. An error the stream
    // reports after that is ignored below.
    if (admitted) it->Cancel();
    if (base::Error err = it->Err(); err && !admitted) {
      return yerror::New(yerror::ErrInternal, ctx, err);
    }
    return base::Error();
  });
  if (err) return err;
  if (admitted) return base::Error();
  return yerror::New(yerror::ErrNoAccess, ctx, "no right in the database");
}

base::Result<tsapi::BatchHandle> database::BeginBatch(const Ptr& ctx,
                                                      const y42::rpc::ServerCall& call,
                                                      const tsapi::BatchOptions& bo) {
  {
    // This use covers the check alone and ends with the block; beginBatch takes its own. A destroy
    // between the two gives NoExist there.
    auto use = acquire(ctx);
    if (!use.ok()) return use.error();
    if (base::Error err = checkHoldsAnyRight(ctx, call)) return err;
  }
  return beginBatch(ctx, call, bo);
}

base::Result<tsapi::BatchHandle> database::beginBatch(const Ptr& ctx,
                                                      const y42::rpc::ServerCall& call,
                                                      const tsapi::BatchOptions& bo) {
  auto use = acquire(ctx);
  if (!use.ok()) return use.error();
  std::string owner = callerKey(call);
  base::MutexLock l(mu_);
  // Checked again although a use is held: a use delays the finalizer, not markDestroyed. A batch
  // added after the maps were swapped out would miss its abort.
  if (destroyed_) return noExist(ctx);
  // Counted under the same lock as the insertion, so two callers cannot both take the last slot.
  if (sns_.size() + txs_.size() >= kMaxOpenBatches) {
    return ErrTooManyBatches.New(ctx, y42::tidestore::util::EncodeId(id_),
                                 static_cast<int64_t>(kMaxOpenBatches));
  }
  // So that one caller cannot take every slot from the others.
  size_t own = 0;
  // Each comparison adds 0 or 1. Snapshots and transactions count together, and the limit above
  // bounds the walk.
  for (const auto& [_, e] : sns_) own += e.owner == owner;
  for (const auto& [_, e] : txs_) own += e.owner == owner;
  if (own >= kMaxBatchesPerCaller) {
    return ErrTooManyBatches.New(ctx, y42::tidestore::util::EncodeId(id_),
                                 static_cast<int64_t>(kMaxBatchesPerCaller));
  }
  // Draws again when the number is taken. Each kind has its own map and the handle carries the
  // type, so a snapshot and a transaction may share a number.
  for (;;) {
    base::Result<uint64_t> n = drawBatchNumber(ctx);
    if (!n.ok()) return n.error();
    if (bo.ReadOnly) {
      if (sns_.count(*n)) continue;
      // owner is moved only once a free number is found; a redraw leaves it intact.
      sns_[*n] = {st_->NewSnapshot(), std::move(owner)};
      return tsapi::BatchHandle(common::JoinBatchHandle(common::BatchTypeSnapshot, *n));
    }
    if (txs_.count(*n)) continue;
    txs_[*n] = {std::make_shared<transactionState>(st_->NewWatchableTransaction()),
                std::move(owner)};
    return tsapi::BatchHandle(common::JoinBatchHandle(common::BatchTypeTransaction, *n));
  }
}

// Fills exactly one of sn and ts, and callers tell the kind of batch by testing sn. The pointers
// are copies, so the batch object stays alive if another call ends the batch meanwhile. The caller
// should hold a use.
base::Result<batchLookup> database::batchLookupInternal(const Ptr& ctx,
                                                        const y42::rpc::ServerCall& call,
                                                        const tsapi::BatchHandle& bh) {
  if (bh.empty()) return yerror::New(yerror::ErrInternal, ctx, "batch lookup for empty handle");
  base::Result<common::BatchHandleParts> parts = common::SplitBatchHandle(bh);
  if (!parts.ok()) return parts.error();
  std::string owner = callerKey(call);
  batchLookup out;
  out.id = parts->Id;
  base::MutexLock l(mu_);
  // A batch of another caller is answered as one that does not exist.
  if (parts->Type == common::BatchTypeSnapshot) {
    auto it = sns_.find(parts->Id);
    if (it == sns_.end() || it->second.owner != owner) return tsapi::NewErrUnknownBatch(ctx);
    out.sn = it->second.sn;
  } else {
    auto it = txs_.find(parts->Id);
    if (it == txs_.end() || it->second.owner != owner) return tsapi::NewErrUnknownBatch(ctx);
    out.ts = it->second.ts;
  }
  return out;
}

base::Result<std::shared_ptr<store::SnapshotOrTransaction>> database::batchReader(
    const Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::BatchHandle& bh) {
  base::Result<batchLookup> b = batchLookupInternal(ctx, call, bh);
  if (!b.ok()) return b.error();
  // Both kinds can be read from, so reads take either; batchTransaction turns snapshots away.
  if (b->sn) return std::shared_ptr<store::SnapshotOrTransaction>(b->sn);
  return std::shared_ptr<store::SnapshotOrTransaction>(b->ts->tx);
}

base::Result<std::shared_ptr<transactionState>> database::batchTransaction(
    const Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::BatchHandle& bh) {
  base::Result<batchLookup> b = batchLookupInternal(ctx, call, bh);
  if (!b.ok()) return b.error();
  if (b->sn) return tsapi::NewErrReadOnlyBatch(ctx);
  return b->ts;
}

base::Result<batchLookup> database::endingBatch(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                                const tsapi::BatchHandle& bh, dbUse* use) {
  auto u = acquire(ctx);
  if (!u.ok()) return u.error();
  *use = std::move(*u);
  // Answered before the lookup, which treats an empty handle as an internal error.
  if (bh.empty()) return tsapi::NewErrNotBoundToBatch(ctx);
  return batchLookupInternal(ctx, call, bh);
}

void database::forgetBatch(const batchLookup& b) {
  base::MutexLock l(mu_);
  // Only the entry found: a concurrent end may have removed it already.
  if (b.sn) {
    auto it = sns_.find(b.id);
    // The pointer is compared as well as the number: once the entry is gone, the same number may
    // have been drawn for a new batch, which must stay.
    if (it != sns_.end() && it->second.sn == b.sn) sns_.erase(it);
  } else {
    auto it = txs_.find(b.id);
    if (it != txs_.end() && it->second.ts == b.ts) txs_.erase(it);
  }
}

base::Error database::Commit(const Ptr& ctx, const y42::rpc::ServerCall& call,
                             const tsapi::BatchHandle& bh) {
  dbUse use;
  base::Result<batchLookup> b = endingBatch(ctx, call, bh, &use);
  if (!b.ok()) return b.error();
  // A snapshot has nothing to commit; it stays open until Abort.
  if (b->sn) return tsapi::NewErrReadOnlyBatch(ctx);
  std::shared_ptr<const security::Call> sec = call.Security();
  if (!sec) sec = security::NewCall({});  // no identity: holds no tag
  // Has to come before the commit, which cannot be taken back. A refusal leaves the batch open, as
  // a failed commit does.
  if (!b->ts->validatePermissionChanges(ctx, *sec)) {
    return tsapi::NewErrInvalidPermissionsChange(ctx);
  }
  base::Error err = b->ts->tx->Commit();
  // A failed commit leaves the batch for the client to abort.
  if (!err) forgetBatch(*b);
  // The store's conflict error becomes the one of the service interface, with the original as its
  // parameter; other errors pass unchanged.
  if (yerror::IDOf(err) == store::ErrConcurrentTransaction.ID) {
    return tsapi::ErrConcurrentBatch.New(ctx, err);
  }
  return err;
}

base::Error database::Abort(const Ptr& ctx, const y42::rpc::ServerCall& call,
                            const tsapi::BatchHandle& bh) {
  dbUse use;
  base::Result<batchLookup> b = endingBatch(ctx, call, bh, &use);
  if (!b.ok()) return b.error();
  // Forgotten first, so the slot is free and the handle unknown even if the abort itself returns
  // an error. b still holds the batch for the next line.
  forgetBatch(*b);
  return b->sn ? b->sn->Abort() : b->ts->tx->Abort();
}

base::Error database::runWithExistingBatchOrNewSnapshot(
    const Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::BatchHandle& bh,
    const std::function<base::Error(store::SnapshotOrTransaction&)>& fn) {
  // Stays in scope while fn runs, so the finalizer waits for it.
  auto use = acquire(ctx);
  if (!use.ok()) return use.error();
  if (!bh.empty()) {
    auto r = batchReader(ctx, call, bh);
    if (!r.ok()) return r.error();
    // The batch belongs to the client: whatever fn returns, it is neither ended nor removed here.
    return fn(**r);
  }
  return store::RunWithSnapshot(st_, fn);
}

base::Error database::runInExistingBatchOrNewTransaction(
    const Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::BatchHandle& bh,
    const std::function<base::Error(transactionState&)>& fn) {
  // Here fn may run many times, once per attempt, so it must reset whatever it writes outside the
  // transaction. In a named batch it runs once.
  if (bh.empty()) return runInTransaction(ctx, fn);
  auto use = acquire(ctx);
  if (!use.ok()) return use.error();
  auto ts = batchTransaction(ctx, call, bh);
  if (!ts.ok()) return ts.error();
  // An error from fn does not undo the writes it had already made in the batch.
  return fn(**ts);
}

base::Error database::runInTransaction(const Ptr& ctx,
                                       const std::function<base::Error(transactionState&)>& fn) {
  return runInTransactionWithOpts(ctx, {.NumAttempts = 100}, fn);
}

base::Error database::runInTransactionWithOpts(
    const Ptr& ctx, const store::TransactionOptions& opts,
    const std::function<base::Error(transactionState&)>& fn) {
  auto use = acquire(ctx);
  if (!use.ok()) return use.error();
  base::Error last;
  // Retried as store::RunInTransaction retries: a transaction that keeps
  // losing to shorter ones takes the store's turn.
  store::internal::retryLoop loop(*st_, ctx);
  // NumAttempts must be at least 1 for fn to run at all.
  for (int64_t i = 0; i < opts.NumAttempts; ++i) {
    if (base::Error err = loop.beforeAttempt()) return err;
    // Each attempt starts a new transaction, so fn reads the state that beat the last one instead
    // of repeating stale reads.
    transactionState ts(st_->NewWatchableTransaction(), /*recordPerms=*/false);
    if (base::Error err = fn(ts)) {
      ts.tx->Abort().IgnoreError();
      return err;
    }
    last = ts.tx->Commit();
    // Success and every error but a lost race end the loop at once.
    if (yerror::IDOf(last) != store::ErrConcurrentTransaction.ID) return last;
    // Nothing follows the last attempt, so its loss is not prepared for: with 100 attempts
    // afterLoss runs at most 99 times. The conflict error is then what the caller gets.
    if (i + 1 < opts.NumAttempts) {
      if (base::Error err = loop.afterLoss()) return err;
    }
  }
  return last;
}

// --- The sync engine's view.

// Only the dispatcher's absent object stops the process: a destroyed
// database is an ordinary outcome of a peer's request racing a local
// destroy, and answers NoExist.

base::Error database::CheckPermsInternal(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                         store::StoreReader& st) {
  if (!exists_)
    base::Fatal(base::Sprintf("database %v does not exist", y42::tidestore::util::EncodeId(id_)));
  auto use = acquire(ctx);
  if (!use.ok()) return use.error();
  DatabaseData data;
  // Reads the record through the caller's st, not st_, so the check sees the same state as the
  // caller's other reads.
  return server::util::GetWithAuth(ctx, call, st, stKey(), &data);
}

std::shared_ptr<interfaces::CrStream> database::CrConnectionStream() {
  base::MutexLock l(crMu_);
  // The copy is taken under the lock and keeps the stream alive for the caller after a reset.
  return crStream_;
}

void database::ResetCrConnectionStream() {
  base::MutexLock l(crMu_);
  // Drops only the database's own reference; copies already given out stay valid.
  crStream_ = nullptr;
}

interfaces::Service* database::Service() { return s_; }

base::Result<std::shared_ptr<store::watchable::Store>> database::St() {
  if (!exists_)
    base::Fatal(base::Sprintf("database %v does not exist", y42::tidestore::util::EncodeId(id_)));
  auto use = acquire(nullptr);
  if (!use.ok()) return use.error();
  // The pointer shares ownership with the use, which ends with its last copy.
  struct held {
    // Members are destroyed in reverse order, so the store pointer goes first and the use after
    // it. The release, which may run the finalizer, therefore comes when this reference is already
    // gone.
    dbUse use;
    std::shared_ptr<store::watchable::Store> st;
  };
  auto h = std::make_shared<held>(held{std::move(*use), st_});
  // The aliasing constructor: the result points at the store but counts references to h. While any
  // copy lives, so does the use, and the finalizer waits.
  return std::shared_ptr<store::watchable::Store>(h, h->st.get());
}

std::shared_ptr<store::watchable::Store> database::StWithoutUse() {
  // The pointer given out does not delay the finalizer, unlike the one from St. Callers must
  // expect null.
  if (destroyed()) return nullptr;
  return st_;
}

// --- Construction.

base::Result<std::shared_ptr<database>> openDatabase(const Ptr& ctx, service* s,
                                                     const tsapi::Id& id,
                                                     const DatabaseOptions& opts,
                                                     const store::util::OpenOptions& openOpts) {
  (void)ctx;
  // The store lives in a directory named after the engine: root "/a/b" with engine "e" opens
  // "/a/b/e".
  auto st = store::util::OpenStore(opts.Engine, opts.RootDir + "/" + opts.Engine, openOpts);
  if (!st.ok()) return st.error();
  // The managed prefixes are the first key parts of collection permissions and of rows, and have
  // to stay in step with that key layout.
  auto wst = store::watchable::Wrap(*st, s->clock().get(),
                                    {.ManagedPrefixes = std::vector<std::string>{"c", "r"}});
  // No database object owns the store yet, so a failed wrap has to close it here.
  if (!wst.ok()) {
    (*st)->Close().IgnoreError();
    return wst.error();
  }
  return std::make_shared<database>(s, id, *wst, s->clock());
}

std::tuple<std::shared_ptr<database>, base::Error> newDatabase(
    const Ptr& ctx, service* s, const tsapi::Id& id,
    const std::optional<tsapi::SchemaMetadata>& metadata, const DatabaseOptions& opts) {
  if (!opts.Perms) {
    return {nullptr, yerror::New(yerror::ErrInternal, ctx, "perms must be specified")};
  }
  // Meant for a new database only: a store already at that path is an error, not reopened.
  auto d = openDatabase(ctx, s, id, opts, {.CreateIfMissing = true, .ErrorIfExists = true});
  if (!d.ok()) return {nullptr, d.error()};
  DatabaseData data{.Id = id, .Version = 0, .Perms = *opts.Perms, .SchemaMetadata = metadata};
  // The store exists by now, so a failed write returns the object along with the error, where the
  // failures above return null.
  if (base::Error err = store::Put(ctx, *(*d)->st(), database::stKey(), data)) {
    return {*d, err};
  }
  // Started last, so the watcher never runs on a store whose database record was not written.
  ysync::NewSyncDatabase(*d, s->syncEngine())->StartStoreWatcher(ctx);
  return {*d, base::Error()};
}

}  // namespace x::ref::services::tidestore::server
