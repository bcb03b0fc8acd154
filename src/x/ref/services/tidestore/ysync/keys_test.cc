/*
 * Pins the exact bytes of the sync engine's store keys, checks how they are taken apart again, and
 * then reads a data log back from an in-memory store. The key tests compare the builders with
 * literals and feed the parsers malformed input. The log tests share a fixture that opens a store
 * before each test and writes records by device and generation, leaving gaps that getPrevLogRec
 * and getNextLogRec must step over.
 */
#include "x/ref/services/tidestore/ysync/keys.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;

// The literals are broken after \xfe wherever the next character is a hex digit, since a hex
// escape swallows every hex digit that follows: "\xfed" would be one escape, while "\xfel" ends by
// itself at the l.
TEST(Keys, Bytes) {
  struct {
    std::string got, want;
  } cases[] = {
      {logRecKey("d", 255, 1),
       "y\xfel\xfe"
       "d\xfe"
       "255\xfe"
       "0000000000000001"},
      {logRecKey(sgOID(GroupId("G")), 7, 0x10),
       "y\xfel\xfey\xfes\xfeG\xfe"
       "7\xfe"
       "0000000000000010"},
      {logRecKey("d", 0, UINT64_MAX),
       "y\xfel\xfe"
       "d\xfe"
       "0\xfe"
       "ffffffffffffffff"},
      {logRecKey("d", UINT64_MAX, 0xfedcba9876543210),
       "y\xfel\xfe"
       "d\xfe"
       "18446744073709551615\xfe"
       "fedcba9876543210"},
      {batchKey(42),
       "y\xfe"
       "c\xfe"
       "42"},
      {logRecsPerDeviceScanPrefix("d", 12),
       "y\xfel\xfe"
       "d\xfe"
       "12"},
      {resMarkKey(), "y\xfew\xferm"},
      {genMarkKey("d"),
       "y\xfeg\xfe"
       "d"},
      {genMarkKey(sgOID(GroupId("G"))), "y\xfeg\xfey\xfes\xfeG"},
      {dbssKey(),
       "y\xfe"
       "d"},
      {toCollectionPrefixStr({"root:app", "c1"}), "root:app,c1\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Fixed-width generations keep numeric order within a device.
  EXPECT_LT(logRecKey("d", 1, 0xf), logRecKey("d", 1, 0x10));
}

TEST(Keys, SplitRefusesWhatIsNoLogKey) {
  // A syncgroup log's prefix is itself three parts ("y", "s", "G"), so the device does not sit at
  // a fixed place counted from the front of the key.
  base::Result<logRecKeyParts> ok = splitLogRecKey(Ctx(), logRecKey(sgOID(GroupId("G")), 9, 3));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->prefix, sgOID(GroupId("G")));
  EXPECT_EQ(ok->device, 9u);
  EXPECT_EQ(ok->gen, 3u);
  // In order: no generation part, a wrong first part, a device with a leading zero, a generation
  // with a digit that is not hex, and the empty key. Refusing "09" keeps one spelling per device,
  // so a key that splits is the one logRecKey would build.
  for (std::string bad : {std::string("y\xfel\xfe"
                                      "d\xfe"
                                      "9"),
                          std::string("x\xfel\xfe"
                                      "d\xfe"
                                      "9\xfe"
                                      "0000000000000001"),
                          std::string("y\xfel\xfe"
                                      "d\xfe"
                                      "09\xfe"
                                      "0000000000000001"),
                          std::string("y\xfel\xfe"
                                      "d\xfe"
                                      "9\xfe"
                                      "000000000000000G"),
                          std::string("")}) {
    EXPECT_EQ(y42::yerror::IDOf(splitLogRecKey(Ctx(), bad).error()), y42::yerror::ErrInternal.ID)
        << bad;
  }
  // Four parts (a syncgroup's version key) and two parts both fail.
  EXPECT_FALSE(sgID(Ctx(), "y\xfes\xfeG\xfev1").ok());
  EXPECT_FALSE(sgID(Ctx(), "y\xfeG").ok());
  EXPECT_EQ(*sgID(Ctx(), sgOID(GroupId("G"))), GroupId("G"));
  EXPECT_FALSE(stripFirstKeyPart(Ctx(), "norow").ok());
}

// Hand-built logs: own device 1 and remote devices.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    st = *store::util::OpenStore("memstore", "", {.CreateIfMissing = true});
  }
  // Each record goes into the log "d" in a transaction of its own. A failed ASSERT here leaves
  // only Put, not the calling test.
  void Put(uint64_t dev, uint64_t gen, uint64_t pos) {
    LocalLogRec r;
    r.Metadata.Id = dev;
    r.Metadata.Gen = gen;
    r.Metadata.ObjId = "r\xfex";
    r.Pos = pos;
    ASSERT_FALSE(store::RunInTransaction(
        st, [&](store::Transaction& tx) { return putLogRec(Ctx(), tx, "d", r); }));
  }
  std::shared_ptr<store::Store> st;
};

// Devices 120 and 123 begin with the digits of 12, and the scan prefix of a device ends in its
// digits without a closing 0xFE. A scan by bare bytes would take in their generation 9, where {12,
// 2^63} must answer 6.
TEST_F(LogTest, PrevLogRecScansOnlyTheDevice) {
  Put(12, 3, 1);
  Put(120, 9, 2);
  Put(123, 9, 3);
  Put(12, 6, 4);
  struct {
    uint64_t dev, gen;
    std::optional<uint64_t> wantGen;
  } cases[] = {
      {12, 9, 6},
      {12, 5, 3},
      {12, 2, std::nullopt},
      {12, 0, std::nullopt},
      // A peer's vector entry of 2^63 costs one scan, not 2^63 reads.
      {12, uint64_t{1} << 63, 6},
      {12, UINT64_MAX, 6},
      {1, UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    // Finding no earlier record is a success that holds nothing, as for {12, 2}, which lies before
    // the first record at 3; hence ok() is required in both cases.
    auto r = getPrevLogRec(Ctx(), *st, "d", c.dev, c.gen);
    ASSERT_TRUE(r.ok());
    if (!c.wantGen) {
      EXPECT_FALSE(r->has_value()) << c.dev << " " << c.gen;
    } else {
      ASSERT_TRUE(r->has_value()) << c.dev << " " << c.gen;
      EXPECT_EQ((*r)->Metadata.Gen, *c.wantGen);
    }
  }
}

TEST_F(LogTest, NextLogRecSkipsHolesAndEnds) {
  Put(5, 2, 0);
  Put(5, 4, 1);
  // The highest generation there is: a cursor stepped past it would wrap to 0 and start the range
  // again.
  Put(5, UINT64_MAX, 2);
  genRange r{.min = 1, .max = UINT64_MAX, .cur = 1};
  std::vector<uint64_t> gens;
  // Four calls should do, three records and the end. The bound turns a cursor that wraps into a
  // failed comparison instead of an endless loop.
  for (int i = 0; i < 10; ++i) {
    auto rec = getNextLogRec(Ctx(), *st, "d", 5, &r);
    ASSERT_TRUE(rec.ok());
    if (!*rec) break;
    gens.push_back((*rec)->Metadata.Gen);
  }
  EXPECT_EQ(gens, (std::vector<uint64_t>{2, 4, UINT64_MAX}));
  // The range covers just the hole at 3; the record at 4 lies beyond max and must not be returned.
  genRange narrow{.min = 3, .max = 3, .cur = 3};
  EXPECT_FALSE(getNextLogRec(Ctx(), *st, "d", 5, &narrow)->has_value());
}

TEST_F(LogTest, MissingRecordsAreNoExist) {
  EXPECT_EQ(y42::yerror::IDOf(getDbSyncState(Ctx(), *st).error()), y42::yerror::ErrNoExist.ID);
  EXPECT_EQ(y42::yerror::IDOf(getLogRec(Ctx(), *st, "d", 1, 1).error()),
            y42::yerror::ErrNoExist.ID);
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
