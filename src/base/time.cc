/*
 * Does the arithmetic, calendar conversion, formatting and parsing behind durations and instants.
 * An instant is kept as seconds since 0001-01-01 UTC plus nanoseconds in [0, 1e9), so sums are
 * made in 128 bits, carried with floor division and then clamped to 64 bits. Calendar fields are
 * derived on demand: the zone's offset is looked up at the instant, added, and the result split
 * into days and seconds of the day. Date goes the other way and has to search for the offset,
 * since a zone can only be asked about an instant. Zones are allocated once and never freed, which
 * lets an instant hold a bare pointer to one.
 */
#include "base/time.h"

#include <time.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace base {
namespace {

using int128 = __int128;

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;
// Seconds and days from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kZeroToUnix = 62135596800;
// Must agree with kZeroToUnix, since day-based and second-based code are mixed: 719162 * 86400 =
// 62135596800.
constexpr int64_t kZeroToUnixDays = 719162;

// C++ division truncates toward zero, so a nonzero remainder with operands of opposite sign needs
// one step down: -1 / 1000000000 gives 0, and this returns -1. b must not be zero.
int128 FloorDiv(int128 a, int128 b) {
  int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive b the result is in [0, b), whatever the sign of a: -1 modulo 1000000000 is
// 999999999. This is what keeps nanoseconds and seconds of the day non-negative.
int128 FloorMod(int128 a, int128 b) { return a - FloorDiv(a, b) * b; }

int64_t Clamp64(int128 v) {
  if (v > kI64Max) return kI64Max;
  if (v < kI64Min) return kI64Min;
  return static_cast<int64_t>(v);
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

// Days since 1970-01-01 of a proleptic Gregorian date; and back.
int128 DaysFromCivil(int128 y, int m, int d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and shifts no later month.
  y -= m <= 2;
  int128 era = FloorDiv(y, 400);
  int128 yoe = y - era * 400;                                 // [0, 399]
  // Months are numbered from March = 0, and (153 * mp + 2) / 5 is the number of days before month
  // mp: 31 for April (mp 1), 61 for May (mp 2), 306 for January (mp 10).
  int doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;         // [0, 146096]
  // The calendar repeats every 400 years, which is 146097 days; 719468 is the distance from
  // 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4 and doe is 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  // z is at most about 1.1e14 in magnitude, so int64 holds every step.
  z += 719468;
  // Subtracting 146096 first turns the truncating division into a floor for negative z: z = -1
  // gives era -1, not 0.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;                                       // [0, 146096]
  // The corrections take out the leap days so that 365 divides evenly. Day 1460 is the leap day
  // that ends year 3; plain 1460 / 365 would give 4, while (1460 - 1) / 365 gives 3.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  // Inverts the month formula of DaysFromCivil: doy 306 gives 1532 / 153 = 10, which is January,
  // and the next line then gives day 306 - 306 + 1 = 1.
  int64_t mp = (5 * doy + 2) / 153;                       // [0, 11]
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  // month must already be in 1..12, as it indexes the table directly.
  return kDays[month - 1];
}

// Appends n in decimal, zero-padded to width digits, with '-' when negative.
void AppendInt(std::string* out, int64_t n, int width) {
  char buf[32];
  // Negating as unsigned also works for the smallest int64, whose magnitude has no positive int64
  // form. The sign is added after the padding and is not counted in width, so -5 at width 4
  // becomes "-0005".
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  int i = sizeof(buf);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
    --width;
  } while (u != 0 || width > 0);
  if (n < 0) out->push_back('-');
  out->append(buf + i, sizeof(buf) - i);
}

// Appends ".ddddddddd" with trailing zeros dropped; nothing for zero.
void AppendFraction(std::string* out, int nsec) {
  if (nsec == 0) return;
  char buf[10];
  buf[0] = '.';
  for (int i = 9; i >= 1; --i) {
    buf[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  // nsec is nonzero here, so some digit stops the loop before it reaches the point: 1500000 fills
  // ".001500000" and leaves ".0015".
  int n = 10;
  while (buf[n - 1] == '0') --n;
  out->append(buf, n);
}

// "+hhmm" or, with a colon, "+hh:mm"; seconds of the offset are dropped.
void AppendOffset(std::string* out, int offset, bool colon) {
  // The sign is taken off before hours and minutes are split, since / and % would both carry it:
  // -19800 becomes -330 minutes and prints as "-0530".
  int zone = offset / 60;
  if (zone < 0) {
    out->push_back('-');
    zone = -zone;
  } else {
    out->push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  if (colon) out->push_back(':');
  AppendInt(out, zone % 60, 2);
}

}  // namespace

// ---- Duration ----

Duration operator/(Duration a, int64_t k) {
  if (k == 0) return a.ns_ > 0 ? Duration::Max() : a.ns_ < 0 ? Duration::Min() : Duration();
  // Min() / -1 does not fit in 64 bits and is undefined in C++; unary minus saturates it to Max()
  // instead.
  if (k == -1) return -a;
  return Duration(a.ns_ / k);
}

int64_t operator/(Duration a, Duration b) {
  if (b.ns_ == 0) return 0;
  if (b.ns_ == -1) return a.ns_ == Duration::kMin ? Duration::kMax : -a.ns_;
  return a.ns_ / b.ns_;
}

Duration operator%(Duration a, Duration b) {
  // A divisor of -1 leaves no remainder, but Min() % -1 must not be executed, as it overflows like
  // the division.
  if (b.ns_ == 0 || b.ns_ == -1) return Duration();
  return Duration(a.ns_ % b.ns_);
}

// Whole seconds and the rest are converted separately, because a large nanosecond count has more
// digits than a double holds exactly. Both parts have the sign of ns_, so the sum is right for
// negative values too.
double Duration::Seconds() const {
  int64_t s = ns_ / kNanosPerSecond, n = ns_ % kNanosPerSecond;
  return static_cast<double>(s) + static_cast<double>(n) / 1e9;
}

double Duration::Minutes() const {
  int64_t m = ns_ / Minute.ns_, n = ns_ % Minute.ns_;
  return static_cast<double>(m) + static_cast<double>(n) / (60 * 1e9);
}

double Duration::Hours() const {
  int64_t h = ns_ / Hour.ns_, n = ns_ % Hour.ns_;
  return static_cast<double>(h) + static_cast<double>(n) / (60 * 60 * 1e9);
}

// The remainder has the sign of ns_, so subtracting it moves toward zero and cannot overflow:
// -1.7s truncated to 1s is -1s.
Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // Doubling is done unsigned: x is below y, which is at most 2^63 - 1, so x + x cannot wrap in 64
  // bits.
  auto less_than_half = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t r = ns_ % m.ns_;
  if (ns_ < 0) {
    // r becomes the distance to the multiple nearer zero. For -1.5s and m = 1s it is 0.5s, which
    // is not less than half, so the result moves away from zero by m - r to -2s. If that multiple
    // is out of range, the result is Min().
    r = -r;
    if (less_than_half(r, m.ns_)) return Duration(ns_ + r);
    int64_t d1;
    if (!__builtin_sub_overflow(ns_, m.ns_ - r, &d1)) return Duration(d1);
    return Min();
  }
  if (less_than_half(r, m.ns_)) return Duration(ns_ - r);
  int64_t d1;
  if (!__builtin_add_overflow(ns_, m.ns_ - r, &d1)) return Duration(d1);
  return Max();
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  if (ns_ == kMin) return Max();
  return Duration(-ns_);
}

namespace {

// Writes the fraction v / 10^prec into the tail of buf (ending at w),
// without trailing zeros and without the point when the fraction is zero.
// Returns the new start and v / 10^prec.
int FormatFraction(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come off the low end, and nothing is written until the first nonzero one, which drops
  // trailing zeros. For v = 1500000 and prec 6 this writes ".5" and leaves 1 in *rest; with prec 0
  // it writes nothing and *rest is v.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int FormatUint(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, yet inner units need their digit, as in "1h0m0s".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// The text is built from the end of buf toward its start, with w as the index of the first
// character written, so units go in before their numbers and seconds before minutes and hours. For
// 90.5s it writes "s", ".5", "30", "m", "1", which reads "1m30.5s".
std::string Duration::String() const {
  // Largest text: "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Unsigned negation gives 2^63 for Min(), which a signed negation could not hold.
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    // Under a second: one unit with a fraction, "1.5ms".
    int prec = 0;
    // Every unit below a second also ends in "s", so it is written before the unit is chosen.
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec, &u);
    w = FormatUint(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9, &u);
    w = FormatUint(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatUint(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatUint(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::chrono::steady_clock::time_point SteadyDeadline(Duration timeout) {
  auto now = std::chrono::steady_clock::now();
  // A zero or negative timeout gives a deadline that has already been reached, so a timed wait
  // does not block on it.
  if (timeout <= Duration()) return now;
  // A century is "forever" for a wait and keeps the sum far from overflow.
  constexpr Duration kForever = 100 * 366 * 24 * Hour;
  if (timeout > kForever) timeout = kForever;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout.ToChrono());
}

// ---- Location ----

const Location* UTCLocation() {
  // Time::In compares against this address, so there must be exactly one such object. It is never
  // deleted, which keeps it valid even while other statics are destroyed at exit.
  static const Location* const utc = new Location(Location::Kind::kUTC, "UTC", 0);
  return utc;
}

const Location* LocalLocation() {
  static const Location* const local = [] {
    // localtime_r, unlike localtime, is not required to read the TZ setting, so tzset has to run
    // before the first Lookup on this location.
    tzset();
    return new Location(Location::Kind::kLocal, "Local", 0);
  }();
  return local;
}

const Location* FixedZone(std::string_view name, int offset) {
  // Interned and immortal, so that Time can hold a plain pointer.
  static std::mutex* mu = new std::mutex;
  // Keyed by name and offset together, as one abbreviation may stand for different offsets. The
  // lock covers both lookup and insert, so two threads asking for the same new pair get one
  // object. Entries are not removed, so returned pointers stay valid.
  static auto* zones = new std::map<std::pair<std::string, int>, const Location*>;
  std::lock_guard<std::mutex> l(*mu);
  auto key = std::make_pair(std::string(name), offset);
  auto it = zones->find(key);
  if (it != zones->end()) return it->second;
  const Location* loc = new Location(Location::Kind::kFixed, std::string(name), offset);
  zones->emplace(std::move(key), loc);
  return loc;
}

const Location* RulesZone(std::string name, std::function<Location::Zone(int64_t)> rules) {
  auto* loc = new Location(Location::Kind::kRules, std::move(name), 0);
  // Set before the pointer is handed out as const; after that rules_ is only read, which is why
  // Lookup takes no lock. An empty function would make Lookup throw.
  loc->rules_ = std::move(rules);
  return loc;
}

Location::Zone Location::Lookup(int64_t unix_sec) const {
  switch (kind_) {
    case Kind::kRules:
      return rules_(unix_sec);
    case Kind::kUTC:
      return {"UTC", 0};
    case Kind::kFixed:
      return {name_, offset_};
    case Kind::kLocal: {
      time_t t = static_cast<time_t>(unix_sec);
      struct tm tm;
      // The round trip through time_t catches a platform whose time_t is narrower than 64 bits;
      // localtime_r fails when the year does not fit in an int. Both cases fall back to UTC.
      if (static_cast<int64_t>(t) != unix_sec || localtime_r(&t, &tm) == nullptr) {
        return {"UTC", 0};
      }
      return {tm.tm_zone ? tm.tm_zone : "", static_cast<int>(tm.tm_gmtoff)};
    }
  }
  return {"UTC", 0};
}

// ---- Time ----

struct Time::Fields {
  CivilDate date;
  int hour, minute, second;
  int weekday;
  int yday;
  Location::Zone zone;
};

namespace {

// The time whose seconds since the zero instant are s (any 128-bit value)
// and nanoseconds ns in [0, 1e9), saturated at the ends of the range.
void Saturate(int128 s, int64_t* sec, int32_t* nsec) {
  // In the in-range case *nsec is left as it is, so callers must store the nanoseconds before
  // calling; only at the two ends is it replaced.
  if (s > kI64Max) {
    *sec = kI64Max;
    *nsec = kNanosPerSecond - 1;
  } else if (s < kI64Min) {
    *sec = kI64Min;
    *nsec = 0;
  } else {
    *sec = static_cast<int64_t>(s);
  }
}

}  // namespace

Time FromSecondsSinceZero(int64_t sec, int64_t nsec) {
  // Already normalised (every clock reading): no 128-bit division.
  if (nsec >= 0 && nsec < kNanosPerSecond) {
    Time t;
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }
  // The carry is floored so that the nanoseconds end up non-negative: sec 5 with nsec -1 becomes
  // second 4 and 999999999 nanoseconds.
  int128 s = static_cast<int128>(sec) + FloorDiv(nsec, kNanosPerSecond);
  Time t;
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, kNanosPerSecond));
  Saturate(s, &t.sec_, &t.nsec_);
  return t;
}

Time FromUnix(int64_t sec, int64_t nsec) {
  // The short path adds in 64 bits only where the sum cannot overflow; other input takes the
  // 128-bit path below.
  if (nsec >= 0 && nsec < kNanosPerSecond && sec >= kI64Min + kZeroToUnix &&
      sec <= kI64Max - kZeroToUnix) {
    return FromSecondsSinceZero(sec + kZeroToUnix, nsec);
  }
  // Unix seconds always fit after the shift, except near the bottom of the
  // range where they saturate.
  int128 s = static_cast<int128>(sec) + kZeroToUnix + FloorDiv(nsec, kNanosPerSecond);
  int64_t ns = static_cast<int64_t>(FloorMod(nsec, kNanosPerSecond));
  if (s > kI64Max || s < kI64Min)
    return FromSecondsSinceZero(s > 0 ? kI64Max : kI64Min, s > 0 ? kNanosPerSecond - 1 : 0);
  return FromSecondsSinceZero(static_cast<int64_t>(s), ns);
}

// The whole count goes in as nanoseconds and FromUnix carries it: -1 becomes
// 1969-12-31T23:59:59.999999999Z.
Time FromUnixNano(int64_t nsec) { return FromUnix(0, nsec); }

Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec).In(LocalLocation());
}

Time Time::Add(Duration d) const {
  // Summed in 128 bits, as nsec_ plus a duration near Max() would overflow. With nsec_ 900000000
  // and d = 200ms the total is 1100000000: one second carries and 100000000 remains. The copy
  // below keeps the zone.
  int128 total = static_cast<int128>(nsec_) + d.Nanoseconds();
  int128 s = static_cast<int128>(sec_) + FloorDiv(total, kNanosPerSecond);
  Time t = *this;
  t.nsec_ = static_cast<int32_t>(FloorMod(total, kNanosPerSecond));
  Saturate(s, &t.sec_, &t.nsec_);
  return t;
}

Duration Time::Sub(Time u) const {
  // A second difference of up to 2^64 times 1e9 needs the 128 bits. A negative nanosecond
  // difference simply borrows from the seconds, so no separate normalising is needed.
  int128 d = (static_cast<int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return Duration::FromNanoseconds(Clamp64(d));
}

// Rounds toward the past, not toward zero, because nsec_ is non-negative: half a second before
// 1970 is stored as one second before it plus 500000000, so Unix() is -1 and UnixMilli() is -1000
// + 500 = -500.
int64_t Time::Unix() const { return Clamp64(static_cast<int128>(sec_) - kZeroToUnix); }

int64_t Time::UnixNano() const {
  return Clamp64((static_cast<int128>(sec_) - kZeroToUnix) * kNanosPerSecond + nsec_);
}

int64_t Time::UnixMilli() const {
  return Clamp64((static_cast<int128>(sec_) - kZeroToUnix) * 1000 + nsec_ / 1000000);
}

Time Time::In(const Location* loc) const {
  Time t = *this;
  // UTC is stored as null, the same as in a default Time, and location() maps null back; passing a
  // null loc therefore also means UTC.
  t.loc_ = loc == UTCLocation() ? nullptr : loc;
  return t;
}

Location::Zone Time::Zone() const { return location()->Lookup(Unix()); }

Time::Fields Time::Civil() const {
  Fields f;
  f.zone = Zone();
  // Widened first, as sec_ may sit at either end of int64, where adding the offset would overflow.
  // Flooring below puts instants before year 1 on the right day with a non-negative second of the
  // day.
  int128 local = static_cast<int128>(sec_) + f.zone.offset;
  int64_t days = static_cast<int64_t>(FloorDiv(local, kSecondsPerDay));
  int sod = static_cast<int>(FloorMod(local, kSecondsPerDay));
  f.date = CivilFromDays(days - kZeroToUnixDays);
  f.hour = sod / 3600;
  f.minute = sod / 60 % 60;
  f.second = sod % 60;
  // 0001-01-01 was a Monday.
  f.weekday = static_cast<int>(FloorMod(static_cast<int128>(days) + 1, 7));
  // Day number minus that of January 1 of the same year, plus one, so January 1 is 1 and December
  // 31 of a leap year is 366.
  f.yday = static_cast<int>(
               days - static_cast<int64_t>(DaysFromCivil(f.date.year, 1, 1) + kZeroToUnixDays)) +
           1;
  return f;
}

// Each of these accessors runs the full conversion, zone lookup included. Text calls Civil once
// and reads all its fields from that.
int64_t Time::Year() const { return Civil().date.year; }
int Time::Month() const { return Civil().date.month; }
int Time::Day() const { return Civil().date.day; }
int Time::Hour() const { return Civil().hour; }
int Time::Minute() const { return Civil().minute; }
int Time::Second() const { return Civil().second; }
int Time::Weekday() const { return Civil().weekday; }
int Time::YearDay() const { return Civil().yday; }

std::string Time::Text(bool rfc3339, bool frac) const {
  Fields f = Civil();
  std::string out;
  out.reserve(48);
  // The width is a minimum: years above 9999 print all their digits, and negative years get a
  // leading '-'.
  AppendInt(&out, f.date.year, 4);
  out.push_back('-');
  AppendInt(&out, f.date.month, 2);
  out.push_back('-');
  AppendInt(&out, f.date.day, 2);
  out.push_back(rfc3339 ? 'T' : ' ');
  AppendInt(&out, f.hour, 2);
  out.push_back(':');
  AppendInt(&out, f.minute, 2);
  out.push_back(':');
  AppendInt(&out, f.second, 2);
  if (frac) AppendFraction(&out, nsec_);
  if (rfc3339) {
    if (f.zone.offset == 0) {
      out.push_back('Z');
    } else {
      AppendOffset(&out, f.zone.offset, true);
    }
    return out;
  }
  out.push_back(' ');
  AppendOffset(&out, f.zone.offset, false);
  out.push_back(' ');
  // Zones made by ParseRFC3339 from a numeric offset have no name, so the offset stands in for the
  // abbreviation, as in "+0530 +0530".
  if (f.zone.abbrev.empty()) {
    AppendOffset(&out, f.zone.offset, false);
  } else {
    out += f.zone.abbrev;
  }
  return out;
}

std::string Time::String() const { return Text(false, true); }
std::string Time::RFC3339Nano() const { return Text(true, true); }
std::string Time::RFC3339() const { return Text(true, false); }

Time Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec,
          const Location* loc) {
  if (loc == nullptr) loc = UTCLocation();
  // Months are counted from zero for the carry, since DaysFromCivil needs 1..12: month 13 gives
  // year + 1 and month 1, month 0 gives year - 1 and month 12.
  int128 y = static_cast<int128>(year) + FloorDiv(static_cast<int128>(month) - 1, 12);
  int m = static_cast<int>(FloorMod(static_cast<int128>(month) - 1, 12)) + 1;
  // Days of the first of the month, then everything else as seconds.
  int128 days = DaysFromCivil(y, m, 1) + kZeroToUnixDays + (static_cast<int128>(day) - 1);
  int128 s = days * kSecondsPerDay + static_cast<int128>(hour) * 3600 +
             static_cast<int128>(min) * 60 + sec + FloorDiv(nsec, kNanosPerSecond);
  int32_t ns = static_cast<int32_t>(FloorMod(nsec, kNanosPerSecond));
  // s is the local wall time as seconds since the zero instant. Find the
  // offset in effect: guess with the offset at s taken as UTC, then check
  // the offset at the corrected instant (as the C library's mktime does).
  auto offset_at = [&](int128 utc) { return loc->Lookup(Clamp64(utc - kZeroToUnix)).offset; };
  // Take a zone that goes from -5h to -4h at 07:00 UTC, when clocks jump from 02:00 to 03:00. For
  // 03:30 the guess is -5h, giving 08:30 UTC, where -4h applies; 07:30 UTC also has -4h, so it is
  // taken. For 02:30, which does not exist, the second candidate 06:30 UTC has -5h and fails the
  // check, so the first, 07:30 UTC, stays.
  int off = offset_at(s);
  int128 utc = s - off;
  int off2 = offset_at(utc);
  if (off2 != off) {
    int128 utc2 = s - off2;
    if (offset_at(utc2) == off2) utc = utc2;
  }
  Time t;
  t.nsec_ = ns;
  Saturate(utc, &t.sec_, &t.nsec_);
  return t.In(loc);
}

// ---- RFC 3339 parsing ----

namespace {

// Reads exactly n digits, with no sign or spaces. The bounds check lets it be called before the
// text's length is known. *out is written only on success, and n must be small enough for an int,
// as the 2 and 4 used here are.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// ParseDuration's work: false for text that is not a duration or is out of
// range.
bool ParseDurationText(std::string_view s, Duration* out) {
  // 2^63 is the magnitude of Duration::Min(), one more than Max() can hold. It is allowed while
  // parsing, and the sign decides at the end whether it fits.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = Duration();
    return true;
  }
  if (s.empty()) return false;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return false;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap around uint64; the test
      // after it then applies the exact limit.
      if (v > (kLimit - 1) / 10) return false;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return false;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once frac is full, further digits are consumed but ignored. scale stops growing with it,
        // so frac / scale stays the right fraction.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        frac = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" fails.
    if (!pre && !post) return false;
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return false;
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ull * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ull * 1000000000;
    } else {
      return false;
    }
    if (v > kLimit / unit) return false;
    v *= unit;
    if (frac > 0) {
      // For "1.5h", v is 3600000000000 and the fraction adds 5 * (3600000000000 / 10) =
      // 1800000000000. Anything below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return false;
    }
    total += v;
    if (total > kLimit) return false;
  }
  if (neg) {
    *out = Duration::FromNanoseconds(total == kLimit ? std::numeric_limits<int64_t>::min()
                                                     : -static_cast<int64_t>(total));
    return true;
  }
  if (total > kLimit - 1) return false;
  *out = Duration::FromNanoseconds(static_cast<int64_t>(total));
  return true;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  Duration d;
  if (!ParseDurationText(text, &d)) {
    return NewError("time: invalid duration \"" + std::string(text) + "\"");
  }
  return d;
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) -> Error {
    return NewError("parsing time \"" + std::string(text) + "\" as RFC 3339: " + std::string(why));
  };
  int year, month, day, hour, min, sec;
  // The order of the tests matters: the length check comes before the first direct index, and 19
  // characters cover every fixed position up to the seconds.
  if (!Digits(text, 0, 4, &year) || text.size() < 19 || text[4] != '-' ||
      !Digits(text, 5, 2, &month) || text[7] != '-' || !Digits(text, 8, 2, &day) ||
      (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, &hour) || text[13] != ':' ||
      !Digits(text, 14, 2, &min) || text[16] != ':' || !Digits(text, 17, 2, &sec)) {
    return fail("bad format");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  // Relies on the month check above, as DaysIn indexes its table by month.
  if (day < 1 || day > DaysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (min > 59) return fail("minute out of range");
  if (sec > 59) return fail("second out of range");
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    size_t start = ++pos;
    // The weight of the first fraction digit, so ".5" gives 500000000. It falls to 1 at the ninth
    // digit and to 0 after it, which is how later digits add nothing.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nsec += (text[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("bad fraction");
  }
  if (pos >= text.size()) return fail("missing time zone");
  // The fields are first read as if they were UTC; a numeric offset is subtracted afterwards.
  Time utc_fields = Date(year, month, day, hour, min, sec, nsec, UTCLocation());
  if ((text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) return utc_fields;
  int oh, om;
  // The offset must be exactly the last six characters; checking that length first keeps the index
  // of the colon within the text.
  if ((text[pos] != '+' && text[pos] != '-') || pos + 6 != text.size() ||
      !Digits(text, pos + 1, 2, &oh) || text[pos + 3] != ':' || !Digits(text, pos + 4, 2, &om)) {
    return fail("bad time zone");
  }
  if (oh > 23 || om > 59) return fail("time zone offset out of range");
  int offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00 at +05:30 has offset
  // 19800 and becomes 06:30 UTC.
  Time t = utc_fields.Add(-offset * Second);
  // Prefer the local zone when it has this very offset at the instant.
  if (LocalLocation()->Lookup(t.Unix()).offset == offset) return t.In(LocalLocation());
  return t.In(FixedZone("", offset));
}

}  // namespace base
