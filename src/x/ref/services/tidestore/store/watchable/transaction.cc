// Watchable transactions and their commit.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "x/ref/services/tidestore/store/turn.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/store/watchable/watchable_internal.h"
#include "y42/tidestore/util/util.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::store::watchable {

namespace yerror = ::y42::yerror;
namespace yom = ::y42::yom;

namespace internal {

// The recorded operations, in order. The byte strings of the store's own
// operations (keys, versions, scan bounds) lie end to end in one buffer, so
// that recording one appends without allocating once the buffers have grown;
// operations added by sync keep their raw bytes apart.
struct pendingOps {
  using kind = opKind;
  struct op {
    kind k;
    size_t end1;  // the end of the first string in bytes (raw: its index in raws)
    size_t end2;  // the end of the second (scan, put); else end1 (raw: the end of bytes)
  };

  void add(kind k, std::string_view a) {
    bytes.append(a);
    ops.push_back({k, bytes.size(), bytes.size()});
  }
  void add(kind k, std::string_view a, std::string_view b) {
    bytes.append(a);
    size_t end1 = bytes.size();
    bytes.append(b);
    ops.push_back({k, end1, bytes.size()});
  }
  void addRaw(const yom::RawBytes& r) {
    raws.push_back(r);
    // The next operation's strings begin where the last one's ended.
    ops.push_back({kind::raw, raws.size() - 1, bytes.size()});
  }

  // Operation i as a log entry's operation.
  LogOp logOp(size_t i) {
    const op& o = ops[i];
    if (o.k == kind::raw) return LogOp(std::move(raws[o.end1]));
    size_t begin = i == 0 ? 0 : ops[i - 1].end2;
    std::string_view all(bytes);
    std::string a(all.substr(begin, o.end1 - begin));
    switch (o.k) {
      case kind::get:
        return LogOp(GetOp{std::move(a)});
      case kind::del:
        return LogOp(DeleteOp{std::move(a)});
      case kind::scan:
        return LogOp(ScanOp{std::move(a), std::string(all.substr(o.end1, o.end2 - o.end1))});
      case kind::put:
        return LogOp(PutOp{std::move(a), std::string(all.substr(o.end1, o.end2 - o.end1))});
      case kind::raw:
        break;
    }
    base::Fatal("unknown recorded operation");
  }

  // Calls fn(key, version) for each put and (with an empty version) delete,
  // in order.
  template <typename F>
  void forEachWrite(F fn) const {
    std::string_view all(bytes);
    size_t begin = 0;
    for (const op& o : ops) {
      if (o.k == kind::put || o.k == kind::del) {
        fn(all.substr(begin, o.end1 - begin), all.substr(o.end1, o.end2 - o.end1));
      }
      if (o.k != kind::raw) begin = o.end2;
    }
  }

  void clear() {
    ops.clear();
    bytes.clear();
    raws.clear();
  }

  std::vector<op> ops;
  std::string bytes;
  std::vector<yom::RawBytes> raws;
  readBuffers buf;  // for the transaction's versioned reads
};

// The entry's one-shot encoding written under key straight from the
// encoder's buffer; a failure to encode or to write is Internal.
base::Error putLogEntry(store::Transaction& tx, std::string_view key, const LogEntry& entry) {
  yom::internal::OneShotEncoder enc(yom::Version81);
  base::Error err = y42::ydl::Write(enc.encoder(), entry);
  if (!err) err = tx.Put(key, enc.View());
  if (err) return yerror::New(yerror::ErrInternal, nullptr, err);
  return base::Error();
}

}  // namespace internal

Transaction::Transaction(std::shared_ptr<Store> st, std::shared_ptr<store::Transaction> itx)
    : st_(std::move(st)), itx_(std::move(itx)), ops_(std::make_unique<internal::pendingOps>()) {}

Transaction::~Transaction() {
  {
    // One that ended (the usual case) has nothing to undo.
    base::MutexLock l(&mu_);
    if (err_) return;
  }
  Abort().IgnoreError();
}

base::Error Transaction::Get(std::string_view key, std::string* value) {
  base::MutexLock l(&mu_);
  if (err_) return ConvertError(err_);
  if (!st_->managesKey(key)) return itx_->Get(key, value);
  base::Error err = internal::getVersioned(*itx_, key, value, &ops_->buf);
  ops_->add(internal::opKind::get, key);
  return err;
}

std::shared_ptr<Stream> Transaction::Scan(std::string_view start, std::string_view limit) {
  base::MutexLock l(&mu_);
  if (err_) return std::make_shared<InvalidStream>(err_);
  if (!st_->managesRange(start, limit)) return itx_->Scan(start, limit);
  std::shared_ptr<Stream> s = internal::newStreamVersioned(itx_, *st_, start, limit, false, false);
  ops_->add(internal::opKind::scan, start, limit);
  return s;
}

base::Error Transaction::Put(std::string_view key, std::string_view value) {
  base::MutexLock l(&mu_);
  if (err_) return ConvertError(err_);
  if (!st_->managesKey(key)) return itx_->Put(key, value);
  internal::threadBuffers buf;
  if (base::Error err = internal::putVersioned(*itx_, key, value, buf.get())) return err;
  ops_->add(internal::opKind::put, key, buf.get()->version);
  return base::Error();
}

base::Error Transaction::Delete(std::string_view key) {
  base::MutexLock l(&mu_);
  if (err_) return ConvertError(err_);
  if (!st_->managesKey(key)) return itx_->Delete(key);
  if (base::Error err = internal::deleteVersioned(*itx_, key)) return err;
  ops_->add(internal::opKind::del, key);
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
  // A failure before the inner commit ends the inner transaction too, so
  // that it does not stay live in its manager.
  auto fail = [&](base::Error err) {
    itx_->Abort().IgnoreError();
    return err;
  };
  if (ops_->ops.empty()) {
    // Nothing to log: no log number is taken, so the commit need not wait
    // for the store's other commits, nor hold them up while its batch is
    // built and written (the sync watcher's large batches of unmanaged
    // records, above all). The inner manager still orders it among them.
    base::Result<base::Time> now = st_->clock_->Now();
    if (!now.ok()) return fail(ConvertError(now.error()));
    if (base::Error err = itx_->Commit()) return err;
    st_->watcher_.broadcastUpdates();
    return base::Error();
  }
  // The turn is passed before the store's mutex is taken: the holder of the
  // turn must be able to take it. The inner commit passes within this pass.
  store::internal::turn::pass p(st_->turn_);
  base::MutexLock sl(&st_->mu_);
  base::Result<base::Time> now = st_->clock_->Now();
  if (!now.ok()) return fail(ConvertError(now.error()));
  size_t n = ops_->ops.size();
  if (UINT64_MAX - st_->seq_ < n) {
    return fail(yerror::New(yerror::ErrInternal, nullptr, "seq maxed out"));
  }
  uint64_t seq = st_->seq_;
  int64_t timestamp = now->UnixNano();
  internal::threadBuffers buf;
  std::string& key = buf.get()->key;
  for (size_t i = 0; i < n; ++i) {
    LogEntry entry;
    entry.Op = ops_->logOp(i);
    entry.CommitTimestamp = timestamp;
    entry.FromSync = fromSync_;
    entry.Continued = i + 1 < n;
    internal::logEntryKeyInto(&key, seq);
    if (base::Error err = internal::putLogEntry(*itx_, key, entry)) return fail(err);
    ++seq;
  }
  // What the commit observers are told once it is applied.
  struct observed {
    size_t observer;
    std::string key, version;
  };
  std::vector<observed> toObservers;
  if (!st_->observers_.empty()) {
    ops_->forEachWrite([&](std::string_view k, std::string_view version) {
      st_->mu_.AssertHeld();  // called within this commit, under the store's lock
      for (size_t i = 0; i < st_->observers_.size(); ++i) {
        if (k.starts_with(st_->observers_[i].first)) {
          toObservers.push_back({i, std::string(k), std::string(version)});
        }
      }
    });
  }
  ops_->clear();
  if (base::Error err = itx_->Commit()) return err;
  st_->seq_ = seq;
  for (const observed& o : toObservers) st_->observers_[o.observer].second(o.key, o.version);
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

base::Result<std::string> GetVersionLogged(const y42::context::Ptr& ctx, Transaction& tx,
                                           std::string_view key) {
  base::MutexLock l(&tx.mu_);
  if (tx.err_) return ConvertError(tx.err_);
  if (!tx.st_->managesKey(key)) return yerror::New(yerror::ErrInternal, ctx, "unmanaged key");
  base::Result<std::string> version = internal::getVersion(*tx.itx_, key);
  tx.ops_->add(internal::opKind::get, key);
  return version;
}

base::Error ForEachVersion(
    const y42::context::Ptr& ctx, StoreReader& reader, std::string_view start,
    std::string_view limit,
    const std::function<base::Error(std::string_view key, std::string_view version)>& fn) {
  StoreReader* inner = nullptr;
  if (auto* sn = dynamic_cast<internal::snapshot*>(&reader)) inner = sn->inner().get();
  if (auto* st = dynamic_cast<Store*>(&reader)) inner = st->inner().get();
  if (inner == nullptr) return yerror::New(yerror::ErrInternal, ctx, "unsupported store type");
  const std::string vstart = internal::makeVersionKey(start);
  const std::string vlimit =
      limit.empty() ? ::y42::tidestore::util::PrefixRangeLimit(internal::makeVersionKey(""))
                    : internal::makeVersionKey(limit);
  const size_t skip = internal::makeVersionKey("").size();
  std::shared_ptr<Stream> it = inner->Scan(vstart, vlimit);
  std::string kbuf, vbuf;
  while (it->Advance()) {
    auto [vkey, version] = it->KeyValueView(&kbuf, &vbuf);
    if (base::Error err = fn(vkey.substr(skip), version)) {
      it->Cancel();
      return err;
    }
  }
  return it->Err();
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
  tx.ops_->add(internal::opKind::put, key, version);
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
  tx.ops_->addRaw(op);
  return base::Error();
}

base::Error runInTransactionWithOpts(const std::shared_ptr<Store>& st,
                                     const TransactionOptions& opts,
                                     const std::function<base::Error(Transaction&)>& fn) {
  return store::internal::RunWithRetries<Transaction>(
      *st, opts.NumAttempts, [&] { return st->NewWatchableTransaction(); }, fn);
}

base::Error RunInTransaction(const std::shared_ptr<Store>& st,
                             const std::function<base::Error(Transaction&)>& fn) {
  return runInTransactionWithOpts(st, TransactionOptions{100}, fn);
}

}  // namespace x::ref::services::tidestore::store::watchable
