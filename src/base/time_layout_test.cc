/*
 * Holds time layouts, parsing and named zones to exact expected results. Most tests walk a table
 * of cases, turning an instant into text or text into an instant. The largest runs the system's
 * date command over thousands of instants and compares its lines with FormatTime's, zone by zone.
 * Named zones come from the device's time zone database, so the tests need one, and the comparison
 * also needs /usr/bin/date and a writable /tmp.
 */
#include "base/time_layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/child_testutil.h"

namespace base {
namespace {

// ASSERT cannot be used in a function that returns a value, so a failed lookup is recorded and UTC
// stands in, which lets the caller go on.
const Location* Zone(const char* name) {
  Result<const Location*> loc = LoadLocation(name);
  EXPECT_TRUE(loc.ok()) << name;
  return loc.ok() ? *loc : UTCLocation();
}

// 2015-12-31T23:30:00.123456789Z, shown in four zones, one of them half an
// hour off the hour.
TEST(TimeLayoutTest, FormatInFourZones) {
  Time t = Date(2015, 12, 31, 23, 30, 0, 123456789, UTCLocation());
  struct Case {
    const char* zone;
    const char* layout;
    const char* want;
  } cases[] = {
      {"UTC", "Mon Jan 2 15:04:05 -0700 MST 2006", "Thu Dec 31 23:30:00 +0000 UTC 2015"},
      {"America/Los_Angeles", "Mon Jan 2 15:04:05 -0700 MST 2006",
       "Thu Dec 31 15:30:00 -0800 PST 2015"},
      {"Asia/Tokyo", "Mon Jan 2 15:04:05 -0700 MST 2006", "Fri Jan 1 08:30:00 +0900 JST 2016"},
      {"Asia/Kolkata", "Mon Jan 2 15:04:05 -0700 MST 2006", "Fri Jan 1 05:00:00 +0530 IST 2016"},
      {"UTC", "2006-01-02T15:04:05Z07:00", "2015-12-31T23:30:00Z"},
      {"Asia/Kolkata", "2006-01-02T15:04:05Z07:00", "2016-01-01T05:00:00+05:30"},
      {"America/Los_Angeles", "2006-01-02T15:04:05Z07:00", "2015-12-31T15:30:00-08:00"},
      {"Asia/Tokyo", "2006-01-02 15:04", "2016-01-01 08:30"},
      {"Asia/Kolkata", "2006-01-02", "2016-01-01"},
      {"UTC", "05.000", "00.123"},
      {"UTC", "05.999999999", "00.123456789"},
      {"Asia/Kolkata", "Monday January _2 3:4:5 PM -07:00:00 Z070000 -07 06",
       "Friday January  1 5:0:0 AM +05:30:00 +053000 +05 16"},
      {"America/Los_Angeles", "Jan 02 03PM _2006", "Dec 31 03PM _2015"},
  };
  // Kolkata adds 5:30 to 23:30 and shows 05:00 on January 1, 2016, so a day, month or year taken
  // from UTC instead of the zone shows up at once. In the last row "_2006" is an underscore and a
  // year, not the padded day "_2".
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTime(t.In(Zone(c.zone)), c.layout), c.want) << c.zone << " " << c.layout;
  }
}

TEST(TimeLayoutTest, ParseReadsBack) {
  struct Case {
    const char* layout;
    const char* value;
    Time want;
    int offset;
  } cases[] = {
      {"2006-01-02", "2015-03-04", Date(2015, 3, 4, 0, 0, 0, 0), 0},
      {"2006-01-02T15:04:05Z07:00", "2015-03-04T05:06:07+01:00", Date(2015, 3, 4, 4, 6, 7, 0),
       3600},
      {"2006-01-02T15:04:05Z07:00", "2015-03-04T05:06:07Z", Date(2015, 3, 4, 5, 6, 7, 0), 0},
      {"2006-01-02 15:04", "2015-12-31 23:30", Date(2015, 12, 31, 23, 30, 0, 0), 0},
      {"05.000", "05.123", Date(0, 1, 1, 0, 0, 5, 123000000), 0},
      {"Mon Jan 2 15:04:05 -0700 MST 2006", "Fri Jan 1 05:00:00 +0530 IST 2016",
       Date(2015, 12, 31, 23, 30, 0, 0), 19800},
      {"3:04PM", "11:15PM", Date(0, 1, 1, 23, 15, 0, 0), 0},
      {"15:04:05", "01:02:03.25", Date(0, 1, 1, 1, 2, 3, 250000000), 0},
  };
  // The value may carry a fraction the layout does not name: "03.25" under "05" gives 3 s and
  // 250000000 ns.
  for (const Case& c : cases) {
    Result<Time> t = ParseTime(c.layout, c.value);
    ASSERT_TRUE(t.ok()) << c.value << ": " << t.error().ToString();
    EXPECT_TRUE(t->Equal(c.want)) << c.value << " -> " << t->String();
    // Equal compares instants alone, so the offset, in seconds east of UTC, needs its own check.
    EXPECT_EQ(t->Zone().offset, c.offset) << c.value;
  }
}

TEST(TimeLayoutTest, ParseFailures) {
  struct Case {
    const char* layout;
    const char* value;
    const char* want;
  } cases[] = {
      {"2006-01-02", "2015/03/04",
       "parsing time \"2015/03/04\" as \"2006-01-02\": cannot parse \"/03/04\" as \"-\""},
      {"2015-03-04", "2006-01-02",
       "parsing time \"2006-01-02\" as \"2015-03-04\": cannot parse \"-01-02\" as \"5\""},
      {"2006-01-02", "2015-02-30", "parsing time \"2015-02-30\": day out of range"},
      {"2006-01-02", "2015-13-01", "parsing time \"2015-13-01\": month out of range"},
      {"2006", "2015x", "parsing time \"2015x\": extra text: \"x\""},
  };
  // The layout "2015-03-04" does not begin with a year but with "2" (day), "01" (month) and "5"
  // (second). From "2006-01-02" the first two take "20" and "06", and "5" then meets "-01-02", the
  // part the error quotes.
  for (const Case& c : cases) {
    Result<Time> t = ParseTime(c.layout, c.value);
    ASSERT_FALSE(t.ok()) << c.value;
    EXPECT_EQ(t.error().ToString(), c.want);
  }
}

TEST(TimeLayoutTest, LoadLocationOnlyKnownNames) {
  EXPECT_EQ(*LoadLocation(""), UTCLocation());
  EXPECT_EQ(*LoadLocation("UTC"), UTCLocation());
  EXPECT_EQ(*LoadLocation("Local"), LocalLocation());
  // Locations are compared by address, so a second lookup must return the same object.
  EXPECT_EQ(*LoadLocation("Asia/Tokyo"), *LoadLocation("Asia/Tokyo"));
  // Read as a path, "Asia/../Asia/Tokyo" would lead to a real zone; a name has to match exactly,
  // down to a trailing newline.
  for (const char* bad : {"Mars/Olympus", "../../../../etc/passwd", "/etc/localtime",
                          "Asia/../Asia/Tokyo", "Asia/Tokyo\n"}) {
    Result<const Location*> loc = LoadLocation(bad);
    ASSERT_FALSE(loc.ok()) << bad;
    EXPECT_EQ(loc.error().ToString(), std::string("unknown time zone ") + bad);
  }
}

// Instants from 1901 to 2199, about every nine days at shifting hours, and
// the seconds around the changes of clocks in March and November of the
// years after 2037 (at 2:00 in New York).
std::vector<int64_t> InstantsToCompare() {
  std::vector<int64_t> out;
  const int64_t start = Date(1901, 1, 1, 0, 0, 0, 0, UTCLocation()).Unix();
  const int64_t end = Date(2200, 1, 1, 0, 0, 0, 0, UTCLocation()).Unix();
  // The extra 1 h 7 min moves the samples around the clock in about 21 steps.
  for (int64_t t = start; t < end; t += 9 * 86400 + 3600 + 7 * 60) out.push_back(t);
  for (int year = 2038; year < 2200; year += 7) {
    for (int month : {3, 11}) {
      // Days 1 to 14 hold both the second Sunday of March and the first Sunday of November, when
      // New York changes its clocks.
      for (int day = 1; day <= 14; ++day) {
        // 2:00 in New York is 07:00 UTC on standard time (March) and 06:00 UTC on summer time
        // (November); t - 1 and t lie on either side of the change.
        for (int hour : {6, 7}) {
          int64_t t = Date(year, month, day, hour, 0, 0, 0, UTCLocation()).Unix();
          out.push_back(t - 1);
          out.push_back(t);
        }
      }
    }
  }
  return out;
}

// The C library's answer, from the same zone files, is the reference: it
// applies the rule at the end of each file after the file's last
// transition.
TEST(TimeLayoutTest, ZonesAgreeWithTheCLibraryFrom1901To2199) {
  const std::vector<int64_t> instants = InstantsToCompare();
  char path[] = "/tmp/time_layout_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string input;
  for (int64_t t : instants) input += "@" + std::to_string(t) + "\n";
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  // With and without summer time; summer time in the southern half, below
  // standard time (Dublin), changing at negative (Nuuk) and late (Jerusalem)
  // times of day; offsets of quarter and half hours.
  for (const char* zone :
       {"America/New_York", "Europe/London", "Europe/Dublin", "Australia/Sydney", "Asia/Tokyo",
        "America/Sao_Paulo", "Pacific/Chatham", "Asia/Kolkata", "America/St_Johns", "America/Nuuk",
        "Asia/Jerusalem", "Africa/Casablanca"}) {
    SCOPED_TRACE(zone);
    const Location* loc = Zone(zone);
    // date -f prints one line for each input line, in order, so line i belongs to instants[i]. Its
    // format must spell the same fields as the FormatTime layout below.
    testing::ChildResult want = testing::RunChild(
        "/usr/bin/date", {"-f", path, "+%Y-%m-%d %H:%M:%S %z %Z"}, {std::string("TZ=") + zone});
    ASSERT_TRUE(WIFEXITED(want.status) && WEXITSTATUS(want.status) == 0);
    ASSERT_EQ(want.lines.size(), instants.size());
    int wrong = 0;
    for (size_t i = 0; i < instants.size(); ++i) {
      std::string got =
          FormatTime(FromUnix(instants[i], 0).In(loc), "2006-01-02 15:04:05 -0700 MST");
      // Every mismatch is counted, but only the first five in a zone are printed.
      if (got != want.lines[i] && ++wrong <= 5) {
        ADD_FAILURE() << "@" << instants[i] << ": " << got << ", the C library " << want.lines[i];
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  unlink(path);
}

// Noon UTC in July is 12 - 4 = 08 in New York and 12 + 10 = 22 in Sydney; in January the offsets
// are -5 and +11, giving 07 and 23.
TEST(TimeLayoutTest, SummerTimeAfter2037) {
  Result<Time> t = ParseTime(kLayoutRFC3339, "2038-07-01T12:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatTime(t->In(Zone("America/New_York")), "15 MST"), "08 EDT");
  EXPECT_EQ(FormatTime(t->In(Zone("Australia/Sydney")), "15 MST"), "22 AEST");
  Result<Time> jan = ParseTime(kLayoutRFC3339, "2150-01-15T12:00:00Z");
  ASSERT_TRUE(jan.ok());
  EXPECT_EQ(FormatTime(jan->In(Zone("Australia/Sydney")), "15 MST"), "23 AEDT");
  EXPECT_EQ(FormatTime(jan->In(Zone("America/New_York")), "15 MST"), "07 EST");
}

}  // namespace
}  // namespace base
