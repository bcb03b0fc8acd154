/*
 * Converts instants, durations and deadlines between their wire records and the native time types,
 * and registers those pairs with the schema layer. NormalizeChecked does the carrying for both
 * Normalize methods and for DurationToNative, which also acts on its overflow result. TimeToNative
 * checks the carry by itself and passes the raw pair on. The deadline functions read the clock and
 * leave the arithmetic to their counterparts in internal, which take the present as an argument.
 */
#include "y42/ydlroot/time/time_types.h"

#include <limits>
#include <mutex>

#include "base/fmt.h"
#include "y42/ydl/native.h"

namespace y42::ydlroot::time {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// The native duration's range as normalised pairs.
constexpr int64_t kMaxSeconds = kI64Max / kNanosPerSecond;                      // 9223372036
constexpr int32_t kMaxNanos = static_cast<int32_t>(kI64Max % kNanosPerSecond);  // 854775807
// Division truncates toward zero, so the remainder is negative too and both ends are normalised
// pairs.
constexpr int64_t kMinSeconds = kI64Min / kNanosPerSecond;                      // -9223372036
constexpr int32_t kMinNanos = static_cast<int32_t>(kI64Min % kNanosPerSecond);  // -854775808

// Normalises (sec, nanos) into *s, *r; false when the seconds overflow, and
// then *s, *r hold the saturated ends.
bool NormalizeChecked(int64_t sec, int32_t nanos, int64_t* s, int32_t* r) {
  int32_t q = nanos / kNanosPerSecond;
  *r = nanos - q * kNanosPerSecond;
  // A carry away from zero can leave int64: kI64Max with 1000000000 nanos has q 1, so the pair
  // saturates at (kI64Max, 999999999).
  if (__builtin_add_overflow(sec, static_cast<int64_t>(q), s)) {
    *s = q > 0 ? kI64Max : kI64Min;
    *r = q > 0 ? kNanosPerSecond - 1 : -(kNanosPerSecond - 1);
    return false;
  }
  // Moving one second toward zero never overflows.
  if (*s < 0 && *r > 0) {
    *s += 1;
    *r -= kNanosPerSecond;
  } else if (*s > 0 && *r < 0) {
    *s -= 1;
    *r += kNanosPerSecond;
  }
  return true;
}

}  // namespace

Duration Duration::Normalize() const {
  Duration d;
  NormalizeChecked(Seconds, Nanos, &d.Seconds, &d.Nanos);
  return d;
}

Time Time::Normalize() const {
  Time t;
  NormalizeChecked(Seconds, Nanos, &t.Seconds, &t.Nanos);
  return t;
}

base::Error TimeToNative(const Time& wire, base::Time* native) {
  *native = base::Time();
  // A peer may send seconds at the end of the range with nanoseconds that
  // carry past it; that instant has no native form.
  int64_t carry = wire.Nanos / kNanosPerSecond;
  // Rounds the carry down: -1 nanos gives 0 from the division and then -1, so kI64Min seconds with
  // -1 nanos is refused.
  if (wire.Nanos % kNanosPerSecond < 0) carry -= 1;
  int64_t sec = 0;
  if (__builtin_add_overflow(wire.Seconds, carry, &sec)) {
    return base::NewError(
        base::Sprintf("ydl: time.Time%+v is out of the range of the native time", wire));
  }
  *native = base::FromSecondsSinceZero(wire.Seconds, wire.Nanos);
  return base::Error();
}

base::Error TimeFromNative(Time* wire, const base::Time& native) {
  Time t;
  t.Seconds = native.SecondsSinceZero();
  t.Nanos = native.Nanosecond();
  *wire = t.Normalize();
  return base::Error();
}

base::Error DurationToNative(const Duration& wire, base::Duration* native) {
  *native = base::Duration();
  Duration d;
  // Normalising first lets a pair such as {9223372037, -145224193} pass, since it becomes
  // {9223372036, 854775807}, exactly the native maximum.
  bool fits = NormalizeChecked(wire.Seconds, wire.Nanos, &d.Seconds, &d.Nanos);
  bool below = d.Seconds < kMinSeconds || (d.Seconds == kMinSeconds && d.Nanos < kMinNanos);
  bool above = d.Seconds > kMaxSeconds || (d.Seconds == kMaxSeconds && d.Nanos > kMaxNanos);
  // Only a pair inside both ends reaches the multiplication after this check, so it cannot
  // overflow int64. The message shows the normalised pair, or the original when that was
  // saturated.
  if (!fits || below || above) {
    return base::NewError(base::Sprintf(
        "ydl: time.Duration%+v is out of the range of the native duration", fits ? d : wire));
  }
  *native = base::Duration::FromNanoseconds(d.Seconds * kNanosPerSecond + d.Nanos);
  return base::Error();
}

base::Error DurationFromNative(Duration* wire, const base::Duration& native) {
  int64_t ns = native.Nanoseconds();
  // Both operators truncate toward zero, so the pair comes out normalised: -1500000000 ns gives
  // {-1, -500000000}.
  wire->Seconds = ns / kNanosPerSecond;
  wire->Nanos = static_cast<int32_t>(ns % kNanosPerSecond);
  return base::Error();
}

namespace internal {

Deadline WireDeadlineToNativeAt(const WireDeadline& wire, base::Time now) {
  if (wire.FromNow == base::Duration()) return Deadline{};
  return Deadline{now.Add(wire.FromNow)};
}

WireDeadline WireDeadlineFromNativeAt(const Deadline& native, base::Time now) {
  if (native.Time.IsZero()) return WireDeadline{};
  base::Duration d = native.Time.Sub(now);  // saturates
  // A set deadline never travels as the zero that means none.
  if (d == base::Duration()) d = base::Nanosecond;
  return WireDeadline{d};
}

}  // namespace internal

base::Error WireDeadlineToNative(const WireDeadline& wire, Deadline* native) {
  *native = internal::WireDeadlineToNativeAt(wire, base::Now());
  return base::Error();
}

base::Error WireDeadlineFromNative(WireDeadline* wire, const Deadline& native) {
  *wire = internal::WireDeadlineFromNativeAt(native, base::Now());
  return base::Error();
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ydl::NativeInit();
    // The pairs go in before the schema types are derived, because WireDeadline's base::Duration
    // field takes the type time.Duration from its pair.
    ydl::RegisterNative<Duration, base::Duration>(&DurationToNative, &DurationFromNative);
    ydl::RegisterNative<Time, base::Time>(&TimeToNative, &TimeFromNative);
    ydl::RegisterNative<WireDeadline, Deadline>(&WireDeadlineToNative, &WireDeadlineFromNative);
    ydl::Register<Duration>();
    ydl::Register<Time>();
    ydl::Register<WireDeadline>();
    // Derive the schema types now, so no request pays for it.
    (void)ydl::TypeOf<Duration>();
    (void)ydl::TypeOf<Time>();
    (void)ydl::TypeOf<WireDeadline>();
  });
}

}  // namespace y42::ydlroot::time
