// An advisory lock on a directory between processes, made of ordinary files:
// "lock0" exists while somebody holds the lock. It is taken by hard-linking
// a fully written temporary file to "lock0" and, when the holder recorded in
// it has died, broken by renaming a fresh file over it. Breakers serialise
// on "lock1".."lock19": only the one that creates the lowest free level may
// replace "lock0", and only while it still holds the content judged stale.
//
//   std::shared_ptr<lock::TryLockerSafe> l = lock::NewDirLock(dir);
//   auto took = l->TryLock();   // false, no error: a live process holds it
//   ...
//   base::Error err = l->Unlock();
//
// The lock excludes processes, not threads: a process's own lock file counts
// as held by a live process.
#ifndef X_REF_SERVICES_AGENT_INTERNAL_LOCK_LOCK_H_
#define X_REF_SERVICES_AGENT_INTERNAL_LOCK_LOCK_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace x::ref::services::agent::internal::lock {

// The operations without errors: a failure is a programming error and stops
// the process.
class TryLocker {
 public:
  virtual ~TryLocker() = default;
  virtual void Lock() = 0;
  virtual bool TryLock() = 0;
  virtual void Unlock() = 0;
};

class TryLockerSafe {
 public:
  virtual ~TryLockerSafe() = default;
  // Waits, polling every 100 to 120 ms, until the lock is taken; the first
  // error ends the wait. No time limit.
  virtual base::Error Lock() = 0;
  virtual std::shared_ptr<TryLocker> Must() = 0;
  // One attempt, breaking a stale lock first. False without an error: a
  // live holder has it.
  virtual base::Result<bool> TryLock() = 0;
  // Removes the lock file, whoever holds it.
  virtual base::Error Unlock() = 0;
};

// A lock on dir, which must exist when the lock is used. Touches nothing.
std::shared_ptr<TryLockerSafe> NewDirLock(const std::string& dir);

}  // namespace x::ref::services::agent::internal::lock

#endif  // X_REF_SERVICES_AGENT_INTERNAL_LOCK_LOCK_H_
