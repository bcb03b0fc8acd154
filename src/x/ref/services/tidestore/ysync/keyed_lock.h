// One mutex per key, made when first wanted and dropped when nobody holds or
// waits for it, so that the table stays as small as the set of keys in use.
// The sync engine serialises the read-modify-write of one blob's records,
// or of one syncgroup's priority, in a blob store with it.
//
//   keyedLock::Guard g = blobRecordLocks().Lock(bst, br);
//   ...read, change and write the blob's signpost...
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_KEYED_LOCK_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_KEYED_LOCK_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace x::ref::services::tidestore::ysync {

class keyedLock {
 public:
  // Holds one key's mutex until destroyed.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class keyedLock;
    Guard(keyedLock* owner, std::pair<const void*, std::string> key)
        : owner_(owner), key_(std::move(key)) {}
    keyedLock* owner_;
    std::pair<const void*, std::string> key_;
  };

  // The key is a store (by address) and a name within it.
  // The entry's mutex outlives this call, which the analysis cannot follow.
  Guard Lock(const void* space, std::string_view name) EXCLUDES(mu_) NO_THREAD_SAFETY_ANALYSIS;

  // How many keys have an entry; for tests.
  size_t size() EXCLUDES(mu_);

 private:
  struct entry {
    base::Mutex mu;
    int users = 0;  // holders and waiters; guarded by keyedLock::mu_
  };
  void unlock(const std::pair<const void*, std::string>& key)
      EXCLUDES(mu_) NO_THREAD_SAFETY_ANALYSIS;

  base::Mutex mu_;
  std::map<std::pair<const void*, std::string>, std::unique_ptr<entry>> entries_ GUARDED_BY(mu_);
};

// Process-wide tables: a blob's metadata and signpost; a syncgroup's priority.
keyedLock& blobRecordLocks();
keyedLock& sgPriorityLocks();

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_KEYED_LOCK_H_
