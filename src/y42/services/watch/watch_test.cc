/*
 * Tests the watch records through the YOM encoder and decoder, and through a hand-made event
 * stream. The fixture calls Init before each test, which is cheap after the first because Init
 * does its work once.
 */
#include "y42/services/watch/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/services/tidestore/types_testutil.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace y42::services::watch {
namespace {

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
};

using services::tidestore::testutil::YomRoundTrip;

TEST_F(WatchTest, ZeroChangeWritesNoFields) {
  Change zero;
  // Fields at their zero value are left out, so a zero change is an empty record on the wire.
  EXPECT_EQ(services::tidestore::testutil::Fields(zero), std::vector<std::string>{});
  Change back = YomRoundTrip(zero);
  EXPECT_TRUE(back.YDLIsZero());
  EXPECT_TRUE(back.Value.IsNil());
  EXPECT_TRUE(GlobRequest{}.YDLIsZero());
}

TEST_F(WatchTest, ChangesRoundTrip) {
  // 7 is neither state constant. It must survive the trip, since the record carries the number
  // without checking it.
  for (int32_t state : {StateExists, StateDeleted, 7}) {
    Change c;
    c.Name = "root,c1/a/b";
    c.State = state;
    c.Value = yom::RawBytesOf(std::string("v"));
    // The byte 0xfe cannot occur in UTF-8 text, so this marker only survives if it travels as
    // bytes.
    c.ResumeMarker = ResumeMarker("\x01\xfe");
    c.Continued = true;
    Change back = YomRoundTrip(c);
    EXPECT_EQ(back.Name, c.Name);
    EXPECT_EQ(back.State, state);
    EXPECT_EQ(back.ResumeMarker, c.ResumeMarker);
    EXPECT_TRUE(back.Continued);
    std::string v;
    ASSERT_TRUE(back.Value.ToValue(&v).ok());
    EXPECT_EQ(v, "v");
  }
  GlobRequest req{"root,c1/*", ResumeMarker("now")};
  GlobRequest back = YomRoundTrip(req);
  EXPECT_EQ(back, req);
  EXPECT_EQ(back.ResumeMarker.size(), 3u);
  EXPECT_EQ(ydl::TypeOf<ResumeMarker>()->Name(), "yx/y42/services/watch.ResumeMarker");
}

TEST_F(WatchTest, UnknownFieldIsSkipped) {
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(enc.StartValue(ydl::TypeOf<GlobRequest>()).ok());
  // GlobRequest has no field of this name. The reader must pass over its value and still pick up
  // Pattern after it.
  ASSERT_TRUE(enc.NextFieldValueString("Extra", ydl::StringType(), "?").ok());
  ASSERT_TRUE(enc.NextFieldValueString("Pattern", ydl::StringType(), "p").ok());
  // An empty name ends the field list.
  ASSERT_TRUE(enc.NextField("").ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  GlobRequest back;
  ydl::ReplayDecoder dec(enc.events());
  ASSERT_TRUE(back.YDLRead(dec).ok());
  EXPECT_EQ(back, (GlobRequest{"p", {}}));
}

TEST_F(WatchTest, UnknownResumeMarker) {
  base::Error err = yerror::New(ErrUnknownResumeMarker, nullptr, "xyz");
  EXPECT_EQ(yerror::IDOf(err), "yx/y42/services/watch.UnknownResumeMarker");
  // Only the end is compared, because the format starts with the {1:} and {2:} slots.
  EXPECT_TRUE(err.ToString().ends_with(" unknown resume marker xyz")) << err.ToString();
}

}  // namespace
}  // namespace y42::services::watch
