#include "x/ref/services/stats/histogram_value.h"

#include <gtest/gtest.h>

#include <sstream>

#include "y42/ydl/recording_encoder_testutil.h"

namespace x::ref::services::stats {
namespace {

const std::string kDashes(60, '-');

TEST(HistogramValue, WorkedExample) {
  HistogramValue v{4, 10, 1, 4, {{0, 0}, {1, 1}, {2, 3}}};
  const std::string want = "Count: 4  Min: 1  Max: 4  Avg: 2.50\n" + kDashes + "\n" +
                           "[  0,   1)  0    0.0%    0.0%  \n"
                           "[  1,   2)  1   25.0%   25.0%  ###\n"
                           "[  2, inf)  3   75.0%  100.0%  ########\n";
  EXPECT_EQ(v.String(), want);
  std::ostringstream out;
  v.Print(out);
  EXPECT_EQ(out.str(), want);
}

TEST(HistogramValue, EmptySnapshotStopsAfterDashes) {
  HistogramValue v{0, 0, INT64_MAX, INT64_MIN, {{0, 0}, {1, 0}}};
  EXPECT_EQ(
      v.String(),
      "Count: 0  Min: 9223372036854775807  Max: -9223372036854775808  Avg: NaN\n" + kDashes + "\n");
}

TEST(HistogramValue, ColumnWidthsAndBars) {
  // The bound column widens with the last bound; the count column is as wide
  // as Count. 4 percent gets no "#", 5 percent one, 91 percent nine.
  HistogramValue v{100, 0, 0, 0, {{-5, 4}, {10, 5}, {1000, 91}}};
  EXPECT_EQ(v.String(), "Count: 100  Min: 0  Max: 0  Avg: 0.00\n" + kDashes + "\n" +
                            "[  -5,   10)    4    4.0%    4.0%  \n"
                            "[  10, 1000)    5    5.0%    9.0%  #\n"
                            "[1000,  inf)   91   91.0%  100.0%  #########\n");

  // A bucket holding every value fills both percentage columns and the bar.
  HistogramValue all{7, 7, 1, 1, {{0, 0}, {1, 7}}};
  EXPECT_EQ(all.String(), "Count: 7  Min: 1  Max: 1  Avg: 1.00\n" + kDashes + "\n" +
                              "[  0,   1)  0    0.0%    0.0%  \n"
                              "[  1, inf)  7  100.0%  100.0%  ##########\n");
}

TEST(HistogramValue, MalformedRecordsStayBounded) {
  // Records from elsewhere may break the snapshot rules: no buckets, or a
  // bucket count far above Count. The text stays finite.
  HistogramValue none{3, 3, 1, 1, {}};
  EXPECT_EQ(none.String(), "Count: 3  Min: 1  Max: 1  Avg: 1.00\n" + kDashes + "\n");
  HistogramValue huge{1, 0, 0, 0, {{0, INT64_MAX}}};
  EXPECT_LT(huge.String().size(), 1000u);
  HistogramValue inf{0, 5, 0, 0, {}};
  EXPECT_EQ(inf.String(), "Count: 0  Min: 0  Max: 0  Avg: +Inf\n" + kDashes + "\n");
}

TEST(HistogramValue, SchemaRoundTripAndRegistration) {
  Init();
  EXPECT_NE(y42::ydl::ReflectInfoFromName("yx/x/ref/services/stats.HistogramValue"), nullptr);
  EXPECT_NE(y42::ydl::ReflectInfoFromName("yx/x/ref/services/stats.HistogramBucket"), nullptr);

  HistogramValue v{4, 10, 0, 4, {{0, 0}, {1, 1}, {2, 3}}};
  y42::ydl::RecordingEncoder enc;
  ASSERT_TRUE(v.YDLWrite(enc).ok());
  // Zero fields (Min, and the first bucket's values) are not written.
  for (const std::string& call : enc.calls()) EXPECT_EQ(call.find("\"Min\""), std::string::npos);
  HistogramValue back;
  back.Min = 9;
  y42::ydl::ReplayDecoder dec(enc.events());
  ASSERT_TRUE(back.YDLRead(dec).ok());
  EXPECT_EQ(back, v);

  EXPECT_TRUE(HistogramValue().YDLIsZero());
  EXPECT_FALSE(v.YDLIsZero());
}

}  // namespace
}  // namespace x::ref::services::stats
