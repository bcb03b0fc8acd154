// Durations and instants.
//
// base::Duration is a signed count of nanoseconds (about ±292 years).
// base::Time is an instant with nanosecond precision whose zero value is
// 0001-01-01 00:00:00 UTC; it also carries the zone used to show it. The
// whole range of 64-bit seconds counted from the zero instant is
// representable, so any instant a peer sends can be held; arithmetic that
// would leave the range saturates at its ends instead of wrapping.
//
//   base::Time start = base::Now();
//   ...
//   base::Duration took = base::Now().Sub(start);   // "1.5ms"
#ifndef BASE_TIME_H_
#define BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace base {

class Duration {
 public:
  constexpr Duration() = default;
  // A duration of n nanoseconds.
  static constexpr Duration FromNanoseconds(int64_t n) { return Duration(n); }
  // Converts a std::chrono duration, saturating at the range.
  template <typename Rep, typename Period>
  static constexpr Duration FromChrono(std::chrono::duration<Rep, Period> d) {
    using Ns = std::chrono::duration<long double, std::nano>;
    long double n = std::chrono::duration_cast<Ns>(d).count();
    if (n >= static_cast<long double>(kMax)) return Duration(kMax);
    if (n <= static_cast<long double>(kMin)) return Duration(kMin);
    return Duration(static_cast<int64_t>(n));
  }
  static constexpr Duration Max() { return Duration(kMax); }
  static constexpr Duration Min() { return Duration(kMin); }

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  // Floating-point counts, with the fraction.
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  std::chrono::nanoseconds ToChrono() const { return std::chrono::nanoseconds(ns_); }

  // The text form: "0s", "1ns", "1.5µs", "1.5ms", "1.5s", "1m30s",
  // "1h2m3.5s", "-1.5s"; trailing zeros of the fraction are dropped.
  std::string String() const;

  // Rounds toward zero / to the nearest multiple of m (halves away from
  // zero). m <= 0 returns the duration unchanged.
  Duration Truncate(Duration m) const;
  Duration Round(Duration m) const;
  // The absolute value; Min().Abs() is Max().
  Duration Abs() const;

  // Arithmetic saturates at Min() and Max().
  friend constexpr Duration operator+(Duration a, Duration b) {
    return Duration(SatAdd(a.ns_, b.ns_));
  }
  friend constexpr Duration operator-(Duration a, Duration b) {
    return Duration(SatSub(a.ns_, b.ns_));
  }
  friend constexpr Duration operator-(Duration a) { return Duration(SatSub(0, a.ns_)); }
  friend constexpr Duration operator*(Duration a, int64_t k) { return Duration(SatMul(a.ns_, k)); }
  friend constexpr Duration operator*(int64_t k, Duration a) { return Duration(SatMul(a.ns_, k)); }
  // Division by zero gives Max() or Min() by the sign (zero for zero).
  friend Duration operator/(Duration a, int64_t k);
  // How many times b fits in a (truncated); zero when b is zero.
  friend int64_t operator/(Duration a, Duration b);
  friend Duration operator%(Duration a, Duration b);
  constexpr Duration& operator+=(Duration b) { return *this = *this + b; }
  constexpr Duration& operator-=(Duration b) { return *this = *this - b; }
  constexpr Duration& operator*=(int64_t k) { return *this = *this * k; }

  friend constexpr auto operator<=>(Duration a, Duration b) = default;
  friend constexpr bool operator==(Duration a, Duration b) = default;

 private:
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  static constexpr int64_t SatAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
  }
  static constexpr int64_t SatSub(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
  }
  static constexpr int64_t SatMul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
    return r;
  }

  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond = Duration::FromNanoseconds(1);
inline constexpr Duration Microsecond = Duration::FromNanoseconds(1000);
inline constexpr Duration Millisecond = Duration::FromNanoseconds(1000000);
inline constexpr Duration Second = Duration::FromNanoseconds(1000000000);
inline constexpr Duration Minute = Duration::FromNanoseconds(60 * 1000000000LL);
inline constexpr Duration Hour = Duration::FromNanoseconds(3600 * 1000000000LL);

// A point in steady (monotonic) time the given timeout from now, saturated,
// for timed waits on standard facilities.
std::chrono::steady_clock::time_point SteadyDeadline(Duration timeout);

// A time zone: the rule that gives the offset from UTC and the abbreviation
// in effect at an instant. Locations are immortal and compared by address.
class Location {
 public:
  // "UTC", "Local", or the name a fixed zone was made with.
  const std::string& name() const { return name_; }

  // The abbreviation and offset in seconds east of UTC in effect at the
  // instant `unix_sec` seconds after 1970-01-01T00:00:00Z.
  struct Zone {
    std::string abbrev;
    int offset = 0;
  };
  Zone Lookup(int64_t unix_sec) const;

 private:
  friend const Location* UTCLocation();
  friend const Location* LocalLocation();
  friend const Location* FixedZone(std::string_view name, int offset);
  friend const Location* RulesZone(std::string name, std::function<Zone(int64_t)> rules);
  enum class Kind { kUTC, kLocal, kFixed, kRules };
  Location(Kind kind, std::string name, int offset)
      : kind_(kind), name_(std::move(name)), offset_(offset) {}

  const Kind kind_;
  const std::string name_;
  const int offset_;                    // kFixed only
  std::function<Zone(int64_t)> rules_;  // kRules only
};

// The UTC zone.
const Location* UTCLocation();
// The zone of this machine, read with the C library's local-time rules
// (the TZ variable or /etc/localtime). Offsets follow the rules in effect at
// each instant; instants outside the C library's range show as UTC.
const Location* LocalLocation();
// A zone that always has the given abbreviation and offset (seconds east of
// UTC). Zones are interned: equal arguments give the same object.
const Location* FixedZone(std::string_view name, int offset);
// A zone named `name` whose abbreviation and offset at each instant come from
// `rules` (called with seconds since 1970-01-01T00:00:00Z, from any thread).
// Not interned: the caller keeps one per name. Immortal.
const Location* RulesZone(std::string name, std::function<Location::Zone(int64_t)> rules);

class Time {
 public:
  // The zero instant, 0001-01-01 00:00:00 UTC.
  constexpr Time() = default;

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Arithmetic saturates at the ends of the range.
  Time Add(Duration d) const;
  // t - u, saturated at Duration::Min() and Duration::Max().
  Duration Sub(Time u) const;
  bool Before(Time u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  bool After(Time u) const { return u.Before(*this); }
  // Same instant, whatever the zones.
  bool Equal(Time u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }

  // Seconds since 1970-01-01T00:00:00Z (saturated at the int64 range).
  int64_t Unix() const;
  // Nanoseconds since 1970-01-01T00:00:00Z (saturated at the int64 range,
  // which covers the years 1678 to 2262).
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  // Seconds since the zero instant 0001-01-01T00:00:00Z: the wire form.
  int64_t SecondsSinceZero() const { return sec_; }

  // The same instant, shown in UTC / in the local zone / in loc.
  Time UTC() const { return In(UTCLocation()); }
  Time Local() const { return In(LocalLocation()); }
  Time In(const Location* loc) const;
  const Location* location() const { return loc_ ? loc_ : UTCLocation(); }
  // The abbreviation and offset of the zone in effect at this instant.
  Location::Zone Zone() const;

  // Calendar fields in the time's zone.
  int64_t Year() const;
  int Month() const;                        // 1..12
  int Day() const;                          // 1..31
  int Hour() const;                         // 0..23
  int Minute() const;                       // 0..59
  int Second() const;                       // 0..59
  int Nanosecond() const { return nsec_; }  // 0..999999999
  int Weekday() const;                      // 0 = Sunday
  int YearDay() const;                      // 1..366

  // "2006-01-02 15:04:05.999999999 -0700 MST": fraction without trailing
  // zeros (none when zero), then the numeric offset and the abbreviation.
  std::string String() const;
  // RFC 3339 with nanoseconds, "2006-01-02T15:04:05.999999999Z07:00"
  // (fraction trimmed, "Z" for a zero offset).
  std::string RFC3339Nano() const;
  // RFC 3339 to the second, "2006-01-02T15:04:05Z07:00".
  std::string RFC3339() const;

  // Instant order (zones are ignored).
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend bool operator<(const Time& a, const Time& b) { return a.Before(b); }
  friend bool operator>(const Time& a, const Time& b) { return b.Before(a); }
  friend bool operator<=(const Time& a, const Time& b) { return !b.Before(a); }
  friend bool operator>=(const Time& a, const Time& b) { return !a.Before(b); }

 private:
  friend Time FromSecondsSinceZero(int64_t sec, int64_t nsec);
  friend Time Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec,
                   const Location* loc);
  struct Fields;
  Fields Civil() const;
  std::string Text(bool rfc3339, bool frac) const;

  int64_t sec_ = 0;                // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;               // 0..999999999
  const Location* loc_ = nullptr;  // null means UTC
};

// The current wall-clock time, in the local zone.
Time Now();
// The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z,
// in UTC; nsec outside [0, 1e9) carries into the seconds (floor division).
Time FromUnix(int64_t sec, int64_t nsec);
Time FromUnixNano(int64_t nsec);
// The instant sec seconds and nsec nanoseconds after 0001-01-01T00:00:00Z,
// in UTC, with the same carry: the native form of the wire record.
Time FromSecondsSinceZero(int64_t sec, int64_t nsec);
// The instant of the given calendar fields in loc (UTC when null). Fields
// out of their usual range are normalised (month 13 is January of the next
// year). For a local time that happens twice or not at all (daylight-saving
// changes), one of the two candidate instants is chosen.
Time Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec,
          const Location* loc = nullptr);

// Parses RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00"; 'T' or 't',
// 'Z' or 'z', fraction optional). A numeric offset gives a fixed zone, or
// the local zone when it has that offset at the instant; "Z" gives UTC.
Result<Time> ParseRFC3339(std::string_view text);

// Parses a duration such as "300ms", "-1.5h" or "2h45m": an optional sign,
// then decimal numbers with an optional fraction, each followed by its unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"); "0" alone needs no unit. Fails
// with `time: invalid duration "text"` on bad text and on a value beyond
// the range of Duration.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace base

#endif  // BASE_TIME_H_
