/*
 * Pins down the arithmetic, calendar fields and text forms of durations and times, with most
 * weight on the ends of their 64-bit ranges, where results must clamp instead of wrapping around.
 * Times are built from seconds since year 1, from Unix seconds or from calendar fields, and the
 * tests check that these routes agree. Comparing two times ignores their zones, so zone handling
 * is checked through text, offsets or location pointers. The local-zone tests change the TZ
 * variable of the whole process and put it back afterwards.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace base {
namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// Below one second a single unit with a fraction is used; from one second up the text runs from
// the largest unit needed down to seconds, zeros included, as in "1h0m0s". 4 min + 5001 ms gives
// "4m5.001s". Min is one nanosecond further from zero than Max, so its digits cannot be had by
// negating it in 64 bits.
TEST(DurationTest, Text) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(), "0s"},
      {Nanosecond, "1ns"},
      {1100 * Nanosecond, "1.1µs"},
      {1500 * Nanosecond, "1.5µs"},
      {2200 * Microsecond, "2.2ms"},
      {1500 * Microsecond, "1.5ms"},
      {999999999 * Nanosecond, "999.999999ms"},
      {Second, "1s"},
      {1500 * Millisecond, "1.5s"},
      {-1500 * Millisecond, "-1.5s"},
      {-2 * Microsecond, "-2µs"},
      {90 * Second, "1m30s"},
      {4 * Minute + 5001 * Millisecond, "4m5.001s"},
      {8 * Minute + Nanosecond, "8m0.000000001s"},
      {Hour, "1h0m0s"},
      {Hour + 2 * Minute + 3500 * Millisecond, "1h2m3.5s"},
      {Duration::Max(), "2562047h47m16.854775807s"},
      {Duration::Min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.String(), c.want) << c.d.Nanoseconds();
}

TEST(DurationTest, ParseReadsWhatStringWrites) {
  for (Duration d : {Duration(), Nanosecond, 1500 * Microsecond, -90 * Second,
                     Duration::FromNanoseconds(3723500000000), Duration::Max(), Duration::Min()}) {
    Result<Duration> back = ParseDuration(d.String());
    ASSERT_TRUE(back.ok()) << d.String();
    EXPECT_EQ(*back, d);
  }
  // A number needs a unit and a sign may stand only in front. The last value is one nanosecond
  // above Max, though the same digits with a minus sign are Min and parse in the loop above.
  for (const char* bad : {"", "1", "1x", ".s", "-", "1h-2m", "2562047h47m16.854775808s"}) {
    EXPECT_EQ(ParseDuration(bad).error().ToString(),
              std::string("time: invalid duration \"") + bad + "\"");
  }
}

TEST(DurationTest, ArithmeticSaturatesAndRounds) {
  EXPECT_EQ(Duration::Max() + Nanosecond, Duration::Max());
  EXPECT_EQ(Duration::Min() - Nanosecond, Duration::Min());
  // The exact result, 2^63 ns, is one more than 64 bits can hold, so it clamps to Max; the same
  // holds for Min / -1 and Min.Abs() below.
  EXPECT_EQ(-Duration::Min(), Duration::Max());
  EXPECT_EQ(Duration::Max() * 2, Duration::Max());
  EXPECT_EQ(Duration::Max() * -2, Duration::Min());
  EXPECT_EQ(Duration::Min() / -1, Duration::Max());
  // Dividing by a Duration gives a plain count, which clamps like a Duration does.
  EXPECT_EQ(Duration::Min() / Duration::FromNanoseconds(-1), kMax64);
  // In plain int64_t arithmetic this remainder is undefined behaviour, so it needs a case of its
  // own.
  EXPECT_EQ(Duration::Min() % Duration::FromNanoseconds(-1), Duration());
  // Division by zero gives the largest value instead of trapping.
  EXPECT_EQ(Second / 0, Duration::Max());
  EXPECT_EQ(Duration::Min().Abs(), Duration::Max());
  EXPECT_EQ((90 * Minute) / Hour, 1);
  EXPECT_DOUBLE_EQ((1500 * Millisecond).Seconds(), 1.5);
  EXPECT_DOUBLE_EQ((90 * Minute).Hours(), 1.5);
  EXPECT_EQ((1500 * Millisecond).Milliseconds(), 1500);

  // Truncate goes toward zero, while Round takes the nearest multiple and sends halves away from
  // zero: 1.5 s becomes 2 s, -1.5 s becomes -2 s and 1.499 s becomes 1 s.
  EXPECT_EQ((1500 * Millisecond).Truncate(Second), Second);
  EXPECT_EQ((-1500 * Millisecond).Truncate(Second), -Second);
  EXPECT_EQ((1500 * Millisecond).Round(Second), 2 * Second);
  EXPECT_EQ((-1500 * Millisecond).Round(Second), -2 * Second);
  EXPECT_EQ((1499 * Millisecond).Round(Second), Second);
  // 47 minutes past the hour would round up to 2562048h, which is out of range, so the result
  // stays at Max.
  EXPECT_EQ(Duration::Max().Round(Hour), Duration::Max());
  EXPECT_EQ(Duration::Min().Round(Hour), Duration::Min());
  // A zero unit leaves the value unchanged.
  EXPECT_EQ(Second.Round(Duration()), Second);
  EXPECT_EQ(Duration::FromChrono(std::chrono::hours(1)), Hour);
  // The count of hours fits in its own type but overflows once turned into nanoseconds, so the
  // conversion has to clamp.
  EXPECT_EQ(Duration::FromChrono(std::chrono::hours::max()), Duration::Max());
}

TEST(TimeTest, ZeroValue) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(t.RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.Unix(), -62135596800);
  EXPECT_EQ(t.Weekday(), 1);  // a Monday
  // Two origins are in play: the zero Time is the start of year 1, and Unix time 0 lies
  // 62135596800 seconds later.
  EXPECT_TRUE(FromSecondsSinceZero(0, 0).IsZero());
  EXPECT_FALSE(FromUnix(0, 0).IsZero());
  EXPECT_EQ(FromUnix(-62135596800, 0), t);
}

TEST(TimeTest, Text) {
  const Location* mst = FixedZone("MST", -7 * 3600);
  const Location* ist = FixedZone("IST", 5 * 3600 + 30 * 60);
  struct Case {
    Time t;
    const char* str;
    const char* rfc;
  } cases[] = {
      {FromUnix(0, 0), "1970-01-01 00:00:00 +0000 UTC", "1970-01-01T00:00:00Z"},
      {FromUnix(1136239445, 123456000), "2006-01-02 22:04:05.123456 +0000 UTC",
       "2006-01-02T22:04:05.123456Z"},
      {FromUnix(1136239445, 123456000).In(mst), "2006-01-02 15:04:05.123456 -0700 MST",
       "2006-01-02T15:04:05.123456-07:00"},
      {FromUnix(1136239445, 1).In(ist), "2006-01-03 03:34:05.000000001 +0530 IST",
       "2006-01-03T03:34:05.000000001+05:30"},
      {FromUnix(0, 0).In(FixedZone("", 3600)), "1970-01-01 01:00:00 +0100 +0100",
       "1970-01-01T01:00:00+01:00"},
      {FromUnix(-1, 0), "1969-12-31 23:59:59 +0000 UTC", "1969-12-31T23:59:59Z"},
      {FromUnix(0, -1), "1969-12-31 23:59:59.999999999 +0000 UTC",
       "1969-12-31T23:59:59.999999999Z"},
      {Date(10000, 1, 1, 0, 0, 0, 0), "10000-01-01 00:00:00 +0000 UTC", "10000-01-01T00:00:00Z"},
      {Date(-1, 12, 31, 0, 0, 0, 0), "-0001-12-31 00:00:00 +0000 UTC", "-0001-12-31T00:00:00Z"},
      // The ends of the range a peer can send.
      {FromSecondsSinceZero(kMax64, 999999999), "292277024627-12-06 15:30:07.999999999 +0000 UTC",
       "292277024627-12-06T15:30:07.999999999Z"},
      {FromSecondsSinceZero(kMin64, 0), "-292277024626-01-27 08:29:52 +0000 UTC",
       "-292277024626-01-27T08:29:52Z"},
  };
  // 1136239445 is 22:04:05 UTC, so seven hours west it reads 15:04:05. Trailing zeros of the
  // fraction are dropped, years are padded to four digits behind any minus sign, and a zone
  // without a name shows its offset twice, as "+0100 +0100".
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.String(), c.str);
    EXPECT_EQ(c.t.RFC3339Nano(), c.rfc);
  }
  EXPECT_EQ(FromUnix(1136239445, 123456000).In(mst).RFC3339(), "2006-01-02T15:04:05-07:00");
  // The same name and offset give the same pointer, so locations can be compared by address.
  EXPECT_EQ(FixedZone("MST", -7 * 3600), mst);
}

TEST(TimeTest, CalendarFields) {
  Time t = Date(2024, 2, 29, 13, 14, 15, 16);
  EXPECT_EQ(t.Year(), 2024);
  EXPECT_EQ(t.Month(), 2);
  EXPECT_EQ(t.Day(), 29);
  EXPECT_EQ(t.Hour(), 13);
  EXPECT_EQ(t.Minute(), 14);
  EXPECT_EQ(t.Second(), 15);
  EXPECT_EQ(t.Nanosecond(), 16);
  EXPECT_EQ(t.Weekday(), 4);  // Thursday
  // 31 days of January and 29 of February make 60.
  EXPECT_EQ(t.YearDay(), 60);
  EXPECT_EQ(Date(2024, 12, 31, 0, 0, 0, 0).YearDay(), 366);
  // 1900 is divisible by 100 but not by 400, so it is no leap year.
  EXPECT_EQ(Date(1900, 12, 31, 0, 0, 0, 0).YearDay(), 365);
  // Out-of-range fields are normalised.
  EXPECT_EQ(Date(2023, 13, 1, 0, 0, 0, 0), Date(2024, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Date(2023, 2, 29, 0, 0, 0, 0), Date(2023, 3, 1, 0, 0, 0, 0));
  EXPECT_EQ(Date(2000, 1, 1, 0, 0, -1, 0), Date(1999, 12, 31, 23, 59, 59, 0));
  EXPECT_EQ(Date(2000, 1, 1, 0, 0, 0, -1), FromUnix(946684800, -1));
  // Fields in a zone: the same instant, other wall-clock fields.
  Time ny = Date(2006, 1, 2, 15, 4, 5, 0, FixedZone("MST", -7 * 3600));
  // The fields are read as wall-clock time in the zone: 15:04:05 at -7 h is 22:04:05 UTC.
  EXPECT_EQ(ny.Unix(), 1136239445);
  EXPECT_EQ(ny.Hour(), 15);
  EXPECT_EQ(ny.UTC().Hour(), 22);
  // Round trip through fields at the ends of the range.
  for (Time e : {FromSecondsSinceZero(kMax64, 999999999), FromSecondsSinceZero(kMin64, 0)}) {
    EXPECT_EQ(Date(e.Year(), e.Month(), e.Day(), e.Hour(), e.Minute(), e.Second(), e.Nanosecond()),
              e);
  }
}

TEST(TimeTest, ArithmeticSaturates) {
  Time max = FromSecondsSinceZero(kMax64, 999999999);
  Time min = FromSecondsSinceZero(kMin64, 0);
  EXPECT_EQ(max.Add(Nanosecond), max);
  EXPECT_EQ(min.Add(-Nanosecond), min);
  EXPECT_EQ(max.Sub(min), Duration::Max());
  EXPECT_EQ(min.Sub(max), Duration::Min());
  // Unix time is the stored count minus 62135596800, which would fall below the 64-bit range here
  // and clamps; for max the subtraction fits and is exact.
  EXPECT_EQ(min.Unix(), kMin64);
  EXPECT_EQ(max.Unix(), kMax64 - 62135596800);
  // Nanoseconds since 1970 fit in 64 bits only from 1677 to 2262, so the years 3000 and 1 clamp to
  // the two ends.
  EXPECT_EQ(Date(3000, 1, 1, 0, 0, 0, 0).UnixNano(), kMax64);
  EXPECT_EQ(Time().UnixNano(), kMin64);
  // Carries between seconds and nanoseconds.
  EXPECT_EQ(FromSecondsSinceZero(5, -1), FromSecondsSinceZero(4, 999999999));
  // The extra second carried out of the nanoseconds no longer fits, so the whole time clamps,
  // nanoseconds included.
  EXPECT_EQ(FromSecondsSinceZero(kMax64, 1000000000), max);
  EXPECT_EQ(FromUnix(kMax64, 0), max);

  Time a = FromUnix(100, 900000000);
  Time b = a.Add(200 * Millisecond);
  // 100.9 s + 0.2 s carries into the seconds and gives 101.1 s.
  EXPECT_EQ(b, FromUnix(101, 100000000));
  EXPECT_EQ(b.Sub(a), 200 * Millisecond);
  EXPECT_EQ(a.Sub(b), -200 * Millisecond);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(a.UnixMilli(), 100900);
  EXPECT_EQ(FromUnixNano(-1).UnixNano(), -1);
  // Equality ignores the zone.
  EXPECT_TRUE(a.Equal(a.In(FixedZone("X", 3600))));
}

// Runs the body with TZ set to a POSIX rule (no zone database needed).
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    // Copied into a string because the setenv call below may invalidate the pointer from getenv.
    if (old) old_ = old;
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    // Makes the C library read TZ again; a change to the variable alone need not be noticed.
    tzset();
  }
  void TearDown() override {
    // An empty optional means TZ was not set at all, which differs from set to an empty string.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> old_;
};

TEST_F(LocalZoneTest, OffsetAndAbbreviationFollowTheRules) {
  Time winter = Date(2024, 1, 15, 12, 0, 0, 0, LocalLocation());
  Time summer = Date(2024, 7, 15, 12, 0, 0, 0, LocalLocation());
  EXPECT_EQ(winter.String(), "2024-01-15 12:00:00 -0500 EST");
  EXPECT_EQ(summer.String(), "2024-07-15 12:00:00 -0400 EDT");
  EXPECT_EQ(summer.RFC3339Nano(), "2024-07-15T12:00:00-04:00");
  // July falls under summer time, so noon is read at -4 h and is 16:00 UTC; January's noon uses -5
  // h.
  EXPECT_EQ(summer.UTC().Hour(), 16);
  EXPECT_EQ(FromUnix(0, 0).Local().String(), "1969-12-31 19:00:00 -0500 EST");
  EXPECT_EQ(Now().location(), LocalLocation());
  // Beyond the C library's range the local zone shows as UTC.
  EXPECT_EQ(FromSecondsSinceZero(kMax64, 0).Local().Zone().abbrev, "UTC");
}

TEST_F(LocalZoneTest, ParseRFC3339PrefersTheLocalZone) {
  Result<Time> t = ParseRFC3339("2024-07-15T12:00:00-04:00");
  ASSERT_TRUE(t.ok());
  // Summer time in this zone is -04:00 on that date, so the result carries the local zone and can
  // show "EDT", which the offset alone does not give.
  EXPECT_EQ(t->location(), LocalLocation());
  EXPECT_EQ(t->String(), "2024-07-15 12:00:00 -0400 EDT");
}

TEST(TimeTest, ParseRFC3339) {
  struct Good {
    const char* in;
    Time want;
    const char* back;  // RFC3339Nano of the result
  } good[] = {
      {"2006-01-02T15:04:05Z", FromUnix(1136214245, 0), "2006-01-02T15:04:05Z"},
      {"2006-01-02t15:04:05z", FromUnix(1136214245, 0), "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.999999999-07:00", FromUnix(1136239445, 999999999),
       "2006-01-02T15:04:05.999999999-07:00"},
      {"1985-04-12T23:20:50.52+05:30", FromUnix(482176250, 520000000),
       "1985-04-12T23:20:50.52+05:30"},
      {"2000-02-29T00:00:00.1234567891Z", FromUnix(951782400, 123456789),
       "2000-02-29T00:00:00.123456789Z"},
      {"0001-01-01T00:00:00Z", Time(), "0001-01-01T00:00:00Z"},
  };
  for (const Good& g : good) {
    Result<Time> t = ParseRFC3339(g.in);
    ASSERT_TRUE(t.ok()) << g.in << ": " << t.error().ToString();
    // This compares the instant only; the text below also shows that the offset was kept.
    // Lower-case "t" and "z" come back in upper case, and a tenth fraction digit is cut off.
    EXPECT_EQ(*t, g.want) << g.in;
    EXPECT_EQ(t->RFC3339Nano(), g.back) << g.in;
  }
  const char* bad[] = {
      "",
      "2006-01-02",
      "2006-01-02 15:04:05Z",
      "2006-13-02T15:04:05Z",
      "2006-02-29T15:04:05Z",
      "2006-01-02T24:00:00Z",
      "2006-01-02T15:60:00Z",
      "2006-01-02T15:04:60Z",
      "2006-01-02T15:04:05",
      "2006-01-02T15:04:05.Z",
      "2006-01-02T15:04:05+07",
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05Zjunk",
      "20x6-01-02T15:04:05Z",
  };
  // The list covers missing parts, fields out of range, a day the month does not have, a point
  // without digits, offsets without minutes or of 24 hours, and text after the end. Second 60 is
  // refused too, so leap seconds do not parse.
  for (const char* b : bad) {
    Result<Time> t = ParseRFC3339(b);
    EXPECT_FALSE(t.ok()) << b;
  }
  EXPECT_EQ(ParseRFC3339("2006-13-02T15:04:05Z").error().ToString(),
            "parsing time \"2006-13-02T15:04:05Z\" as RFC 3339: month out of range");
}

}  // namespace
}  // namespace base
