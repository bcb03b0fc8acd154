// The store's virtual clock: the device's system time plus a persisted
// skew. It stamps every commit of a database's store, last-writer-wins
// compares those stamps, and peers compare clocks through it. The skew
// follows NTP and, when NTP is out of reach, peers whose clock data is
// fresher; the record also keeps the boot time and the elapsed time since
// boot, so that reboots and changes of the system clock can be told apart
// from the passage of time. The record is one YClockData under the key "q"
// of the service's top-level store.
//
//   auto clock = std::make_shared<yclock::YClock>(topStore);
//   if (base::Error err = clock->InitYClockData()) return err;
//   yclock::YClockD daemon(clock, "pool.ntp.org:123");  // "": no NTP server
//   daemon.Start();
//   base::Result<base::Time> now = clock->Now();
//   daemon.Close();
//
// YClock and YClockD may be used from any thread. Lock order: YClockD's
// ntpSourceMu_, then YClock's cacheMu_ (held around a read of the record,
// never across a commit, which may wait for the store's turn), then its mu_
// (held only around readings of the system clock, never across a store
// access).
#ifndef X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_H_
#define X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

struct YClockData {
  base::Time SystemTimeAtBoot;          // system time minus elapsed, at the last update
  base::Duration Skew;                  // virtual time = system time + Skew
  base::Duration ElapsedTimeSinceBoot;  // read at the last update
  base::Time LastNtpTs;                 // the NTP time this record descends from; zero: never
  uint16_t NumReboots = 0;              // since the last NTP update
  uint16_t NumHops = 0;                 // peer steps from a clock that synced with NTP
  YDL_RECORD(YClockData, "yx/x/ref/services/tidestore/yclock.YClockData", SystemTimeAtBoot, Skew,
             ElapsedTimeSinceBoot, LastNtpTs, NumReboots, NumHops)
};

// The system clock as the virtual clock reads it.
class SystemClock {
 public:
  virtual ~SystemClock() = default;
  // Time since the device booted.
  virtual base::Result<base::Duration> ElapsedTime() = 0;
  virtual base::Time Now() = 0;
};

// The wall clock in UTC, and the kernel's uptime in whole seconds.
std::shared_ptr<SystemClock> newRealSystemClock();
// Starts at now and elapsed and runs on at the real clock's speed.
std::shared_ptr<SystemClock> newFakeSystemClock(base::Time now, base::Duration elapsed);

// The tolerance of hasSysClockChanged.
inline constexpr base::Duration errorThreshold = 2 * base::Second;

// Whether the system clock was changed between a reading (t1, e1) and a
// later one (t2, e2): it went back, or it moved more than errorThreshold
// apart from the elapsed time.
bool hasSysClockChanged(base::Time t1, base::Time t2, base::Duration e1, base::Duration e2);

// Whether a commit can carry t: 1970-01-01 to 2262-04-11, the range of
// int64 nanoseconds since the Unix epoch.
bool InCommitRange(base::Time t);

// Two readings of the system clock.
struct SysVals {
  base::Time Now;
  base::Duration Elapsed;
};

class YClock final : public store::watchable::Clock {
 public:
  // A clock over the top-level store st, reading the real system clock.
  explicit YClock(std::shared_ptr<store::Store> st);
  // The same over the given system clock.
  YClock(std::shared_ptr<store::Store> st, std::shared_ptr<SystemClock> sys);

  // The system time plus the stored skew. Fails, after logging, when the
  // record cannot be read. The record is read from the store once and then
  // kept as the commits through this clock write it; a record written to
  // the store by other means is not seen.
  base::Result<base::Time> Now() override EXCLUDES(mu_, cacheMu_);
  base::Time ApplySkew(base::Time sysTime, const YClockData& data) const {
    return sysTime.Add(data.Skew);
  }

  // Reads the record outside any transaction: NoExist with the key when
  // absent, Internal when unreadable.
  base::Error GetYClockData(YClockData* data);
  // Writes a fresh record (skew 0) when none exists; keeps an existing one.
  base::Error InitYClockData() EXCLUDES(mu_, cacheMu_);
  // One transaction, one attempt: fn maps the stored record to the new one.
  // fn's error aborts and is returned unchanged; a commit that meets a
  // concurrent one is not retried.
  using UpdateFn = std::function<base::Result<YClockData>(const YClockData&)>;
  base::Error UpdateYClockData(const UpdateFn& fn) EXCLUDES(cacheMu_);

  // Elapsed time first, then the system time.
  base::Result<SysVals> SysClockVals() EXCLUDES(mu_);
  // A second reading that must agree with the first (t1, e1): fails when
  // the system clock was changed in between.
  base::Result<SysVals> SysClockValsIfNotChanged(base::Time t1, base::Duration e1) EXCLUDES(mu_);

  // From now on the system clock is newFakeSystemClock(now, elapsed).
  void InjectFakeSysClock(base::Time now, base::Duration elapsed) EXCLUDES(mu_);

  const std::shared_ptr<store::Store>& St() const { return st_; }

 private:
  std::shared_ptr<SystemClock> sys() const EXCLUDES(mu_);

  const std::shared_ptr<store::Store> st_;
  mutable base::SharedMutex mu_;
  std::shared_ptr<SystemClock> sysClock_ GUARDED_BY(mu_);
  // The record as read under this lock; every commit of the record through
  // the clock drops it once the commit lands, so the next Now on any thread
  // sees that commit. Lock order: cacheMu_, then mu_.
  base::Mutex cacheMu_;
  std::optional<YClockData> cache_ GUARDED_BY(cacheMu_);
};

// One NTP sample.
struct NtpData {
  base::Duration skew;   // NTP time minus the system time
  base::Duration delay;  // round trip, the server's processing excluded
  base::Time ntpTs;      // the server's transmit time
};

// Where NTP time comes from.
class NtpSource {
 public:
  virtual ~NtpSource() = default;
  // The sample of least delay among sampleCount tries.
  virtual base::Result<NtpData> NtpSync(int64_t sampleCount) = 0;
};

// What a GetTime exchange with a peer gives the peer decision.
struct PeerSyncData {
  base::Time MySendTs;  // this device's virtual time at send
  base::Time RecvTs;    // the peer's virtual time at receipt
  base::Time SendTs;    // the peer's virtual time at its answer
  base::Time MyRecvTs;  // this device's virtual time at receipt
  base::Time LastNtpTs;
  uint16_t NumReboots = 0;
  uint16_t NumHops = 0;
};

// The peer decision's refusals: the record stays as it is.
bool IsNoUpdateErr(const base::Error& err);

inline constexpr base::Duration PeerSyncSkewThreshold = 2 * base::Second;

// Whether to adopt a peer's clock data, and the record that results. Reads
// the system clock; neither reads nor writes the store. A refusal is a
// NoUpdateErr; a system clock that cannot be read another error.
base::Result<YClockData> MaybeUpdateFromPeerData(YClock& clock, const YClockData& data,
                                                 const PeerSyncData& psd);

namespace internal {
class Wakeup;
}  // namespace internal

// The daemon that keeps the record true: a pass a second checks for
// reboots and changes of the system clock; the first pass and every
// ntpMod-th after it also ask NTP.
class YClockD {
 public:
  static constexpr int64_t ntpMod = 3600;

  // An empty host makes every NTP query fail.
  YClockD(std::shared_ptr<YClock> clock, std::string ntpHost);
  ~YClockD();  // closes

  // Runs the loop on a thread of its own; the first pass at once.
  void Start() EXCLUDES(mu_);
  // Stops the loop, cutting short an NTP query in progress, and waits for
  // it. Later calls do nothing.
  void Close() EXCLUDES(mu_);
  // Waits for an NTP query in progress, then queries host.
  void InjectNtpHost(std::string host) EXCLUDES(ntpSourceMu_);
  // Test hook: queries src from now on.
  void InjectNtpSource(std::shared_ptr<NtpSource> src) EXCLUDES(ntpSourceMu_);

  // One local pass and one NTP pass.
  base::Error DoLocalUpdate();
  base::Error DoNtpUpdate() EXCLUDES(ntpSourceMu_);

  // The count of completed passes of the loop; for tests.
  int64_t Passes() const EXCLUDES(mu_);

 private:
  void runLoop();

  const std::shared_ptr<YClock> yclock_;
  const base::SignalPtr closed_ = base::NewSignal();
  // Wakes an NTP reply wait at Close.
  const std::shared_ptr<internal::Wakeup> wakeup_;
  base::SharedMutex ntpSourceMu_;
  std::shared_ptr<NtpSource> ntpSource_ GUARDED_BY(ntpSourceMu_);
  mutable base::Mutex mu_;
  base::Task loop_ GUARDED_BY(mu_);
  int64_t passes_ GUARDED_BY(mu_) = 0;
};

// Registers the clock's record. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::yclock

#endif  // X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_H_
