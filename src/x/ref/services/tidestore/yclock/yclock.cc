#include "x/ref/services/tidestore/yclock/yclock.h"

#include <time.h>

#include <mutex>
#include <utility>

#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "y42/ydl/record_impl.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::yclock {

YDL_DEFINE_RECORD(YClockData);

namespace {

class realClock final : public SystemClock {
 public:
  base::Time Now() override { return base::Now(); }
  base::Duration ElapsedTime() override {
    struct timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return base::Duration::FromNanoseconds(int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec);
  }
};

// A system clock stopped at one instant.
class fakeClock final : public SystemClock {
 public:
  fakeClock(base::Time now, base::Duration elapsed) : now_(now), elapsed_(elapsed) {}
  base::Time Now() override { return now_; }
  base::Duration ElapsedTime() override { return elapsed_; }

 private:
  const base::Time now_;
  const base::Duration elapsed_;
};

}  // namespace

SystemClock* RealSystemClock() {
  static SystemClock* const clock = new realClock();
  return clock;
}

YClock::YClock(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}

base::Result<base::Time> YClock::Now() {
  std::shared_ptr<SystemClock> fake;
  {
    base::MutexLock l(mu_);
    fake = fake_;
  }
  return fake ? fake->Now() : RealSystemClock()->Now();
}

void YClock::InjectFakeSysClock(base::Time now, base::Duration elapsed) {
  base::MutexLock l(mu_);
  fake_ = std::make_shared<fakeClock>(now, elapsed);
}

base::Error YClock::InitYClockData() {
  return store::RunInTransaction(st_, [&](store::Transaction& tx) -> base::Error {
    YClockData data;
    base::Error err = store::Get(nullptr, tx, kClockKey, &data);
    if (!err) return base::Error();  // keep what is there
    if (y42::yerror::IDOf(err) != y42::yerror::ErrNoExist.ID) return err;
    SystemClock* sys = RealSystemClock();
    data.SystemTimeAtBoot = sys->Now().Add(-sys->ElapsedTime());
    data.ElapsedTimeSinceBoot = sys->ElapsedTime();
    return store::Put(nullptr, tx, kClockKey, data);
  });
}

YClockD::YClockD(std::shared_ptr<YClock> clock, std::string ntpHost)
    : clock_(std::move(clock)), ntpHost_(std::move(ntpHost)) {}

YClockD::~YClockD() { Close(); }

void YClockD::Start() {
  base::MutexLock l(mu_);
  if (loop_.joinable() || closed_->Closed()) return;
  // Nothing to do periodically until the clock follows NTP and peers: the
  // loop only lives until Close, so that its owner's shutdown is the same
  // as it will be then.
  loop_ = base::Go("yclockd", [closed = closed_] { closed->Wait(); });
}

void YClockD::Close() {
  base::Task loop;
  {
    base::MutexLock l(mu_);
    closed_->Close();
    loop = std::move(loop_);
  }
  if (loop.joinable()) loop.Join();
}

void YClockD::InjectNtpHost(std::string host) {
  base::MutexLock l(mu_);
  ntpHost_ = std::move(host);
}

std::string YClockD::NtpHost() const {
  base::MutexLock l(mu_);
  return ntpHost_;
}

base::Error YClockD::DoNtpUpdate() {
  if (NtpHost().empty()) return base::NewError("yclock: NtpSync: no NTP server");
  return y42::yerror::NewErrNotImplemented(nullptr);
}

base::Error YClockD::DoLocalUpdate() { return base::Error(); }

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    store::util::Init();
    y42::ydl::Register<YClockData>();
  });
}

}  // namespace x::ref::services::tidestore::yclock
