// The clock's small NTP client over UDP: one 48-byte client request per
// sample, the reply checked before it counts, the sample of least delay
// kept. Internal to the clock module; its tests use the pieces directly.
//
//   internal::ntpSourceImpl src("ntp.example:123", clock, wakeup, closed);
//   base::Result<NtpData> d = src.NtpSync(15);
#ifndef X_REF_SERVICES_TIDESTORE_YCLOCK_NTP_H_
#define X_REF_SERVICES_TIDESTORE_YCLOCK_NTP_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "x/ref/services/tidestore/yclock/yclock.h"

namespace x::ref::services::tidestore::yclock::internal {

// A file descriptor that becomes readable, for good, once Fire is called:
// it lets a poll on a socket end at the owner's close.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Fire();
  int fd() const { return fd_; }

 private:
  const int fd_;  // an eventfd; -1 when none could be made (then polls only time out)
};

// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
inline constexpr int64_t kNtpEpochOffset = 2208988800;

using NtpTimestamp = std::array<uint8_t, 8>;

// t as an NTP timestamp: whole seconds since 1900 (low 32 bits) and the
// fraction in units of 2^-32 s.
NtpTimestamp encodeTime(base::Time t);
// The time an NTP timestamp names, in the era (2^32 s) nearest to `near`.
base::Time extractTime(const uint8_t* b, base::Time near);

// The NTP source of a host ("name:port").
class ntpSourceImpl final : public NtpSource {
 public:
  static constexpr base::Duration kReplyTimeout = 5 * base::Second;

  // closed ends a query: the reply wait (through wakeup) and the samples
  // left.
  ntpSourceImpl(std::string ntpHost, std::shared_ptr<YClock> clock, std::shared_ptr<Wakeup> wakeup,
                base::SignalPtr closed, base::Duration replyTimeout = kReplyTimeout);

  base::Result<NtpData> NtpSync(int64_t sampleCount) override;
  // One request and its reply.
  base::Result<NtpData> sample();

 private:
  const std::string ntpHost_;
  const std::shared_ptr<YClock> yclock_;
  const std::shared_ptr<Wakeup> wakeup_;
  const base::SignalPtr closed_;
  const base::Duration replyTimeout_;
};

}  // namespace x::ref::services::tidestore::yclock::internal

#endif  // X_REF_SERVICES_TIDESTORE_YCLOCK_NTP_H_
