/*
 * Keeps a table of counted mutexes: Lock adds itself to an entry's count under mu_, then waits on
 * the entry's own mutex, and the Guard's destructor undoes both through unlock.
 */
#include "x/ref/services/tidestore/ysync/keyed_lock.h"

namespace x::ref::services::tidestore::ysync {

keyedLock::Guard::~Guard() {
  if (owner_ != nullptr) owner_->unlock(key_);
}

keyedLock::Guard keyedLock::Lock(const void* space, std::string_view name) {
  std::pair<const void*, std::string> key(space, std::string(name));
  entry* e;
  {
    base::MutexLock l(mu_);
    std::unique_ptr<entry>& slot = entries_[key];
    if (!slot) slot = std::make_unique<entry>();
    e = slot.get();
    ++e->users;  // keeps the entry alive while this thread waits below
  }
  // Waiting happens outside mu_; otherwise the holder could not enter unlock to release the key.
  e->mu.Lock();
  return Guard(this, std::move(key));
}

void keyedLock::unlock(const std::pair<const void*, std::string>& key) {
  base::MutexLock l(mu_);
  auto it = entries_.find(key);
  it->second->mu.Unlock();
  // Waiters are counted too, so an entry somebody still waits on survives.
  if (--it->second->users == 0) entries_.erase(it);
}

size_t keyedLock::size() {
  base::MutexLock l(mu_);
  return entries_.size();
}

keyedLock& blobRecordLocks() {
  static keyedLock* l = new keyedLock();
  return *l;
}

keyedLock& sgPriorityLocks() {
  static keyedLock* l = new keyedLock();
  return *l;
}

}  // namespace x::ref::services::tidestore::ysync
