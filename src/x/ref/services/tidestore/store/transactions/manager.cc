#include "x/ref/services/tidestore/store/transactions/manager.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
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

namespace x::ref::services::tidestore::store::transactions {
namespace {

namespace ylog = ::x::lib::ylog;

class transaction;

// The sequence table: for every key written by a tracked commit, the
// sequence of the latest such commit.
class trie {
 public:
  void add(const std::string& key, uint64_t seq) {
    auto [it, inserted] = seqs_.try_emplace(key, seq);
    if (inserted) return;
    if (it->second > seq) {
      base::Fatal(
          base::Sprintf("seq for key %q should be at least %d, but got %d", key, it->second, seq));
    }
    it->second = seq;
  }

  uint64_t get(std::string_view key) const {
    auto it = seqs_.find(key);
    return it == seqs_.end() ? 0 : it->second;
  }

  // The largest sequence among keys in [start, limit); an empty limit has no
  // upper bound.
  uint64_t rangeMax(std::string_view start, std::string_view limit) const {
    uint64_t max = 0;
    for (auto it = seqs_.lower_bound(start); it != seqs_.end(); ++it) {
      if (!limit.empty() && std::string_view(it->first) >= limit) break;
      max = std::max(max, it->second);
    }
    return max;
  }

  // Forgets the key when its latest write is the commit numbered seq.
  void remove(const std::string& key, uint64_t seq) {
    auto it = seqs_.find(key);
    if (it == seqs_.end()) base::Fatal(base::Sprintf("key %q was not found", key));
    if (it->second > seq) return;
    if (it->second < seq) {
      base::Fatal(
          base::Sprintf("seq for key %q is too big: got %v, want %v", key, seq, it->second));
    }
    seqs_.erase(it);
  }

  size_t size() const { return seqs_.size(); }

 private:
  std::map<std::string, uint64_t, std::less<>> seqs_;
};

// A hash table of byte-string keys, each with the number of the store that
// owns it, in one array of slots, probed linearly, short keys and values
// held in the slots themselves: a lookup usually touches one slot. At most
// half full. Not thread-safe.
class slotTable {
 public:
  struct slot {
    std::string key;
    std::string value;
    uint64_t owner = 0;
    uint64_t at = 0;  // the owner's write number of the value (readCache)
    size_t hash = 0;
    bool used = false;
  };

  static size_t hashOf(uint64_t owner, std::string_view key) {
    return std::hash<std::string_view>{}(key) ^ (owner * 0x9e3779b97f4a7c15u);
  }

  slot* find(uint64_t owner, std::string_view key, size_t hash) {
    if (slots_.empty()) return nullptr;
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.hash == hash && s.owner == owner && s.key == key) return &s;
    }
  }

  // A new slot for a key that is not in the table.
  slot& insert(uint64_t owner, std::string_view key, size_t hash) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slot& s = slots_[i];
    s.key.assign(key);
    s.owner = owner;
    s.hash = hash;
    s.used = true;
    ++size_;
    return s;
  }

  // Empties the slot, moving up the entries after it that it kept from
  // their places, so that no lookup stops short of them.
  void erase(slot* s) {
    size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(s - slots_.data());
    slots_[i] = slot{};
    for (size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
      size_t home = slots_[j].hash & mask;
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      slots_[j] = slot{};
      i = j;
    }
    --size_;
  }

  // Some entry, a different one each time while the table is unchanged.
  slot* any() {
    if (size_ == 0) return nullptr;
    for (;; cursor_ = (cursor_ + 1) & (slots_.size() - 1)) {
      if (slots_[cursor_].used) return &slots_[cursor_];
    }
  }

  // Calls fn on every entry.
  template <typename F>
  void forEach(F fn) {
    for (slot& s : slots_) {
      if (s.used) fn(s);
    }
  }

  // Removes every entry of the owner, by building the table again without
  // them; returns the bytes of those removed, by recordBytes.
  template <typename F>
  size_t removeOwner(uint64_t owner, F recordBytes) {
    size_t removed = 0, bytes = 0;
    forEach([&](const slot& s) {
      if (s.owner == owner) {
        ++removed;
        bytes += recordBytes(s);
      }
    });
    if (removed == 0) return 0;
    std::vector<slot> old = std::move(slots_);
    clear();
    for (slot& s : old) {
      if (!s.used || s.owner == owner) continue;
      slot& n = insert(s.owner, s.key, s.hash);
      n.value = std::move(s.value);
      n.at = s.at;
    }
    return bytes;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Empties the table and gives back its memory.
  void clear() {
    std::vector<slot>().swap(slots_);
    size_ = 0;
    cursor_ = 0;
  }

 private:
  void grow() {
    std::vector<slot> old = std::move(slots_);
    slots_ = std::vector<slot>(old.empty() ? 16 : old.size() * 2);
    size_ = 0;
    cursor_ = 0;
    for (slot& s : old) {
      if (!s.used) continue;
      slot& n = insert(s.owner, s.key, s.hash);
      n.value = std::move(s.value);
      n.at = s.at;
    }
  }

  std::vector<slot> slots_;  // empty, or a power of two
  size_t size_ = 0;
  size_t cursor_ = 0;
};

// The records that the read caches of all stores hold, within one budget for
// the process: internal::kReadCacheMaxEntries records and
// internal::kReadCacheMaxBytes. The table is split into shards by key hash,
// each with its own lock and an equal share of the budget, so that stores
// seldom wait for one another; when a shard is full, arbitrary entries of
// any store make room. A store's entries leave when it closes. Immortal.
class cacheBudget {
 public:
  static constexpr size_t kShards = 16;
  static constexpr size_t kMaxEntries = internal::kReadCacheMaxEntries / kShards;
  static constexpr size_t kMaxBytes = internal::kReadCacheMaxBytes / kShards;

  struct shard {
    base::Mutex mu;
    slotTable entries GUARDED_BY(mu);
    size_t bytes GUARDED_BY(mu) = 0;

    void remove(slotTable::slot* s) REQUIRES(mu) {
      bytes -= cost(*s);
      entries.erase(s);
    }
  };

  static cacheBudget& get() {
    static cacheBudget* b = new cacheBudget;
    return *b;
  }

  // An entry's share of the budget: its bytes and the two slots it may take.
  static size_t cost(size_t recordBytes) { return recordBytes + 2 * sizeof(slotTable::slot); }
  static size_t cost(const slotTable::slot& s) { return cost(s.key.size() + s.value.size()); }

  // The table's index takes the low bits of the hash, the shard the high.
  shard& shardOf(size_t hash) { return shards_[(hash >> 32) % kShards]; }

  // A fresh owner number, never used again.
  uint64_t newOwner() { return nextOwner_.fetch_add(1, std::memory_order_relaxed); }

  // Forgets every entry of the owner.
  void removeOwner(uint64_t owner) {
    for (shard& sh : shards_) {
      base::MutexLock l(&sh.mu);
      sh.bytes -= sh.entries.removeOwner(owner, [](const slotTable::slot& s) { return cost(s); });
      if (sh.entries.empty()) sh.entries.clear();
    }
  }

  // The entries of the owner, or of every owner for 0.
  std::pair<size_t, size_t> held(uint64_t owner) {
    size_t entries = 0, bytes = 0;
    for (shard& sh : shards_) {
      base::MutexLock l(&sh.mu);
      sh.entries.forEach([&](const slotTable::slot& s) {
        if (owner != 0 && s.owner != owner) return;
        ++entries;
        bytes += cost(s);
      });
    }
    return {entries, bytes};
  }

 private:
  std::array<shard, kShards> shards_;
  std::atomic<uint64_t> nextOwner_{1};
};

// A store's view of the shared cache of the records under one prefix (the
// watchable store's version records), so that a transaction's read of one
// can skip the engine.
//
// Writes are numbered: every batch through the manager takes the next number
// and, before it reaches the engine, makes the cache forget every key it
// writes. A transaction takes the number of the last write together with its
// snapshot (both under the manager's lock, which every write holds). A value
// is remembered only when the snapshot that read it has seen every write so
// far, under the number of that snapshot; it answers a transaction whose
// number is at least that. So an entry a transaction can use holds the value
// of the last write of its key before the transaction's snapshot, which is
// the value that snapshot would read: a later write of the key would have
// removed the entry before its batch could be seen by the snapshot. Entries
// that other stores evict only go missing, which costs an engine read.
//
// Locks: mu_, then a shard's lock (a leaf); mu_ is taken under the manager's
// or a transaction's mutex. Reads take only the shard's lock.
class readCache {
 public:
  ~readCache() { close(); }

  // Caches the records whose keys begin with prefix; only the first call
  // acts. An empty prefix caches nothing.
  void enable(std::string_view prefix) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (enabled_.load(std::memory_order_relaxed) || prefix.empty()) return;
    prefix_ = prefix;
    enabled_.store(true, std::memory_order_release);
  }

  bool covers(std::string_view key) const {
    // prefix_ is written once, before enabled_ is set, and never again.
    return enabled_.load(std::memory_order_acquire) && key.starts_with(prefix_);
  }

  // The number of the last write; the caller holds the manager's lock.
  uint64_t lastWrite() EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return writes_;
  }

  // The value of key as a snapshot taken at write number `at` reads it, into
  // *value by the buffer rule, if the cache knows it.
  bool get(std::string_view key, uint64_t at, std::string* value) {
    size_t hash = slotTable::hashOf(owner_, key);
    cacheBudget::shard& sh = cacheBudget::get().shardOf(hash);
    base::MutexLock l(&sh.mu);
    slotTable::slot* s = sh.entries.find(owner_, key, hash);
    if (s == nullptr || s->at > at) return false;
    CopyIntoBuffer(value, s->value);
    return true;
  }

  // Remembers the value that a snapshot taken at write number `at` read,
  // unless a write has started since.
  void put(std::string_view key, std::string_view value, uint64_t at) EXCLUDES(mu_) {
    if (key.size() + value.size() > kMaxRecordBytes) return;
    size_t hash = slotTable::hashOf(owner_, key);
    size_t cost = cacheBudget::cost(key.size() + value.size());
    base::MutexLock l(&mu_);
    if (closed_ || writes_ != at) return;
    cacheBudget::shard& sh = cacheBudget::get().shardOf(hash);
    base::MutexLock sl(&sh.mu);
    if (slotTable::slot* old = sh.entries.find(owner_, key, hash)) sh.remove(old);
    while (!sh.entries.empty() && (sh.entries.size() >= cacheBudget::kMaxEntries ||
                                   sh.bytes + cost > cacheBudget::kMaxBytes)) {
      sh.remove(sh.entries.any());
    }
    slotTable::slot& s = sh.entries.insert(owner_, key, hash);
    s.value.assign(value);
    s.at = at;
    sh.bytes += cost;
  }

  // Numbers a batch about to be written and forgets its keys. The caller
  // holds the manager's lock until the batch is written or has failed.
  void startWrite(const std::vector<WriteOp>& batch) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    ++writes_;
    if (!enabled_.load(std::memory_order_relaxed) || closed_) return;
    for (const WriteOp& op : batch) {
      if (!covers(op.Key)) continue;
      size_t hash = slotTable::hashOf(owner_, op.Key);
      cacheBudget::shard& sh = cacheBudget::get().shardOf(hash);
      base::MutexLock sl(&sh.mu);
      if (slotTable::slot* s = sh.entries.find(owner_, op.Key, hash)) sh.remove(s);
    }
  }

  // Forgets everything and remembers nothing more; only the first call acts.
  void close() EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
    if (enabled_.load(std::memory_order_relaxed)) cacheBudget::get().removeOwner(owner_);
  }

  size_t sizeForTest() { return cacheBudget::get().held(owner_).first; }

  static constexpr size_t kMaxRecordBytes = 1024;

 private:
  std::atomic<bool> enabled_{false};
  std::string prefix_;  // constant once enabled_ is set
  const uint64_t owner_ = cacheBudget::get().newOwner();
  base::Mutex mu_;
  uint64_t writes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

struct commitedTransaction {
  uint64_t seq;
  std::vector<std::string> batch;
};

class manager final : public Store, public std::enable_shared_from_this<manager> {
 public:
  explicit manager(std::shared_ptr<BatchStore> engine) : engine_(std::move(engine)) {}
  ~manager() override { Close().IgnoreError(); }

  base::Error Close() override EXCLUDES(mu_);
  base::Error Get(std::string_view key, std::string* value) override {
    return engine_->Get(key, value);
  }
  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override {
    return engine_->Scan(start, limit);
  }
  std::shared_ptr<Snapshot> NewSnapshot() override { return engine_->NewSnapshot(); }
  std::shared_ptr<Transaction> NewTransaction() override EXCLUDES(mu_);
  base::Error Put(std::string_view key, std::string_view value) override EXCLUDES(mu_) {
    return writeOne({WritePut, key, value});
  }
  base::Error Delete(std::string_view key) override EXCLUDES(mu_) {
    return writeOne({WriteDelete, key, {}});
  }
  // Writes the batch as a commit would, outside any transaction.
  base::Error write(const std::vector<WriteOp>& batch) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (closed_) return NewCanceled("closed store");
    snapshotLive();
    cache_.startWrite(batch);
    if (base::Error err = engine_->WriteBatch(batch)) return err;
    trackBatch(batch);
    return base::Error();
  }

 private:
  friend class transaction;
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
  base::Mutex mu_;
  // Live transactions, newest first, so their start sequences descend.
  liveList live_ GUARDED_BY(mu_);
  std::deque<commitedTransaction> commits_ GUARDED_BY(mu_);  // ascending seq
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  trie txTable_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Some live transaction may lack its snapshot.
  bool unsnapped_ GUARDED_BY(mu_) = false;
  readCache cache_;
};

// Keys read by a transaction, end to end in one buffer: a read appends
// without allocating once the buffer has grown.
class keyList {
 public:
  void add(std::string_view key) {
    bytes_.append(key);
    ends_.push_back(bytes_.size());
  }

  class iterator {
   public:
    iterator(const keyList* l, size_t i) : l_(l), i_(i) {}
    std::string_view operator*() const {
      size_t begin = i_ == 0 ? 0 : l_->ends_[i_ - 1];
      return std::string_view(l_->bytes_).substr(begin, l_->ends_[i_] - begin);
    }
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

struct scanRange {
  std::string Start;
  std::string Limit;
};

class transaction final : public Transaction {
 public:
  transaction(std::shared_ptr<manager> mg, manager::event ev, uint64_t cacheAt)
      : mg_(std::move(mg)), event_(ev), cacheAt_(cacheAt) {}
  ~transaction() override { Abort().IgnoreError(); }

  base::Error Get(std::string_view key, std::string* value) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return ConvertError(err_);
    readKeys_.add(key);
    base::Any v = writes_.Empty() ? base::Any() : writes_.Get(key);
    if (v.Empty()) {
      if (!mg_->cache_.covers(key)) return snap().Get(key, value);
      if (mg_->cache_.get(key, cacheAt_, value)) return base::Error();
      base::Error err = snap().Get(key, value);
      if (!err) mg_->cache_.put(key, *value, cacheAt_);
      return err;
    }
    if (const std::string* s = v.Get<std::string>()) {
      CopyIntoBuffer(value, *s);
      return base::Error();
    }
    if (!v.Is<isDeleted>()) FatalUnexpectedValue(v);
    return ErrUnknownKey.New(nullptr, key);
  }

  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override
      EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return std::make_shared<InvalidStream>(err_);
    readRanges_.push_back({std::string(start), std::string(limit)});
    writes_.Persist();
    return mergeWritesWithStream(snap(), writes_.Copy(), start, limit);
  }

  base::Error Put(std::string_view key, std::string_view value) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return ConvertError(err_);
    writes_.Put(key, base::Any(std::string(value)));
    return base::Error();
  }

  base::Error Delete(std::string_view key) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return ConvertError(err_);
    writes_.Put(key, base::Any(isDeleted{}));
    return base::Error();
  }

  base::Error Commit() override EXCLUDES(mu_);
  base::Error Abort() override EXCLUDES(mu_);

 private:
  friend class manager;

  bool validateReadSet() REQUIRES(mu_, mg_->mu_);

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
  // Written in place until the first Scan copies it, persistent from then.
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
  commitedTransaction rec{seq_, {}};
  rec.batch.reserve(batch.size());
  for (const WriteOp& op : batch) {
    // A key written twice in one batch (ApplyBatch) is recorded once.
    if (txTable_.get(op.Key) == seq_) continue;
    rec.batch.emplace_back(op.Key);
    txTable_.add(rec.batch.back(), seq_);
  }
  commits_.push_back(std::move(rec));
}

void manager::dropCommits() {
  // The oldest live transaction is the last of live_; with none, no record
  // is needed.
  uint64_t keepAbove = live_.empty() ? UINT64_MAX : live_.back().seq;
  while (!commits_.empty() && commits_.front().seq <= keepAbove) {
    for (const std::string& key : commits_.front().batch)
      txTable_.remove(key, commits_.front().seq);
    commits_.pop_front();
  }
}

bool transaction::validateReadSet() {
  for (std::string_view key : readKeys_) {
    if (mg_->txTable_.get(key) > event_.seq) {
      ylog::VI(3)->Infof("key conflict: %q", key);
      return false;
    }
  }
  for (const scanRange& r : readRanges_) {
    if (mg_->txTable_.rangeMax(r.Start, r.Limit) > event_.seq) {
      ylog::VI(3)->Infof("range conflict: {%q, %q}", r.Start, r.Limit);
      return false;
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
    txTable_ = trie();
  }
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
  base::MutexLock ml(&mg_->mu_);
  if (mg_->closed_) return NewCanceled("closed store");
  bool valid = validateReadSet();
  mg_->removeEvent(event_);
  hasEvent_ = false;
  if (!valid) {
    mg_->dropCommits();
    return NewErrConcurrentTransaction(nullptr);
  }
  // One scan: the values stay in writes_, the keys are copied end to end
  // into one buffer; once every key is there the ops may view them. The
  // reservations cover a small transaction without regrowing.
  std::string keys, key;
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
  std::vector<WriteOp> batch;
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
  mg_->snapshotLive();
  mg_->cache_.startWrite(batch);
  base::Error err = mg_->engine_->WriteBatch(batch);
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

std::pair<size_t, size_t> ReadCacheHeldForTest() { return cacheBudget::get().held(0); }

std::pair<size_t, size_t> TrackedForTest(Store& st) {
  auto& mg = dynamic_cast<manager&>(st);
  base::MutexLock l(&mg.mu_);
  return {mg.commits_.size(), mg.txTable_.size()};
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
