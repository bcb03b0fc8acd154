/*
 * Pins the encoded form of the tracing records and checks that values survive a write and a read.
 * RoundTrip writes a record into a recording encoder and replays the recorded events into a fresh
 * record, and can hand back the list of encoder calls so that a test sees which fields were
 * written. Other tests drive the encoder by hand, to play a newer writer or a failing stream. The
 * fixture runs Init before each test, as the schema types must be registered first.
 */
#include <string>
#include <vector>

#include "base/time.h"
#include "gtest/gtest.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type.h"
#include "y42/ydl/type_builder.h"
#include "y42/ytrace/ytrace.h"

namespace y42::ytrace {
namespace {

class YTraceSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
};

// Sixteen consecutive byte values, so a lost or swapped byte shows in a comparison. The starts
// used together, such as 1 and 17 or 1, 40 and 80, give ranges that do not overlap.
uniqueid::Id MakeId(uint8_t first) {
  uniqueid::Id id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(first + i);
  return id;
}

// Uses EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. After a
// failure it therefore goes on and returns whatever was read.
template <typename R>
R RoundTrip(const R& r, std::vector<std::string>* calls = nullptr) {
  ydl::RecordingEncoder enc;
  base::Error err = r.YDLWrite(enc);
  EXPECT_TRUE(err.ok()) << err.ToString();
  if (calls != nullptr) *calls = enc.calls();
  R back;
  ydl::ReplayDecoder dec(enc.events());
  err = back.YDLRead(dec);
  EXPECT_TRUE(err.ok()) << err.ToString();
  return back;
}

// The schema types are what peers speak: names, field names, order and
// field types are fixed.
TEST_F(YTraceSchemaTest, SchemaTypesAreFixed) {
  // A named type is spelled out where it first appears in a string and given by name after that,
  // as with uniqueid.Id in Request.
  EXPECT_EQ(ydl::TypeOf<TraceFlags>()->String(), "yx/y42/ytrace.TraceFlags int32");
  EXPECT_EQ(ydl::TypeOf<Request>()->String(),
            "yx/y42/ytrace.Request struct{SpanId yx/y42/uniqueid.Id [16]byte;"
            "TraceId yx/y42/uniqueid.Id;Flags yx/y42/ytrace.TraceFlags int32;LogLevel int32}");
  EXPECT_EQ(ydl::TypeOf<Response>()->String(),
            "yx/y42/ytrace.Response struct{Flags yx/y42/ytrace.TraceFlags int32;"
            "Trace yx/y42/ytrace.TraceRecord struct{Id yx/y42/uniqueid.Id [16]byte;"
            "Spans []yx/y42/ytrace.SpanRecord struct{Id yx/y42/uniqueid.Id;"
            "Parent yx/y42/uniqueid.Id;Name string;"
            "Start time.Time struct{Seconds int64;Nanos int32};End time.Time;"
            "Annotations []yx/y42/ytrace.Annotation struct{When time.Time;Message string}}}}");
  EXPECT_EQ(ydl::TypeOf<Annotation>()->Name(), "yx/y42/ytrace.Annotation");
  EXPECT_EQ(ydl::TypeOf<SpanRecord>()->Name(), "yx/y42/ytrace.SpanRecord");
  EXPECT_EQ(ydl::TypeOf<TraceRecord>()->Name(), "yx/y42/ytrace.TraceRecord");
}

TEST_F(YTraceSchemaTest, FullResponseRoundTrips) {
  SpanRecord finished;
  finished.Id = MakeId(1);
  // The parent is the open span's identifier, and that span's parent is the trace's, so the two
  // form a proper tree.
  finished.Parent = MakeId(40);
  finished.Name = "Get";
  finished.Start = base::FromUnix(1700000000, 123456789);
  finished.End = base::FromUnix(1700000001, 0);
  finished.Annotations = {{base::FromUnix(1700000000, 500), "first"}, {base::Time(), "untimed"}};
  SpanRecord open;  // unfinished root span: no name, no end
  open.Id = MakeId(40);
  open.Parent = MakeId(80);
  open.Start = base::FromUnix(-5, 7);  // before 1970 still travels

  Response resp;
  resp.Flags = TraceFlagsCollect;
  resp.Trace.Id = MakeId(80);
  resp.Trace.Spans = {finished, open};

  std::vector<std::string> calls;
  Response back = RoundTrip(resp, &calls);
  EXPECT_EQ(back, resp);
  // The open span has no End field, and the untimed annotation no When.
  int ends = 0, whens = 0;
  // Each comparison adds 0 or 1, so the sums count the fields written across both spans and both
  // annotations.
  for (const std::string& c : calls) {
    ends += c == "NextField(\"End\")";
    whens += c == "NextField(\"When\")";
  }
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(whens, 1);
}

TEST_F(YTraceSchemaTest, RequestRoundTripsAndZeroHasNoFields) {
  // The negative log level checks that the sign survives.
  Request req{MakeId(1), MakeId(17), TraceFlagsCollect, -3};
  EXPECT_EQ(RoundTrip(req), req);

  std::vector<std::string> calls;
  EXPECT_EQ(RoundTrip(Request(), &calls), Request());
  // Fields with zero values are left out, so only the start, the empty name that ends the fields,
  // and the finish remain.
  EXPECT_EQ(calls, (std::vector<std::string>{"StartValue(" + ydl::TypeOf<Request>()->String() + ")",
                                             "NextField(\"\")", "FinishValue()"}));
  EXPECT_EQ(RoundTrip(Response()), Response());
}

TEST_F(YTraceSchemaTest, TimeComesBackInUTC) {
  Annotation a{base::FromUnix(1600000000, 42).In(base::FixedZone("X", 3600)), "zoned"};
  Annotation back = RoundTrip(a);
  EXPECT_EQ(back, a);
  // The comparison above holds although the zones differ, so the location needs a check of its
  // own.
  EXPECT_EQ(back.When.location(), base::UTCLocation());
  EXPECT_EQ(back.When.Nanosecond(), 42);
}

TEST_F(YTraceSchemaTest, UnknownFieldIsSkipped) {
  // A newer writer's Request with a field this reader does not know.
  ydl::RecordingEncoder enc;
  // The fields come in another order than the schema's, with LogLevel ahead of Flags. The unknown
  // one is a list between them, so the reader must skip a whole nested value to reach Flags.
  ASSERT_TRUE(enc.StartValue(ydl::TypeOf<Request>()).ok());
  ASSERT_TRUE(enc.NextFieldValueInt("LogLevel", ydl::Int32Type(), 2).ok());
  ASSERT_TRUE(enc.NextField("Extra").ok());
  ASSERT_TRUE(enc.StartValue(ydl::ListType(ydl::StringType())).ok());
  ASSERT_TRUE(enc.SetLenHint(1).ok());
  ASSERT_TRUE(enc.NextEntryValueString(ydl::StringType(), "x").ok());
  ASSERT_TRUE(enc.NextEntry(true).ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  ASSERT_TRUE(enc.NextFieldValueInt("Flags", ydl::TypeOf<TraceFlags>(), 1).ok());
  ASSERT_TRUE(enc.NextField("").ok());
  ASSERT_TRUE(enc.FinishValue().ok());

  Request back;
  back.SpanId = MakeId(3);  // reset by the read
  ydl::ReplayDecoder dec(enc.events());
  base::Error err = back.YDLRead(dec);
  ASSERT_TRUE(err.ok()) << err.ToString();
  // Both identifiers were absent from the stream, so they are zero, including the SpanId set
  // before the read.
  EXPECT_EQ(back, (Request{{}, {}, 1, 2}));
}

TEST_F(YTraceSchemaTest, EncoderFailureEndsTheWrite) {
  // The identifier and the two spans give the write enough calls to fail at each n up to 5; the
  // injected error must come back with its text unchanged.
  Response resp;
  resp.Trace.Id = MakeId(1);
  resp.Trace.Spans.resize(2);
  resp.Trace.Spans[0].Name = "a";
  for (int n = 0; n < 6; ++n) {
    ydl::RecordingEncoder enc;
    enc.FailAt(n, base::NewError("disk full"));
    base::Error err = resp.YDLWrite(enc);
    EXPECT_EQ(err.ToString(), "disk full") << n;
  }
}

}  // namespace
}  // namespace y42::ytrace
