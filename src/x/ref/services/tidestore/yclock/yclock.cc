/*
 * Keeps a virtual clock, the system clock plus a stored skew, and corrects that skew from local
 * readings, NTP and peers. The state is one YClockData record in the store; YClock caches it for
 * Now and drops the cache after a commit made through it. YClockD runs a loop that compares the
 * system clock with the time since boot on each pass and asks the NTP source on some passes,
 * writing both results through UpdateYClockData. MaybeUpdateFromPeerData only computes a new
 * record or refuses, and leaves the writing to its caller. InitYClockData has to create the record
 * before updates can succeed.
 */
#include "x/ref/services/tidestore/yclock/yclock.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "base/select.h"
#include "base/timer.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/yclock/ntp.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydlroot/time/time_types.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::yclock {

namespace ylog = ::x::lib::ylog;
namespace yerror = ::y42::yerror;

YDL_DEFINE_RECORD(YClockData);

// --- System clocks.

namespace {

class realSystemClock final : public SystemClock {
 public:
  base::Result<base::Duration> ElapsedTime() override {
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return base::Errorf("sysinfo: %s", std::strerror(errno));
    // Uptime comes in whole seconds, so a boot time computed from it can shift by up to a second
    // between readings.
    return int64_t{si.uptime} * base::Second;
  }
  base::Time Now() override { return base::Now().UTC(); }
};

class fakeSystemClock final : public SystemClock {
 public:
  fakeSystemClock(base::Time now, base::Duration elapsed)
      : realClock_(newRealSystemClock()),
        initRealNow_(realClock_->Now()),
        initNow_(now),
        initElapsed_(elapsed) {}
  base::Result<base::Duration> ElapsedTime() override {
    // Time and elapsed time both advance by the real time passed since construction, so the fake
    // clock runs on from its given start values and the two keep step.
    return initElapsed_ + realClock_->Now().Sub(initRealNow_);
  }
  base::Time Now() override { return initNow_.Add(realClock_->Now().Sub(initRealNow_)); }

 private:
  // Members are initialised in this order: realClock_ must stay ahead of initRealNow_, which reads
  // it.
  const std::shared_ptr<SystemClock> realClock_;
  const base::Time initRealNow_;
  const base::Time initNow_;
  const base::Duration initElapsed_;
};

}  // namespace

std::shared_ptr<SystemClock> newRealSystemClock() { return std::make_shared<realSystemClock>(); }

std::shared_ptr<SystemClock> newFakeSystemClock(base::Time now, base::Duration elapsed) {
  return std::make_shared<fakeSystemClock>(now, elapsed);
}

// Tells whether the system clock was set between two readings, by comparing how far it moved with
// how far the time since boot moved. If the clock moved 10 s while 2 s elapsed, the difference is
// 8 s, which is then held against errorThreshold.
bool hasSysClockChanged(base::Time t1, base::Time t2, base::Duration e1, base::Duration e2) {
  if (t2.Before(t1)) {
    ylog::VI(2)->Infof("yclock: HasSysClockChanged: t2 < t1, returning true");
    return true;
  }
  return ((e2 - e1) - t2.Sub(t1)).Abs() > errorThreshold;
}

// Both ends count as in range: 1970-01-01 and the last instant that fits in 64-bit nanoseconds, in
// the year 2262.
bool InCommitRange(base::Time t) {
  static const base::Time kFirst = base::FromUnix(0, 0);
  static const base::Time kLast = base::FromUnixNano(std::numeric_limits<int64_t>::max());
  return !t.Before(kFirst) && !t.After(kLast);
}

// --- The clock.

YClock::YClock(std::shared_ptr<store::Store> st) : YClock(std::move(st), newRealSystemClock()) {}

YClock::YClock(std::shared_ptr<store::Store> st, std::shared_ptr<SystemClock> sys)
    : st_(std::move(st)), sysClock_(std::move(sys)) {}

std::shared_ptr<SystemClock> YClock::sys() const {
  base::ReaderLock l(mu_);
  return sysClock_;
}

base::Result<base::Time> YClock::Now() {
  YClockData data;
  {
    // Held from the store read until the cache is filled. A committer's reset thus comes either
    // before the read, which then sees the new record, or after the fill, which it clears.
    base::MutexLock l(cacheMu_);
    if (!cache_) {
      // A commit through the clock drops the cache after it lands: what is
      // read here and cached is never older than the last such commit.
      YClockData stored;
      // A failed read is returned and nothing is cached, so the next call tries the store again.
      if (base::Error err = GetYClockData(&stored)) {
        ylog::Errorf("yclock: error fetching YClockData: %v", err);
        return err;
      }
      cache_ = stored;
    }
    data = *cache_;
  }
  // Taken after cacheMu_ is released, so the two locks are not nested here.
  base::ReaderLock l(mu_);
  return ApplySkew(sysClock_->Now(), data);
}

// Reads the store directly, past the cache.
base::Error YClock::GetYClockData(YClockData* data) {
  return store::Get(nullptr, *st_, kClockKey, data);
}

base::Error YClock::InitYClockData() {
  YClockData data;
  base::Error err = store::RunInTransaction(st_, [&](store::Transaction& tx) -> base::Error {
    base::Error err = store::Get(nullptr, tx, kClockKey, &data);
    if (!err) return base::Error();  // keep what is there
    // Only a missing record leads to a new one; another error is passed on, so an existing record
    // that could not be read is not overwritten.
    if (yerror::IDOf(err) != yerror::ErrNoExist.ID) return err;
    base::Result<SysVals> v = SysClockVals();
    if (!v.ok()) return v.error();
    data = YClockData();
    // Boot time is the current time less the time since boot: at 12:00 with 2 h elapsed it is
    // 10:00.
    data.SystemTimeAtBoot = v->Now.Add(-v->Elapsed);
    data.ElapsedTimeSinceBoot = v->Elapsed;
    return store::Put(nullptr, tx, kClockKey, data);
  });
  // As after any commit through the clock (UpdateYClockData).
  base::MutexLock l(cacheMu_);
  cache_.reset();
  return err;
}

// Reads the record, lets fn compute its successor and writes that in the same transaction. An
// error from the read, fn or the write aborts and is returned; a failed commit is returned too and
// leaves the cache as it was. A caller that wants a retry must call again.
base::Error YClock::UpdateYClockData(const UpdateFn& fn) {
  std::shared_ptr<store::Transaction> tx = st_->NewTransaction();
  auto fail = [&](base::Error err) {
    // The abort's own error is dropped so that the caller sees the first cause.
    tx->Abort().IgnoreError();
    return err;
  };
  YClockData data;
  if (base::Error err = store::Get(nullptr, *tx, kClockKey, &data)) return fail(err);
  base::Result<YClockData> next = fn(data);
  if (!next.ok()) return fail(next.error());
  if (base::Error err = store::Put(nullptr, *tx, kClockKey, *next)) return fail(err);
  // One attempt. The commit may wait (for a retry loop that holds the
  // store's turn), and every commit of a database reads the clock: it holds
  // no lock of the clock's. The cache is dropped after it, so the next Now
  // reads whichever write is latest, and an older one never comes back.
  if (base::Error err = tx->Commit()) return err;
  base::MutexLock l(cacheMu_);
  cache_.reset();
  return base::Error();
}

base::Result<SysVals> YClock::SysClockVals() {
  base::ReaderLock l(mu_);
  // Elapsed time is read first here and last in SysClockValsIfNotChanged. In an NTP sample T1 is
  // thus read close to the send and T4 close to the receive, with the uptime calls outside the
  // measured interval. One lock covers both reads, so they come from the same clock.
  base::Result<base::Duration> elapsed = sysClock_->ElapsedTime();
  if (!elapsed.ok()) return elapsed.error();
  return SysVals{sysClock_->Now(), *elapsed};
}

base::Result<SysVals> YClock::SysClockValsIfNotChanged(base::Time t1, base::Duration e1) {
  SysVals v;
  {
    base::ReaderLock l(mu_);
    v.Now = sysClock_->Now();
    base::Result<base::Duration> elapsed = sysClock_->ElapsedTime();
    if (!elapsed.ok()) return elapsed.error();
    v.Elapsed = *elapsed;
  }
  // t1 and e1 must come from one earlier SysClockVals call; mixing readings would look like a
  // clock change.
  if (hasSysClockChanged(t1, v.Now, e1, v.Elapsed)) {
    return base::NewError("yclock: system clock changed between two readings");
  }
  return v;
}

void YClock::InjectFakeSysClock(base::Time now, base::Duration elapsed) {
  std::shared_ptr<SystemClock> fake = newFakeSystemClock(now, elapsed);
  base::WriterLock l(mu_);
  sysClock_ = std::move(fake);
}

// --- The peer decision.

namespace {

// A separate error type, so that IsNoUpdateErr can tell a deliberate refusal from a real failure
// such as an unreadable clock.
class noUpdateErr final : public base::ErrorObject {
 public:
  explicit noUpdateErr(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  const std::string msg_;
};

base::Error noUpdate(std::string msg) {
  return base::Error(std::make_shared<noUpdateErr>(std::move(msg)));
}

constexpr base::Duration kRebootTolerance = 60 * base::Second;
constexpr int kMaxHops = 2;

}  // namespace

bool IsNoUpdateErr(const base::Error& err) { return err.As<noUpdateErr>() != nullptr; }

base::Result<YClockData> MaybeUpdateFromPeerData(YClock& clock, const YClockData& data,
                                                 const PeerSyncData& psd) {
  // If we send at 100 s, the peer receives at 105 and sends at 106, and we receive at 103, skew is
  // (5 + 3) / 2 = 4 s: the peer is ahead.
  base::Duration skew = (psd.RecvTs.Sub(psd.MySendTs) + psd.SendTs.Sub(psd.MyRecvTs)) / 2;
  ylog::VI(2)->Infof("yclock: MaybeUpdateFromPeerData: skew: %v", skew);
  if (skew.Abs() < PeerSyncSkewThreshold) {
    return noUpdate("abs(skew) is less than PeerSyncSkewThreshold");
  }
  if (psd.LastNtpTs.IsZero()) return noUpdate("peer's clock has not synced to NTP");
  // An equal NTP time passes this test; only an older one is refused.
  if (psd.LastNtpTs.Before(data.LastNtpTs)) return noUpdate("peer's NTP is less recent than local");
  // A reboot count alone does not rule the peer out: after a reboot a skew of 30 s is still
  // accepted, one of 90 s is not.
  if (psd.NumReboots > 0 && skew.Abs() > kRebootTolerance) {
    return noUpdate("peer's yclock exceeds reboot tolerance");
  }
  // Our count would be one more than the peer's: a peer at 0 or 1 hops is accepted, a peer at 2 is
  // refused.
  if (int{psd.NumHops} + 1 > kMaxHops) return noUpdate("peer's NTP is from too many hops away");
  base::Result<SysVals> v = clock.SysClockVals();
  if (!v.ok()) {
    ylog::Errorf("yclock: MaybeUpdateFromPeerData: SysClockVals failed: %v", v.error());
    return v.error();
  }
  YClockData next;
  next.SystemTimeAtBoot = v->Now.Add(-v->Elapsed);
  // The measured difference is added to the skew already held: 5 s stored and 4 s measured give 9
  // s. DoNtpUpdate replaces the value instead, since NTP is compared with the bare system clock.
  next.Skew = data.Skew + skew;
  next.ElapsedTimeSinceBoot = v->Elapsed;
  next.LastNtpTs = psd.LastNtpTs;
  next.NumReboots = psd.NumReboots;
  next.NumHops = psd.NumHops + 1;
  // A commit must be able to carry the virtual time that results.
  if (!InCommitRange(v->Now.Add(next.Skew))) {
    return noUpdate("peer's yclock is outside the range of commit times");
  }
  return next;
}

// --- The daemon.

YClockD::YClockD(std::shared_ptr<YClock> clock, std::string ntpHost)
    : yclock_(std::move(clock)),
      wakeup_(std::make_shared<internal::Wakeup>()),
      ntpSource_(std::make_shared<internal::ntpSourceImpl>(std::move(ntpHost), yclock_, wakeup_,
                                                           closed_)) {}

YClockD::~YClockD() { Close(); }

void YClockD::Start() {
  base::MutexLock l(mu_);
  // Does nothing when the loop already runs, and after Close the daemon cannot be started again.
  if (loop_.joinable() || closed_->Closed()) return;
  loop_ = base::Go("yclockd", [this] { runLoop(); });
}

void YClockD::Close() {
  base::Task loop;
  {
    base::MutexLock l(mu_);
    closed_->Close();
    // The task is moved out under the lock but joined outside it: runLoop takes mu_ to count its
    // passes, so joining with the lock held would deadlock.
    loop = std::move(loop_);
  }
  // Must follow closed_->Close(): a sample woken earlier would find the signal still open and go
  // on polling a descriptor that stays readable.
  wakeup_->Fire();
  if (loop.joinable()) loop.Join();
}

void YClockD::InjectNtpHost(std::string host) {
  // The new source shares wakeup_ and closed_, so Close ends its queries too.
  auto src = std::make_shared<internal::ntpSourceImpl>(std::move(host), yclock_, wakeup_, closed_);
  InjectNtpSource(std::move(src));
}

void YClockD::InjectNtpSource(std::shared_ptr<NtpSource> src) {
  // Waits for a running NtpSync, which is called under the reader lock. With a silent server that
  // can be 15 samples of 5 s, or 75 s.
  base::WriterLock l(ntpSourceMu_);
  ntpSource_ = std::move(src);
}

int64_t YClockD::Passes() const {
  base::MutexLock l(mu_);
  return passes_;
}

void YClockD::runLoop() {
  ylog::VI(1)->Infof("yclockd: runLoop: start");
  base::Ticker ticker(base::Second);
  int64_t count = 0;
  for (;;) {
    DoLocalUpdate().IgnoreError();
    // The count starts at 0, so the first pass asks NTP, and then one pass in ntpMod does. The
    // local update goes first, and a failure of either does not stop the loop.
    if (count == 0) DoNtpUpdate().IgnoreError();
    count = (count + 1) % ntpMod;
    {
      base::MutexLock l(mu_);
      ++passes_;
    }
    ylog::VI(5)->Infof("yclockd: runLoop: iteration complete");
    bool stop = false;
    base::Select()
        .OnSignal(closed_, [&] { stop = true; })
        .Recv(ticker.C(), [&](std::optional<base::Time>) {})
        .Run();
    // Checked again because the ticker may be the branch that ran when both were ready.
    if (stop || closed_->Closed()) {
      ylog::VI(1)->Infof("yclockd: runLoop: channel closed, exiting");
      break;
    }
  }
  ticker.Stop();
  ylog::VI(1)->Infof("yclockd: runLoop: end");
}

base::Error YClockD::DoLocalUpdate() {
  ylog::VI(2)->Infof("yclockd: DoLocalUpdate: start");
  base::Error err =
      yclock_->UpdateYClockData([&](const YClockData& data) -> base::Result<YClockData> {
        base::Result<SysVals> v = yclock_->SysClockVals();
        if (!v.ok()) {
          ylog::Errorf("yclockd: DoLocalUpdate: SysClockVals failed: %v", v.error());
          return v.error();
        }
        YClockData next = data;
        // Time since boot grows until the machine restarts, so a smaller value than the stored one
        // means a reboot. The skew is left alone then, as the old boot time cannot predict the
        // present time.
        if (v->Elapsed < data.ElapsedTimeSinceBoot) {
          ylog::VI(2)->Infof("yclockd: DoLocalUpdate: detected reboot");
          ++next.NumReboots;
        } else {
          base::Time expected = data.SystemTimeAtBoot.Add(v->Elapsed);
          // If boot was at 1000 and 50 s have elapsed, 1050 is expected. A clock set forward to
          // 1060 gives a delta of -10 s, and adding that to Skew keeps the virtual time at its old
          // course.
          base::Duration delta = expected.Sub(v->Now);
          // Whole-second uptime alone can cause small differences, so those up to one second are
          // ignored.
          if (delta.Abs() > base::Second) {
            ylog::VI(2)->Infof(
                "yclockd: DoLocalUpdate: detected clock drift of %v; updating SystemTimeAtBoot",
                delta);
            next.Skew = next.Skew + delta;
          }
        }
        // The baseline is renewed on each successful update, so the next pass measures only what
        // has changed since this one.
        next.SystemTimeAtBoot = v->Now.Add(-v->Elapsed);
        next.ElapsedTimeSinceBoot = v->Elapsed;
        return next;
      });
  if (err) ylog::Errorf("yclockd: DoLocalUpdate: update failed: %v", err);
  ylog::VI(2)->Infof("yclockd: DoLocalUpdate: end");
  return err;
}

base::Error YClockD::DoNtpUpdate() {
  ylog::VI(2)->Infof("yclockd: DoNtpUpdate: start");
  // The network query finishes, and its reader lock is released, before the transaction begins, so
  // no store transaction is open while waiting for replies.
  base::Result<NtpData> ntp = [&] {
    base::ReaderLock l(ntpSourceMu_);
    return ntpSource_->NtpSync(15);
  }();
  if (!ntp.ok()) {
    ylog::VI(2)->Infof("yclockd: DoNtpUpdate: failed to fetch NTP time: %v", ntp.error());
    ylog::VI(2)->Infof("yclockd: DoNtpUpdate: end");
    return ntp.error();
  }
  ylog::VI(2)->Infof("yclockd: DoNtpUpdate: NTP skew is %v", ntp->skew);
  base::Error err =
      yclock_->UpdateYClockData([&](const YClockData& data) -> base::Result<YClockData> {
        base::Result<SysVals> v = yclock_->SysClockVals();
        if (!v.ok()) {
          ylog::Errorf("yclockd: DoNtpUpdate: SysClockVals failed: %v", v.error());
          return v.error();
        }
        YClockData next = data;
        base::Duration delta = ntp->skew - data.Skew;
        // Small differences keep the stored value: with Skew at 5 s, an NTP skew of 6.5 s changes
        // nothing, while 8 s replaces it.
        if (delta.Abs() > 2 * base::Second) {
          ylog::VI(2)->Infof(
              "yclockd: DoNtpUpdate: NTP time minus Tidestore yclock time is %v; updating Skew",
              delta);
          next.Skew = ntp->skew;
        }
        next.SystemTimeAtBoot = v->Now.Add(-v->Elapsed);
        next.ElapsedTimeSinceBoot = v->Elapsed;
        // Recorded even when Skew was kept, since the clock has just been confirmed. Zero reboots
        // and hops mark this record as coming straight from NTP, which peers weigh in
        // MaybeUpdateFromPeerData.
        next.LastNtpTs = ntp->ntpTs;
        next.NumReboots = 0;
        next.NumHops = 0;
        return next;
      });
  if (err) ylog::Errorf("yclockd: DoNtpUpdate: update failed: %v", err);
  ylog::VI(2)->Infof("yclockd: DoNtpUpdate: end");
  return err;
}

void Init() {
  static std::once_flag once;
  // Repeated or concurrent calls run the set-up once, and later callers return after it has
  // finished.
  std::call_once(once, [] {
    store::util::Init();
    y42::ydlroot::time::Init();
    y42::ydl::Register<YClockData>();
  });
}

}  // namespace x::ref::services::tidestore::yclock
