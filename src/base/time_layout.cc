/*
 * Formats and parses times by a layout that spells out a sample date ("2006-01-02 15:04:05"), and
 * builds time zones from the system's zone database. Both directions cut the layout into pieces
 * with the same scanner: each round takes a literal prefix and one element, then goes on with the
 * rest of the layout. Formatting appends text for each piece, while parsing consumes the value in
 * step, collects the fields and settles the zone once the layout is used up. Zones loaded by name
 * ask the database first and turn to the rule in the zone file's footer for instants past the last
 * listed transition.
 */
#include "base/time_layout.h"

#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fmt.h"

namespace base {
namespace {

// The elements a layout may hold; kNone marks a piece with literal text only. The order matters
// for the zone elements: FormatTime tells the "Z" forms from the "-" forms by the range kISO8601TZ
// to kISO8601ColonSecondsTZ, so those five must stay together.
enum Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTZ,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout: the literal text before an element, the element and what follows it.
// The views point into the layout handed to NextStdChunk, so that text must outlive the chunk.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int digits = 0;  // fraction digits
  std::string_view elem;
  std::string_view suffix;
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the leftmost element of the layout by trying each position in turn. Where one spelling
// begins another, the longer is tested first: "January" before "Jan", "2006" before "2",
// "-07:00:00" before "-07:00". With the tests swapped, the short form would win and the remaining
// letters or digits would become literal text. A layout without an element comes back whole as the
// prefix, with kNone and an empty suffix, which ends the callers' loops.
Chunk NextStdChunk(std::string_view layout) {
  auto make = [&](size_t i, Std std, size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.elem = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  for (size_t i = 0; i < layout.size(); ++i) {
    std::string_view rest = layout.substr(i);
    switch (layout[i]) {
      case 'J':
        if (rest.starts_with("January")) return make(i, kLongMonth, 7);
        // A lower-case letter after "Jan" means an ordinary word, so "Janet" stays literal text.
        // The same test guards "Mon" below, as in "Money".
        if (rest.starts_with("Jan") && !StartsWithLower(rest.substr(3))) return make(i, kMonth, 3);
        break;
      case 'M':
        if (rest.starts_with("Monday")) return make(i, kLongWeekDay, 6);
        if (rest.starts_with("Mon") && !StartsWithLower(rest.substr(3))) {
          return make(i, kWeekDay, 3);
        }
        if (rest.starts_with("MST")) return make(i, kTZ, 3);
        break;
      case '0':
        // The second digit picks the element from the table: "01" has index 0 and is the month,
        // "06" has index 5 and is the two-digit year. A '0' followed by another character is
        // literal.
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          static constexpr Std k0x[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                        kZeroMinute, kZeroSecond, kYear};
          return make(i, k0x[rest[1] - '1'], 2);
        }
        break;
      case '1':
        if (rest.starts_with("15")) return make(i, kHour, 2);
        return make(i, kNumMonth, 1);
      case '2':
        if (rest.starts_with("2006")) return make(i, kLongYear, 4);
        return make(i, kDay, 1);
      case '_':
        // A blank-padded day takes both characters, "_2". The return for a year starts one
        // position later, so that the underscore falls into the prefix.
        if (rest.size() >= 2 && rest[1] == '2') {
          // "_2006" is a literal '_' and the year.
          if (rest.substr(1).starts_with("2006")) return make(i + 1, kLongYear, 4);
          return make(i, kUnderDay, 2);
        }
        break;
      case '3':
        return make(i, kHour12, 1);
      case '4':
        return make(i, kMinute, 1);
      case '5':
        return make(i, kSecond, 1);
      case 'P':
        if (rest.starts_with("PM")) return make(i, kPM, 2);
        break;
      case '-':
        if (rest.starts_with("-07:00:00")) return make(i, kNumColonSecondsTZ, 9);
        if (rest.starts_with("-070000")) return make(i, kNumSecondsTZ, 7);
        if (rest.starts_with("-07:00")) return make(i, kNumColonTZ, 6);
        if (rest.starts_with("-0700")) return make(i, kNumTZ, 5);
        if (rest.starts_with("-07")) return make(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (rest.starts_with("Z07:00:00")) return make(i, kISO8601ColonSecondsTZ, 9);
        if (rest.starts_with("Z070000")) return make(i, kISO8601SecondsTZ, 7);
        if (rest.starts_with("Z07:00")) return make(i, kISO8601ColonTZ, 6);
        if (rest.starts_with("Z0700")) return make(i, kISO8601TZ, 5);
        if (rest.starts_with("Z07")) return make(i, kISO8601ShortTZ, 3);
        break;
      case '.':
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          char ch = rest[1];
          size_t j = 1;
          while (j < rest.size() && rest[j] == ch) ++j;
          // A run of equal digits counts as a fraction only if no other digit follows: ".000"
          // gives j = 4 and 3 digits, while ".001" is no fraction, and the scan goes on with the
          // character after the point.
          if (!IsDigitAt(rest, j)) {
            Chunk c = make(i, ch == '0' ? kFracSecond0 : kFracSecond9, j);
            c.digits = static_cast<int>(j - 1);
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  Chunk c;
  c.prefix = layout;
  return c;
}

// Indexed by weekday with Sunday as 0; the months below are indexed by month minus 1. The short
// names are the first three letters of these, both when formatting and when parsing.
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kLongMonths[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

// Pads with zeros to width digits, not counting the sign: -5 with width 4 gives "-0005". A width
// of 0 means no padding, and longer numbers are never cut.
void AppendInt(std::string* b, int64_t x, int width) {
  bool neg = x < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
  // counterpart does not fit the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  std::string digits = std::to_string(u);
  if (neg) b->push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) b->push_back('0');
  b->append(digits);
}

// Writes the point and the first digits of the nanoseconds, cutting rather than rounding. With
// trim, trailing zeros go too, and a fraction of zeros alone leaves out the point as well:
// 120000000 with 3 digits gives ".120", or ".12" when trimmed.
void AppendFrac(std::string* b, int nsec, int digits, bool trim) {
  std::string d = std::to_string(nsec);
  // Leading zeros bring the text to nine places, so that 5000000 becomes "005000000" and reads as
  // .005. This needs nsec between 0 and 999999999; a longer text or a sign could make the count
  // wrap.
  d.insert(0, 9 - d.size(), '0');
  if (digits > 9) digits = 9;
  d.resize(static_cast<size_t>(digits));
  if (trim) {
    while (!d.empty() && d.back() == '0') d.pop_back();
    if (d.empty()) return;
  }
  b->push_back('.');
  b->append(d);
}

}  // namespace

// Takes the fields and the zone from t once, then rewrites the layout piece by piece. Text that is
// no element is copied as it stands, so a layout cannot fail.
std::string FormatTime(const Time& t, std::string_view layout) {
  std::string b;
  int64_t year = t.Year();
  int month = t.Month(), day = t.Day(), hour = t.Hour(), min = t.Minute(), sec = t.Second();
  Location::Zone zone = t.Zone();
  while (!layout.empty()) {
    Chunk c = NextStdChunk(layout);
    b.append(c.prefix);
    // The prefix is already appended here, so literal text after the last element is kept.
    if (c.std == kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case kYear:
        AppendInt(&b, (year < 0 ? -year : year) % 100, 2);
        break;
      case kLongYear:
        AppendInt(&b, year, 4);
        break;
      case kMonth:
        b.append(std::string_view(kLongMonths[month - 1]).substr(0, 3));
        break;
      case kLongMonth:
        b.append(kLongMonths[month - 1]);
        break;
      case kNumMonth:
        AppendInt(&b, month, 0);
        break;
      case kZeroMonth:
        AppendInt(&b, month, 2);
        break;
      case kWeekDay:
        b.append(std::string_view(kLongDays[t.Weekday()]).substr(0, 3));
        break;
      case kLongWeekDay:
        b.append(kLongDays[t.Weekday()]);
        break;
      case kDay:
        AppendInt(&b, day, 0);
        break;
      case kUnderDay:
        if (day < 10) b.push_back(' ');
        AppendInt(&b, day, 0);
        break;
      case kZeroDay:
        AppendInt(&b, day, 2);
        break;
      case kHour:
        AppendInt(&b, hour, 2);
        break;
      case kHour12:
      case kZeroHour12: {
        // Hours 0 and 12 both leave the remainder 0 and are shown as 12; hour 13 is shown as 1.
        int hr = hour % 12;
        if (hr == 0) hr = 12;
        AppendInt(&b, hr, c.std == kZeroHour12 ? 2 : 0);
        break;
      }
      case kMinute:
        AppendInt(&b, min, 0);
        break;
      case kZeroMinute:
        AppendInt(&b, min, 2);
        break;
      case kSecond:
        AppendInt(&b, sec, 0);
        break;
      case kZeroSecond:
        AppendInt(&b, sec, 2);
        break;
      case kPM:
        b.append(hour >= 12 ? "PM" : "AM");
        break;
      case kISO8601TZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumSecondsTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumColonSecondsTZ: {
        bool iso = c.std >= kISO8601TZ && c.std <= kISO8601ColonSecondsTZ;
        // Only the "Z" forms shorten a zero offset to the letter; the "-" forms write it out as
        // "+00" with its minutes.
        if (iso && zone.offset == 0) {
          b.push_back('Z');
          break;
        }
        // The offset is split into whole minutes and, through abs_sec, the leftover seconds: 19800
        // gives 330 minutes, written as 05 and 30. Only the forms with seconds show the leftover;
        // the others drop it.
        int offset_min = zone.offset / 60;
        int abs_sec = zone.offset < 0 ? -zone.offset : zone.offset;
        if (offset_min < 0) {
          b.push_back('-');
          offset_min = -offset_min;
        } else {
          b.push_back('+');
        }
        AppendInt(&b, offset_min / 60, 2);
        bool colon = c.std == kISO8601ColonTZ || c.std == kNumColonTZ ||
                     c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ;
        bool seconds = c.std == kISO8601SecondsTZ || c.std == kNumSecondsTZ ||
                       c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ;
        if (colon) b.push_back(':');
        if (c.std != kNumShortTZ && c.std != kISO8601ShortTZ) AppendInt(&b, offset_min % 60, 2);
        if (seconds) {
          if (colon) b.push_back(':');
          AppendInt(&b, abs_sec % 60, 2);
        }
        break;
      }
      case kTZ:
        // A zone without an abbreviation is written as a numeric offset in hours and minutes, such
        // as "+0530".
        if (!zone.abbrev.empty()) {
          b.append(zone.abbrev);
        } else {
          int m = zone.offset / 60;
          if (m < 0) {
            b.push_back('-');
            m = -m;
          } else {
            b.push_back('+');
          }
          AppendInt(&b, m / 60, 2);
          AppendInt(&b, m % 60, 2);
        }
        break;
      case kFracSecond0:
      case kFracSecond9:
        AppendFrac(&b, t.Nanosecond(), c.digits, c.std == kFracSecond9);
        break;
      case kNone:
        break;
    }
  }
  return b;
}

namespace {

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches the literal prefix; blanks in the layout match runs of blanks.
bool Skip(std::string_view* value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A blank in the layout also matches the end of the value, but not another character. Both
      // runs of blanks are then dropped whole, so their lengths need not agree.
      if (!value->empty() && (*value)[0] != ' ') return false;
      prefix = CutSpace(prefix);
      *value = CutSpace(*value);
      continue;
    }
    if (value->empty() || (*value)[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value->remove_prefix(1);
  }
  return true;
}

// Reads one or two digits and never more: "123" gives 12 and leaves "3". With fixed, a single
// digit is refused. On failure neither the value nor out is changed.
bool GetNum(std::string_view* s, bool fixed, int* out) {
  if (!IsDigitAt(*s, 0)) return false;
  if (!IsDigitAt(*s, 1)) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

// Finds the first name that begins the value, ignoring ASCII case, and consumes it. A len of 0
// compares whole names, otherwise only their first len letters. The result counts from 0, and a
// failure leaves value and out alone.
bool Lookup(const char* const* names, int n, size_t len, std::string_view* value, int* out) {
  for (int i = 0; i < n; ++i) {
    std::string_view name(names[i]);
    if (len) name = name.substr(0, len);
    if (value->size() >= name.size()) {
      bool eq = true;
      for (size_t j = 0; j < name.size() && eq; ++j) {
        char a = (*value)[j], b = name[j];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        eq = a == b;
      }
      if (eq) {
        value->remove_prefix(name.size());
        *out = i;
        return true;
      }
    }
  }
  return false;
}

// The length of a zone abbreviation at the front of value, 0 when none.
size_t ParseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.starts_with("ChST") || value.starts_with("MeST")) return 4;
  // "GMT" may carry a sign and one or two digits, as in "GMT+3" with length 5. A sign without
  // digits is not counted, so "GMT+" gives 3 and the sign stays in the value.
  if (value.starts_with("GMT")) {
    size_t n = 3;
    if (n < value.size() && (value[n] == '+' || value[n] == '-')) {
      size_t m = n + 1;
      while (IsDigitAt(value, m) && m < n + 3) ++m;
      if (m > n + 1) n = m;
    }
    return n;
  }
  // Zones without letters go by their offset, a sign with up to four digits such as "+03" or
  // "+0530".
  if (value[0] == '+' || value[0] == '-') {
    size_t m = 1;
    while (IsDigitAt(value, m) && m < 5) ++m;
    return m > 1 ? m : 0;
  }
  // Counts up to six capitals, one more than the longest name accepted, so that a run of six or
  // more is refused instead of being cut to five.
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return value[3] == 'T' || value.starts_with("WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// Checks a day against its month by the Gregorian leap rule: February has 29 days in 2000 but 28
// in 1900. The month is checked first because it indexes the table.
bool DaysOK(int64_t year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  int n = kDays[month - 1];
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) n = 29;
  return day <= n;
}

// Nanoseconds from ".ddd" (the first byte is the separator).
bool ParseNanos(std::string_view value, size_t nbytes, int* out) {
  // A comma is accepted as well as a point. nbytes counts this separator, so the digits run from 1
  // to nbytes - 1.
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  int64_t ns = 0;
  size_t digits = 0;
  for (size_t i = 1; i < nbytes; ++i) {
    if (!IsDigitAt(value, i)) return false;
    // Digits past the ninth must still be digits but are dropped, which also keeps the result
    // within an int.
    if (digits < 9) {
      ns = ns * 10 + (value[i] - '0');
      ++digits;
    }
  }
  // Scales a short fraction to nanoseconds: ".5" has one digit and is multiplied by ten eight
  // times, to 500000000.
  while (digits < 9) {
    ns *= 10;
    ++digits;
  }
  *out = static_cast<int>(ns);
  return true;
}

}  // namespace

// Walks layout and value together. Each element consumes its part of the value and fills a field,
// or sets ok or range_err, which are checked after the switch. What depends on several fields (AM
// and PM, the length of the month, the zone) waits until the loop is done, since the layout may
// name them in any order.
Result<Time> ParseTime(std::string_view layout, std::string_view value) {
  const std::string_view alayout = layout, avalue = value;
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return NewError("parsing time " + Quote(avalue) + " as " + Quote(alayout) + ": cannot parse " +
                    Quote(rest) + " as " + Quote(elem));
  };
  auto range = [&](std::string_view what) {
    return NewError("parsing time " + Quote(avalue) + ": " + std::string(what) + " out of range");
  };
  int64_t year = 0;
  // A month or day of -1 means that none was read; it becomes 1 after the loop. The other fields
  // start at the value they keep when the layout lacks them.
  int month = -1, day = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pm = false, am = false;
  const Location* z = nullptr;
  int zone_offset = 0;
  bool have_offset = false;
  std::string zone_name;
  for (;;) {
    Chunk c = NextStdChunk(layout);
    std::string_view before = value;
    if (!Skip(&value, c.prefix)) return cannot(before, c.prefix);
    if (c.std == kNone) {
      if (!value.empty()) {
        return NewError("parsing time " + Quote(avalue) + ": extra text: " + Quote(value));
      }
      break;
    }
    layout = c.suffix;
    // Kept for the error message, which quotes the value as it was before the element took
    // anything from it.
    std::string_view hold = value;
    bool ok = true;
    const char* range_err = nullptr;
    int n = 0;
    switch (c.std) {
      case kYear:
        if (value.size() < 2 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1)) {
          ok = false;
          break;
        }
        year = (value[0] - '0') * 10 + (value[1] - '0');
        // Two-digit years from 69 belong to the 1900s and the rest to the 2000s: "69" is 1969 and
        // "68" is 2068.
        year += year >= 69 ? 1900 : 2000;
        value.remove_prefix(2);
        break;
      case kLongYear:
        if (value.size() < 4) {
          ok = false;
          break;
        }
        for (int i = 0; i < 4 && ok; ++i) ok = IsDigitAt(value, static_cast<size_t>(i));
        if (!ok) break;
        year = std::stoi(std::string(value.substr(0, 4)));
        value.remove_prefix(4);
        break;
      case kMonth:
        // Lookup counts from 0, so the month is raised by one to run from 1 to 12. A failed lookup
        // raises it too, but the function returns an error before month is used.
        ok = Lookup(kLongMonths, 12, 3, &value, &month);
        ++month;
        break;
      case kLongMonth:
        ok = Lookup(kLongMonths, 12, 0, &value, &month);
        ++month;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(&value, c.std == kZeroMonth, &month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      // A weekday must be a known name, but n is not read afterwards: the name is not compared
      // with the date.
      case kWeekDay:
        ok = Lookup(kLongDays, 7, 3, &value, &n);
        break;
      case kLongWeekDay:
        ok = Lookup(kLongDays, 7, 0, &value, &n);
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The day's upper limit is left to DaysOK after the loop, because the month and year may
        // come later in the layout.
        ok = GetNum(&value, c.std == kZeroDay, &day);
        break;
      case kHour:
        ok = GetNum(&value, false, &hour);
        if (ok && hour >= 24) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(&value, c.std == kZeroHour12, &hour);
        if (ok && hour > 12) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(&value, c.std == kZeroMinute, &min);
        if (ok && min >= 60) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(&value, c.std == kZeroSecond, &sec);
        if (!ok) break;
        if (sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction after the seconds is taken even when the layout has none.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          // The layout already starts behind the seconds here. If its next element is a fraction,
          // the digits are left to that element's own case; otherwise they are taken now, so the
          // layout "15:04:05" reads "10:20:30.25" with 250000000 nanoseconds.
          Chunk next = NextStdChunk(layout);
          if (next.std == kFracSecond0 || next.std == kFracSecond9) break;
          size_t m = 2;
          while (IsDigitAt(value, m)) ++m;
          ok = ParseNanos(value, m, &nsec);
          value.remove_prefix(m);
        }
        break;
      }
      case kPM:
        if (value.size() < 2) {
          ok = false;
          break;
        }
        if (value.starts_with("PM")) {
          pm = true;
        } else if (value.starts_with("AM")) {
          am = true;
        } else {
          ok = false;
        }
        value.remove_prefix(2);
        break;
      case kISO8601TZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601ColonSecondsTZ:
        // A "Z" settles the zone as UTC; anything else must be a numeric offset in the same
        // spelling as the matching "-" form, hence the fallthrough.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          z = UTCLocation();
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumSecondsTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumColonSecondsTZ: {
        // The parts that a form lacks stay "00", so the three GetNum calls below serve all forms.
        // Each branch checks the length before cutting, as the views are taken at fixed positions.
        std::string_view sign, hh, mm = "00", ss = "00";
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2);
          value.remove_prefix(3);
        } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2),
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTZ) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2),
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int h = 0, m = 0, s = 0;
        ok = GetNum(&hh, true, &h) && GetNum(&mm, true, &m) && GetNum(&ss, true, &s);
        // Seconds east of UTC: "+05:30" gives (5 * 60 + 30) * 60 = 19800.
        zone_offset = (h * 60 + m) * 60 + s;
        if (sign == "-") {
          zone_offset = -zone_offset;
        } else if (sign != "+") {
          ok = false;
        }
        have_offset = true;
        break;
      }
      case kTZ: {
        // "UTC" is a known zone and sets z at once. Any other abbreviation is only remembered,
        // since its offset depends on the local zone at the time that is read.
        if (value.starts_with("UTC")) {
          z = UTCLocation();
          value.remove_prefix(3);
          break;
        }
        size_t len = ParseTimeZone(value);
        if (len == 0) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, len));
        value.remove_prefix(len);
        break;
      }
      case kFracSecond0: {
        // Needs exactly as many digits as the layout shows: ".000" takes four bytes with the
        // separator. Further digits stay in the value for the rest of the layout to match.
        size_t nd = 1 + static_cast<size_t>(c.digits);
        if (value.size() < nd) {
          ok = false;
          break;
        }
        ok = ParseNanos(value, nd, &nsec);
        value.remove_prefix(nd);
        break;
      }
      case kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) {
          break;  // the fraction may be left out
        }
        size_t m = 1;
        while (IsDigitAt(value, m)) ++m;
        ok = ParseNanos(value, m, &nsec);
        value.remove_prefix(m);
        break;
      }
      case kNone:
        break;
    }
    if (range_err) return range(range_err);
    if (!ok) return cannot(hold, c.elem);
  }
  // Done after the loop because the mark may precede the hour. 1 PM becomes 13 and 12 AM becomes
  // 0, while 12 PM stays 12.
  if (pm && hour < 12) {
    hour += 12;
  } else if (am && hour == 12) {
    hour = 0;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  if (!DaysOK(year, month, day)) {
    return NewError("parsing time " + Quote(avalue) + ": day out of range");
  }
  // The zone is chosen by precedence: a "Z" or "UTC" first, then a numeric offset, then an
  // abbreviation, and UTC when the value names none.
  if (z != nullptr) return Date(year, month, day, hour, min, sec, nsec, z);
  if (have_offset) {
    // The clock reading is first taken as UTC and then moved back by the offset to get the true
    // instant: 12:00 at +02:00 is 10:00 UTC.
    Time t = Date(year, month, day, hour, min, sec, nsec, UTCLocation())
                 .Add(Second * static_cast<int64_t>(-zone_offset));
    Location::Zone local = LocalLocation()->Lookup(t.Unix());
    // If the local zone has this offset at that instant, and the same abbreviation where one was
    // read, the result is given in the local zone; otherwise it gets a fixed zone with the offset
    // as read.
    if (local.offset == zone_offset && (zone_name.empty() || local.abbrev == zone_name)) {
      return t.In(LocalLocation());
    }
    return t.In(FixedZone(zone_name, zone_offset));
  }
  if (!zone_name.empty()) {
    Time t = Date(year, month, day, hour, min, sec, nsec, UTCLocation());
    Location::Zone local = LocalLocation()->Lookup(t.Unix());
    if (local.abbrev == zone_name) {
      return t.Add(Second * static_cast<int64_t>(-local.offset)).In(LocalLocation());
    }
    int offset = 0;
    if (zone_name.size() > 3 && zone_name.starts_with("GMT")) {
      // ParseTimeZone lets a longer GMT name through only with a sign and one or two digits, so
      // stoi finds a number here and does not throw.
      offset = std::stoi(zone_name.substr(3)) * 3600;
    }
    return t.In(FixedZone(zone_name, offset));
  }
  return Date(year, month, day, hour, min, sec, nsec, UTCLocation());
}

namespace {

// The rule of a POSIX TZ text ("EST5EDT,M3.2.0,M11.1.0"), which the footer
// of a zone file gives for the instants after its last transition.
class PosixRule {
 public:
  // The rule the text spells; nullopt when it is malformed or empty.
  static std::optional<PosixRule> Parse(std::string_view text) {
    PosixRule r;
    // The steps follow the order of the text, each one consuming its part: standard name and
    // offset, then the summer name, its optional offset and the two dates. A text that ends after
    // the first offset has no summer time, and Lookup then returns std_ throughout.
    if (!Name(&text, &r.std_.abbrev) || !Offset(&text, &r.std_.offset)) return std::nullopt;
    if (text.empty()) return r;
    if (!Name(&text, &r.dst_.abbrev)) return std::nullopt;
    // Summer time is one hour ahead unless the text gives its own offset: for "EST5EDT" the
    // offsets are -18000 and -14400.
    r.dst_.offset = r.std_.offset + 3600;
    if (!text.empty() && text[0] != ',' && !Offset(&text, &r.dst_.offset)) return std::nullopt;
    // The rule the C library assumes when the text names none.
    std::string_view dates = text.empty() ? ",M3.2.0,M11.1.0" : text;
    if (!Consume(&dates, ',') || !DateOf(&dates, &r.start_) || !Consume(&dates, ',') ||
        !DateOf(&dates, &r.end_) || !dates.empty()) {
      return std::nullopt;
    }
    r.has_dst_ = true;
    return r;
  }

  Location::Zone Lookup(int64_t unix_sec) const {
    if (!has_dst_) return std_;
    // The changes of the years around the instant's own, the latest not
    // after it deciding; at a tie (summer time all year) summer time wins.
    const int64_t year = static_cast<int64_t>(
        static_cast<int>(date::year_month_day(date::floor<date::days>(date::sys_seconds(
                                                  std::chrono::seconds(unix_sec + std_.offset))))
                             .year()));
    bool dst = false;
    int64_t latest = std::numeric_limits<int64_t>::min();
    // The year before is needed where summer time spans the new year, as its start then lies in
    // the previous year. The years on both sides also cover changes whose time of day moves them
    // across a year's end.
    for (int64_t y = year - 1; y <= year + 1; ++y) {
      // A change is written in the local time in force before it.
      const int64_t on = LocalSeconds(start_, y) - std_.offset;
      const int64_t off = LocalSeconds(end_, y) - dst_.offset;
      if (off <= unix_sec && off > latest) {
        latest = off;
        dst = false;
      }
      // The >= here against the > above is what lets summer time win a tie, when one period ends
      // at the very instant the next begins.
      if (on <= unix_sec && on >= latest) {
        latest = on;
        dst = true;
      }
    }
    return dst ? dst_ : std_;
  }

 private:
  struct ChangeDate {
    char kind = 'M';  // 'J': day 1-365 without February 29; 'D': day 0-365; 'M': month.week.day
    int n = 0;
    int month = 0;
    int week = 0;     // 5: the last
    int weekday = 0;  // 0: Sunday
    int time = 7200;  // seconds after midnight, local time
  };

  static bool Consume(std::string_view* s, char c) {
    if (s->empty() || s->front() != c) return false;
    s->remove_prefix(1);
    return true;
  }

  // Reads a decimal number from 0 to max. The limit is checked after each digit, so a long run of
  // digits stops before v can overflow. At least one digit is required, and on failure s and out
  // stay as they were.
  static bool Number(std::string_view* s, int max, int* out) {
    int v = 0;
    size_t i = 0;
    for (; i < s->size() && std::isdigit(static_cast<unsigned char>((*s)[i])); ++i) {
      v = v * 10 + ((*s)[i] - '0');
      if (v > max) return false;
    }
    if (i == 0) return false;
    s->remove_prefix(i);
    *out = v;
    return true;
  }

  // "EST", or "<+0330>" for one that is not alphabetic.
  static bool Name(std::string_view* s, std::string* out) {
    size_t n = 0;
    if (Consume(s, '<')) {
      n = s->find('>');
      if (n == std::string_view::npos) return false;
      *out = s->substr(0, n);
      s->remove_prefix(n + 1);
    } else {
      while (n < s->size() && std::isalpha(static_cast<unsigned char>((*s)[n]))) ++n;
      *out = s->substr(0, n);
      s->remove_prefix(n);
    }
    // At least three characters are required in either form; the angle brackets are not part of
    // the name.
    return out->size() >= 3;
  }

  // [+-]hh[:mm[:ss]], hours up to 167 (a time of change may lie in another
  // day); seconds, with the sign as written.
  static bool Duration(std::string_view* s, int* out) {
    int sign = 1;
    if (Consume(s, '-')) {
      sign = -1;
    } else {
      Consume(s, '+');
    }
    int h = 0;
    int m = 0;
    int sec = 0;
    if (!Number(s, 167, &h)) return false;
    // A colon must be followed by a number, and seconds can only follow minutes. The sign covers
    // the whole duration: "-1:30" gives -(3600 + 1800) = -5400.
    if (Consume(s, ':') && (!Number(s, 59, &m) || (Consume(s, ':') && !Number(s, 59, &sec)))) {
      return false;
    }
    *out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

  // The text counts west of UTC as positive; the result is east.
  static bool Offset(std::string_view* s, int* east) {
    int west = 0;
    // Duration allows hours up to 167 for times of change, so the tighter limit of 25 hours for a
    // zone's offset is set here. "5" is read as 18000 west and becomes -18000.
    if (!Duration(s, &west) || west < -25 * 3600 || west > 25 * 3600) return false;
    *east = -west;
    return true;
  }

  static bool DateOf(std::string_view* s, ChangeDate* d) {
    if (Consume(s, 'J')) {
      d->kind = 'J';
      if (!Number(s, 365, &d->n) || d->n < 1) return false;
    } else if (Consume(s, 'M')) {
      d->kind = 'M';
      if (!Number(s, 12, &d->month) || d->month < 1 || !Consume(s, '.') ||
          !Number(s, 5, &d->week) || d->week < 1 || !Consume(s, '.') ||
          !Number(s, 6, &d->weekday)) {
        return false;
      }
    } else {
      d->kind = 'D';
      if (!Number(s, 365, &d->n)) return false;
    }
    // The time of change is optional and stays at 7200, which is 02:00, unless a '/' follows:
    // "M3.2.0/3" sets it to 10800.
    return !Consume(s, '/') || Duration(s, &d->time);
  }

  // The change's moment in year y, in seconds of local time since the epoch.
  static int64_t LocalSeconds(const ChangeDate& d, int64_t y) {
    // The rule repeats every year; the calendar's range ends at 32767.
    const date::year year(static_cast<int>(std::clamp<int64_t>(y, -30000, 30000)));
    date::sys_days day;
    if (d.kind == 'M') {
      const date::month month(static_cast<unsigned>(d.month));
      const date::weekday wd(static_cast<unsigned>(d.weekday));
      day = d.week == 5 ? date::sys_days(year / month / wd[date::last])
                        : date::sys_days(year / month / wd[static_cast<unsigned>(d.week)]);
    } else {
      day = date::sys_days(year / date::January / 1) + date::days(d.n);
      // Day 'J' counts from 1 and skips February 29, so 60 is March 1 every year: 59 days after
      // January 1 in a common year, 60 in a leap year. Day 'D' counts from 0 and needs no
      // correction.
      if (d.kind == 'J') day -= date::days(year.is_leap() && d.n >= 60 ? 0 : 1);
    }
    return static_cast<int64_t>(day.time_since_epoch().count()) * 86400 + d.time;
  }

  Location::Zone std_;
  Location::Zone dst_;
  bool has_dst_ = false;
  ChangeDate start_;
  ChangeDate end_;
};

// The rule in the footer of the zone file of a zone of the database (the
// last line of a file of version 2 or later), or nullopt.
std::optional<PosixRule> FooterRule(const std::string& zone) {
  std::ifstream in("/usr/share/zoneinfo/" + zone, std::ios::binary);
  // Zone files are a few kilobytes; a larger one is not a zone file.
  constexpr size_t kMaxSize = 1 << 20;
  std::string data;
  // One byte more than the limit is asked for, so that a larger file shows by its size. A file
  // that cannot be opened yields a count of 0 and fails the size check below.
  data.resize(kMaxSize + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  // The size is tested before data[4] and data.back() are read, which keeps both within the text.
  // The footer needs the file to end in a newline.
  if (data.size() > kMaxSize || data.size() < 6 || data.compare(0, 4, "TZif") != 0 ||
      data[4] < '2' || data.back() != '\n') {
    return std::nullopt;
  }
  // The search starts before the final newline and so finds the one that opens the footer. An
  // empty footer gives an empty text, which Parse turns into nullopt.
  const size_t start = data.rfind('\n', data.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  return PosixRule::Parse(std::string_view(data).substr(start + 1, data.size() - start - 2));
}

}  // namespace

Result<const Location*> LoadLocation(std::string_view name) {
  // The two special names return before the lock and never enter the cache; an empty name means
  // UTC.
  if (name.empty() || name == "UTC") return UTCLocation();
  if (name == "Local") return LocalLocation();
  // Both are allocated once and never freed, so they stay usable while other static objects are
  // destroyed at exit. The lock is held through the whole load, so two threads asking for a new
  // zone do not both build it, and later calls with that name get the same pointer. Names that
  // fail are not cached and are looked up again each time.
  static std::mutex* mu = new std::mutex;
  static auto* cache = new std::map<std::string, const Location*, std::less<>>;
  std::lock_guard<std::mutex> l(*mu);
  auto it = cache->find(name);
  if (it != cache->end()) return it->second;
  const date::time_zone* tz = nullptr;
  try {
    // Found by name among the database's zones and links; nothing is read
    // from a path the name spells.
    tz = date::locate_zone(name);
  } catch (const std::exception&) {
    tz = nullptr;
  }
  if (tz == nullptr) return NewError("unknown time zone " + std::string(name));
  // The zone files list transitions up to some year (2037); the rule in
  // their footer holds after the last one.
  std::optional<PosixRule> footer = FooterRule(tz->name());
  const Location* loc =
      RulesZone(std::string(name), [tz, footer](int64_t unix_sec) -> Location::Zone {
        // The database's rules are computed over a few thousand years.
        constexpr int64_t kSpan = int64_t{1} << 40;
        if (unix_sec > kSpan) unix_sec = kSpan;
        if (unix_sec < -kSpan) unix_sec = -kSpan;
        try {
          // The database answers for every period that ends before its last year. Only the open
          // period at the end goes to the footer's rule, and without a footer the database's
          // answer stands there too. If the database throws, the zone falls back to UTC with
          // offset 0.
          date::sys_info info = tz->get_info(date::sys_seconds{std::chrono::seconds{unix_sec}});
          // The period after the last transition has no end.
          if (footer && info.end >= date::sys_days(date::year::max() / date::January / 1)) {
            return footer->Lookup(unix_sec);
          }
          return {info.abbrev, static_cast<int>(info.offset.count())};
        } catch (const std::exception&) {
          return {"UTC", 0};
        }
      });
  cache->emplace(std::string(name), loc);
  return loc;
}

}  // namespace base
