/*
 * Checks the text written for traces against complete expected strings, and the time and duration
 * formatting on their own. The tests build records from small helpers: identifiers that differ in
 * their last byte, and times given as offsets from one fixed moment. Most go through Format, which
 * runs the whole path from BuildTree to the written lines, so the expected text also pins the
 * order of children, annotations and placeholders.
 */
#include "y42/ytrace/format.h"

#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "gtest/gtest.h"

namespace y42::ytrace {
namespace {

// The first byte shows in the full trace identifier but not in a span line, which prints the last
// four bytes: MakeId(3) appears there as "00000003".
uniqueid::Id MakeId(uint8_t n) {
  uniqueid::Id id{};
  id[0] = 0xaa;
  id[15] = n;
  return id;
}

// The trace identifier of the records below; a span whose parent is kTrace is the root of its
// trace.
const uniqueid::Id kTrace = MakeId(0xff);

base::Time At(base::Duration d) {
  return base::Date(2024, 5, 1, 10, 0, 0, 0, base::UTCLocation()).Add(d);
}

// The parent is a full identifier, unlike id, so that kTrace can be passed to make a root.
SpanRecord Span(uint8_t id, uniqueid::Id parent, std::string name, base::Time start, base::Time end,
                std::vector<Annotation> annotations = {}) {
  return SpanRecord{MakeId(id), parent, std::move(name), start, end, std::move(annotations)};
}

// Takes the records by mutable reference because formatting sorts their annotations in place,
// which the Tree test checks afterwards.
std::string Format(std::vector<TraceRecord>& records, const base::Location* loc = nullptr) {
  std::ostringstream out;
  FormatTraces(out, records, loc);
  return out.str();
}

TEST(YTraceFormatTest, EmptyListWritesNothing) {
  std::vector<TraceRecord> none;
  EXPECT_EQ(Format(none), "");
}

// The spans are listed out of order on purpose. Read comes before its parent Get, so Get's node
// must exist before its span is seen, and the root comes third. By start time the root's children
// are Put (before the root), Tick at 7ns and Get at 1ms.
TEST(YTraceFormatTest, Tree) {
  using base::Hour, base::Millisecond, base::Microsecond, base::Minute, base::Nanosecond,
      base::Second;
  const base::Duration zero;
  std::vector<TraceRecord> records = {TraceRecord{
      kTrace,
      {
          Span(4, MakeId(2), "Read", At(Millisecond + 350 * Microsecond), base::Time()),
          Span(2, MakeId(1), "Get", At(Millisecond), At(1500 * Millisecond),
               {{At(3 * Millisecond), "second"}, {At(2250 * Microsecond), "first"}}),
          Span(1, kTrace, "", At(zero), At(2500 * Millisecond), {{At(Second), "not written"}}),
          // Started on a peer whose clock runs behind.
          Span(3, MakeId(1), "Put", At(-(Hour + 2 * Minute + 3250 * Millisecond)), At(zero)),
          Span(5, MakeId(1), "Tick", At(7 * Nanosecond), At(7 * Nanosecond)),
      }}};
  EXPECT_EQ(Format(records),
            "Ytrace traces:\n"
            "Trace - 0xaa0000000000000000000000000000ff "
            "(2024-05-01 10:00:00.000000 UTC, 2024-05-01 10:00:02.500000 UTC)\n"
            "    Span - Put [id: 00000003 parent 00000001] (-1h2m3.25s, 0: 1h2m3.25s)\n"
            "    Span - Tick [id: 00000005 parent 00000001] (7ns, 7ns: 0)\n"
            "    Span - Get [id: 00000002 parent 00000001] (1ms, 1.5s: 1.499s)\n"
            "        @2.25ms first\n"
            "        @3ms second\n"
            "        Span - Read [id: 00000004 parent 00000002] (1.35ms, ??: ?\?)\n");
  // The record's annotation lists are left sorted.
  EXPECT_EQ(records[0].Spans[1].Annotations[0].Message, "first");
}

// The first record has no spans, so its placeholder root has no times. The last has no root: the
// placeholder starts at the earliest start, 1s, which puts Orphan (5s) at 4s and A at 0. The
// "Missing Data" nodes keep the order in which their identifiers were first met, 9 before 8,
// although A starts earlier.
TEST(YTraceFormatTest, RecordsWithoutRootOrSpans) {
  std::vector<TraceRecord> records = {
      TraceRecord{},
      TraceRecord{kTrace, {Span(1, kTrace, "", At(base::Second), base::Time())}},
      TraceRecord{kTrace,
                  {Span(6, MakeId(9), "Orphan", At(5 * base::Second), base::Time()),
                   Span(2, MakeId(8), "A", At(base::Second), At(2 * base::Second))}},
  };
  EXPECT_EQ(Format(records),
            "Ytrace traces:\n"
            "Trace - 0x00000000000000000000000000000000 (??, ?\?)\n"
            "Trace - 0xaa0000000000000000000000000000ff (2024-05-01 10:00:01.000000 UTC, ?\?)\n"
            "Trace - 0xaa0000000000000000000000000000ff (2024-05-01 10:00:01.000000 UTC, ?\?)\n"
            "    Span - Missing Data [id: 00000000 parent 00000000] (??, ??: ?\?)\n"
            "        Span - Orphan [id: 00000006 parent 00000009] (4s, ??: ?\?)\n"
            "    Span - Missing Data [id: 00000000 parent 00000000] (??, ??: ?\?)\n"
            "        Span - A [id: 00000002 parent 00000008] (0, 1s: 1s)\n");
}

TEST(YTraceFormatTest, TimesInTheirZoneOrTheGivenOne) {
  const base::Location* pst = base::FixedZone("PST", -8 * 3600);
  // An offset of 19800 s without a name is written as 330 minutes, "+0530". The end is 11:00 UTC
  // and so 16:30 in this zone.
  const base::Location* unnamed = base::FixedZone("", 5 * 3600 + 1800);
  base::Time start = base::Date(2024, 5, 1, 2, 0, 0, 123456789, pst);
  std::vector<TraceRecord> records = {
      TraceRecord{kTrace, {Span(1, kTrace, "", start, start.Add(base::Hour).In(unnamed))}}};
  EXPECT_EQ(Format(records),
            "Ytrace traces:\n"
            "Trace - 0xaa0000000000000000000000000000ff "
            "(2024-05-01 02:00:00.123456 PST, 2024-05-01 16:30:00.123456 +0530)\n");
  EXPECT_EQ(Format(records, base::UTCLocation()),
            "Ytrace traces:\n"
            "Trace - 0xaa0000000000000000000000000000ff "
            "(2024-05-01 10:00:00.123456 UTC, 2024-05-01 11:00:00.123456 UTC)\n");
}

// Years before 1 and unnamed zones get their signs as in the time's own
// text: four digits after the sign, and whole minutes of the offset.
TEST(YTraceFormatTest, TimeSignsAsInTheTimeText) {
  struct Case {
    base::Time t;
    const char* want;
  };
  const base::Location* utc = base::UTCLocation();
  // Four digits are a minimum width, so five-digit years are written whole. 8000 ns become 8 in
  // the six-digit fraction, and -5400 s are -90 minutes, "-0130".
  const Case cases[] = {
      {base::Date(-1, 3, 4, 5, 6, 7, 8000, utc), "-0001-03-04 05:06:07.000008 UTC"},
      {base::Date(-12345, 1, 1, 0, 0, 0, 0, utc), "-12345-01-01 00:00:00.000000 UTC"},
      {base::Date(12345, 1, 1, 0, 0, 0, 0, utc), "12345-01-01 00:00:00.000000 UTC"},
      {base::Date(2024, 5, 1, 0, 0, 0, 0, base::FixedZone("", -1)),
       "2024-05-01 00:00:00.000000 +0000"},
      {base::Date(2024, 5, 1, 0, 0, 0, 0, base::FixedZone("", -59)),
       "2024-05-01 00:00:00.000000 +0000"},
      {base::Date(2024, 5, 1, 0, 0, 0, 0, base::FixedZone("", -5400)),
       "2024-05-01 00:00:00.000000 -0130"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string got = internal::formatTime(c.t, nullptr);
    EXPECT_EQ(got, c.want);
    // The date and the zone agree with the time's own text.
    const std::string own = c.t.String();
    // Up to the first space is the date, and from the last space on is the zone; the time of day
    // between them is not compared.
    EXPECT_EQ(got.substr(0, got.find(' ')), own.substr(0, own.find(' ')));
    EXPECT_EQ(got.substr(got.rfind(' ')), own.substr(own.rfind(' ')));
  }
}

TEST(YTraceFormatTest, Deltas) {
  struct Case {
    base::Duration d;
    const char* want;
  };
  // Zero is a case of its own in formatDelta and prints without a unit, while a full hour keeps
  // its zero minutes and seconds.
  const Case cases[] = {
      {base::Duration(), "0"},
      {999 * base::Nanosecond, "999ns"},
      {350 * base::Microsecond, "350µs"},
      {1500 * base::Nanosecond, "1.5µs"},
      {1500 * base::Microsecond, "1.5ms"},
      {2 * base::Second, "2s"},
      {2 * base::Minute + 3250 * base::Millisecond, "2m3.25s"},
      {base::Hour, "1h0m0s"},
      {-1500 * base::Microsecond, "-1.5ms"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::formatDelta(At(c.d), At(base::Duration())), c.want);
  }
  // A missing time on either side leaves the delta unknown, which must not look like "0".
  EXPECT_EQ(internal::formatDelta(base::Time(), At(base::Duration())), "??");
  EXPECT_EQ(internal::formatDelta(At(base::Duration()), base::Time()), "??");
}

// A record from a peer may name one span twice, so that a span becomes its
// own ancestor; each span is written once and the walk ends.
TEST(YTraceFormatTest, CyclicRecordEnds) {
  // The third span reuses identifier 1, so it replaces the first as the root node's span and also
  // makes that node a child of A. The walk skips the root when it meets it again below A. Span 3
  // is its own parent, hence not reachable from the root, and is not written.
  std::vector<TraceRecord> records = {
      TraceRecord{kTrace,
                  {Span(1, kTrace, "", At(base::Duration()), base::Time()),
                   Span(2, MakeId(1), "A", At(base::Second), base::Time()),
                   Span(1, MakeId(2), "again", At(base::Duration()), base::Time()),
                   Span(3, MakeId(3), "self", At(base::Second), base::Time())}}};
  EXPECT_EQ(Format(records),
            "Ytrace traces:\n"
            "Trace - 0xaa0000000000000000000000000000ff (2024-05-01 10:00:00.000000 UTC, ?\?)\n"
            "    Span - A [id: 00000002 parent 00000001] (1s, ??: ?\?)\n");
}

}  // namespace
}  // namespace y42::ytrace
