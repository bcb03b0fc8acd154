/*
 * Pins the helpers that turn names into directory names, draw random suffixes and build default
 * permissions. Each test calls its helper directly, with no store or shared set-up, so the tests
 * do not depend on order. The table compares whole directory names, so a change to the replacement
 * rule or to the digest shows.
 */
#include "x/ref/services/tidestore/server/types.h"

#include <gtest/gtest.h>

#include <string>

namespace x::ref::services::tidestore::server {
namespace {

TEST(DirNameFrom, Table) {
  // The digests come from sha256sum over the same bytes.
  struct {
    std::string name;
    std::string in;
    std::string readable;
    // Taken over the raw input, not the readable part: "a.b" and "a/b" both read "a_b" yet end in
    // different digests.
    std::string digest;
  } cases[] = {
      {"empty", "", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"40 letters, cut to 32", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN",
       "abcdefghijklmnopqrstuvwxyzABCDEF",
       "08b14f5392d7acf18d7613f91b41ba279d5a3e0758877059b5da1da18b939817"},
      {"dot", "a.b", "a_b", "2e7336dc8eba87ef472df568c35482abf2575dc3e5eac0c5c62b8ffaeac2c934"},
      {"slash", "a/b", "a_b", "c14cddc033f64b9dea80ea675cf280a015e672516090a5626781153dc68fea11"},
      {"two-byte letter is one _", "caf\xc3\xa9", "caf_",
       "850f7dc43910ff890f8879c0ed26fe697c93a067ad93a7d50f466a7028a9bf4e"},
      {"invalid byte is one _",
       "a\xff"
       "b",
       "a_b", "01ce0241d2a0e71a4fecd5a8d71157fe2787197732fc15d889cbcf36c38e3c68"},
      {"truncated sequence: each byte one _", "a\xe2\x82", "a__",
       "e4115755b1fbfccd2501725d68fd7fdf75e1acde4e7f10fad048fa149774e975"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = dirNameFrom(c.in);
    EXPECT_EQ(got, c.readable + "-" + c.digest);
    EXPECT_GE(got.size(), 65u);
    // 97 is the 32-character cut, the dash and 64 digits; the 65 above is the same sum with an
    // empty readable part.
    EXPECT_LE(got.size(), 97u);
  }
}

TEST(DirNameFrom, KeptCharactersAndLengthBound) {
  // "-" and "_" stay; a long multi-byte text still stops at 32 characters.
  EXPECT_EQ(dirNameFrom("a-b_c").substr(0, 6), "a-b_c-");
  std::string many;
  for (int i = 0; i < 50; ++i) many += "\xc3\xa9";
  std::string got = dirNameFrom(many);
  EXPECT_EQ(got.substr(0, 33), std::string(32, '_') + "-");
  EXPECT_EQ(got.size(), 97u);
}

TEST(DefaultPerms, SortedListsPerTag) {
  // The repeated and unsorted input shows that each list comes out sorted and without duplicates.
  access::Permissions p = defaultPerms({"org:bob", "org:alice", "org:bob"});
  ASSERT_EQ(p.size(), 5u);
  for (const char* tag : {"Admin", "Read", "Write", "Debug", "Resolve"}) {
    SCOPED_TRACE(tag);
    ASSERT_TRUE(p.count(tag));
    EXPECT_EQ(p[tag].In, (std::vector<y42::security::BlessingPattern>{"org:alice", "org:bob"}));
    EXPECT_TRUE(p[tag].NotIn.empty());
  }
  EXPECT_TRUE(defaultPerms({}).empty());
}

TEST(RandomHexSuffix, DiffersEachTime) {
  auto a = randomHexSuffix();
  auto b = randomHexSuffix();
  // Both results are dereferenced below, so a failed draw has to stop the test here.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
