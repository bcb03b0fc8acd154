// The watchable store: a store::Store over another one that versions every
// write under its managed prefixes and logs every operation of a committed
// transaction, in the same atomic write as the data, for watchers and sync.
//
//   base::Result<std::shared_ptr<watchable::Store>> st =
//       watchable::Wrap(inner, nullptr, {.ManagedPrefixes = {{"c", "r"}}});
//   auto [updates, cancel] = watchable::WatchUpdates(*st);
//   ...commit...
//   updates.Recv();                              // the log may have grown
//   auto batch = watchable::ReadBatchFromLog(*st, marker);   // one commit
//
// Stored layout of a managed key K (K itself is never stored):
//   "v", 0xFE, K          the current version of K (lower-case hex, no zeros in front)
//   K, 0xFE, version      K's value at that version
//   "l", 0xFE, %016x      one change-log entry (types.h)
// A delete removes only the version record; values of earlier versions stay.
// Keys outside the managed prefixes pass through unchanged and are not
// logged.
//
// Reads: a versioned read costs the version record and the value at that
// version. Wrap turns on the inner transaction manager's read cache for the
// version records (transactions/read_cache.h): every commit writes its
// version records through to it, and reads of the store, of its snapshots
// and in its transactions take them from it when it holds them for their
// state, so the first of the two reads usually costs no engine read.
//
// Commit: under the transaction's mutex, past the inner store's turn
// (store/turn.h), then under the store's mutex: read the clock once, write
// one LogEntry per recorded operation into the inner transaction, commit it;
// only then advance the sequence number and wake the watcher. Log numbers
// follow the order in which commits were applied, without gaps.
//
// Lock order: a watchable transaction's mutex, the store's mutex, the inner
// store's locks, the watcher's lock. The version generator's lock is a leaf.
// One task per store, its watcher, wakes the registered clients after each
// commit; wake-ups coalesce (each client queue holds at most one signal).
#ifndef X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_WATCHABLE_H_
#define X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_WATCHABLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/services/tidestore/store/store.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"

namespace y42::yom {
class RawBytes;
}  // namespace y42::yom

namespace x::ref::services::tidestore::store::watchable {

struct LogEntry;

// The time that stamps commits.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Result<base::Time> Now() = 0;
};
// The system clock. Immortal.
Clock* SystemClock();

struct Options {
  // Absent: every key is managed. Present: keys that begin with one of the
  // texts (an empty list manages nothing).
  std::optional<std::vector<std::string>> ManagedPrefixes;
};

// The watch error of a resume marker that does not parse; its parameter is
// the marker. Registered by Init until the watch schema module registers it.
extern const y42::yerror::ErrorDef<std::string> ErrUnknownResumeMarker;

// A signal queue of capacity 1.
using SignalChan = base::Chan<bool>;

class Transaction;
class Store;

namespace internal {

// A transaction's recorded operations, turned into log entries only if it
// commits.
struct pendingOps;

// One per store: wakes the registered clients after each commit.
class watcher {
 public:
  watcher();
  ~watcher();
  void broadcastUpdates();
  std::pair<SignalChan, std::function<void()>> watchUpdates();
  // Closes every client queue and ends the task. Only the first call acts.
  void close();

 private:
  // Shared with the clients' cancel functions, which may outlive the store.
  struct clientSet {
    base::SharedMutex mu;
    std::optional<std::vector<SignalChan>> clients GUARDED_BY(mu);  // absent once closed
  };

  void watcherLoop();

  SignalChan updater_{1};
  const std::shared_ptr<clientSet> set_ = std::make_shared<clientSet>();
  base::Mutex taskMu_;
  base::Task task_ GUARDED_BY(taskMu_);
  bool relayInline_ = false;  // set by the constructor: the task did not start
};

}  // namespace internal

class Store final : public store::Store, public std::enable_shared_from_this<Store> {
 public:
  Store(std::shared_ptr<store::Store> ist, Clock* clock, Options opts, uint64_t seq);
  ~Store() override;

  base::Error Close() override;
  base::Error Delete(std::string_view key) override;
  base::Error Get(std::string_view key, std::string* value) override;
  std::shared_ptr<store::Snapshot> NewSnapshot() override;
  std::shared_ptr<store::Transaction> NewTransaction() override;
  base::Error Put(std::string_view key, std::string_view value) override;
  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override;

  std::shared_ptr<Transaction> NewWatchableTransaction();

  bool managesKey(std::string_view key) const;
  // Whether [start, limit) lies inside a managed prefix; a range that
  // overlaps one only in part stops the process. An empty limit means no
  // upper bound: from a start inside a managed prefix it reaches to the end
  // of the managed keys.
  bool managesRange(std::string_view start, std::string_view limit) const;

  // Tells fn, as soon as it changes, the version of every managed key that
  // begins with prefix, so that a reader can know it without a lookup: fn
  // runs for each put (version: the new one) and delete (version empty) of
  // such a key that a commit made, in their order, once the commit is applied
  // and before Commit returns, under the store's commit lock, so calls come
  // in commit order; fn must not call into the store. Writes of sync count
  // like any other; an aborted or failed commit calls nothing. An observer
  // lives as long as the store.
  using CommitObserver = std::function<void(std::string_view key, std::string_view version)>;
  void AddCommitObserver(std::string prefix, CommitObserver fn) EXCLUDES(mu_);

  // The inner store's turn: commits through either store heed it.
  store::internal::turn* commitTurn() override { return turn_; }

  const Options& options() const { return opts_; }
  const std::shared_ptr<store::Store>& inner() const { return ist_; }
  internal::watcher& watcher() { return watcher_; }

 private:
  friend class Transaction;

  const std::shared_ptr<store::Store> ist_;
  store::internal::turn* const turn_;  // the inner store's
  internal::watcher watcher_;
  const Options opts_;
  Clock* const clock_;
  base::Mutex mu_;  // serialises the commits that write log entries
  uint64_t seq_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, CommitObserver>> observers_ GUARDED_BY(mu_);
};

// A store over ist; null clock means the system clock. Finds the next log
// number in ist first: a failure there is returned and nothing is started.
base::Result<std::shared_ptr<Store>> Wrap(std::shared_ptr<store::Store> ist, Clock* clock,
                                          Options opts);
// The options the store was wrapped with; a store that is not watchable
// stops the process.
base::Result<Options> StoreOptions(const std::shared_ptr<store::Store>& st);

// A fresh version: the lower-case hex of a random non-negative 63-bit
// number, 1 to 16 characters.
std::string NewVersion();

// A transaction of the watchable store. Every operation holds its mutex.
class Transaction final : public store::Transaction {
 public:
  Transaction(std::shared_ptr<Store> st, std::shared_ptr<store::Transaction> itx);
  ~Transaction() override;

  base::Error Abort() override EXCLUDES(mu_);
  base::Error Commit() override EXCLUDES(mu_);
  base::Error Delete(std::string_view key) override EXCLUDES(mu_);
  base::Error Get(std::string_view key, std::string* value) override EXCLUDES(mu_);
  base::Error Put(std::string_view key, std::string_view value) override EXCLUDES(mu_);
  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override
      EXCLUDES(mu_);

  const std::shared_ptr<Store>& St() const { return st_; }

 private:
  friend void SetTransactionFromSync(Transaction& tx);
  friend base::Result<std::string> GetVersion(const y42::context::Ptr& ctx, StoreReader& reader,
                                              std::string_view key);
  friend base::Result<std::string> GetVersionLogged(const y42::context::Ptr& ctx, Transaction& tx,
                                                    std::string_view key);
  friend base::Error GetAtVersion(const y42::context::Ptr& ctx, StoreReader& reader,
                                  std::string_view key, std::string* value,
                                  std::string_view version);
  friend base::Error PutAtVersion(const y42::context::Ptr& ctx, Transaction& tx,
                                  std::string_view key, std::string_view value,
                                  std::string_view version);
  friend base::Error PutVersion(const y42::context::Ptr& ctx, Transaction& tx, std::string_view key,
                                std::string_view version);
  friend base::Error AddOp(Transaction& tx, const y42::yom::RawBytes& op,
                           const std::function<base::Error()>& precondition);

  base::Error commitLocked() REQUIRES(mu_);

  const std::shared_ptr<Store> st_;
  const std::shared_ptr<store::Transaction> itx_;
  base::Mutex mu_;
  base::Error err_ GUARDED_BY(mu_);
  const std::unique_ptr<internal::pendingOps> ops_ PT_GUARDED_BY(mu_);
  bool fromSync_ GUARDED_BY(mu_) = false;
};

// Marks every entry of the transaction's commit as written by sync.
void SetTransactionFromSync(Transaction& tx);
// The current version of a key, or its value at a version, read through a
// watchable snapshot, transaction (nothing recorded) or store; another
// reader gives Internal "unsupported store type" in ctx.
base::Result<std::string> GetVersion(const y42::context::Ptr& ctx, StoreReader& reader,
                                     std::string_view key);
base::Error GetAtVersion(const y42::context::Ptr& ctx, StoreReader& reader, std::string_view key,
                         std::string* value, std::string_view version);
// The current version of a managed key, read in tx as tx.Get would read the
// key (the read is logged and checked for conflicts at commit alike), without
// its value: for a reader that knows what a version holds. The key's absence
// is store::ErrUnknownKey, as from Get.
base::Result<std::string> GetVersionLogged(const y42::context::Ptr& ctx, Transaction& tx,
                                           std::string_view key);
// Calls fn with each managed key of [start, limit) (an empty limit: no
// bound) and its current version, in key order, reading no value, through
// a watchable snapshot or store; stops at fn's first error, which it
// returns. A reader that filters rows by key reads only the values it keeps.
base::Error ForEachVersion(
    const y42::context::Ptr& ctx, StoreReader& reader, std::string_view start,
    std::string_view limit,
    const std::function<base::Error(std::string_view key, std::string_view version)>& fn);
// Stores the value at the version without touching the version record;
// nothing is recorded.
base::Error PutAtVersion(const y42::context::Ptr& ctx, Transaction& tx, std::string_view key,
                         std::string_view value, std::string_view version);
// Points the version record at the version and records a PutOp.
base::Error PutVersion(const y42::context::Ptr& ctx, Transaction& tx, std::string_view key,
                       std::string_view version);
bool ManagesKey(const Transaction& tx, std::string_view key);
// Records an operation after the precondition (when given) succeeds; the
// precondition runs under the transaction's mutex.
base::Error AddOp(Transaction& tx, const y42::yom::RawBytes& op,
                  const std::function<base::Error()>& precondition);

struct TransactionOptions {
  int64_t NumAttempts = 0;
};
// As store::RunInTransaction, with watchable transactions.
base::Error RunInTransaction(const std::shared_ptr<Store>& st,
                             const std::function<base::Error(Transaction&)>& fn);
base::Error runInTransactionWithOpts(const std::shared_ptr<Store>& st,
                                     const TransactionOptions& opts,
                                     const std::function<base::Error(Transaction&)>& fn);

// The change log.

// The log key of n: "l", 0xFE, %016x.
std::string MakeResumeMarker(uint64_t seq);
// The marker of the next entry as the reader sees the log; on failure the
// error and the marker of 0.
std::pair<std::string, base::Error> GetResumeMarker(StoreReader& reader);

struct LogBatch {
  std::vector<LogEntry> Entries;
  std::string Next;  // the marker after the batch
};
// The entries of one committed batch from the marker (none when the marker
// is at the end), and the marker after them. On failure no entries and the
// caller's marker. A log that ends inside a batch is CorruptDatabase.
base::Result<LogBatch> ReadBatchFromLog(store::Store& st, std::string_view marker);

// Registers a client: its queue receives a signal after commits (several
// coalesce) and is closed when the store closes or cancel runs. A store that
// is not watchable stops the process.
std::pair<SignalChan, std::function<void()>> WatchUpdates(const std::shared_ptr<store::Store>& st);

namespace internal {
std::string logEntryKey(uint64_t seq);
base::Result<uint64_t> parseResumeMarker(std::string_view marker);
base::Result<bool> logEntryExists(StoreReader& reader, uint64_t seq);
base::Result<uint64_t> getNextLogSeq(StoreReader& reader);
std::string makeVersionKey(std::string_view key);
std::string makeAtVersionKey(std::string_view key, std::string_view version);
}  // namespace internal

// Module start-up: the log records, UnknownResumeMarker, the store's errors.
// Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::store::watchable

#endif  // X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_WATCHABLE_H_
