// The standard schema records through which instants, durations and
// deadlines travel: "time.Time", "time.Duration" and "time.WireDeadline",
// with their native forms base::Time, base::Duration and Deadline.
//
//   time::Init();                          // once, at start-up
//   struct Job {
//     base::Time Start;                    // travels as time.Time
//     base::Duration Limit;                // travels as time.Duration
//     YDL_RECORD(Job, "yx/example.Job", Start, Limit)
//   };
//
// Wire values are written and read as they stand; only the conversions
// normalise them. Normalised means Nanos lies strictly between -1e9 and 1e9
// and never has the opposite sign of a non-zero Seconds.
#ifndef Y42_YDLROOT_TIME_TIME_TYPES_H_
#define Y42_YDLROOT_TIME_TIME_TYPES_H_

#include <cstdint>

#include "base/error.h"
#include "base/fmt.h"
#include "base/time.h"
#include "y42/ydl/record.h"

namespace y42::ydlroot::time {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
inline constexpr int64_t kSecondsZeroToUnix = 62135596800;
inline constexpr int32_t kNanosPerSecond = 1000000000;

// A span of time: Seconds plus Nanos.
struct Duration {
  int64_t Seconds = 0;
  int32_t Nanos = 0;

  // The normalised copy. A value whose seconds cannot hold the carry (only
  // at the very ends of int64) saturates at (max, 999999999) or
  // (min, -999999999); the conversions report those as out of range.
  Duration Normalize() const;

  YDL_RECORD(Duration, "time.Duration", Seconds, Nanos)
};

// An instant: the duration since 0001-01-01T00:00:00Z.
struct Time {
  int64_t Seconds = 0;
  int32_t Nanos = 0;

  // As Duration::Normalize.
  Time Normalize() const;

  YDL_RECORD(Time, "time.Time", Seconds, Nanos)
};

// A deadline as it travels: the time from the present to the deadline; zero
// means no deadline.
struct WireDeadline {
  base::Duration FromNow;

  YDL_RECORD(WireDeadline, "time.WireDeadline", FromNow)
};

// The native deadline; the zero time means no deadline.
struct Deadline {
  base::Time Time;

  friend bool operator==(const Deadline&, const Deadline&) = default;
  friend void FormatValue(base::FormatState& f, const Deadline& d) {
    f.Write("{");
    f.Write(d.Time.String());
    f.Write("}");
  }
  YDL_OPAQUE(Deadline)
};

// Conversions between the wire records and their native forms. Only
// DurationToNative and TimeToNative fail: on a value beyond the native range
// (the native target is then left zero).
base::Error TimeToNative(const Time& wire, base::Time* native);
base::Error TimeFromNative(Time* wire, const base::Time& native);
base::Error DurationToNative(const Duration& wire, base::Duration* native);
base::Error DurationFromNative(Duration* wire, const base::Duration& native);
base::Error WireDeadlineToNative(const WireDeadline& wire, Deadline* native);
base::Error WireDeadlineFromNative(WireDeadline* wire, const Deadline& native);

// Registers the three conversion pairs and the three records; idempotent and
// safe to call from any thread.
void Init();

namespace internal {
// The deadline conversions against a given present instant.
Deadline WireDeadlineToNativeAt(const WireDeadline& wire, base::Time now);
WireDeadline WireDeadlineFromNativeAt(const Deadline& native, base::Time now);
}  // namespace internal

}  // namespace y42::ydlroot::time

#endif  // Y42_YDLROOT_TIME_TIME_TYPES_H_
