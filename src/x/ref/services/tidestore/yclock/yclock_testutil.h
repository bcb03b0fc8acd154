// Test doubles of the clock's tests: a system clock that shows what the
// test sets, and an NTP source that gives one fixed sample.
#ifndef X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_TESTUTIL_H_

#include <cstdint>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/yclock/yclock.h"

namespace x::ref::services::tidestore::yclock::testutil {

// Stands still at what Set gives; its elapsed time can be made to fail.
class ManualClock final : public SystemClock {
 public:
  ManualClock(base::Time now, base::Duration elapsed) : now_(now), elapsed_(elapsed) {}
  void Set(base::Time now, base::Duration elapsed) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    now_ = now;
    elapsed_ = elapsed;
  }
  void FailElapsed(bool fail) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    fail_ = fail;
  }
  base::Result<base::Duration> ElapsedTime() override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    if (fail_) return base::NewError("sysinfo: failed");
    return elapsed_;
  }
  base::Time Now() override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return now_;
  }

 private:
  base::Mutex mu_;
  base::Time now_ GUARDED_BY(mu_);
  base::Duration elapsed_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
};

// Gives the same sample to every query and counts the queries.
class FixedNtpSource final : public NtpSource {
 public:
  explicit FixedNtpSource(NtpData d) : d_(d) {}
  base::Result<NtpData> NtpSync(int64_t) override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    ++calls_;
    cv_.SignalAll();
    return d_;
  }
  int64_t Calls() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return calls_;
  }
  void WaitCalls(int64_t n) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    while (calls_ < n) cv_.Wait(&mu_);
  }

 private:
  const NtpData d_;
  base::Mutex mu_;
  base::CondVar cv_;
  int64_t calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace x::ref::services::tidestore::yclock::testutil

#endif  // X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_TESTUTIL_H_
