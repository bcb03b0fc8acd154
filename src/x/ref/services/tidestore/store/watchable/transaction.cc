// Watchable transactions and their commit.
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/store/watchable/watchable_internal.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::store::watchable {

namespace yerror = ::y42::yerror;
namespace yom = ::y42::yom;

namespace internal {
struct pendingOps {
  std::vector<std::variant<GetOp, ScanOp, PutOp, DeleteOp, yom::RawBytes>> ops;
  readBuffers buf;  // for the transaction's versioned reads
};
}  // namespace internal

Transaction::Transaction(std::shared_ptr<Store> st, std::shared_ptr<store::Transaction> itx)
    : st_(std::move(st)), itx_(std::move(itx)), ops_(std::make_unique<internal::pendingOps>()) {}

Transaction::~Transaction() { Abort().IgnoreError(); }

base::Error Transaction::Get(std::string_view key, std::string* value) {
  base::MutexLock l(&mu_);
  if (err_) return ConvertError(err_);
  if (!st_->managesKey(key)) return itx_->Get(key, value);
  base::Error err = internal::getVersioned(*itx_, key, value, &ops_->buf);
  ops_->ops.push_back(GetOp{std::string(key)});
  return err;
}

std::shared_ptr<Stream> Transaction::Scan(std::string_view start, std::string_view limit) {
  base::MutexLock l(&mu_);
  if (err_) return std::make_shared<InvalidStream>(err_);
  if (!st_->managesRange(start, limit)) return itx_->Scan(start, limit);
  std::shared_ptr<Stream> s = internal::newStreamVersioned(itx_, start, limit, false);
  ops_->ops.push_back(ScanOp{std::string(start), std::string(limit)});
  return s;
}

base::Error Transaction::Put(std::string_view key, std::string_view value) {
  base::MutexLock l(&mu_);
  if (err_) return ConvertError(err_);
  if (!st_->managesKey(key)) return itx_->Put(key, value);
  base::Result<std::string> version = internal::putVersioned(*itx_, key, value);
  if (!version.ok()) return version.error();
  ops_->ops.push_back(PutOp{std::string(key), std::move(*version)});
  return base::Error();
}

base::Error Transaction::Delete(std::string_view key) {
  base::MutexLock l(&mu_);
  if (err_) return ConvertError(err_);
  if (!st_->managesKey(key)) return itx_->Delete(key);
  if (base::Error err = internal::deleteVersioned(*itx_, key)) return err;
  ops_->ops.push_back(DeleteOp{std::string(key)});
  return base::Error();
}

base::Error Transaction::Commit() {
  base::MutexLock l(&mu_);
  if (err_) return ConvertError(err_);
  err_ = NewBadState("already called commit");
  base::Error err = commitLocked();
  return err;
}

base::Error Transaction::commitLocked() {
  base::MutexLock sl(&st_->mu_);
  // A failure before the inner commit ends the inner transaction too, so
  // that it does not stay live in its manager.
  auto fail = [&](base::Error err) {
    itx_->Abort().IgnoreError();
    return err;
  };
  base::Result<base::Time> now = st_->clock_->Now();
  if (!now.ok()) return fail(ConvertError(now.error()));
  std::vector<std::variant<GetOp, ScanOp, PutOp, DeleteOp, yom::RawBytes>>& ops = ops_->ops;
  if (UINT64_MAX - st_->seq_ < ops.size()) {
    return fail(yerror::New(yerror::ErrInternal, nullptr, "seq maxed out"));
  }
  uint64_t seq = st_->seq_;
  int64_t timestamp = now->UnixNano();
  for (size_t i = 0; i < ops.size(); ++i) {
    LogEntry entry;
    entry.Op = std::visit(
        [](auto& op) -> yom::RawBytes {
          if constexpr (std::is_same_v<std::decay_t<decltype(op)>, yom::RawBytes>) {
            return std::move(op);
          } else {
            return yom::RawBytesOf(op);
          }
        },
        ops[i]);
    entry.CommitTimestamp = timestamp;
    entry.FromSync = fromSync_;
    entry.Continued = i + 1 < ops.size();
    if (base::Error err = store::Put(nullptr, *itx_, internal::logEntryKey(seq), entry)) {
      return fail(err);
    }
    ++seq;
  }
  ops.clear();
  if (base::Error err = itx_->Commit()) return err;
  st_->seq_ = seq;
  st_->watcher_.broadcastUpdates();
  return base::Error();
}

base::Error Transaction::Abort() {
  base::MutexLock l(&mu_);
  if (err_) return ConvertError(err_);
  err_ = NewCanceled("already called abort");
  return itx_->Abort();
}

void SetTransactionFromSync(Transaction& tx) {
  base::MutexLock l(&tx.mu_);
  tx.fromSync_ = true;
}

base::Result<std::string> GetVersion(const y42::context::Ptr& ctx, StoreReader& reader,
                                     std::string_view key) {
  if (auto* sn = dynamic_cast<internal::snapshot*>(&reader)) {
    return internal::getVersion(*sn->inner(), key);
  }
  if (auto* tx = dynamic_cast<Transaction*>(&reader)) {
    base::MutexLock l(&tx->mu_);
    if (tx->err_) return ConvertError(tx->err_);
    return internal::getVersion(*tx->itx_, key);
  }
  if (auto* st = dynamic_cast<Store*>(&reader)) return internal::getVersion(*st->inner(), key);
  return yerror::New(yerror::ErrInternal, ctx, "unsupported store type");
}

base::Error GetAtVersion(const y42::context::Ptr& ctx, StoreReader& reader, std::string_view key,
                         std::string* value, std::string_view version) {
  if (auto* sn = dynamic_cast<internal::snapshot*>(&reader)) {
    return sn->inner()->Get(internal::makeAtVersionKey(key, version), value);
  }
  if (auto* tx = dynamic_cast<Transaction*>(&reader)) {
    base::MutexLock l(&tx->mu_);
    if (tx->err_) return ConvertError(tx->err_);
    return tx->itx_->Get(internal::makeAtVersionKey(key, version), value);
  }
  if (auto* st = dynamic_cast<Store*>(&reader)) {
    return st->inner()->Get(internal::makeAtVersionKey(key, version), value);
  }
  return yerror::New(yerror::ErrInternal, ctx, "unsupported store type");
}

base::Error PutAtVersion(const y42::context::Ptr&, Transaction& tx, std::string_view key,
                         std::string_view value, std::string_view version) {
  base::MutexLock l(&tx.mu_);
  if (tx.err_) return ConvertError(tx.err_);
  return tx.itx_->Put(internal::makeAtVersionKey(key, version), value);
}

base::Error PutVersion(const y42::context::Ptr&, Transaction& tx, std::string_view key,
                       std::string_view version) {
  base::MutexLock l(&tx.mu_);
  if (tx.err_) return ConvertError(tx.err_);
  if (base::Error err = tx.itx_->Put(internal::makeVersionKey(key), version)) return err;
  tx.ops_->ops.push_back(PutOp{std::string(key), std::string(version)});
  return base::Error();
}

bool ManagesKey(const Transaction& tx, std::string_view key) { return tx.St()->managesKey(key); }

base::Error AddOp(Transaction& tx, const yom::RawBytes& op,
                  const std::function<base::Error()>& precondition) {
  base::MutexLock l(&tx.mu_);
  if (tx.err_) return ConvertError(tx.err_);
  if (precondition) {
    if (base::Error err = precondition()) return err;
  }
  tx.ops_->ops.push_back(op);
  return base::Error();
}

base::Error runInTransactionWithOpts(const std::shared_ptr<Store>& st,
                                     const TransactionOptions& opts,
                                     const std::function<base::Error(Transaction&)>& fn) {
  return store::internal::RunWithRetries<Transaction>(
      opts.NumAttempts, [&] { return st->NewWatchableTransaction(); }, fn);
}

base::Error RunInTransaction(const std::shared_ptr<Store>& st,
                             const std::function<base::Error(Transaction&)>& fn) {
  return runInTransactionWithOpts(st, TransactionOptions{100}, fn);
}

}  // namespace x::ref::services::tidestore::store::watchable
