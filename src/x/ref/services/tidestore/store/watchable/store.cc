// The watchable store: managed keys, versions, reads, snapshots and streams.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <random>
#include <tuple>
#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/transactions/manager.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/store/watchable/watchable_internal.h"
#include "y42/tidestore/util/util.h"
#include "y42/ydl/native.h"
#include "y42/yom/init.h"

namespace x::ref::services::tidestore::store::watchable {

namespace common = ::x::ref::services::tidestore::common;
namespace yerror = ::y42::yerror;

namespace {

class systemClock final : public Clock {
 public:
  base::Result<base::Time> Now() override { return base::Now(); }
};

base::Mutex rngLock;
std::mt19937_64& rng() REQUIRES(rngLock) {
  static std::mt19937_64* r = new std::mt19937_64(static_cast<uint64_t>(base::Now().UnixNano()));
  return *r;
}

}  // namespace

constexpr yerror::Package kPkg{"yx/y42/services/watch"};
const yerror::ErrorDef<std::string> ErrUnknownResumeMarker{
    kPkg, "UnknownResumeMarker", yerror::NoRetry, "{1:}{2:} unknown resume marker {_}"};

Clock* SystemClock() {
  static Clock* c = new systemClock();
  return c;
}

std::string NewVersion() {
  std::string v;
  internal::newVersionInto(&v);
  return v;
}

namespace internal {

namespace {
struct keptBuffers {
  readBuffers buf;
  bool lent = false;
};
keptBuffers& threadKept() {
  thread_local keptBuffers kept;
  return kept;
}
}  // namespace

threadBuffers::threadBuffers() {
  keptBuffers& kept = threadKept();
  if (kept.lent) {
    own_.emplace();
    buf_ = &*own_;
  } else {
    kept.lent = true;
    buf_ = &kept.buf;
  }
}

threadBuffers::~threadBuffers() {
  if (own_) return;
  if (buf_->key.capacity() > kKeepThreadBufferBytes) buf_->key = std::string();
  if (buf_->version.capacity() > kKeepThreadBufferBytes) buf_->version = std::string();
  threadKept().lent = false;
}

base::Result<std::string> getVersion(StoreReader& r, std::string_view key) {
  std::string version;
  if (base::Error err = r.Get(makeVersionKey(key), &version)) return err;
  return version;
}

base::Error getAtVersion(StoreReader& r, std::string_view key, std::string* value,
                         std::string_view version, readBuffers* buf) {
  atVersionKeyInto(&buf->key, key, version);
  return r.Get(buf->key, value);
}

base::Error getVersioned(StoreReader& r, std::string_view key, std::string* value,
                         readBuffers* buf) {
  versionKeyInto(&buf->key, key);
  if (base::Error err = r.Get(buf->key, &buf->version)) return err;
  return getAtVersion(r, key, value, buf->version, buf);
}

void newVersionInto(std::string* out) {
  uint64_t n;
  {
    base::MutexLock l(&rngLock);
    n = rng()() >> 1;
  }
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  out->assign(buf, end);
}

base::Error putVersioned(store::Transaction& tx, std::string_view key, std::string_view value,
                         readBuffers* buf) {
  newVersionInto(&buf->version);
  versionKeyInto(&buf->key, key);
  if (base::Error err = tx.Put(buf->key, buf->version)) return err;
  atVersionKeyInto(&buf->key, key, buf->version);
  return tx.Put(buf->key, value);
}

base::Error deleteVersioned(store::Transaction& tx, std::string_view key) {
  return tx.Delete(makeVersionKey(key));
}

namespace {

// Yields the managed keys of a range with the values of their current
// versions, read through the reader. With abortAtEnd (the reader is a
// snapshot of its own) it aborts the reader when it ends.
//
// Through a snapshot the values are read with a second stream walking the
// values in key order: the value of the next key usually lies a step or two
// further, which costs far less than a point read of it. A value that is not
// a few steps ahead is found by a new stream starting at it, and one that is
// missing by the point read, which gives its error. A transaction's reads
// are recorded, so through a transaction every value is a point read.
//
// Advance, Key and Value belong to the reading thread; only Cancel (and Err)
// may come from another. A row found by stepping the two inner streams takes
// no lock: they guard themselves, and Cancel touches none of the reading
// thread's state, only the inner streams, the reader and what mu_ guards.
// What ends the stream, or replaces the value stream, or reads a value
// through the reader, holds mu_ and first checks that no Cancel came.
class stream final : public Stream {
 public:
  // valueLimit bounds the value stream (empty: no bound).
  stream(std::shared_ptr<Stream> iit, std::shared_ptr<SnapshotOrTransaction> sntx, bool abortAtEnd,
         bool walkValues, std::string valueLimit)
      : iit_(std::move(iit)),
        sntx_(std::move(sntx)),
        abortAtEnd_(abortAtEnd),
        walkValues_(walkValues),
        valueLimit_(std::move(valueLimit)) {}
  ~stream() override {
    base::MutexLock l(&mu_);
    release();
  }

  bool Advance() override EXCLUDES(mu_) {
    hasValue_ = false;
    if (ended_.load(std::memory_order_acquire)) return false;
    if (!iit_->Advance()) {
      base::MutexLock l(&mu_);
      end();
      return false;
    }
    // Views of the version record, held by iit_ (or copied into vkey_ and
    // version_) until its next Advance, which only the next Advance makes.
    auto [vkey, version] = iit_->KeyValueView(&vkey_, &version_);
    // The managed key after "v", 0xFE.
    size_t sep = vkey.find(common::kKeyPartSep);
    if (sep == std::string::npos) common::StripFirstKeyPartOrDie(vkey);  // stops the process
    key_ = vkey.substr(sep + 1);
    inValueStream_ = false;
    if (walkValues_) {
      atVersionKeyInto(&buf_.key, key_, version);
      // The usual row: its value a step or two ahead in the value stream.
      if (vit_ != nullptr && (valueLimit_.empty() || buf_.key < valueLimit_) &&
          stepTo(buf_.key, kMaxSteps)) {
        inValueStream_ = true;
        hasValue_ = true;
        return true;
      }
    }
    base::MutexLock l(&mu_);
    // A Cancel since the row was read ends the stream as if it came first.
    if (ended_.load(std::memory_order_relaxed)) return false;
    if (base::Error err = readValue(version)) {
      err_ = err;
      iit_->Cancel();
      end();
      return false;
    }
    hasValue_ = true;
    return true;
  }

  // The staged pair is written by Advance alone and stays readable after a
  // Cancel (a cancelled stream keeps its staged pair), so Key and Value take
  // no lock.
  std::string_view Key(std::string* buf) override { return CopyIntoBuffer(buf, stagedKey()); }

  std::string_view Value(std::string* buf) override { return CopyIntoBuffer(buf, stagedValue()); }

  std::pair<std::string_view, std::string_view> KeyValueView(std::string*, std::string*) override {
    return {stagedKey(), stagedValue()};
  }

  base::Error Err() override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return ConvertError(err_);
    return iit_->Err();
  }

  void Cancel() override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (ended_.load(std::memory_order_relaxed)) return;
    iit_->Cancel();
    end();
  }

 private:
  // A value more steps ahead than this is sought with a new stream.
  static constexpr int kMaxSteps = 8;

  std::string_view stagedKey() const {
    if (!hasValue_) base::Fatal("nothing staged");
    return key_;
  }
  std::string_view stagedValue() const {
    if (!hasValue_) base::Fatal("nothing staged");
    return inValueStream_ ? vitValue_ : std::string_view(value_);
  }

  // Finds the staged key's value at version when the value stream, as it
  // stands, does not hold it: left staged in a new value stream, or read
  // into value_. buf_.key holds its at-version key when walkValues_.
  base::Error readValue(std::string_view version) REQUIRES(mu_) {
    if (!walkValues_) return getAtVersion(*sntx_, key_, &value_, version, &buf_);
    // Past the value stream's bound (a key that is a proper prefix of the
    // limit): a point read, leaving the value stream where it stands.
    if (!valueLimit_.empty() && buf_.key >= valueLimit_) {
      return getAtVersion(*sntx_, key_, &value_, version, &buf_);
    }
    if (vit_ != nullptr) vit_->Cancel();
    vit_ = sntx_->Scan(buf_.key, valueLimit_);
    vitStaged_ = false;
    if (stepTo(buf_.key, 1)) {
      inValueStream_ = true;
      return base::Error();
    }
    return getAtVersion(*sntx_, key_, &value_, version, &buf_);
  }

  // Moves the value stream forward, at most steps times, until it stands on
  // target; false when it passes target, ends, or runs out of steps. On the
  // reading thread only.
  bool stepTo(std::string_view target, int steps) {
    for (;;) {
      if (vitStaged_) {
        int c = vitKey_.compare(target);
        if (c == 0) return true;
        if (c > 0) return false;
      }
      if (steps-- == 0) return false;
      vitStaged_ = vit_->Advance();
      if (!vitStaged_) return false;
      // Views held by vit_ (or copied into the buffers) until its next
      // Advance.
      std::tie(vitKey_, vitValue_) = vit_->KeyValueView(&vitKeyBuf_, &vitValueBuf_);
    }
  }

  // Ends the stream: later Advances return false at once.
  void end() REQUIRES(mu_) {
    ended_.store(true, std::memory_order_release);
    release();
  }

  // The value stream is cancelled but kept: a value staged in it stays
  // readable, and its staged view (vitStaged_, the reading thread's) stays
  // valid.
  void release() REQUIRES(mu_) {
    if (vit_ != nullptr) vit_->Cancel();
    if (abortAtEnd_) sntx_->Abort().IgnoreError();
    abortAtEnd_ = false;
  }

  base::Mutex mu_;
  const std::shared_ptr<Stream> iit_;  // over the version records; guards itself
  const std::shared_ptr<SnapshotOrTransaction> sntx_;
  bool abortAtEnd_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
  // Set, under mu_, once the stream has ended by a Cancel, an error or its
  // end; read by Advance without it.
  std::atomic<bool> ended_{false};
  const bool walkValues_;
  // Above the values of the scan's keys (but those that are proper prefixes
  // of its limit), so that the engine's read-ahead stops at the scan's end.
  const std::string valueLimit_;
  // The values in key order, through the snapshot; none before the first
  // value, cancelled once the stream has ended. Replaced by the reading
  // thread under mu_ and read by it without; Cancel reads it under mu_.
  std::shared_ptr<Stream> vit_;

  // The reading thread's: written by Advance (and the destructor) only.
  // Where the version record is copied when iit_ gives no views of it.
  std::string vkey_;
  std::string version_;
  readBuffers buf_;
  // The staged pair: its key views the version record staged in iit_, its
  // value the pair staged in vit_ (inValueStream_) or value_.
  bool hasValue_ = false;
  std::string_view key_;
  std::string value_;
  bool inValueStream_ = false;
  // The pair staged in vit_: views of it, or of the buffers.
  bool vitStaged_ = false;
  std::string_view vitKey_;
  std::string_view vitValue_;
  std::string vitKeyBuf_;
  std::string vitValueBuf_;
};

}  // namespace

std::string valueScanLimit(std::string_view limit,
                           const std::optional<std::vector<std::string>>& managedPrefixes) {
  // A key K below limit and not a prefix of it first differs from it at a
  // smaller byte inside K, so K, 0xFE, v < limit for any version v. Without
  // a limit, K begins with a managed prefix p, so K, 0xFE, v lies below the
  // end of p's range; no prefixes, or one of bytes 0xFF only, leave no bound.
  if (!limit.empty()) return std::string(limit);
  if (!managedPrefixes) return "";
  std::string bound;
  for (const std::string& p : *managedPrefixes) {
    std::string plimit = ::y42::tidestore::util::PrefixRangeLimit(p);
    if (plimit.empty()) return "";
    bound = std::max(bound, plimit);
  }
  return bound;
}

std::shared_ptr<Stream> newStreamVersioned(std::shared_ptr<SnapshotOrTransaction> r,
                                           const Store& st, std::string_view start,
                                           std::string_view limit, bool abortAtEnd,
                                           bool walkValues) {
  std::string vstart = makeVersionKey(start);
  // No upper bound: to the end of the version records.
  std::string vlimit = limit.empty() ? ::y42::tidestore::util::PrefixRangeLimit(makeVersionKey(""))
                                     : makeVersionKey(limit);
  std::shared_ptr<Stream> iit = r->Scan(vstart, vlimit);
  std::string valueLimit = walkValues ? valueScanLimit(limit, st.options().ManagedPrefixes) : "";
  return std::make_shared<stream>(std::move(iit), std::move(r), abortAtEnd, walkValues,
                                  std::move(valueLimit));
}

std::shared_ptr<Stream> snapshot::Scan(std::string_view start, std::string_view limit) {
  if (!st_->managesRange(start, limit)) return isn_->Scan(start, limit);
  return newStreamVersioned(isn_, *st_, start, limit, false, true);
}

base::Error snapshot::Get(std::string_view key, std::string* value) {
  if (!st_->managesKey(key)) return isn_->Get(key, value);
  readBuffers buf;
  return getVersioned(*isn_, key, value, &buf);
}

}  // namespace internal

Store::Store(std::shared_ptr<store::Store> ist, Clock* clock, Options opts, uint64_t seq)
    : ist_(std::move(ist)),
      turn_(ist_->commitTurn()),
      opts_(std::move(opts)),
      clock_(clock),
      seq_(seq) {}

Store::~Store() { watcher_.close(); }

void Store::AddCommitObserver(std::string prefix, CommitObserver fn) {
  base::MutexLock l(&mu_);
  observers_.emplace_back(std::move(prefix), std::move(fn));
}

base::Result<std::shared_ptr<Store>> Wrap(std::shared_ptr<store::Store> ist, Clock* clock,
                                          Options opts) {
  base::Result<uint64_t> seq = internal::getNextLogSeq(*ist);
  if (!seq.ok()) return seq.error();
  // Every versioned read begins with a version record: let the transactions
  // of a managed inner store read those from its cache.
  transactions::internal::EnableReadCache(*ist, internal::makeVersionKey(""));
  return std::make_shared<Store>(std::move(ist), clock ? clock : SystemClock(), std::move(opts),
                                 *seq);
}

base::Result<Options> StoreOptions(const std::shared_ptr<store::Store>& st) {
  auto* w = dynamic_cast<Store*>(st.get());
  if (w == nullptr) base::Fatal("StoreOptions: not a watchable store");
  return w->options();
}

bool Store::managesKey(std::string_view key) const {
  if (!opts_.ManagedPrefixes) return true;
  for (const std::string& p : *opts_.ManagedPrefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

bool Store::managesRange(std::string_view start, std::string_view limit) const {
  if (!opts_.ManagedPrefixes) return true;
  for (const std::string& p : *opts_.ManagedPrefixes) {
    std::string plimit = ::y42::tidestore::util::PrefixRangeLimit(p);
    if (limit.empty()) {
      // No upper bound: managed when it starts inside the prefix.
      if (std::string_view(p) <= start && (plimit.empty() || start < std::string_view(plimit))) {
        return true;
      }
      continue;
    }
    if (std::string_view(p) <= start && (plimit.empty() || limit <= std::string_view(plimit))) {
      return true;
    }
    if ((plimit.empty() || start < std::string_view(plimit)) && limit > std::string_view(p)) {
      base::Fatal(base::Sprintf("partial overlap: %q %q %q", p, start, limit));
    }
  }
  return false;
}

base::Error Store::Get(std::string_view key, std::string* value) {
  if (!managesKey(key)) return ist_->Get(key, value);
  internal::threadBuffers lent;
  internal::readBuffers& buf = *lent.get();
  // A value is written with or before the version record that names it and
  // is never removed while that record stands, so two reads of the latest
  // state give a consistent pair without a snapshot. Only a value found
  // missing is read again through a snapshot, which settles whether the
  // key's current version lacks one or a later commit moved it on.
  internal::versionKeyInto(&buf.key, key);
  if (base::Error err = ist_->Get(buf.key, &buf.version)) return err;
  if (!internal::getAtVersion(*ist_, key, value, buf.version, &buf)) return base::Error();
  std::shared_ptr<store::Snapshot> sn = ist_->NewSnapshot();
  base::Error err = internal::getVersioned(*sn, key, value, &buf);
  sn->Abort().IgnoreError();
  return err;
}

std::shared_ptr<Stream> Store::Scan(std::string_view start, std::string_view limit) {
  if (!managesRange(start, limit)) return ist_->Scan(start, limit);
  return internal::newStreamVersioned(ist_->NewSnapshot(), *this, start, limit, true, true);
}

base::Error Store::Put(std::string_view key, std::string_view value) {
  return store::RunInTransaction(shared_from_this(),
                                 [&](store::Transaction& tx) { return tx.Put(key, value); });
}

base::Error Store::Delete(std::string_view key) {
  return store::RunInTransaction(shared_from_this(),
                                 [&](store::Transaction& tx) { return tx.Delete(key); });
}

std::shared_ptr<store::Snapshot> Store::NewSnapshot() {
  return std::make_shared<internal::snapshot>(ist_->NewSnapshot(), shared_from_this());
}

std::shared_ptr<store::Transaction> Store::NewTransaction() { return NewWatchableTransaction(); }

std::shared_ptr<Transaction> Store::NewWatchableTransaction() {
  return std::make_shared<Transaction>(shared_from_this(), ist_->NewTransaction());
}

base::Error Store::Close() {
  watcher_.close();
  return ist_->Close();
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    util::Init();
    y42::yom::Init();
    y42::ydl::NativeInit();
    y42::ydl::Register<LogEntry>();
    y42::ydl::Register<GetOp>();
    y42::ydl::Register<ScanOp>();
    y42::ydl::Register<PutOp>();
    y42::ydl::Register<DeleteOp>();
    yerror::RegisterAll({&ErrUnknownResumeMarker});
  });
}

}  // namespace x::ref::services::tidestore::store::watchable
