#include "x/ref/services/tidestore/store/transactions/manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/tidestore/store/ptrie/ptrie.h"
#include "x/ref/services/tidestore/store/transactions/merged_stream.h"
#include "x/ref/services/tidestore/store/transactions/read_cache.h"
#include "x/ref/services/tidestore/store/turn.h"

namespace x::ref::services::tidestore::store::transactions {
namespace {

namespace ylog = ::x::lib::ylog;
using internal::readCache;

class transaction;

// Keys end to end in one buffer: an append costs no allocation once the
// buffer has grown. A transaction's read keys; a commit's written keys.
class keyList {
 public:
  void reserve(size_t keys, size_t bytes) {
    ends_.reserve(keys);
    bytes_.reserve(bytes);
  }
  void add(std::string_view key) {
    bytes_.append(key);
    ends_.push_back(bytes_.size());
  }
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }

  class iterator {
   public:
    iterator(const keyList* l, size_t i) : l_(l), i_(i) {}
    std::string_view operator*() const { return (*l_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const keyList* l_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, ends_.size()}; }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

// The keys one tracked commit wrote, in key order, each once: a record
// costs two allocations to make and two frees to drop, whatever the batch's
// size, so that dropping a large commit's record costs little to whichever
// commit drops it.
class commitRecord {
 public:
  commitRecord(uint64_t seq, const std::vector<WriteOp>& batch) : seq_(seq) {
    // A transaction's batch comes in key order, each key once; a bulk
    // write's (ApplyBatch) may not.
    bool ordered = true;
    size_t bytes = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      bytes += batch[i].Key.size();
      if (i > 0 && !(batch[i - 1].Key < batch[i].Key)) ordered = false;
    }
    keys_.reserve(batch.size(), bytes);
    if (ordered) {
      for (const WriteOp& op : batch) keys_.add(op.Key);
      return;
    }
    std::vector<std::string_view> keys;
    keys.reserve(batch.size());
    for (const WriteOp& op : batch) keys.push_back(op.Key);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (std::string_view k : keys) keys_.add(k);
  }

  uint64_t seq() const { return seq_; }
  size_t size() const { return keys_.size(); }
  std::string_view key(size_t i) const { return keys_[i]; }
  bool contains(std::string_view key) const {
    size_t i = lowerBound(key);
    return i < size() && keys_[i] == key;
  }
  // Whether the commit wrote a key in [start, limit); an empty limit has no
  // upper bound.
  bool anyIn(std::string_view start, std::string_view limit) const {
    size_t i = lowerBound(start);
    return i < size() && (limit.empty() || keys_[i] < limit);
  }

 private:
  // The first key not below key.
  size_t lowerBound(std::string_view key) const {
    auto places = std::views::iota(size_t{0}, size());
    auto first = std::ranges::partition_point(places, [&](size_t i) { return keys_[i] < key; });
    return static_cast<size_t>(first - places.begin());
  }

  uint64_t seq_;
  keyList keys_;
};

class manager final : public Store, public std::enable_shared_from_this<manager> {
 public:
  explicit manager(std::shared_ptr<BatchStore> engine) : engine_(std::move(engine)) {}
  ~manager() override { Close().IgnoreError(); }

  base::Error Close() override EXCLUDES(mu_);
  base::Error Get(std::string_view key, std::string* value) override;
  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override {
    return engine_->Scan(start, limit);
  }
  std::shared_ptr<Snapshot> NewSnapshot() override EXCLUDES(mu_);
  std::shared_ptr<Transaction> NewTransaction() override EXCLUDES(mu_);
  base::Error Put(std::string_view key, std::string_view value) override EXCLUDES(mu_) {
    return writeOne({WritePut, key, value});
  }
  base::Error Delete(std::string_view key) override EXCLUDES(mu_) {
    return writeOne({WriteDelete, key, {}});
  }
  store::internal::turn* commitTurn() override { return turn_.get(); }
  // Writes the batch as a commit would, outside any transaction.
  base::Error write(const std::vector<WriteOp>& batch) EXCLUDES(mu_) {
    store::internal::turn::pass p(turn_.get());
    base::MutexLock l(&mu_);
    if (closed_) return NewCanceled("closed store");
    snapshotLive();
    cache_.startWrite(batch);
    base::Error err = engine_->WriteBatch(batch);
    cache_.endWrite(batch, !err);
    if (err) return err;
    trackBatch(batch);
    return base::Error();
  }

 private:
  friend class transaction;
  friend class snapshot;
  friend std::pair<size_t, size_t> internal::TrackedForTest(Store& st);
  friend bool internal::EnableReadCache(Store& st, std::string_view prefix);
  friend size_t internal::ReadCacheSizeForTest(Store& st);
  struct liveTx {
    std::weak_ptr<transaction> tx;
    uint64_t seq;  // the manager's seq_ when it began
    // The engine snapshot its reads go through, taken by its first read or,
    // if a write comes first, just before that write (snapshotLive): either
    // way the state it began with. A transaction that only writes takes none.
    // Read and set under the manager's mutex, like the list.
    std::shared_ptr<Snapshot> sn;
  };
  using liveList = std::list<liveTx>;
  // A live transaction's place in live_ and its start sequence.
  struct event {
    liveList::iterator it;
    uint64_t seq;
  };

  base::Error writeOne(const WriteOp& op) EXCLUDES(mu_) { return write({op}); }

  void trackBatch(const std::vector<WriteOp>& batch) REQUIRES(mu_);
  // Gives every live transaction that has no snapshot yet the one of the
  // state before the write about to be made.
  void snapshotLive() REQUIRES(mu_) {
    if (!unsnapped_) return;
    unsnapped_ = false;
    for (liveTx& l : live_) {
      if (l.sn == nullptr) l.sn = engine_->NewSnapshot();
    }
  }
  // Drops the commit records no live transaction can conflict with.
  void dropCommits() REQUIRES(mu_);
  void removeEvent(const event& ev) REQUIRES(mu_) { live_.erase(ev.it); }

  const std::shared_ptr<BatchStore> engine_;
  // Every write through the manager, commits and writes outside
  // transactions alike, holds a pass of the turn; Close closes it.
  const std::shared_ptr<store::internal::turn> turn_ = store::internal::turn::New();
  base::Mutex mu_;
  // Live transactions, newest first, so their start sequences descend.
  liveList live_ GUARDED_BY(mu_);
  std::deque<commitRecord> commits_ GUARDED_BY(mu_);  // ascending seq
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  // Some live transaction may lack its snapshot.
  bool unsnapped_ GUARDED_BY(mu_) = false;
  readCache cache_;
};

// An engine snapshot whose reads of cached records may be answered by the
// read cache: it knows the number of the last write it holds.
class snapshot final : public Snapshot {
 public:
  snapshot(std::shared_ptr<Snapshot> isn, std::shared_ptr<manager> mg, uint64_t at)
      : isn_(std::move(isn)), mg_(std::move(mg)), at_(at) {}

  base::Error Abort() override {
    aborted_.store(true, std::memory_order_release);
    return isn_->Abort();
  }

  base::Error Get(std::string_view key, std::string* value) override {
    // An aborted snapshot answers with its error, from the engine.
    if (!mg_->cache_.covers(key) || aborted_.load(std::memory_order_acquire)) {
      return isn_->Get(key, value);
    }
    if (mg_->cache_.get(key, at_, value)) return base::Error();
    base::Error err = isn_->Get(key, value);
    if (!err) mg_->cache_.put(key, *value, at_);
    return err;
  }

  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override {
    return isn_->Scan(start, limit);
  }

 private:
  const std::shared_ptr<Snapshot> isn_;
  const std::shared_ptr<manager> mg_;
  const uint64_t at_;
  std::atomic<bool> aborted_{false};
};

base::Error manager::Get(std::string_view key, std::string* value) {
  if (!cache_.covers(key)) return engine_->Get(key, value);
  if (cache_.get(key, internal::kLatest, value)) return base::Error();
  // Taken before the read: a write that starts after it keeps the value out.
  std::optional<uint64_t> at = cache_.quietWrite();
  base::Error err = engine_->Get(key, value);
  if (!err && at) cache_.put(key, *value, *at);
  return err;
}

std::shared_ptr<Snapshot> manager::NewSnapshot() {
  if (!cache_.enabled()) return engine_->NewSnapshot();
  // Without mu_, so that a snapshot never waits for a commit's engine write:
  // an engine snapshot taken after every write numbered up to n had ended
  // and before write n + 1 started holds exactly those writes. Once a store
  // is closed its cache answers nothing, so an engine snapshot (invalid or
  // about to end) is as good under the wrapper as without it.
  if (std::optional<uint64_t> before = cache_.quietWrite()) {
    std::shared_ptr<Snapshot> isn = engine_->NewSnapshot();
    if (cache_.quietWrite() == before) {
      return std::make_shared<snapshot>(std::move(isn), shared_from_this(), *before);
    }
    isn->Abort().IgnoreError();
  }
  // A write was under way: under mu_ none is.
  base::MutexLock l(&mu_);
  std::shared_ptr<Snapshot> isn = engine_->NewSnapshot();
  if (closed_) return isn;
  return std::make_shared<snapshot>(std::move(isn), shared_from_this(), cache_.lastWrite());
}

struct scanRange {
  std::string Start;
  std::string Limit;
};

class transaction final : public Transaction {
 public:
  transaction(std::shared_ptr<manager> mg, manager::event ev, uint64_t cacheAt)
      : mg_(std::move(mg)), event_(ev), cacheAt_(cacheAt) {}
  ~transaction() override {
    {
      // One that ended (the usual case) has nothing to undo.
      base::MutexLock l(&mu_);
      if (err_) return;
    }
    Abort().IgnoreError();
  }

  base::Error Get(std::string_view key, std::string* value) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return ConvertError(err_);
    readKeys_.add(key);
    if (!inTrie_) {
      auto it = findSmall(key);
      if (it == smallWrites_.end() || it->key != key) return readUnwritten(key, value);
      if (!it->value) return ErrUnknownKey.New(nullptr, key);
      CopyIntoBuffer(value, *it->value);
      return base::Error();
    }
    base::Any v = writes_.Empty() ? base::Any() : writes_.Get(key);
    if (v.Empty()) return readUnwritten(key, value);
    if (const std::string* s = v.Get<std::string>()) {
      CopyIntoBuffer(value, *s);
      return base::Error();
    }
    if (!v.Is<isDeleted>()) FatalUnexpectedValue(v);
    return ErrUnknownKey.New(nullptr, key);
  }

  // A read of a key the transaction has not written: through the read cache
  // or the snapshot.
  base::Error readUnwritten(std::string_view key, std::string* value) REQUIRES(mu_) {
    if (!mg_->cache_.covers(key)) return snap().Get(key, value);
    if (mg_->cache_.get(key, cacheAt_, value)) return base::Error();
    base::Error err = snap().Get(key, value);
    if (!err) mg_->cache_.put(key, *value, cacheAt_);
    return err;
  }

  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override
      EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return std::make_shared<InvalidStream>(err_);
    readRanges_.push_back({std::string(start), std::string(limit)});
    moveIntoTrie();
    writes_.Persist();
    return mergeWritesWithStream(snap(), writes_.Copy(), start, limit);
  }

  base::Error Put(std::string_view key, std::string_view value) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return ConvertError(err_);
    write(key, std::string(value));
    return base::Error();
  }

  base::Error Delete(std::string_view key) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return ConvertError(err_);
    write(key, std::nullopt);
    return base::Error();
  }

  base::Error Commit() override EXCLUDES(mu_);
  base::Error Abort() override EXCLUDES(mu_);

 private:
  // Commit's last step, under both mutexes: writes the batch through the
  // read cache and records it for conflicts.
  base::Error writeBatchLocked(const std::vector<WriteOp>& batch) REQUIRES(mu_, mg_->mu_);

  friend class manager;

  bool validateReadSet() REQUIRES(mu_, mg_->mu_);

  // Records a put (a value) or a delete (none): in the small write set until
  // it outgrows kSmallWrites with a write out of key order, in the trie from
  // then on.
  void write(std::string_view key, std::optional<std::string> value) REQUIRES(mu_) {
    if (inTrie_) {
      writes_.Put(key, value ? base::Any(std::move(*value)) : base::Any(isDeleted{}));
      return;
    }
    auto it = findSmall(key);
    if (it != smallWrites_.end() && it->key == key) {
      it->value = std::move(value);
      return;
    }
    if (smallWrites_.empty()) {
      // A watchable put writes three records: room for them at once, not
      // three reallocations moving the earlier writes.
      smallWrites_.reserve(kFirstSmallWrites);
      it = smallWrites_.begin();
    }
    // Writes made in key order only append, which costs no more in a long
    // vector than in a short one: they stay here however many they are.
    bool appended = it == smallWrites_.end();
    smallWrites_.insert(it, {std::string(key), std::move(value)});
    if (smallWrites_.size() > kSmallWrites && !appended) moveIntoTrie();
  }
  void moveIntoTrie() REQUIRES(mu_) {
    if (inTrie_) return;
    inTrie_ = true;
    for (smallWrite& w : smallWrites_) {
      writes_.Put(w.key, w.value ? base::Any(std::move(*w.value)) : base::Any(isDeleted{}));
    }
    smallWrites_.clear();
  }
  struct smallWrite {
    std::string key;
    std::optional<std::string> value;  // none: deleted
  };
  // The first small write whose key is not below key.
  std::vector<smallWrite>::iterator findSmall(std::string_view key) REQUIRES(mu_) {
    return std::lower_bound(
        smallWrites_.begin(), smallWrites_.end(), key,
        [](const smallWrite& w, std::string_view k) { return std::string_view(w.key) < k; });
  }

  // The snapshot of the state the transaction began with (liveTx::sn).
  Snapshot& snap() REQUIRES(mu_) EXCLUDES(mg_->mu_) {
    if (snapshot_ == nullptr) {
      base::MutexLock ml(&mg_->mu_);
      if (mg_->closed_) {
        // The live list is gone; so is the engine.
        snapshot_ = std::make_shared<InvalidSnapshot>(NewCanceled("closed store"));
      } else {
        if (event_.it->sn == nullptr) event_.it->sn = mg_->engine_->NewSnapshot();
        snapshot_ = event_.it->sn;
      }
    }
    return *snapshot_;
  }
  // Aborts the snapshot if the transaction took it.
  void releaseSnapshot() REQUIRES(mu_) {
    if (snapshot_ != nullptr) snapshot_->Abort().IgnoreError();
  }

  const std::shared_ptr<manager> mg_;
  base::Mutex mu_;
  std::shared_ptr<Snapshot> snapshot_ GUARDED_BY(mu_);
  // The seq is constant; the place in the manager's list is used under both
  // mutexes, and cleared (hasEvent_) once removed.
  const manager::event event_;
  // The number of the last write the snapshot holds (readCache).
  const uint64_t cacheAt_;
  bool hasEvent_ GUARDED_BY(mu_) = true;
  keyList readKeys_ GUARDED_BY(mu_);
  std::vector<scanRange> readRanges_ GUARDED_BY(mu_);
  // The writes: a transaction of a few writes, or of writes in key order,
  // and no scan keeps them in smallWrites_, which costs less to fill, to
  // commit and to free than the trie; a larger one, or one that scans, keeps
  // them in writes_, written in place until the first Scan copies it,
  // persistent from then.
  static constexpr size_t kSmallWrites = 32;
  static constexpr size_t kFirstSmallWrites = 4;
  bool inTrie_ GUARDED_BY(mu_) = false;
  std::vector<smallWrite> smallWrites_ GUARDED_BY(mu_);  // in key order, each key once
  ptrie::T writes_ GUARDED_BY(mu_) = ptrie::New(false);
  base::Error err_ GUARDED_BY(mu_);
};

std::shared_ptr<Transaction> manager::NewTransaction() {
  base::MutexLock l(&mu_);
  if (closed_) return std::make_shared<InvalidTransaction>(NewCanceled("closed store"));
  live_.push_front({{}, seq_, nullptr});
  event ev{live_.begin(), seq_};
  // No write can come between the two: every write holds mu_ and gives the
  // transaction its snapshot first.
  uint64_t cacheAt = cache_.lastWrite();
  unsnapped_ = true;
  auto tx = std::make_shared<transaction>(shared_from_this(), ev, cacheAt);
  live_.front().tx = tx;
  return tx;
}

void manager::trackBatch(const std::vector<WriteOp>& batch) {
  // With no live transaction nothing can conflict with this batch.
  if (live_.empty()) return;
  ++seq_;
  commits_.emplace_back(seq_, batch);
}

void manager::dropCommits() {
  // The oldest live transaction is the last of live_; with none, no record
  // is needed.
  uint64_t keepAbove = live_.empty() ? UINT64_MAX : live_.back().seq;
  while (!commits_.empty() && commits_.front().seq() <= keepAbove) commits_.pop_front();
}

bool transaction::validateReadSet() {
  // The records of the commits made since the transaction began.
  auto first = std::upper_bound(mg_->commits_.begin(), mg_->commits_.end(), event_.seq,
                                [](uint64_t seq, const commitRecord& r) { return seq < r.seq(); });
  // Each record is searched for the read keys, or the read keys (sorted
  // once) for the record's, whichever are fewer.
  std::vector<std::string_view> sortedReads;
  for (auto it = first; it != mg_->commits_.end(); ++it) {
    const commitRecord& r = *it;
    if (r.size() < readKeys_.size()) {
      if (sortedReads.empty()) {
        sortedReads.reserve(readKeys_.size());
        for (std::string_view key : readKeys_) sortedReads.push_back(key);
        std::sort(sortedReads.begin(), sortedReads.end());
      }
      for (size_t i = 0; i < r.size(); ++i) {
        if (std::binary_search(sortedReads.begin(), sortedReads.end(), r.key(i))) {
          ylog::VI(3)->Infof("key conflict: %q", r.key(i));
          return false;
        }
      }
    } else {
      for (std::string_view key : readKeys_) {
        if (r.contains(key)) {
          ylog::VI(3)->Infof("key conflict: %q", key);
          return false;
        }
      }
    }
    for (const scanRange& range : readRanges_) {
      if (r.anyIn(range.Start, range.Limit)) {
        ylog::VI(3)->Infof("range conflict: {%q, %q}", range.Start, range.Limit);
        return false;
      }
    }
  }
  return true;
}

base::Error manager::Close() {
  liveList live;
  {
    base::MutexLock l(&mu_);
    if (closed_) return NewCanceled("closed store");
    closed_ = true;
    cache_.close();
    engine_->Close().IgnoreError();
    live.swap(live_);
    commits_.clear();
  }
  // Before the live transactions are aborted: a commit waiting for the
  // turn holds its transaction's mutex.
  turn_->close();
  for (const liveTx& l : live) {
    if (std::shared_ptr<transaction> tx = l.tx.lock()) tx->Abort().IgnoreError();
  }
  return base::Error();
}

base::Error transaction::Commit() {
  base::MutexLock l(&mu_);
  if (err_) return ConvertError(err_);
  err_ = NewBadState("already called commit");
  releaseSnapshot();
  // The batch is built from the transaction's own writes before the
  // manager's lock is taken: every other commit waits while it is held.
  std::vector<WriteOp> batch;
  // With writes in the trie, the values stay in writes_ and the keys are
  // copied end to end into keys; once every key is there the ops view them.
  // The reservations cover a small transaction without regrowing.
  std::string keys;
  if (!inTrie_) {
    // Keys in order, each once, as the trie would give them.
    batch.reserve(smallWrites_.size());
    for (const smallWrite& w : smallWrites_) {
      if (w.value) {
        batch.push_back({WritePut, w.key, *w.value});
      } else {
        batch.push_back({WriteDelete, w.key, {}});
      }
    }
  } else {
    std::string key;
    keys.reserve(256);
    struct pending {
      size_t end;  // of the key in keys
      const base::Any* value;
    };
    std::vector<pending> pendings;
    pendings.reserve(8);
    for (ptrie::Stream s = writes_.Scan("", ""); s.Advance();) {
      keys.append(s.Key(&key));
      pendings.push_back({keys.size(), &s.Value()});
    }
    batch.reserve(pendings.size());
    size_t begin = 0;
    for (const pending& p : pendings) {
      std::string_view k = std::string_view(keys).substr(begin, p.end - begin);
      begin = p.end;
      if (const std::string* str = p.value->Get<std::string>()) {
        batch.push_back({WritePut, k, *str});
      } else if (p.value->Is<isDeleted>()) {
        batch.push_back({WriteDelete, k, {}});
      } else {
        FatalUnexpectedValue(*p.value);
      }
    }
  }
  // A commit that writes nothing cannot make the turn's holder lose: it
  // does not wait for the turn.
  std::optional<store::internal::turn::pass> p;
  if (!batch.empty()) p.emplace(mg_->turn_.get());
  base::MutexLock ml(&mg_->mu_);
  if (mg_->closed_) return NewCanceled("closed store");
  bool valid = validateReadSet();
  mg_->removeEvent(event_);
  hasEvent_ = false;
  if (!valid) {
    mg_->dropCommits();
    return NewErrConcurrentTransaction(nullptr);
  }
  return writeBatchLocked(batch);
}

base::Error transaction::writeBatchLocked(const std::vector<WriteOp>& batch) {
  mg_->snapshotLive();
  mg_->cache_.startWrite(batch);
  base::Error err = mg_->engine_->WriteBatch(batch);
  mg_->cache_.endWrite(batch, !err);
  if (!err) mg_->trackBatch(batch);
  mg_->dropCommits();
  return err;
}

base::Error transaction::Abort() {
  base::MutexLock l(&mu_);
  if (err_) return ConvertError(err_);
  err_ = NewCanceled("already called abort");
  releaseSnapshot();
  base::MutexLock ml(&mg_->mu_);
  if (hasEvent_ && !mg_->closed_) {
    mg_->removeEvent(event_);
    mg_->dropCommits();
  }
  hasEvent_ = false;
  return base::Error();
}

}  // namespace

namespace internal {
bool EnableReadCache(Store& st, std::string_view prefix) {
  auto* mg = dynamic_cast<manager*>(&st);
  if (mg == nullptr) return false;
  mg->cache_.enable(prefix);
  return true;
}

size_t ReadCacheSizeForTest(Store& st) { return dynamic_cast<manager&>(st).cache_.sizeForTest(); }

std::pair<size_t, size_t> ReadCacheHeldForTest() { return readCacheHeld(); }

std::pair<size_t, size_t> TrackedForTest(Store& st) {
  auto& mg = dynamic_cast<manager&>(st);
  base::MutexLock l(&mg.mu_);
  size_t keys = 0;
  for (const commitRecord& r : mg.commits_) keys += r.size();
  return {mg.commits_.size(), keys};
}
}  // namespace internal

base::Error ApplyBatch(Store& st, const std::vector<WriteOp>& batch) {
  for (const WriteOp& op : batch) {
    if (op.T != WritePut && op.T != WriteDelete) FatalUnknownWriteType(op.T);
  }
  if (batch.empty()) return base::Error();
  if (auto* mg = dynamic_cast<manager*>(&st)) return mg->write(batch);
  std::shared_ptr<Transaction> tx = st.NewTransaction();
  for (const WriteOp& op : batch) {
    base::Error err = op.T == WritePut ? tx->Put(op.Key, op.Value) : tx->Delete(op.Key);
    if (err) {
      tx->Abort().IgnoreError();
      return err;
    }
  }
  return tx->Commit();
}

std::shared_ptr<Store> Wrap(std::shared_ptr<BatchStore> engine) {
  return std::make_shared<manager>(std::move(engine));
}

}  // namespace x::ref::services::tidestore::store::transactions
