#include "x/ref/services/tidestore/store/transactions/read_cache.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/transactions/manager.h"

namespace x::ref::services::tidestore::store::transactions {
namespace internal {
namespace {

// A record in a shard's buffer: the write number (8 bytes), the owner (4),
// the key's length (2), the value's length (2), the key, the value. Records
// are not aligned; their fields are read with memcpy.
constexpr size_t kHeader = 16;

struct record {
  uint64_t at;
  uint32_t owner;
  std::string_view key;
  std::string_view value;
  size_t size() const { return kHeader + key.size() + value.size(); }
};

// Bytes appended end to end into storage of exactly the capacity asked
// for, so that a shard keeps to its budget.
class byteBuffer {
 public:
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  const char* data() const { return data_.get(); }
  void reserve(size_t n) {
    if (n <= cap_) return;
    std::unique_ptr<char[]> d(new char[n]);
    if (size_ > 0) std::memcpy(d.get(), data_.get(), size_);
    data_ = std::move(d);
    cap_ = n;
  }
  // The caller has reserved room.
  void append(const void* p, size_t n) {
    if (n == 0) return;
    std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  void swap(byteBuffer& o) {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

size_t hashOf(uint32_t owner, std::string_view key) {
  return std::hash<std::string_view>{}(key) ^ (uint64_t{owner} * 0x9e3779b97f4a7c15u);
}

// The records of one shard: end to end in buf_, found through an index of
// slots probed linearly, each the low 32 bits of the record's hash (its
// tag) and its offset in buf_ plus one (0: an empty slot). Not thread-safe.
class shardTable {
 public:
  // Where the record of owner and key is in the index, or npos.
  size_t find(uint32_t owner, std::string_view key, size_t hash) const {
    if (slots_.empty()) return npos;
    uint32_t tag = static_cast<uint32_t>(hash);
    size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      uint64_t s = slots_[i];
      if (s == 0) return npos;
      if (static_cast<uint32_t>(s >> 32) != tag) continue;
      record r = at(offsetOf(s));
      if (r.owner == owner && r.key == key) return i;
    }
  }

  record recordAt(size_t slot) const { return at(offsetOf(slots_[slot])); }

  // Adds the record, replacing the owner's record of the key; when the
  // budget has no room for it even after eviction, it is not kept.
  void remove(uint32_t owner, std::string_view key, size_t hash) {
    if (size_t i = find(owner, key, hash); i != npos) erase(i);
  }

  void insert(const record& r, size_t hash, size_t budget) {
    if (size_t i = find(r.owner, r.key, hash); i != npos) erase(i);
    if (!roomFor(r.size(), budget)) return;
    size_t off = buf_.size();
    char header[kHeader];
    uint16_t klen = static_cast<uint16_t>(r.key.size());
    uint16_t vlen = static_cast<uint16_t>(r.value.size());
    std::memcpy(header, &r.at, 8);
    std::memcpy(header + 8, &r.owner, 4);
    std::memcpy(header + 12, &klen, 2);
    std::memcpy(header + 14, &vlen, 2);
    buf_.append(header, kHeader);
    buf_.append(r.key.data(), r.key.size());
    buf_.append(r.value.data(), r.value.size());
    place(static_cast<uint32_t>(hash), off);
  }

  // Empties the slot, moving up the slots after it that it kept from their
  // places, so that no lookup stops short of them.
  void erase(size_t i) {
    dead_ += recordAt(i).size();
    size_t mask = slots_.size() - 1;
    slots_[i] = 0;
    for (size_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
      size_t home = static_cast<uint32_t>(slots_[j] >> 32) & mask;
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      slots_[j] = 0;
      i = j;
    }
    --live_;
  }

  // Keeps only the records for which keep(record, offset) holds.
  template <typename F>
  void rebuild(F keep) {
    std::vector<std::pair<size_t, uint32_t>> kept;  // offset, tag
    kept.reserve(live_);
    for (uint64_t s : slots_) {
      if (s != 0 && keep(at(offsetOf(s)), offsetOf(s))) {
        kept.emplace_back(offsetOf(s), static_cast<uint32_t>(s >> 32));
      }
    }
    std::sort(kept.begin(), kept.end());
    byteBuffer old;
    old.swap(buf_);
    buf_.reserve(old.capacity());
    std::fill(slots_.begin(), slots_.end(), 0);
    live_ = 0;
    dead_ = 0;
    for (auto [off, tag] : kept) {
      size_t n = recordSize(old.data(), off);
      size_t newOff = buf_.size();
      buf_.append(old.data() + off, n);
      place(tag, newOff);
    }
  }

  // Gives back all memory.
  void clear() {
    byteBuffer().swap(buf_);
    std::vector<uint64_t>().swap(slots_);
    live_ = 0;
    dead_ = 0;
  }

  size_t live() const { return live_; }
  size_t bytes() const { return buf_.capacity() + slots_.size() * sizeof(uint64_t); }
  template <typename F>
  void forEach(F fn) const {
    for (uint64_t s : slots_) {
      if (s != 0) fn(at(offsetOf(s)));
    }
  }

  static constexpr size_t npos = SIZE_MAX;

 private:
  static size_t offsetOf(uint64_t slot) { return static_cast<uint32_t>(slot) - size_t{1}; }
  static size_t recordSize(const char* buf, size_t off) {
    uint16_t klen, vlen;
    std::memcpy(&klen, buf + off + 12, 2);
    std::memcpy(&vlen, buf + off + 14, 2);
    return kHeader + klen + vlen;
  }
  record at(size_t off) const {
    record r;
    uint16_t klen, vlen;
    const char* p = buf_.data() + off;
    std::memcpy(&r.at, p, 8);
    std::memcpy(&r.owner, p + 8, 4);
    std::memcpy(&klen, p + 12, 2);
    std::memcpy(&vlen, p + 14, 2);
    r.key = std::string_view(p + kHeader, klen);
    r.value = std::string_view(p + kHeader + klen, vlen);
    return r;
  }

  void place(uint32_t tag, size_t off) {
    size_t mask = slots_.size() - 1;
    size_t i = tag & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (uint64_t{tag} << 32) | static_cast<uint32_t>(off + 1);
    ++live_;
  }

  // The index takes at most a third of the budget, at most 7 in 10 slots
  // used; the buffer takes the rest. Version records (a row key and a
  // version, some 50 bytes with the header) then fit about a million in the
  // default budget.
  static size_t maxSlots(size_t budget) {
    size_t n = 16;
    while (n * 2 * sizeof(uint64_t) <= budget / 3) n *= 2;
    return n;
  }

  // Makes room for one more record of n bytes, growing the index and the
  // buffer within the budget and, when they are full, dropping the dead
  // records and, if that is not enough, the older half of the live ones.
  bool roomFor(size_t n, size_t budget) {
    size_t slotCap = maxSlots(budget);
    size_t bufCap = budget - slotCap * sizeof(uint64_t);
    if (n > bufCap / 4) return false;
    auto indexFull = [&] { return (live_ + 1) * 10 > slots_.size() * 7; };
    if (indexFull()) {
      if (slots_.size() < slotCap) {
        growIndex(slots_.empty() ? 16 : slots_.size() * 2);
      } else {
        // The first may only drop the dead records.
        evict();
        if (indexFull()) evict();
      }
    }
    if (buf_.size() + n > buf_.capacity()) {
      // A key written again leaves its older record dead in the buffer (a
      // row's version record, at every update of the row): dropping them
      // before growing keeps the buffer within twice the live records,
      // where it grew with the history of writes until the budget was full.
      if (dead_ * 2 >= buf_.size()) rebuild([](const record&, size_t) { return true; });
      if (buf_.size() + n > bufCap) evict();
      if (buf_.size() + n > bufCap) evict();
      if (buf_.size() + n > buf_.capacity()) {
        size_t want = std::max({buf_.capacity() * 2, buf_.size() + n, size_t{4096}});
        buf_.reserve(std::min(want, bufCap));
      }
    }
    return buf_.size() + n <= buf_.capacity();
  }

  void evict() {
    if (dead_ * 2 >= buf_.size()) {
      rebuild([](const record&, size_t) { return true; });
      return;
    }
    size_t half = buf_.size() / 2;
    rebuild([half](const record&, size_t off) { return off >= half; });
  }

  void growIndex(size_t n) {
    std::vector<uint64_t> old(n, 0);
    old.swap(slots_);
    live_ = 0;
    for (uint64_t s : old) {
      if (s != 0) place(static_cast<uint32_t>(s >> 32), offsetOf(s));
    }
  }

  byteBuffer buf_;
  size_t dead_ = 0;              // bytes of erased records still in buf_
  std::vector<uint64_t> slots_;  // empty, or a power of two
  size_t live_ = 0;
};

// The shared budget and the shards. Immortal: stores may be open until the
// process ends.
class cacheBudget {
 public:
  static constexpr size_t kShards = 16;

  struct shard {
    mutable base::Mutex mu;
    shardTable table GUARDED_BY(mu);
  };

  static cacheBudget& get() {
    static cacheBudget* b = new cacheBudget;
    return *b;
  }

  // The table's index takes the low bits of the hash, the shard the high.
  shard& shardOf(size_t hash) { return shards_[(hash >> 32) % kShards]; }
  size_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  size_t shardBudget() const { return capacity() / kShards; }

  uint32_t newOwner() {
    for (;;) {
      uint32_t o = nextOwner_.fetch_add(1, std::memory_order_relaxed);
      if (o != 0) return o;
    }
  }

  void setCapacity(size_t bytes) {
    // Offsets in a shard's buffer take 32 bits.
    bytes = std::min(bytes, kShards * (size_t{1} << 31));
    for (shard& sh : shards_) {
      base::MutexLock l(&sh.mu);
      sh.table.clear();
    }
    capacity_.store(bytes, std::memory_order_relaxed);
  }

  void removeOwner(uint32_t owner) {
    for (shard& sh : shards_) {
      base::MutexLock l(&sh.mu);
      bool any = false;
      sh.table.forEach([&](const record& r) { any = any || r.owner == owner; });
      if (!any) continue;
      sh.table.rebuild([owner](const record& r, size_t) { return r.owner != owner; });
      if (sh.table.live() == 0) sh.table.clear();
    }
  }

  // The records of the owner (0: of all) and the bytes all hold.
  std::pair<size_t, size_t> held(uint32_t owner) {
    size_t records = 0, bytes = 0;
    for (shard& sh : shards_) {
      base::MutexLock l(&sh.mu);
      bytes += sh.table.bytes();
      if (owner == 0) {
        records += sh.table.live();
      } else {
        sh.table.forEach([&](const record& r) { records += r.owner == owner ? 1 : 0; });
      }
    }
    return {records, bytes};
  }

 private:
  std::array<shard, kShards> shards_;
  std::atomic<size_t> capacity_{kDefaultReadCacheBytes};
  std::atomic<uint32_t> nextOwner_{1};
};

}  // namespace

readCache::readCache() : owner_(cacheBudget::get().newOwner()) {}

readCache::~readCache() { close(); }

void readCache::enable(std::string_view prefix) {
  base::MutexLock l(&mu_);
  if (enabled_.load(std::memory_order_relaxed) || prefix.empty()) return;
  prefix_ = prefix;
  enabled_.store(true, std::memory_order_release);
}

uint64_t readCache::lastWrite() {
  base::MutexLock l(&mu_);
  return writes_;
}

std::optional<uint64_t> readCache::quietWrite() {
  base::MutexLock l(&mu_);
  if (ended_ != writes_) return std::nullopt;
  return writes_;
}

bool readCache::get(std::string_view key, uint64_t at, std::string* value) const {
  if (closed_.load(std::memory_order_acquire)) return false;
  size_t hash = hashOf(owner_, key);
  cacheBudget::shard& sh = cacheBudget::get().shardOf(hash);
  base::MutexLock l(&sh.mu);
  size_t i = sh.table.find(owner_, key, hash);
  if (i == shardTable::npos) return false;
  record r = sh.table.recordAt(i);
  if (r.at > at) return false;
  CopyIntoBuffer(value, r.value);
  return true;
}

void readCache::put(std::string_view key, std::string_view value, uint64_t at) {
  if (key.size() + value.size() > kMaxRecordBytes) return;
  size_t hash = hashOf(owner_, key);
  cacheBudget& b = cacheBudget::get();
  base::MutexLock l(&mu_);
  if (closed_.load(std::memory_order_relaxed) || writes_ != at) return;
  cacheBudget::shard& sh = b.shardOf(hash);
  base::MutexLock sl(&sh.mu);
  sh.table.insert({at, owner_, key, value}, hash, b.shardBudget());
}

void readCache::startWrite(const std::vector<WriteOp>& batch) {
  base::MutexLock l(&mu_);
  ++writes_;
  if (!enabled_.load(std::memory_order_relaxed) || closed_.load(std::memory_order_relaxed)) return;
  for (const WriteOp& op : batch) {
    if (!covers(op.Key)) continue;
    size_t hash = hashOf(owner_, op.Key);
    cacheBudget::shard& sh = cacheBudget::get().shardOf(hash);
    base::MutexLock sl(&sh.mu);
    if (size_t i = sh.table.find(owner_, op.Key, hash); i != shardTable::npos) sh.table.erase(i);
  }
}

void readCache::endWrite(const std::vector<WriteOp>& batch, bool ok) {
  base::MutexLock l(&mu_);
  ended_ = writes_;
  if (!ok || !enabled_.load(std::memory_order_relaxed) || closed_.load(std::memory_order_relaxed)) {
    return;
  }
  cacheBudget& b = cacheBudget::get();
  for (const WriteOp& op : batch) {
    if (!covers(op.Key)) continue;
    size_t hash = hashOf(owner_, op.Key);
    cacheBudget::shard& sh = b.shardOf(hash);
    base::MutexLock sl(&sh.mu);
    // A batch may write a key more than once, the last write winning: a
    // later delete or an oversized put must drop what an earlier put left.
    if (op.T != WritePut || op.Key.size() + op.Value.size() > kMaxRecordBytes) {
      sh.table.remove(owner_, op.Key, hash);
      continue;
    }
    sh.table.insert({writes_, owner_, op.Key, op.Value}, hash, b.shardBudget());
  }
}

void readCache::close() {
  base::MutexLock l(&mu_);
  if (closed_.load(std::memory_order_relaxed)) return;
  closed_.store(true, std::memory_order_release);
  if (enabled_.load(std::memory_order_relaxed)) cacheBudget::get().removeOwner(owner_);
}

size_t readCache::sizeForTest() const { return cacheBudget::get().held(owner_).first; }

std::pair<size_t, size_t> readCacheHeld() { return cacheBudget::get().held(0); }

}  // namespace internal

void SetReadCacheCapacity(size_t bytes) { internal::cacheBudget::get().setCapacity(bytes); }

size_t ReadCacheCapacity() { return internal::cacheBudget::get().capacity(); }

}  // namespace x::ref::services::tidestore::store::transactions
