/*
 * Pins the exact bytes and error texts of the key helpers: joining and splitting, row-key parsing,
 * scan bounds and batch handles. Expected keys are spelled out with the separator rather than
 * built by the helpers, so a change of layout shows up as a failure. Helpers that end the process
 * are covered by death tests.
 */
#include "x/ref/services/tidestore/common/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::common {
namespace {

using Parts = std::vector<std::string>;
// Kept as a string of its own because a hex escape takes in every hex digit after it: "\xfeC" in
// one literal would not be the separator followed by "C".
const std::string S = "\xfe";

TEST(KeysTest, JoinAndSplit) {
  EXPECT_EQ(JoinKeyParts({"r", "C", "k"}), "r" + S + "C" + S + "k");
  EXPECT_EQ(SplitKeyParts("r" + S + "C" + S + "k"), (Parts{"r", "C", "k"}));
  EXPECT_EQ(JoinKeyParts({"c", "C", ""}), "c" + S + "C" + S);
  EXPECT_EQ(SplitKeyParts("c" + S + "C" + S), (Parts{"c", "C", ""}));
  // No parts give the empty key, yet splitting the empty key gives one empty part, so the two do
  // not mirror each other here.
  EXPECT_EQ(JoinKeyParts(std::initializer_list<std::string_view>{}), "");
  EXPECT_EQ(JoinKeyParts({"one"}), "one");
  EXPECT_EQ(SplitKeyParts(""), (Parts{""}));
  EXPECT_EQ(SplitNKeyParts("a" + S + "b" + S + "c", 2), (Parts{"a", "b" + S + "c"}));
  EXPECT_EQ(SplitNKeyParts("a" + S + "b", 0), Parts{});
  EXPECT_EQ(SplitNKeyParts("a" + S + "b", -1), (Parts{"a", "b"}));
  EXPECT_EQ(FirstKeyPart(""), "");
  EXPECT_EQ(FirstKeyPart("v" + S + "r"), "v");
  // The first part alone decides, so a bare "r" passes although ParseRowKey refuses it for having
  // too few parts.
  EXPECT_TRUE(IsRowKey("r"));
  EXPECT_FALSE(IsRowKey("rr" + S + "x"));
  EXPECT_EQ(StripFirstKeyPartOrDie("v" + S + "r" + S + "x"), "r" + S + "x");
  EXPECT_DEATH(StripFirstKeyPartOrDie("v"), "StripFirstKeyPartOrDie: invalid key \"v\"");
}

TEST(KeysTest, ParseRowKey) {
  base::Result<RowKey> r = ParseRowKey("r" + S + "root%2Fa,db" + S + "k" + S + "x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Collection, (Id{"root/a", "db"}));
  EXPECT_EQ(r->Row, "k" + S + "x");
  struct Case {
    std::string key, want;
  };
  // In order: too few parts, a wrong first part, and a collection without a comma. The quoted key
  // shows the separator as an escape, hence the doubled backslashes.
  const Case bad[] = {
      {"r" + S + "C", "ParseRowKey: invalid key \"r\\xfeC\""},
      {"x" + S + "C" + S + "k", "ParseRowKey: invalid key \"x\\xfeC\\xfek\""},
      {"r" + S + "bad" + S + "k",
       "ParseRowKey: invalid collection \"bad\": failed to decode id: bad"},
  };
  for (const Case& c : bad) EXPECT_EQ(ParseRowKey(c.key).error().ToString(), c.want);
  EXPECT_DEATH(ParseRowKeyOrDie("x"), "invalid key");
}

TEST(KeysTest, ScanArgs) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ScanRangeArgs("P", "a", ""), (P{"P" + S + "a", "P\xff"}));
  EXPECT_EQ(ScanRangeArgs("P", "a", "c"), (P{"P" + S + "a", "P" + S + "c"}));
  EXPECT_EQ(ScanPrefixArgs("P", ""), (P{"P" + S, "P\xff"}));
  EXPECT_EQ(ScanPrefixArgs("P", "ab"), (P{"P" + S + "ab", "P" + S + "ac"}));
  // ScanPrefixArgs relies on both results: the carry past trailing 0xFF bytes, and the empty
  // string when no bound exists.
  EXPECT_EQ(::y42::tidestore::util::PrefixRangeLimit("a\xff\xff"), "b");
  EXPECT_EQ(::y42::tidestore::util::PrefixRangeLimit("\xff\xff"), "");
}

TEST(KeysTest, BatchHandles) {
  EXPECT_EQ(JoinBatchHandle('t', 255), "t00000000000000ff");
  EXPECT_EQ(JoinBatchHandle('s', 0), "s0000000000000000");
  EXPECT_EQ(JoinBatchHandle('s', UINT64_MAX), "sffffffffffffffff");
  base::Result<BatchHandleParts> h = SplitBatchHandle("t00000000000000FF");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Type, 't');
  EXPECT_EQ(h->Id, 255u);
  struct Case {
    std::string handle, want;
  };
  // The length is checked before the type and the type before the digits, so the last two handles
  // have the full 17 characters to reach their own check.
  const Case bad[] = {
      {"t000000000000000", "invalid batch handle length"},
      {"x0000000000000000", "invalid batch type"},
      {"t000000000000000g", "invalid syntax"},
  };
  for (const Case& c : bad) {
    base::Error err = SplitBatchHandle(c.handle).error();
    EXPECT_EQ(y42::yerror::IDOf(err), y42::yerror::ErrBadArg.ID);
    EXPECT_NE(err.ToString().find(c.want), std::string::npos) << err.ToString();
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::common
