/*
 * Tests the conversion of watch changes and the wire form of the client conflict records.
 * MakeChange builds the input for the conversion tests, which cover a put, a delete and the
 * refusals one by one. The record tests use Fields to see what is written and YomRoundTrip to see
 * what comes back. The fixture runs Init first, so the schemas are registered before a value is
 * encoded.
 */
#include "y42/tidestore/tidestore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/services/tidestore/types.h"
#include "y42/services/tidestore/types_testutil.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace y42::tidestore {
namespace {

namespace st = services::tidestore;
namespace watch = services::watch;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
};

using services::tidestore::testutil::Fields;
using services::tidestore::testutil::YomRoundTrip;

// Leaves the marker empty and Continued false; tests that need others set them afterwards.
watch::Change MakeChange(std::string name, int32_t state, const st::StoreChange& sc) {
  watch::Change c;
  c.Name = std::move(name);
  c.State = state;
  c.Value = yom::RawBytesOf(sc);
  return c;
}

TEST_F(ClientTest, ToWatchChange) {
  // The value is nested twice: 42 is encoded inside the StoreChange, which is encoded again inside
  // the change. Value() below undoes the inner layer.
  st::StoreChange put{yom::RawBytesOf(int64_t{42}), true};
  watch::Change c = MakeChange("root,c1/a/b", watch::StateExists, put);
  c.ResumeMarker = watch::ResumeMarker("m1");
  base::Result<WatchChange> wc = ToWatchChange(c);
  ASSERT_TRUE(wc.ok()) << wc.error().ToString();
  EXPECT_EQ(wc->Collection, (st::Id{"root", "c1"}));
  // The name is cut at its first slash, so the second one stays in the row key.
  EXPECT_EQ(wc->Row, "a/b");
  EXPECT_EQ(wc->ChangeType, ChangeTypePut);
  EXPECT_EQ(wc->ResumeMarker, watch::ResumeMarker("m1"));
  EXPECT_TRUE(wc->FromSync);
  EXPECT_FALSE(wc->Continued);
  int64_t v = 0;
  ASSERT_TRUE(wc->Value(&v).ok());
  EXPECT_EQ(v, 42);

  // The empty StoreChange is still encoded as the change's value, because the conversion decodes
  // it for deletes too.
  watch::Change del = MakeChange("root,c1/k", watch::StateDeleted, st::StoreChange{});
  del.Continued = true;
  wc = ToWatchChange(del);
  ASSERT_TRUE(wc.ok()) << wc.error().ToString();
  EXPECT_EQ(wc->ChangeType, ChangeTypeDelete);
  EXPECT_TRUE(wc->value.IsNil());
  EXPECT_TRUE(wc->Continued);
  EXPECT_TRUE(wc->ResumeMarker.empty());
  // The check on the change type comes before decoding, so v is not touched.
  EXPECT_EQ(wc->Value(&v).ToString(), "invalid change type");
}

// Changes the conversion cannot take give errors; the process goes on.
TEST_F(ClientTest, ToWatchChangeRefuses) {
  st::StoreChange sc;
  // The name parses, with an empty row; the refusal comes from the conversion itself.
  base::Result<WatchChange> wc = ToWatchChange(MakeChange("root,c1/", watch::StateExists, sc));
  ASSERT_FALSE(wc.ok());
  EXPECT_EQ(wc.error().ToString(), "empty row name");

  // 2 is the first number above the known states.
  wc = ToWatchChange(MakeChange("root,c1/k", 2, sc));
  ASSERT_FALSE(wc.ok());
  EXPECT_EQ(wc.error().ToString(), "unsupported watch change state: 2");

  // The collection name starts with a digit, which the id rules forbid.
  wc = ToWatchChange(MakeChange("root,1c/k", watch::StateExists, sc));
  ASSERT_FALSE(wc.ok());
  EXPECT_EQ(yerror::IDOf(wc.error()), st::ErrInvalidName.ID);
  // Without a slash there is nothing to split, so this fails before the id is decoded and has a
  // different error id.
  wc = ToWatchChange(MakeChange("nocollection", watch::StateExists, sc));
  ASSERT_FALSE(wc.ok());
  EXPECT_EQ(yerror::IDOf(wc.error()), yerror::ErrBadArg.ID);

  // State stays 0, which is StateExists, so the value is the only thing wrong here.
  watch::Change notStoreChange;
  notStoreChange.Name = "root,c1/k";
  notStoreChange.Value = yom::RawBytesOf(std::string("text"));
  wc = ToWatchChange(notStoreChange);
  ASSERT_FALSE(wc.ok());
  EXPECT_TRUE(wc.error().ToString().starts_with("ToValue failed: ")) << wc.error().ToString();
}

TEST_F(ClientTest, ZeroRecordsWriteNoFields) {
  // Generic, so that one body serves the seven record types, whose values share no base class
  // here.
  auto check = [](const auto& zero) {
    EXPECT_TRUE(zero.YDLIsZero());
    EXPECT_EQ(Fields(zero), std::vector<std::string>{});
    EXPECT_TRUE(YomRoundTrip(zero).YDLIsZero());
  };
  check(Value{});
  check(ConflictRow{});
  check(ConflictRowSet{});
  check(ConflictScanSet{});
  check(Conflict{});
  check(ResolvedRow{});
  check(Resolution{});
  EXPECT_TRUE(YomRoundTrip(Value{}).Val.IsNil());
}

TEST_F(ClientTest, RecordsRoundTrip) {
  Value epoch;
  // The Unix epoch is not the zero time, so WriteTs counts as set and is the one field written.
  epoch.WriteTs = base::FromUnix(0, 0);
  EXPECT_EQ(Fields(epoch), std::vector<std::string>{"WriteTs"});
  Value back = YomRoundTrip(epoch);
  EXPECT_TRUE(back.WriteTs.Equal(epoch.WriteTs));

  Conflict c;
  // A set that is present but empty differs from an absent one: it makes the conflict non-zero and
  // must be written.
  c.ReadSet = ConflictRowSet{};
  EXPECT_FALSE(c.YDLIsZero());
  EXPECT_EQ(Fields(c), std::vector<std::string>{"ReadSet"});
  Conflict cBack = YomRoundTrip(c);
  EXPECT_TRUE(cBack.ReadSet.has_value());
  EXPECT_FALSE(cBack.WriteSet.has_value());

  ConflictRow row;
  row.Key = "k";
  row.LocalValue.Val = yom::RawBytesOf(std::string("local"));
  row.RemoteValue.State = st::ValueState::Deleted;
  row.BatchIds = {3};
  Conflict full;
  // The same row is filed under its key "k" and under batch 3, so both map forms are exercised.
  full.WriteSet = ConflictRowSet{{{"k", row}}, {{3, {row}}}};
  full.ScanSet = ConflictScanSet{{{3, {st::ScanOp{"a", "b"}}}}};
  full.Batches = {{3, st::BatchInfo{3, "", st::BatchSource::Remote}}};
  Conflict fullBack = YomRoundTrip(full);
  ASSERT_TRUE(fullBack.WriteSet.has_value());
  const ConflictRow& r = fullBack.WriteSet->ByKey.at("k");
  EXPECT_EQ(r.RemoteValue.State, st::ValueState::Deleted);
  std::string local;
  ASSERT_TRUE(r.LocalValue.Get(&local).ok());
  EXPECT_EQ(local, "local");
  EXPECT_EQ(fullBack.WriteSet->ByBatch.at(3).size(), 1u);
  EXPECT_EQ(fullBack.ScanSet, full.ScanSet);
  EXPECT_EQ(fullBack.Batches, full.Batches);

  Resolution res;
  // Result holds a zero Value. The trip must keep it present rather than turn it into an empty
  // optional.
  res.ResultSet["k"] = ResolvedRow{"k", Value{}};
  Resolution resBack = YomRoundTrip(res);
  ASSERT_TRUE(resBack.ResultSet.at("k").Result.has_value());
}

}  // namespace
}  // namespace y42::tidestore
