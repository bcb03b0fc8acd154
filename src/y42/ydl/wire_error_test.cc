/*
 * Tests the wire error record and its retry code enum: which labels are accepted, that the
 * registered types are those of the schema's error type, and that a record survives writing and
 * reading. The recording encoder keeps its calls as events, which the replay decoder feeds back to
 * the reader.
 */
#include "y42/ydl/wire_error.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type.h"
#include "y42/ydl/type_builder.h"

namespace y42::ydl {
namespace {

// A label is accepted in its declared spelling or wholly in lower case; all capitals and the empty
// label are refused. After a refusal the index is -1 and String() is empty.
TEST(WireErrorTest, RetryCodeLabels) {
  struct Case {
    std::string label;
    int64_t want;  // -1: refused
  };
  for (const Case& c : std::vector<Case>{{"NoRetry", 0},
                                         {"RetryConnection", 1},
                                         {"retryconnection", 1},
                                         {"RetryBackoff", 3},
                                         {"retrybackoff", 3},
                                         {"RETRYBACKOFF", -1},
                                         {"", -1}}) {
    WireRetryCode r;
    base::Error err = r.Set(c.label);
    EXPECT_EQ(r.Index(), c.want) << c.label;
    if (c.want < 0) {
      EXPECT_EQ(err.ToString(), "unknown label \"" + c.label + "\" in ydl.WireRetryCode");
      EXPECT_EQ(r.String(), "");
    } else {
      EXPECT_TRUE(err.ok()) << err.ToString();
    }
  }
  EXPECT_TRUE(WireRetryCode().YDLIsZero());
  EXPECT_EQ(WireRetryCode(WireRetryCode::RetryRefetch).String(), "RetryRefetch");
}

TEST(WireErrorTest, RecordIsTheErrorTypesRecord) {
  WireErrorInit();
  // Types are compared by pointer, so both sides must be the same type object, not merely equal in
  // structure.
  EXPECT_EQ(TypeOf<WireError>(), ErrorType()->Elem());
  EXPECT_EQ(TypeOf<WireRetryCode>(), ErrorType()->Elem()->Field(1).Type);
}

TEST(WireErrorTest, RoundTripAndZeroFieldsNotWritten) {
  WireErrorInit();
  WireError w;
  w.Id = "yx/mod.Bad";
  w.RetryCode = WireRetryCode::RetryBackoff;
  w.Msg = "bad thing";
  // The middle entry is an invalid Value, which exercises an absent parameter between two present
  // ones.
  w.ParamList = {StringValue(nullptr, "comp"), Value(), IntValue(Int64Type(), 7)};
  RecordingEncoder enc;
  ASSERT_TRUE(w.YDLWrite(enc).ok());
  WireError back;
  ReplayDecoder dec(enc.events());
  base::Error err = back.YDLRead(dec);
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(back.Id, w.Id);
  EXPECT_EQ(back.RetryCode, w.RetryCode);
  EXPECT_EQ(back.Msg, w.Msg);
  ASSERT_EQ(back.ParamList.size(), 3u);
  EXPECT_TRUE(back.ParamList[0].YDLEqual(base::Any(w.ParamList[0])));
  // The absent entry may come back either as an invalid value or as a nil one; both pass.
  EXPECT_FALSE(back.ParamList[1].IsValid() && !back.ParamList[1].IsNil());
  EXPECT_TRUE(back.ParamList[2].YDLEqual(base::Any(w.ParamList[2])));

  RecordingEncoder zero_enc;
  ASSERT_TRUE(WireError().YDLWrite(zero_enc).ok());
  // All four fields are zero and are left out, so only the start, the end-of-fields mark and the
  // finish remain.
  EXPECT_EQ(zero_enc.calls(),
            (std::vector<std::string>{"StartValue(" + ErrorType()->Elem()->String() + ")",
                                      "NextField(\"\")", "FinishValue()"}));
}

}  // namespace
}  // namespace y42::ydl
