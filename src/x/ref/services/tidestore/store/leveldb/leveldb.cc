#include "x/ref/services/tidestore/store/leveldb/leveldb.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/services/tidestore/store/leveldb/stats.h"
#include "x/ref/services/tidestore/store/leveldb/tidestore_leveldb.h"
#include "x/ref/services/tidestore/store/transactions/manager.h"
#include "y42/yerror/stackless.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::store::leveldb {
namespace {

namespace yerror = ::y42::yerror;
using transactions::WriteOp;
using transactions::WriteType;

// Internal carrying leveldb's text; none for a good status.
base::Error goError(const ::leveldb::Status& s) {
  if (s.ok()) return base::Error();
  return yerror::New(yerror::ErrInternal, nullptr, s.ToString());
}

// The database handle, closed when its last holder lets go: the engine, each
// open snapshot and stream, and a statistics read under way.
class dbHandle {
 public:
  explicit dbHandle(::leveldb::DB* db) : db_(db) {}
  ~dbHandle() {
    delete db_;
    closed_->Close();
  }
  dbHandle(const dbHandle&) = delete;
  dbHandle& operator=(const dbHandle&) = delete;
  ::leveldb::DB* get() const { return db_; }
  // Fires once the database is closed (its lock file released).
  const base::SignalPtr& closed() const { return closed_; }

 private:
  ::leveldb::DB* const db_;
  const base::SignalPtr closed_ = base::NewSignal();
};

// The tests' pause points. Immortal: statistics tasks may run at exit.
struct pauseHook {
  base::Mutex mu;
  std::function<void(std::string_view)> fn GUARDED_BY(mu);
};

pauseHook& pauseHooks() {
  static pauseHook* h = new pauseHook;
  return *h;
}

void pausePoint(std::string_view where) {
  pauseHook& h = pauseHooks();
  std::function<void(std::string_view)> fn;
  {
    base::MutexLock l(&h.mu);
    if (!h.fn) return;
    fn = h.fn;
  }
  fn(where);
}

// What every engine of the process shares to make reads cheap. Immortal:
// engines may be open until the process ends.
struct readTuningT {
  const ::leveldb::FilterPolicy* bloom;
  ::leveldb::Cache* cache;
};
using internal::kReadTuning;

const readTuningT& readTuning() {
  static const readTuningT* t = new readTuningT{
      ::leveldb::NewBloomFilterPolicy(kReadTuning.BloomBitsPerKey),
      ::leveldb::NewLRUCache(kReadTuning.BlockCacheBytes),
  };
  return *t;
}

// Read options with checksum verification, optionally bound to a snapshot.
class readOptions {
 public:
  explicit readOptions(const ::leveldb::Snapshot* sn = nullptr) {
    opts_.verify_checksums = true;
    opts_.snapshot = sn;
  }
  readOptions(const readOptions&) = delete;
  readOptions& operator=(const readOptions&) = delete;
  const ::leveldb::ReadOptions& get() const { return opts_; }

 private:
  ::leveldb::ReadOptions opts_;
};

// The largest buffer a thread keeps for the values it reads.
constexpr size_t kKeepValueBytes = size_t{64} << 10;

::leveldb::Slice slice(std::string_view s) { return ::leveldb::Slice(s.data(), s.size()); }
std::string_view view(const ::leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }

base::Error getWithOpts(::leveldb::DB* db, const ::leveldb::ReadOptions& opts, std::string_view key,
                        std::string* value) {
  // leveldb assigns the value to a string of its caller's: the thread's,
  // which keeps its buffer, so that the caller's string follows the buffer
  // rule and is left as it was on a failure.
  thread_local std::string got;
  ::leveldb::Status s = db->Get(opts, slice(key), &got);
  // A miss is an answer, and often the expected one (is this version new?):
  // no stack, which would cost more than the lookup.
  if (s.IsNotFound()) return yerror::NewWithoutStack(ErrUnknownKey, nullptr, key);
  if (base::Error e = goError(s)) return e;
  CopyIntoBuffer(value, got);
  if (got.capacity() > kKeepValueBytes) std::string().swap(got);
  return base::Error();
}

class stream final : public Stream {
 public:
  stream(std::shared_ptr<dbHandle> db, std::shared_ptr<readOptions> opts, std::string_view start,
         std::string_view limit)
      : db_(std::move(db)),
        opts_(std::move(opts)),
        cIter_(db_->get()->NewIterator(opts_->get())),
        limit_(limit) {
    cIter_->Seek(slice(start));  // the empty key: the first of all
  }
  ~stream() override { Cancel(); }

  static std::shared_ptr<Stream> Make(std::shared_ptr<dbHandle> db,
                                      std::shared_ptr<readOptions> opts, ResourceNode& parent,
                                      std::string_view start, std::string_view limit) {
    auto s = std::make_shared<stream>(std::move(db), std::move(opts), start, limit);
    store::internal::AddChildOf<stream>(parent, s->node_, s, [](stream& s) { s.Cancel(); });
    return s;
  }

  // Advance, Key and Value belong to the reading thread; only Cancel may come
  // from another. Advance copies a run of pairs out of the iterator under one
  // lock and hands them out one by one; the copies are the reading thread's
  // alone, so Key and Value need no lock, and a Cancel (which frees the
  // iterator) is seen through cancelled_.
  bool Advance() override EXCLUDES(mu_) {
    hasValue_ = false;
    if (next_ < pairs_.size()) {
      if (cancelled_.load(std::memory_order_acquire)) return false;
    } else if (!readAhead()) {
      return false;
    }
    cur_ = pairs_[next_++];
    hasValue_ = true;
    return true;
  }

  std::string_view Key(std::string* buf) override { return CopyIntoBuffer(buf, stagedKey()); }

  std::string_view Value(std::string* buf) override { return CopyIntoBuffer(buf, stagedValue()); }

  // Views of the run read ahead, which only the next Advance replaces.
  std::pair<std::string_view, std::string_view> KeyValueView(std::string*, std::string*) override {
    return {stagedKey(), stagedValue()};
  }

  base::Error Err() override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return ConvertError(err_);
  }

  void Cancel() override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (cIter_ == nullptr) return;
    cancelled_.store(true, std::memory_order_release);
    err_ = NewCanceled("canceled stream");
    destroyLeveldbIter();
  }

 private:
  std::string_view stagedKey() const {
    if (!hasValue_) base::Fatal("nothing staged");
    return std::string_view(run_.get() + cur_.at, cur_.keyLen);
  }
  std::string_view stagedValue() const {
    if (!hasValue_) base::Fatal("nothing staged");
    return std::string_view(run_.get() + cur_.at + cur_.keyLen, cur_.valueLen);
  }

  // Copies the next run of pairs into run_; false, the stream ended (its
  // error recorded, the iterator released), when none is left.
  bool readAhead() EXCLUDES(mu_) {
    pairs_.clear();
    runLen_ = 0;
    next_ = 0;
    base::MutexLock l(&mu_);
    if (cIter_ == nullptr) return false;
    // Room for a whole run at once: growing from empty would reallocate and
    // copy the run a dozen times in every new stream.
    if (pairs_.capacity() < kRunPairs) {
      pairs_.reserve(kRunPairs);
      growRun(kRunBytes + kRunSlackBytes);
    }
    while (!exhausted_ && pairs_.size() < kRunPairs && runLen_ < kRunBytes) {
      if (hasAdvanced_) {
        cIter_->Next();
      } else {
        hasAdvanced_ = true;
      }
      if (!cIter_->Valid()) {
        exhausted_ = true;
        break;
      }
      std::string_view key = view(cIter_->key());
      if (!limit_.empty() && key >= std::string_view(limit_)) {
        exhausted_ = true;
        break;
      }
      std::string_view value = view(cIter_->value());
      pairs_.push_back({runLen_, key.size(), value.size()});
      size_t end = runLen_ + key.size() + value.size();
      if (end > runCap_) growRun(std::max(end, 2 * runCap_));
      // Copied inline: two string appends a pair cost a scan more than the
      // copies themselves.
      std::memcpy(run_.get() + runLen_, key.data(), key.size());
      std::memcpy(run_.get() + runLen_ + key.size(), value.data(), value.size());
      runLen_ = end;
    }
    if (!pairs_.empty()) return true;
    err_ = goError(cIter_->status());
    destroyLeveldbIter();
    return false;
  }

  // Makes room for cap bytes in the run, keeping what it holds.
  void growRun(size_t cap) {
    if (cap <= runCap_) return;
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (runLen_ > 0) std::memcpy(bigger.get(), run_.get(), runLen_);
    run_ = std::move(bigger);
    runCap_ = cap;
  }

  void destroyLeveldbIter() REQUIRES(mu_) {
    node_->Close();
    delete cIter_;
    cIter_ = nullptr;
    opts_.reset();
    db_.reset();
  }

  base::Mutex mu_;
  const std::shared_ptr<ResourceNode> node_ = ResourceNode::New();
  std::shared_ptr<dbHandle> db_ GUARDED_BY(mu_);
  std::shared_ptr<readOptions> opts_ GUARDED_BY(mu_);
  ::leveldb::Iterator* cIter_ GUARDED_BY(mu_);
  const std::string limit_;
  bool hasAdvanced_ GUARDED_BY(mu_) = false;
  // The iterator has passed the last pair; it is released once the pairs
  // read ahead are handed out, so that a Cancel until then still ends the
  // stream.
  bool exhausted_ GUARDED_BY(mu_) = false;
  base::Error err_ GUARDED_BY(mu_);
  // Set by Cancel: the pairs read ahead are no longer handed out.
  std::atomic<bool> cancelled_{false};

  // The pairs read ahead, copied out of the iterator (whose memory a Cancel
  // from another thread may free): touched only by the reading thread, so
  // not guarded. The staged pair stays readable after a Cancel.
  struct pairAt {
    size_t at;  // in run_: the key, then the value
    size_t keyLen;
    size_t valueLen;
  };
  static constexpr size_t kRunPairs = 64;
  static constexpr size_t kRunBytes = size_t{16} << 10;
  // What the pair that crosses kRunBytes usually needs beyond it.
  static constexpr size_t kRunSlackBytes = size_t{1} << 10;
  std::unique_ptr<char[]> run_;
  size_t runLen_ = 0;
  size_t runCap_ = 0;
  std::vector<pairAt> pairs_;
  size_t next_ = 0;
  pairAt cur_{};
  bool hasValue_ = false;
};

class snapshot final : public Snapshot {
 public:
  explicit snapshot(std::shared_ptr<dbHandle> db)
      : db_(std::move(db)),
        cSnapshot_(db_->get()->GetSnapshot()),
        cOpts_(std::make_shared<readOptions>(cSnapshot_)) {}
  ~snapshot() override { Abort().IgnoreError(); }

  static std::shared_ptr<Snapshot> Make(std::shared_ptr<dbHandle> db, ResourceNode& parent) {
    auto s = std::make_shared<snapshot>(std::move(db));
    store::internal::AddChildOf<snapshot>(parent, s->node_, s,
                                          [](snapshot& s) { s.Abort().IgnoreError(); });
    return s;
  }

  base::Error Abort() override EXCLUDES(mu_) {
    base::WriterLock l(&mu_);
    if (err_) return ConvertError(err_);
    node_->Close();
    cOpts_.reset();
    db_->get()->ReleaseSnapshot(cSnapshot_);
    cSnapshot_ = nullptr;
    db_.reset();
    err_ = NewCanceled("aborted snapshot");
    return base::Error();
  }

  base::Error Get(std::string_view key, std::string* value) override EXCLUDES(mu_) {
    base::ReaderLock l(&mu_);
    if (err_) return ConvertError(err_);
    return getWithOpts(db_->get(), cOpts_->get(), key, value);
  }

  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override
      EXCLUDES(mu_) {
    base::ReaderLock l(&mu_);
    if (err_) return std::make_shared<InvalidStream>(err_);
    return stream::Make(db_, cOpts_, *node_, start, limit);
  }

 private:
  base::SharedMutex mu_;
  const std::shared_ptr<ResourceNode> node_ = ResourceNode::New();
  std::shared_ptr<dbHandle> db_ GUARDED_BY(mu_);
  const ::leveldb::Snapshot* cSnapshot_ GUARDED_BY(mu_);
  // Shared with the snapshot's streams, whose iterators were made with them.
  std::shared_ptr<readOptions> cOpts_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
};

class db final : public transactions::BatchStore {
 public:
  db(std::shared_ptr<dbHandle> handle, std::string path, std::string statsPrefix)
      : cDb_(std::move(handle)), path_(std::move(path)), statsPrefix_(std::move(statsPrefix)) {}
  ~db() override { Close().IgnoreError(); }

  // Registers the two statistics; each read holds the handle while it runs.
  void addStats() EXCLUDES(mu_) {
    std::weak_ptr<dbHandle> weak;
    {
      base::ReaderLock l(&mu_);
      weak = cDb_;
    }
    addStatCallback(statsPrefix_, "file_count", [weak]() -> int64_t {
      std::shared_ptr<dbHandle> h = weak.lock();
      if (h == nullptr) return 0;
      pausePoint("stats-read");
      return static_cast<int64_t>(internal::FileCount(h->get()));
    });
    addStatCallback(statsPrefix_, "filesystem_bytes", [weak]() -> int64_t {
      std::shared_ptr<dbHandle> h = weak.lock();
      if (h == nullptr) return 0;
      pausePoint("stats-read");
      return static_cast<int64_t>(internal::FilesystemBytes(h->get()));
    });
  }

  base::Error Close() override EXCLUDES(mu_) {
    std::shared_ptr<dbHandle> handle;
    {
      base::WriterLock l(&mu_);
      if (err_) return ConvertError(err_);
      // Only the first close removes the statistics: a later engine at the
      // same path may have registered its own under the same names.
      if (base::Error err = x::ref::lib::stats::Delete(statsPrefix_)) {
        x::lib::ylog::Errorf("Problem deleting stats %q: %v", statsPrefix_, err);
      }
      err_ = NewCanceled("closed store");
      handle = std::move(cDb_);
    }
    // Every snapshot and stream still open ends here, each under its own
    // lock only; the handle closes when the last of them lets go.
    node_->Close();
    // A read under way (a statistics read runs on a task of its own, which
    // its reader may have stopped waiting for) may still hold the handle:
    // wait for it, so that the database is closed, and may be opened again,
    // once Close returns.
    base::SignalPtr closed = handle->closed();
    handle.reset();
    if (!closed->Closed()) {
      pausePoint("close-wait");
      closed->Wait();
    }
    return base::Error();
  }

  base::Error Get(std::string_view key, std::string* value) override EXCLUDES(mu_) {
    base::ReaderLock l(&mu_);
    if (err_) return ConvertError(err_);
    return getWithOpts(cDb_->get(), readOptions_->get(), key, value);
  }

  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override
      EXCLUDES(mu_) {
    base::ReaderLock l(&mu_);
    if (err_) return std::make_shared<InvalidStream>(err_);
    return stream::Make(cDb_, readOptions_, *node_, start, limit);
  }

  std::shared_ptr<Snapshot> NewSnapshot() override EXCLUDES(mu_) {
    base::ReaderLock l(&mu_);
    if (err_) return std::make_shared<InvalidSnapshot>(err_);
    return snapshot::Make(cDb_, *node_);
  }

  // The engine's lock is taken shared, like a read's: leveldb orders
  // concurrent writes and reads itself, so only Close must wait for a
  // write. Writes of this engine follow one another under writeMu_, which
  // guards the reused batch and the write failure.
  base::Error WriteBatch(const std::vector<WriteOp>& batch) override EXCLUDES(mu_, writeMu_) {
    base::ReaderLock l(&mu_);
    if (err_) return ConvertError(err_);
    base::MutexLock wl(&writeMu_);
    if (writeErr_) return writeErr_;
    for (const WriteOp& op : batch) {
      if (op.T != WriteType::WritePut && op.T != WriteType::WriteDelete) {
        transactions::FatalUnknownWriteType(op.T);
      }
    }
    // The engine's batch is reused, keeping the buffer it has grown; a large
    // batch gets one of its own, so that its buffer is not kept.
    size_t bytes = 0;
    for (const WriteOp& op : batch) bytes += op.Key.size() + op.Value.size();
    std::unique_ptr<::leveldb::WriteBatch> own;
    ::leveldb::WriteBatch* wb = batch_.get();
    if (bytes > kMaxKeptBatchBytes) {
      own = std::make_unique<::leveldb::WriteBatch>();
      wb = own.get();
    } else {
      wb->Clear();
    }
    for (const WriteOp& op : batch) {
      if (op.T == WriteType::WritePut) {
        wb->Put(slice(op.Key), slice(op.Value));
      } else {
        wb->Delete(slice(op.Key));
      }
    }
    base::Error e = goError(cDb_->get()->Write(writeOptions_, wb));
    if (e) {
      // A failed write may leave part of its record in leveldb's log; a
      // later write on this handle would follow it there, and the next open
      // would find the log corrupt in the middle and refuse the database. So
      // no write goes through this handle again: the torn record stays at
      // the end of the log, where opening the database drops it.
      writeErr_ = e;
      x::lib::ylog::Errorf("leveldb %s: write failed, refusing writes until reopened: %v", path_,
                           e);
    }
    return e;
  }

 private:
  base::SharedMutex mu_;
  const std::shared_ptr<ResourceNode> node_ = ResourceNode::New();
  std::shared_ptr<dbHandle> cDb_ GUARDED_BY(mu_);
  const std::shared_ptr<readOptions> readOptions_ = std::make_shared<readOptions>();
  static constexpr size_t kMaxKeptBatchBytes = 64 << 10;
  // Taken after mu_ (shared), by WriteBatch only.
  base::Mutex writeMu_ ACQUIRED_AFTER(mu_);
  // The batch every WriteBatch of at most kMaxKeptBatchBytes fills.
  const std::unique_ptr<::leveldb::WriteBatch> batch_ PT_GUARDED_BY(writeMu_) =
      std::make_unique<::leveldb::WriteBatch>();
  // Left at leveldb's defaults: writes are not synchronous.
  const ::leveldb::WriteOptions writeOptions_;
  base::Error err_ GUARDED_BY(mu_);
  // The failure of a write, after which every write fails with it.
  base::Error writeErr_ GUARDED_BY(writeMu_);
  const std::string path_;
  const std::string statsPrefix_;
};

}  // namespace

base::Result<std::shared_ptr<transactions::BatchStore>> openBatchStore(const std::string& path,
                                                                       const OpenOptions& opts) {
  int32_t maxOpenFiles = static_cast<int32_t>(opts.MaxOpenFiles);
  if (maxOpenFiles <= 0) maxOpenFiles = kMaxOpenFiles;
  ::leveldb::Options o;
  o.create_if_missing = opts.CreateIfMissing;
  o.error_if_exists = opts.ErrorIfExists;
  o.max_open_files = maxOpenFiles;
  o.paranoid_checks = true;
  // With few open files, reads at scale are bound by reopening tables: larger
  // tables let the open ones cover more of the store, a bloom filter spares
  // reading data blocks of tables that lack the key, and one block cache of
  // bounded size is shared by every store of the process, and smaller blocks
  // make each point read verify less. The file format stays: tables written
  // before, without a filter or with other blocks, read as they did. The
  // environment (ReadEnv) lets the blocks of tables enter the block cache.
  o.filter_policy = readTuning().bloom;
  o.block_cache = readTuning().cache;
  o.max_file_size = kReadTuning.MaxTableBytes;
  o.block_size = kReadTuning.BlockBytes;
  o.env = internal::ReadEnv();
  ::leveldb::DB* cDb = nullptr;
  if (base::Error err = goError(::leveldb::DB::Open(o, path, &cDb))) {
    delete cDb;
    return err;
  }
  auto engine =
      std::make_shared<db>(std::make_shared<dbHandle>(cDb), path, statsPrefixFromPath(path));
  engine->addStats();
  return std::shared_ptr<transactions::BatchStore>(std::move(engine));
}

namespace internal {
void SetPausePointForTest(std::function<void(std::string_view where)> fn) {
  pauseHook& h = pauseHooks();
  base::MutexLock l(&h.mu);
  h.fn = std::move(fn);
}
}  // namespace internal

base::Result<std::shared_ptr<Store>> Open(const std::string& path, const OpenOptions& opts) {
  base::Result<std::shared_ptr<transactions::BatchStore>> engine = openBatchStore(path, opts);
  if (!engine.ok()) return engine.error();
  return transactions::Wrap(std::move(*engine));
}

}  // namespace x::ref::services::tidestore::store::leveldb
