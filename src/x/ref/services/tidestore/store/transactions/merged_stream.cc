/*
 * Merges two key-ordered streams into one by reading one key ahead on both sides. Advance moves
 * past the pair it gave last, then stages the smaller of the two waiting keys; Key and Value read
 * from the side staged, so they need an Advance that returned true before them.
 */
#include "x/ref/services/tidestore/store/transactions/merged_stream.h"

#include <string>
#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/store/transactions/batch_store.h"

namespace x::ref::services::tidestore::store::transactions {

void FatalUnexpectedValue(const base::Any& v) {
  base::Fatal(base::Sprintf("unexpected type %T of value", v));
}

void FatalUnknownWriteType(WriteType t) {
  base::Fatal(base::Sprintf("unknown write operation type: %v", static_cast<int64_t>(t)));
}

namespace {

// none means that no pair is staged: before the first Advance, after the end, or when stage() has
// just passed over a deletion.
enum class valueSourceType { none, snapshot, pending };

// Advance, Key and Value hold mu_; Cancel takes only cancelMu_, so it can
// cut short an Advance running on another thread.
class mergedStream final : public Stream {
 public:
  mergedStream(std::shared_ptr<Stream> s, ptrie::Stream p) : s_(std::move(s)), p_(std::move(p)) {
    base::MutexLock l(&mu_);
    advanceS();
    advanceP();
  }

  bool Advance() override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    // Only the side that gave the last pair moves. With a and c in the snapshot and b pending,
    // after a the snapshot goes on to c while b still waits.
    if (source_ == valueSourceType::snapshot) advanceS();
    if (source_ == valueSourceType::pending) advanceP();
    source_ = valueSourceType::none;
    for (;;) {
      // Tested on every round, so that a cancel also ends a long run of deletions.
      if (canceled() || (!sHasKey_ && !pHasKey_)) return false;
      source_ = stage();
      if (source_ != valueSourceType::none) return true;
    }
  }

  std::string_view Key(std::string* buf) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    switch (source_) {
      case valueSourceType::snapshot:
        return CopyIntoBuffer(buf, sKey_);
      case valueSourceType::pending:
        return CopyIntoBuffer(buf, pKey_);
      default:
        base::Fatal("nothing staged");
    }
  }

  std::string_view Value(std::string* buf) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    switch (source_) {
      case valueSourceType::snapshot:
        return s_->Value(buf);
      case valueSourceType::pending:
        // Never null: stage() picks pending only for a std::string.
        return CopyIntoBuffer(buf, *p_.Value().Get<std::string>());
      default:
        base::Fatal("nothing staged");
    }
  }

  base::Error Err() override { return s_->Err(); }

  void Cancel() override EXCLUDES(cancelMu_) {
    base::MutexLock l(&cancelMu_);
    if (isCanceled_) return;
    // Cancelling s_ alone would leave the pending keys still coming; the flag stops them too.
    isCanceled_ = true;
    s_->Cancel();
  }

 private:
  void advanceS() REQUIRES(mu_) {
    // Once false it stays false, and sKey_ keeps its last key, so the flag must be tested before
    // the key.
    if (sHasKey_) sHasKey_ = s_->Advance();
    if (sHasKey_) s_->Key(&sKey_);
  }

  void advanceP() REQUIRES(mu_) {
    if (pHasKey_) pHasKey_ = p_.Advance();
    if (pHasKey_) p_.Key(&pKey_);
  }

  valueSourceType stage() REQUIRES(mu_) {
    // Advance calls this with a key on at least one side, so past this line the pending side has
    // one.
    if (sHasKey_ && (!pHasKey_ || sKey_ < pKey_)) return valueSourceType::snapshot;
    if (sHasKey_ && sKey_ == pKey_) advanceS();  // the pending write replaces it
    const base::Any& v = p_.Value();
    if (v.Is<std::string>()) return valueSourceType::pending;
    if (!v.Is<isDeleted>()) FatalUnexpectedValue(v);
    advanceP();
    return valueSourceType::none;
  }

  bool canceled() EXCLUDES(cancelMu_) {
    base::MutexLock l(&cancelMu_);
    return isCanceled_;
  }

  base::Mutex mu_;
  const std::shared_ptr<Stream> s_;  // guards itself
  bool sHasKey_ GUARDED_BY(mu_) = true;
  std::string sKey_ GUARDED_BY(mu_);
  ptrie::Stream p_ GUARDED_BY(mu_);
  bool pHasKey_ GUARDED_BY(mu_) = true;
  std::string pKey_ GUARDED_BY(mu_);
  valueSourceType source_ GUARDED_BY(mu_) = valueSourceType::none;

  // Taken after mu_ when both are held.
  base::Mutex cancelMu_;
  bool isCanceled_ GUARDED_BY(cancelMu_) = false;
};

}  // namespace

std::shared_ptr<Stream> mergeWritesWithStream(Snapshot& sn, const ptrie::T& writes,
                                              std::string_view start, std::string_view limit) {
  return std::make_shared<mergedStream>(sn.Scan(start, limit), writes.Scan(start, limit));
}

}  // namespace x::ref::services::tidestore::store::transactions
