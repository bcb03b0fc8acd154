// The store's virtual clock: the time that stamps every commit of a
// database's store, kept behind a small interface so that the service,
// the watchable stores and tests share one clock. Until the clock that
// follows NTP and peers is built, it reads the system clock (or a fake one a
// test or the development-mode call injects) and keeps one record of its own
// under the key "q" of the top-level store.
//
//   auto clock = std::make_shared<yclock::YClock>(topStore);
//   if (base::Error err = clock->InitYClockData()) return err;
//   yclock::YClockD daemon(clock, "");            // empty host: no NTP server
//   daemon.Start();
//   base::Result<base::Time> now = clock->Now();
//   daemon.Close();
//
// YClock and YClockD may be used from any thread.
#ifndef X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_H_
#define X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/ydl/record.h"

namespace x::ref::services::tidestore::yclock {

// The key of the clock's record in the top-level store.
inline constexpr std::string_view kClockKey = "q";

// The clock's stored record: when the system last booted as the clock saw
// it and the skew it applies to the system time (zero until peers and NTP
// move it).
struct YClockData {
  base::Time SystemTimeAtBoot;
  base::Duration Skew;
  base::Duration ElapsedTimeSinceBoot;
  YDL_RECORD(YClockData, "yx/x/ref/services/tidestore/yclock.YClockData", SystemTimeAtBoot, Skew,
             ElapsedTimeSinceBoot)
};

// The system clock as the virtual clock reads it: the wall time and the
// time since boot.
class SystemClock {
 public:
  virtual ~SystemClock() = default;
  virtual base::Time Now() = 0;
  virtual base::Duration ElapsedTime() = 0;
};
// The real one. Immortal.
SystemClock* RealSystemClock();

class YClock final : public store::watchable::Clock {
 public:
  // A clock over the top-level store st, reading the real system clock.
  explicit YClock(std::shared_ptr<store::Store> st);

  // The current virtual time: the system clock's time.
  base::Result<base::Time> Now() override EXCLUDES(mu_);
  // In one transaction of the store, writes the clock's record when it is
  // absent and keeps an existing one.
  base::Error InitYClockData();
  // From now on the system clock shows `now`, with `elapsed` since boot.
  void InjectFakeSysClock(base::Time now, base::Duration elapsed) EXCLUDES(mu_);

  const std::shared_ptr<store::Store>& St() const { return st_; }

 private:
  const std::shared_ptr<store::Store> st_;
  base::Mutex mu_;
  std::shared_ptr<SystemClock> fake_ GUARDED_BY(mu_);  // null: the real clock
};

// The clock's daemon. Start runs its loop on a thread of its own until
// Close; the NTP and local updates do the least: the NTP source has no
// client yet, so an update with no host fails with "yclock: NtpSync: no NTP
// server" and one with a host with NotImplemented; a local update has
// nothing to check and succeeds.
class YClockD {
 public:
  YClockD(std::shared_ptr<YClock> clock, std::string ntpHost);
  ~YClockD();  // closes

  void Start() EXCLUDES(mu_);
  // Stops the loop and waits for it; later calls do nothing.
  void Close() EXCLUDES(mu_);
  void InjectNtpHost(std::string host) EXCLUDES(mu_);
  base::Error DoNtpUpdate() EXCLUDES(mu_);
  base::Error DoLocalUpdate();

  std::string NtpHost() const EXCLUDES(mu_);

 private:
  const std::shared_ptr<YClock> clock_;
  const std::shared_ptr<base::Signal> closed_ = std::make_shared<base::Signal>();
  mutable base::Mutex mu_;
  std::string ntpHost_ GUARDED_BY(mu_);
  base::Task loop_ GUARDED_BY(mu_);
};

// Registers the clock's record. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::yclock

#endif  // X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_H_
