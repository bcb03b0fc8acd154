// The standard time records: normalisation, the conversions to and from
// base::Time, base::Duration and Deadline, their range errors, and how they
// travel inside other records.
#include "y42/ydlroot/time/time_types.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/recording_encoder_testutil.h"

namespace y42::ydlroot::time {
namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Holds each native form as a field, so a round trip has to go through all three registered pairs.
struct Job {
  base::Time Start;
  base::Duration Limit;
  Deadline Due;
  YDL_RECORD(Job, "yx/y42/ydlroot/timetest.Job", Start, Limit, Due)
};
YDL_DEFINE_RECORD(Job);

class TimeTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    Init();  // idempotent
  }
};

// Each wire pair is already normalised, so converting to native and back must give the very same
// pair.
TEST_F(TimeTypesTest, TimePairs) {
  struct Case {
    Time wire;
    std::string rfc3339;
  };
  const Case cases[] = {
      {{0, 0}, "0001-01-01T00:00:00Z"},
      {{62135596800, 0}, "1970-01-01T00:00:00Z"},
      {{0, -500000000}, "0000-12-31T23:59:59.5Z"},
      {{62135596800 + 1700000000, 250}, "2023-11-14T22:13:20.00000025Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    base::Time t;
    ASSERT_TRUE(TimeToNative(c.wire, &t).ok());
    EXPECT_EQ(t.RFC3339Nano(), c.rfc3339);
    // Starts from a value that no case uses, so a conversion that writes nothing would show.
    Time back{7, 7};
    ASSERT_TRUE(TimeFromNative(&back, t).ok());
    EXPECT_EQ(back, c.wire);
  }
  base::Time zero;
  Time w{1, 1};
  ASSERT_TRUE(TimeFromNative(&w, zero).ok());
  EXPECT_EQ(w, (Time{0, 0}));
  EXPECT_TRUE(w.YDLIsZero());
}

// Nanos beyond one second carry in both directions: -1500000000 takes two whole seconds off the
// epoch and puts half a second back, giving 23:59:58.5.
TEST_F(TimeTypesTest, TimeToNativeCarriesNanos) {
  base::Time t;
  ASSERT_TRUE(TimeToNative(Time{62135596800, 1500000000}, &t).ok());
  EXPECT_EQ(t.RFC3339Nano(), "1970-01-01T00:00:01.5Z");
  ASSERT_TRUE(TimeToNative(Time{62135596800, -1500000000}, &t).ok());
  EXPECT_EQ(t.RFC3339Nano(), "1969-12-31T23:59:58.5Z");
  // The result is in UTC whatever zone the source had.
  EXPECT_EQ(t.location(), base::UTCLocation());
}

// Takes each branch of the carry: {1, -1} borrows a second and {-1, 500000000} gives one back,
// while {-3, -2000000001} carries -2 and keeps -1. Time must agree with Duration on every row.
TEST_F(TimeTypesTest, Normalize) {
  const Duration cases[][2] = {
      {{1, -1}, {0, 999999999}},
      {{0, 1500000000}, {1, 500000000}},
      {{-1, 500000000}, {0, -500000000}},
      {{0, -5}, {0, -5}},
      {{-3, -2000000001}, {-5, -1}},
      {{2, -2000000000}, {0, 0}},
      {{kI64Max, 999999999}, {kI64Max, 999999999}},
      {{kI64Min, -999999999}, {kI64Min, -999999999}},
      // No room for the carry: saturated.
      {{kI64Max, 1000000000}, {kI64Max, 999999999}},
      {{kI64Min, -1000000000}, {kI64Min, -999999999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%v", c[0]));
    Duration in = c[0];
    EXPECT_EQ(in.Normalize(), c[1]);
    EXPECT_EQ(in, c[0]);  // unchanged
    Time t{c[0].Seconds, c[0].Nanos};
    EXPECT_EQ(t.Normalize(), (Time{c[1].Seconds, c[1].Nanos}));
  }
}

// The accepted rows reach exactly to the ends of the int64 nanosecond range, 9223372036 seconds
// and 854775807 nanos at the top; the first refused rows lie one nanosecond past either end.
TEST_F(TimeTypesTest, DurationToNative) {
  struct Case {
    Duration wire;
    int64_t ns;
  };
  const Case ok[] = {
      {{9223372036, 854775807}, kI64Max},
      {{-9223372036, -854775808}, kI64Min},
      {{9223372037, -145224193}, kI64Max},  // normalises into range
      {{-1, -500000000}, -1500000000},
      {{0, 1500000000}, 1500000000},
      {{0, 0}, 0},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(base::Sprintf("%v", c.wire));
    // A non-zero start shows that the zero row is really written.
    base::Duration d = base::Second;
    ASSERT_TRUE(DurationToNative(c.wire, &d).ok());
    EXPECT_EQ(d.Nanoseconds(), c.ns);
  }
  const Duration bad[] = {
      {9223372036, 854775808}, {-9223372036, -854775809},
      {9223372037, 0},         {kI64Max, 1000000000},  // the carry overflows the seconds
      {kI64Min, -1000000000},
  };
  for (const Duration& w : bad) {
    SCOPED_TRACE(base::Sprintf("%v", w));
    // The target starts non-zero, so the later comparison proves that a failed conversion clears
    // it.
    base::Duration d = base::Second;
    base::Error err = DurationToNative(w, &d);
    EXPECT_NE(err.ToString().find("out of the range of the native duration"), std::string::npos)
        << err.ToString();
    EXPECT_EQ(d, base::Duration());
  }
  base::Duration d;
  EXPECT_EQ(DurationToNative(Duration{9223372036, 854775808}, &d).ToString(),
            "ydl: time.Duration{Seconds:9223372036 Nanos:854775808} is out of the range of the "
            "native duration");
}

// Both int64 ends must split without loss, and the lower end reaches one nanosecond further:
// 854775808 against 854775807.
TEST_F(TimeTypesTest, DurationFromNative) {
  const std::pair<int64_t, Duration> cases[] = {
      {-1500000000, {-1, -500000000}},    {1500000000, {1, 500000000}},         {-5, {0, -5}},
      {kI64Max, {9223372036, 854775807}}, {kI64Min, {-9223372036, -854775808}},
  };
  for (const auto& [ns, want] : cases) {
    Duration w{3, 3};
    ASSERT_TRUE(DurationFromNative(&w, base::Duration::FromNanoseconds(ns)).ok());
    EXPECT_EQ(w, want);
    // The result is already in normal form, so normalising it again changes nothing.
    EXPECT_EQ(w.Normalize(), w);
  }
}

// The seconds may reach either end of int64 as long as the nanos carry nothing outward. One more
// nanosecond at the top, or -1 at the bottom, needs a second that int64 cannot hold.
TEST_F(TimeTypesTest, TimeOverflowFromPeer) {
  base::Time t = base::Now();
  // The very last instant is representable...
  ASSERT_TRUE(TimeToNative(Time{kI64Max, 999999999}, &t).ok());
  EXPECT_EQ(t.SecondsSinceZero(), kI64Max);
  ASSERT_TRUE(TimeToNative(Time{kI64Min, 0}, &t).ok());
  EXPECT_EQ(t.SecondsSinceZero(), kI64Min);
  // ...but a carry beyond either end is an error, not a wrapped instant.
  for (Time w : {Time{kI64Max, 1000000000}, Time{kI64Min, -1}}) {
    SCOPED_TRACE(base::Sprintf("%v", w));
    EXPECT_NE(TimeToNative(w, &t).ToString().find("out of the range of the native time"),
              std::string::npos);
    // t still held the earliest instant before the first failure, so being zero shows that the
    // target was reset.
    EXPECT_TRUE(t.IsZero());
  }
}

// Uses the internal functions with a fixed present, so the results are exact; only the last part
// goes through the real clock.
TEST_F(TimeTypesTest, DeadlineRules) {
  const base::Time now = base::FromUnix(1700000000, 123);
  using internal::WireDeadlineFromNativeAt;
  using internal::WireDeadlineToNativeAt;
  // Zero means no deadline, both ways.
  EXPECT_EQ(WireDeadlineFromNativeAt(Deadline{}, now).FromNow, base::Duration());
  EXPECT_TRUE(WireDeadlineToNativeAt(WireDeadline{}, now).Time.IsZero());
  // A deadline exactly now is sent as one nanosecond.
  EXPECT_EQ(WireDeadlineFromNativeAt(Deadline{now}, now).FromNow, base::Nanosecond);
  // A deadline already past keeps its negative distance, so the receiver also sees it as past.
  EXPECT_EQ(WireDeadlineFromNativeAt(Deadline{now.Add(-5 * base::Second)}, now).FromNow,
            -5 * base::Second);
  // Beyond the native duration's reach (about 292 years): saturated.
  const Deadline far{now.Add(base::Duration::Max()).Add(base::Hour)};
  EXPECT_EQ(WireDeadlineFromNativeAt(far, now).FromNow, base::Duration::Max());
  // Back to a native deadline relative to the present, in the past too.
  EXPECT_EQ(WireDeadlineToNativeAt(WireDeadline{base::Second}, now).Time, now.Add(base::Second));
  EXPECT_EQ(WireDeadlineToNativeAt(WireDeadline{-base::Second}, now).Time, now.Add(-base::Second));

  // Through the real clock: a deadline set an hour ahead stays about there.
  WireDeadline w;
  ASSERT_TRUE(WireDeadlineFromNative(&w, Deadline{base::Now().Add(base::Hour)}).ok());
  // The clock is read again inside the conversion, so a little less than an hour may remain; the
  // lower bound leaves a minute for a slow run.
  EXPECT_GT(w.FromNow, 59 * base::Minute);
  EXPECT_LE(w.FromNow, base::Hour);
  Deadline d;
  ASSERT_TRUE(WireDeadlineToNative(WireDeadline{}, &d).ok());
  EXPECT_TRUE(d.Time.IsZero());
}

// A native type and its wire record share one schema type, so a field declared with either has the
// same type on the wire.
TEST_F(TimeTypesTest, SchemaTypesOfNativeForms) {
  EXPECT_EQ(ydl::TypeOf<base::Time>(), ydl::TypeOf<Time>());
  EXPECT_EQ(ydl::TypeOf<base::Duration>(), ydl::TypeOf<Duration>());
  EXPECT_EQ(ydl::TypeOf<Deadline>(), ydl::TypeOf<WireDeadline>());
  EXPECT_EQ(ydl::TypeOf<Time>()->Name(), "time.Time");
  EXPECT_EQ(ydl::TypeOf<Duration>()->Name(), "time.Duration");
  EXPECT_EQ(ydl::TypeOf<WireDeadline>()->Name(), "time.WireDeadline");
  // FromNow is declared as base::Duration but shows up as the time.Duration record.
  EXPECT_EQ(ydl::TypeOf<WireDeadline>()->Field(0).Type, ydl::TypeOf<Duration>());
  EXPECT_NE(ydl::ReflectInfoFromName("time.WireDeadline"), nullptr);
}

// A zero FromNow is left out: the calls go from StartValue straight to the empty field name that
// ends the record. A non-zero one must come back from the recorded events unchanged.
TEST_F(TimeTypesTest, WireDeadlineWrites) {
  ydl::RecordingEncoder empty;
  ASSERT_TRUE(WireDeadline{}.YDLWrite(empty).ok());
  EXPECT_EQ(empty.calls(), (std::vector<std::string>{"StartValue(time.WireDeadline struct{"
                                                     "FromNow time.Duration struct{Seconds "
                                                     "int64;Nanos int32}})",
                                                     "NextField(\"\")", "FinishValue()"}));

  ydl::RecordingEncoder enc;
  WireDeadline w{base::Duration::FromNanoseconds(-1500000000)};
  ASSERT_TRUE(w.YDLWrite(enc).ok());
  ydl::ReplayDecoder dec(enc.events());
  // Preset to one second, so the -1.5 seconds can only come from the read.
  WireDeadline back{base::Second};
  ASSERT_TRUE(back.YDLRead(dec).ok());
  EXPECT_EQ(back, w);
  EXPECT_TRUE(dec.AtEnd());
}

// Start lies before the Unix epoch: -1 second and 5 nanos travel as 62135596799 seconds and 5
// nanos.
TEST_F(TimeTypesTest, RecordWithNativeFieldsRoundTrips) {
  Job j;
  j.Start = base::FromUnix(-1, 5);
  j.Limit = 90 * base::Second;
  const base::Time due = base::Now().Add(base::Hour);
  j.Due = Deadline{due};
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(ydl::Write(enc, j).ok());
  ydl::ReplayDecoder dec(enc.events());
  Job back;
  ASSERT_TRUE(ydl::Read(dec, &back).ok());
  EXPECT_TRUE(back.Start.Equal(j.Start));
  EXPECT_EQ(back.Limit, j.Limit);
  // Travelling relative to the present moves the deadline by the time taken.
  EXPECT_LE(back.Due.Time.Sub(due).Abs(), base::Minute);
}

// The events are built by hand, since a WireDeadline cannot hold such a duration in its native
// FromNow field. The read must pass on the error of DurationToNative.
TEST_F(TimeTypesTest, OutOfRangeDurationFailsTheRead) {
  // A peer's duration beyond the native range inside a deadline.
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(enc.StartValue(ydl::TypeOf<WireDeadline>()).ok());
  ASSERT_TRUE(enc.NextField("FromNow").ok());
  ASSERT_TRUE((Duration{kI64Max, 0}.YDLWrite(enc).ok()));
  // The empty name marks the end of the fields.
  ASSERT_TRUE(enc.NextField("").ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  ydl::ReplayDecoder dec(enc.events());
  WireDeadline w;
  EXPECT_NE(w.YDLRead(dec).ToString().find("out of the range of the native duration"),
            std::string::npos);
}

}  // namespace
}  // namespace y42::ydlroot::time
