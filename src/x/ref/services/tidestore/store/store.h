// The interfaces of every store: ordered byte keys and byte values, read
// through snapshots and written through transactions.
//
// Layers, bottom up: an engine (transactions::BatchStore: memstore, leveldb)
// is wrapped by the optimistic transaction manager (transactions::Wrap) into
// a Store; a database's store is a watchable store over one. Callers outside
// the storage engine see only the interfaces here.
//
//   std::shared_ptr<store::Store> st = ...;
//   base::Error err = store::RunInTransaction(st, [&](store::Transaction& tx) {
//     std::string v;
//     if (base::Error err = tx.Get("a", &v)) return err;
//     return tx.Put("b", v);
//   });
//
// Keys and values are byte strings of any length, the empty one included,
// ordered bytewise. Reads copy into a caller's string (the buffer rule,
// CopyIntoBuffer): a caller that passes the same string back reads a whole
// stream with few allocations. On a failed read the caller's string is left
// unchanged.
//
// End of life. Every store, snapshot, transaction and stream ends once and
// then answers every call with the error recorded at its end, made without a
// context: a closed store Canceled "closed store", an aborted snapshot
// Canceled "aborted snapshot", a committed transaction BadState "already
// called commit", an aborted one Canceled "already called abort", a cancelled
// stream Canceled "canceled stream".
//
// Every object guards its own state with its own lock and may be used from
// several threads. Dropping the last reference to an open snapshot, stream or
// transaction ends it as Abort or Cancel would.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_STORE_H_
#define X_REF_SERVICES_TIDESTORE_STORE_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::store {

class Stream;
namespace internal {
class turn;
}  // namespace internal

// Reads of the latest state, of a snapshot or of a transaction.
class StoreReader {
 public:
  virtual ~StoreReader() = default;
  // The value at the key, copied into *value by the buffer rule. A missing
  // key fails with ErrUnknownKey (parameter: the key); on any failure
  // *value is unchanged.
  virtual base::Error Get(std::string_view key, std::string* value) = 0;
  // Every pair with start <= key < limit, ascending; an empty limit means no
  // upper bound. Never fails itself: a failure ends the stream, whose Err
  // tells it.
  virtual std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) = 0;
};

class StoreWriter {
 public:
  virtual ~StoreWriter() = default;
  // Stores the value at the key, replacing any earlier one.
  virtual base::Error Put(std::string_view key, std::string_view value) = 0;
  // Removes the key; a missing key is no error.
  virtual base::Error Delete(std::string_view key) = 0;
};

// What a snapshot and a transaction have in common: reads and their release.
class SnapshotOrTransaction : public StoreReader {
 public:
  virtual base::Error Abort() = 0;
};

// A read-only view of the store as it was when the snapshot was taken.
class Snapshot : public SnapshotOrTransaction {};

// Reads see the transaction's own writes over a snapshot taken when it
// began. Commit applies every write atomically, or fails with
// ErrConcurrentTransaction when writes committed after the transaction began
// touch what it read. Either call ends the transaction.
class Transaction : public SnapshotOrTransaction, public StoreWriter {
 public:
  virtual base::Error Commit() = 0;
};

// A store: reads of the latest committed state, single writes each atomic
// by itself, snapshots and transactions. Close ends the store and everything
// still open on it.
class Store : public StoreReader, public StoreWriter {
 public:
  virtual base::Error Close() = 0;
  virtual std::shared_ptr<Snapshot> NewSnapshot() = 0;
  virtual std::shared_ptr<Transaction> NewTransaction() = 0;
  // The turn (turn.h) that the store's commits heed, through which a retry
  // loop that keeps losing gets through; null for a store without one. It
  // lives as long as the store; the stores layered over one transaction
  // manager share its turn.
  virtual internal::turn* commitTurn() { return nullptr; }
};

// An ordered stream of pairs.
//
//   for (auto s = st->Scan(start, limit); s->Advance();) Use(s->Key(&k), s->Value(&v));
//   if (base::Error err = s->Err()) ...
class Stream {
 public:
  virtual ~Stream() = default;
  // Stages the next pair and returns true, or returns false at the end of
  // the range, on an error or after Cancel; the stream has then ended and
  // released its resources.
  virtual bool Advance() = 0;
  // Ends the stream early. Cancelling an ended stream does nothing; a pair
  // staged before stays readable.
  virtual void Cancel() = 0;
  // None while running or after a normal end; else what ended the stream
  // (Canceled "canceled stream" after a Cancel).
  virtual base::Error Err() = 0;
  // The staged key or value, copied into *buf by the buffer rule; the result
  // views *buf. With nothing staged the process stops ("nothing staged").
  virtual std::string_view Key(std::string* buf) = 0;
  virtual std::string_view Value(std::string* buf) = 0;
  // The staged key and value at once, for a reader that does not keep them:
  // a stream that holds the pair itself gives views of it, valid until the
  // next Advance (a Cancel leaves them readable); any other copies it into
  // the buffers, as Key and Value do.
  virtual std::pair<std::string_view, std::string_view> KeyValueView(std::string* keyBuf,
                                                                     std::string* valueBuf) {
    return {Key(keyBuf), Value(valueBuf)};
  }
};

// The errors of the module (Init registers them).
// A commit found that its reads conflict with later commits.
extern const y42::yerror::ErrorDef<> ErrConcurrentTransaction;
// Get found no value at the key; its parameter is the key, as text.
extern const y42::yerror::ErrorDef<std::string> ErrUnknownKey;
inline base::Error NewErrConcurrentTransaction(const y42::context::Ptr& ctx) {
  return ErrConcurrentTransaction.New(ctx);
}
// The end-of-life errors: Canceled or BadState, no context, one text
// parameter.
base::Error NewCanceled(std::string_view what);
base::Error NewBadState(std::string_view what);

// Every recorded or engine error passes through this before an
// implementation returns it: none stays none, an identified error comes back
// as it is, any other becomes an identified error with an empty identifier
// carrying its text.
base::Error ConvertError(const base::Error& err);

// The buffer rule: copies src into *buf. When buf's capacity is too small it
// first grows to max(2 * capacity + 2, len(src)). Returns a view of *buf.
std::string_view CopyIntoBuffer(std::string* buf, std::string_view src);

// Runs fn with a new snapshot of st, aborted on every exit path; fn's result.
base::Error RunWithSnapshot(const std::shared_ptr<Store>& st,
                            const std::function<base::Error(SnapshotOrTransaction&)>& fn);

struct TransactionOptions {
  int64_t NumAttempts = 0;
};

// Runs fn in a new transaction and commits it, starting over while the
// commit fails with ConcurrentTransaction, at most NumAttempts times (the
// last such error is then returned). A failing fn is never retried: its
// transaction is aborted and its error returned. With NumAttempts <= 0
// nothing runs and the result is none.
base::Error RunInTransactionWithOpts(const std::shared_ptr<Store>& st,
                                     const TransactionOptions& opts,
                                     const std::function<base::Error(Transaction&)>& fn);
// The same with 100 attempts.
base::Error RunInTransaction(const std::shared_ptr<Store>& st,
                             const std::function<base::Error(Transaction&)>& fn);

namespace internal {

// Pauses the caller of a transaction that lost a commit to a concurrent one
// before its next attempt: a random moment that grows with the attempts
// lost (up to a millisecond), so that losers do not all come back at once.
void PauseAfterConflict(int64_t attempt);

// A retry loop's standing with its store's turn (turn.h). Each attempt
// after a loss first waits while another loop holds the turn (a first one
// goes, and its commit waits if it writes); each loss pauses a short
// random moment, and from the turn::kLossesBeforeTurn-th loss in a row on
// claims the turn for its next attempt (at most turn::kMaxClaims times).
// Without the turn the transactions with the shortest path from read to
// commit can keep winning, and a slower one loses every attempt it is given.
//
//   retryLoop loop(st, ctx);
//   for (...) {
//     if (base::Error err = loop.beforeAttempt()) return err;
//     ...attempt; on ConcurrentTransaction, when another attempt follows:
//     if (base::Error err = loop.afterLoss()) return err;
//   }
class retryLoop {
 public:
  // ctx, which may be null, cuts the loop's waits short.
  retryLoop(Store& st, y42::context::Ptr ctx);
  ~retryLoop();
  retryLoop(const retryLoop&) = delete;
  retryLoop& operator=(const retryLoop&) = delete;

  // Before each attempt. An error only when ctx ended while waiting: its
  // error.
  base::Error beforeAttempt();
  // After an attempt whose commit lost to a concurrent one, when another
  // attempt follows. An error only when ctx ended while waiting.
  base::Error afterLoss();

  // For tests: the lease the loop asks for, unbounded.
  base::Duration leaseForTest() const { return lease(); }

 private:
  base::Duration lease() const;

  turn* const turn_;  // null: the store has none
  const y42::context::Ptr ctx_;
  int64_t losses_ = 0;
  int64_t claims_ = 0;
  uint64_t ticket_ = 0;  // the turn's, while the loop holds it
  std::chrono::steady_clock::time_point attemptStart_;
  // The thread's time waiting for others' turns as the attempt began: that
  // waiting is not the loop's own work, and is left out of its lease.
  base::Duration waitedAtStart_;
  base::Duration lastAttempt_;
};

// The retry loop of RunInTransactionWithOpts over any kind of transaction
// of st.
template <typename Tx>
base::Error RunWithRetries(Store& st, int64_t attempts,
                           const std::function<std::shared_ptr<Tx>()>& newTx,
                           const std::function<base::Error(Tx&)>& fn) {
  base::Error last;
  retryLoop loop(st, nullptr);
  for (int64_t i = 0; i < attempts; ++i) {
    // Without a context the loop's waits cannot fail.
    loop.beforeAttempt().IgnoreError();
    std::shared_ptr<Tx> tx = newTx();
    if (base::Error err = fn(*tx)) {
      tx->Abort().IgnoreError();
      return err;
    }
    last = tx->Commit();
    if (y42::yerror::IDOf(last) != ErrConcurrentTransaction.ID) return last;
    if (i + 1 < attempts) loop.afterLoss().IgnoreError();
  }
  return last;
}

}  // namespace internal

// An object that cannot be made (the store is closed, the transaction has
// ended) comes back as one of these, carrying the error.
class InvalidStream final : public Stream {
 public:
  explicit InvalidStream(base::Error err) : err_(std::move(err)) {}
  bool Advance() override { return false; }
  void Cancel() override {}
  base::Error Err() override { return ConvertError(err_); }
  // Stop the process with the carried error.
  std::string_view Key(std::string* buf) override;
  std::string_view Value(std::string* buf) override;

 private:
  const base::Error err_;
};

class InvalidSnapshot final : public Snapshot {
 public:
  explicit InvalidSnapshot(base::Error err) : err_(std::move(err)) {}
  base::Error Abort() override { return ConvertError(err_); }
  base::Error Get(std::string_view, std::string*) override { return ConvertError(err_); }
  std::shared_ptr<Stream> Scan(std::string_view, std::string_view) override {
    return std::make_shared<InvalidStream>(err_);
  }

 private:
  const base::Error err_;
};

class InvalidTransaction final : public Transaction {
 public:
  explicit InvalidTransaction(base::Error err) : err_(std::move(err)) {}
  base::Error Abort() override { return ConvertError(err_); }
  base::Error Commit() override { return ConvertError(err_); }
  base::Error Get(std::string_view, std::string*) override { return ConvertError(err_); }
  base::Error Put(std::string_view, std::string_view) override { return ConvertError(err_); }
  base::Error Delete(std::string_view) override { return ConvertError(err_); }
  std::shared_ptr<Stream> Scan(std::string_view, std::string_view) override {
    return std::make_shared<InvalidStream>(err_);
  }

 private:
  const base::Error err_;
};

// The tree through which an owner ends whatever is still open on it: a
// store's node owns the nodes of its snapshots and streams, a snapshot's
// node those of its streams. Closing a node detaches it from its parent and
// runs the close functions of its children, with no lock held.
//
// Lock order: a node's mutex before its parent's (Close takes the parent's
// to detach itself); close functions run with no node mutex held, so they
// may take their own objects' locks and call back into the tree.
class ResourceNode : public std::enable_shared_from_this<ResourceNode> {
 public:
  static std::shared_ptr<ResourceNode> New() { return std::make_shared<ResourceNode>(); }

  // Records fn as the close function of child, which becomes this node's
  // child. Adding to a closed node stops the process ("already closed").
  void AddChild(const std::shared_ptr<ResourceNode>& child, std::function<void()> fn) EXCLUDES(mu_);
  // Detaches from the parent, then runs every child's close function. Only
  // the first call does anything.
  void Close() EXCLUDES(mu_);

 private:
  void removeChild(ResourceNode* child) EXCLUDES(mu_);

  base::Mutex mu_;
  std::weak_ptr<ResourceNode> parent_ GUARDED_BY(mu_);
  std::unordered_map<ResourceNode*, std::function<void()>> children_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

namespace internal {

// Makes child a child of parent whose close function is obj's own end
// (Abort or Cancel), reached through a weak reference: an object that is
// already being destroyed ends itself.
template <typename T>
void AddChildOf(ResourceNode& parent, const std::shared_ptr<ResourceNode>& child,
                const std::shared_ptr<T>& obj, void (*end)(T&)) {
  std::weak_ptr<T> weak = obj;
  parent.AddChild(child, [weak, end] {
    if (std::shared_ptr<T> o = weak.lock()) end(*o);
  });
}

}  // namespace internal

// Module start-up: registers the two errors. Idempotent, thread-safe.
void Init();

}  // namespace x::ref::services::tidestore::store

#endif  // X_REF_SERVICES_TIDESTORE_STORE_STORE_H_
