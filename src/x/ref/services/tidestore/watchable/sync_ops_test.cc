/*
 * Checks that the synchronization operations reach the change log in the order they were added,
 * and that their records keep their values through encoding. The log test writes through a
 * watchable transaction over an in-memory store, commits, then reads the first batch back and
 * decodes it; the remaining tests exercise the enum and record types directly.
 */
#include "x/ref/services/tidestore/watchable/sync_ops.h"

#include <gtest/gtest.h>

#include "x/ref/services/tidestore/store/memstore/memstore.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/transactions/manager.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::watchable {
namespace {

namespace sw = ::x::ref::services::tidestore::store::watchable;
namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;

class SyncOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    // Only "c" and "r" are given as managed prefixes, which is what makes the "d" key below an
    // unmanaged one.
    auto st = sw::Wrap(store::transactions::Wrap(store::memstore::New()), nullptr,
                       sw::Options{std::vector<std::string>{"c", "r"}});
    ASSERT_TRUE(st.ok());
    st_ = *st;
  }

  // The operations of the first committed batch, decoded.
  std::vector<base::Any> FirstBatch() {
    // Marker 0 starts the read at the beginning of the log, so this suits a test that commits once
    // and wants that commit.
    base::Result<sw::LogBatch> b = sw::ReadBatchFromLog(*st_, sw::MakeResumeMarker(0));
    EXPECT_TRUE(b.ok());
    std::vector<base::Any> ops;
    for (const sw::LogEntry& e : b->Entries) {
      // The empty slot is added first so that ToValue can decode straight into it.
      ops.emplace_back();
      EXPECT_FALSE(e.Op.ToValue(&ops.back()));
    }
    return ops;
  }

  std::shared_ptr<sw::Store> st_;
};

TEST_F(SyncOpsTest, OperationsReachTheLog) {
  auto tx = st_->NewWatchableTransaction();
  // The literal is split because a hex escape takes every hex digit after it: "\xfec1" would be
  // read as one escape, since c and 1 are hex digits. In "\xfek" the k ends the escape by itself.
  std::vector<std::string> prefixes{
      "r\xfe"
      "c1"};
  ASSERT_FALSE(AddSyncgroupOp(nullptr, *tx, GroupId("sg1"), prefixes, false));
  prefixes[0] = "changed";  // the record keeps the values of the call
  ASSERT_FALSE(AddSyncSnapshotOp(nullptr, *tx,
                                 "r\xfe"
                                 "c1\xfek",
                                 "1f"));
  ASSERT_FALSE(AddSyncSnapshotOp(nullptr, *tx,
                                 "c\xfe"
                                 "c1\xfe",
                                 "2"));
  // The refused operation does not spoil the transaction: the next add and the commit still
  // succeed.
  ExpectErr(AddSyncSnapshotOp(nullptr, *tx, "d\xfex", "3"), yerror::ErrInternal.ID,
            "cannot create SyncSnapshotOp on unmanaged key: d\xfex");
  ASSERT_FALSE(AddDbStateChangeRequestOp(nullptr, *tx, StateChange::ResumeSync));
  ASSERT_FALSE(tx->Commit());
  // Once committed, the transaction refuses further operations with its own error.
  ExpectErr(AddDbStateChangeRequestOp(nullptr, *tx, StateChange::PauseSync), yerror::ErrBadState.ID,
            "already called commit");

  std::vector<base::Any> ops = FirstBatch();
  // Five operations were offered before the commit and one was refused, which leaves four, in the
  // order of the calls.
  ASSERT_EQ(ops.size(), 4u);
  const auto* sg = ops[0].Get<SyncgroupOp>();
  ASSERT_NE(sg, nullptr);
  EXPECT_EQ(sg->SgId, "sg1");
  EXPECT_EQ(sg->Prefixes, (std::vector<std::string>{"r\xfe"
                                                    "c1"}));
  const auto* snap = ops[1].Get<SyncSnapshotOp>();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->Version, "1f");
  ASSERT_NE(ops[2].Get<SyncSnapshotOp>(), nullptr);
  const auto* req = ops[3].Get<DbStateChangeRequestOp>();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->RequestType, StateChange::ResumeSync);
}

TEST_F(SyncOpsTest, StateChangeLabels) {
  StateChange s;
  // Set returns an error, so EXPECT_TRUE means the label was refused. The value then holds no
  // label: index -1 and an empty string.
  EXPECT_TRUE(s.Set("PAUSESYNC"));
  EXPECT_EQ(s.Index(), -1);
  EXPECT_EQ(s.String(), "");
  EXPECT_EQ(s.Set("PAUSESYNC").ToString(), "unknown label \"PAUSESYNC\" in watchable.StateChange");
  // The all-lower-case spelling is accepted although the all-capitals one is not, and String gives
  // back the declared spelling.
  EXPECT_FALSE(s.Set("resumesync"));
  EXPECT_EQ(s, StateChange::ResumeSync);
  EXPECT_EQ(s.String(), "ResumeSync");
  EXPECT_FALSE(s.Set("PauseSync"));
  EXPECT_EQ(s.String(), "PauseSync");
}

// A zero record is written with no fields and reads back as PauseSync.
TEST_F(SyncOpsTest, ZeroRequestRoundTrips) {
  base::Result<std::string> zero = y42::yom::Encode(DbStateChangeRequestOp{});
  base::Result<std::string> resume =
      y42::yom::Encode(DbStateChangeRequestOp{StateChange::ResumeSync});
  ASSERT_TRUE(zero.ok() && resume.ok());
  EXPECT_LT(zero->size(), resume->size());
  // Starts as ResumeSync on purpose: ending as PauseSync shows that Decode resets a field the
  // bytes leave out, instead of keeping the old value.
  DbStateChangeRequestOp back{StateChange::ResumeSync};
  ASSERT_FALSE(y42::yom::Decode(*zero, &back));
  EXPECT_EQ(back.RequestType, StateChange::PauseSync);
}

}  // namespace
}  // namespace x::ref::services::tidestore::watchable
