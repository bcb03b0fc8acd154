// Formatting and parsing of times by a reference-time layout, and time zones
// by name.
//
// A layout spells the reference moment Mon Jan 2 15:04:05 MST 2006 (UTC
// offset -0700) the way the text should look:
//
//   base::FormatTime(t, "2006-01-02 15:04");            // "2015-12-31 23:30"
//   base::Result<base::Time> t = base::ParseTime("2006-01-02", "2015-03-04");
//   base::Result<const base::Location*> tokyo = base::LoadLocation("Asia/Tokyo");
//
// Elements (the longer one wins where two begin alike): "2006" "06" year;
// "January" "Jan" month name ("Jan" only when no lower-case letter follows);
// "01" "1" month; "Monday" "Mon" weekday (likewise); "02" "2" "_2" day;
// "15" hour; "03" "3" hour of 12; "04" "4" minute; "05" "5" second; "PM";
// "MST" zone abbreviation; "-0700" "-07:00" "-07" "-070000" "-07:00:00"
// offsets, and the same with "Z" for UTC; "." followed by 0s (fixed width)
// or 9s (trailing zeros dropped) for a fraction of a second, when no digit
// follows. Every other character stands for itself.
//
// Parsing: parts the layout does not name are zero (month and day one); a
// value without zone information is UTC; a numeric offset gives a zone of
// that offset (the local zone when it has that offset then); an
// abbreviation names the local zone when the local zone uses it then, "UTC"
// names UTC, and any other gives a zone of that name with offset 0.
#ifndef BASE_TIME_LAYOUT_H_
#define BASE_TIME_LAYOUT_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace base {

inline constexpr std::string_view kLayoutUnixDate = "Mon Jan 2 15:04:05 MST 2006";
inline constexpr std::string_view kLayoutRubyDate = "Mon Jan 02 15:04:05 -0700 2006";
inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
// The query language's text form of a time.
inline constexpr std::string_view kLayoutDefault = "Mon Jan 2 15:04:05 -0700 MST 2006";

// The time in its own zone, spelled by the layout.
std::string FormatTime(const Time& t, std::string_view layout);

// The time the value spells under the layout; the error names the value, the
// layout and the part that did not match.
Result<Time> ParseTime(std::string_view layout, std::string_view value);

// The zone of that name: "" and "UTC" give UTC, "Local" the local zone, any
// other name is looked up among the zones of the device's time zone database
// (never read as a path); "unknown time zone <name>" when there is none.
// Zones are loaded once and kept for the life of the process.
Result<const Location*> LoadLocation(std::string_view name);

}  // namespace base

#endif  // BASE_TIME_LAYOUT_H_
