/*
 * Checks, from tables of cases, how syncgroup ids and store keys are formed and read back, which
 * syncgroup records are accepted, and how the member list stays within its bound. The functions
 * are called directly on values built in the tests, with no store opened. goodSyncgroup supplies
 * the valid record that both the verification and the member tests alter, so it has to pass
 * verifySyncgroup or cases in both fail. The member test also hands setMember's result back to
 * verifySyncgroup, which holds the two to one limit.
 */
#include "x/ref/services/tidestore/ysync/syncgroup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/services/tidestore/store/store_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {
namespace {

namespace ifc = server::interfaces;
namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;

TEST(SgIdToGid, MatchesDigestOfJoinedEncodedIds) {
  // Expected: printf '%s' '<db>/<sg>' | openssl dgst -sha256 -binary | base64 | tr -d '='
  struct Case {
    tsapi::Id db, sg;
    std::string want;
  } cases[] = {
      {{"root:app", "db1"}, {"root:app", "sg1"}, "e3hbivNDCB03WRMLqgnxLZzVRNitKpR5L9gICoHkc+E"},
      {{"root:app", "db1"}, {"root:app", "sg2"}, "SnxqTYbge8obrUn2NCpoXRXImuFMDarYjfMskrhrWG8"},
      {{"root:app", "db2"}, {"root:app", "sg1"}, "msPy3n6ncvxM2GefcDHZhYiRH8VwI3Mx3pKY/G0z2lk"},
      // The blessing's "/" is escaped, so it does not add a name element.
      {{"a/b", "d"}, {"c", "s"}, "COOWOcSbSD6QsmnKLpVJf3HD2T1V4qkitBt5fwjJqao"},
  };
  for (const Case& c : cases) {
    GroupId gid = SgIdToGid(c.db, c.sg);
    EXPECT_EQ(gid, c.want) << c.db.Name << "/" << c.sg.Name;
    // A SHA-256 digest has 32 bytes, which base64 turns into 44 characters with one "=" at the
    // end; without the padding 43 remain.
    EXPECT_EQ(gid.size(), 43u);
  }
}

TEST(SgKeys, LayoutAndRecovery) {
  EXPECT_EQ(sgIdKey("g"), "y\xfei\xfeg");
  EXPECT_EQ(sgOID(GroupId("g")), "y\xfes\xfeg");
  // The literal is split because a hex escape takes in every hex digit that follows: "\xfe7f"
  // would be read as one escape that is out of range. "s" and "g" are not hex digits, so they can
  // follow directly.
  EXPECT_EQ(sgDataKey("g", "7f"),
            "y\xfes\xfeg\xfe"
            "7f");
  EXPECT_EQ(sgDataKeyByOID(sgOID(GroupId("g")), "7f"), sgDataKey("g", "7f"));

  struct Case {
    std::string key, want;  // want empty: an error
  } cases[] = {
      {"y\xfes\xfe"
       "abc",
       "abc"},
      {"y\xfe"
       "abc",
       ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    base::Result<GroupId> gid = sgID(nullptr, c.key);
    if (c.want.empty()) {
      // ASSERT, not EXPECT: error() is read next and makes sense only for a failed result, as *gid
      // below does only for a good one.
      ASSERT_FALSE(gid.ok()) << c.key;
      EXPECT_NE(gid.error().ToString().find("invalid sgoid"), std::string::npos);
    } else {
      ASSERT_TRUE(gid.ok()) << gid.error().ToString();
      EXPECT_EQ(*gid, c.want);
    }
  }
}

// Returns a record that passes every check. Its one joiner is also its creator, and the member
// test relies on "1a2b" being listed already.
ifc::Syncgroup goodSyncgroup() {
  ifc::Syncgroup sg;
  sg.Id = {"root:app", "sg"};
  sg.DbId = {"root:app", "db"};
  sg.Creator = "1a2b";
  sg.SpecVersion = "7";
  sg.Joiners["1a2b"] = {};
  sg.Spec.Collections = {{"root:app", "c1"}, {"root:app", "c2"}};
  return sg;
}

TEST(VerifySyncgroup, FirstFaultWins) {
  struct Case {
    const char* name;
    void (*mutate)(ifc::Syncgroup&);
    std::string want;  // empty: accepted
  } cases[] = {
      {"good", [](ifc::Syncgroup&) {}, ""},
      {"bad sg id", [](ifc::Syncgroup& s) { s.Id.Name = ""; }, "invalid sg id: "},
      {"bad db id",
       [](ifc::Syncgroup& s) {
         // Two faults at once: the database id must be reported although the creator is missing
         // too, which fixes the order of the checks.
         s.DbId.Blessing = "";
         s.Creator = "";
       },
       "invalid db id: "},
      {"no creator", [](ifc::Syncgroup& s) { s.Creator = ""; }, "creator id not specified"},
      {"no version", [](ifc::Syncgroup& s) { s.SpecVersion = ""; }, "group version not specified"},
      {"no joiners", [](ifc::Syncgroup& s) { s.Joiners.clear(); }, "group has no joiners"},
      {"no collections", [](ifc::Syncgroup& s) { s.Spec.Collections.clear(); },
       "group has no collections specified"},
      {"invalid collection before a duplicate",
       [](ifc::Syncgroup& s) {
         // The repeated c1 comes earlier in the list, yet the invalid id must be the fault
         // reported. The message shows the empty blessing as nothing before the space.
         s.Spec.Collections = {{"root:app", "c1"}, {"root:app", "c1"}, {"", "bad"}};
       },
       "group has an invalid collection id { bad}"},
      {"duplicate first and last",
       [](ifc::Syncgroup& s) {
         // The equal ids are not neighbours, so comparing adjacent entries would miss them.
         s.Spec.Collections = {{"root:app", "c1"}, {"root:app", "c2"}, {"root:app", "c1"}};
       },
       "group has duplicate collections specified"},
      {"same name, other blessing",
       [](ifc::Syncgroup& s) {
         s.Spec.Collections = {{"root:a", "c1"}, {"root:b", "c1"}};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ifc::Syncgroup sg = goodSyncgroup();
    c.mutate(sg);
    base::Error err = verifySyncgroup(nullptr, &sg);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.ToString();
    } else {
      ExpectErr(err, yerror::ErrBadArg.ID, c.want);
    }
  }
  ExpectErr(verifySyncgroup(nullptr, nullptr), yerror::ErrBadArg.ID,
            "group information not specified");
  ExpectErr(verifySyncgroupSpec(nullptr, nullptr), yerror::ErrBadArg.ID,
            "group spec not specified");
}

// No way of adding a member makes a list that verifySyncgroup refuses, and
// a pending publish always finds room for its receiver.
TEST(SetMember, KeepsTheBoundAndTheReceiversEntry) {
  constexpr size_t kMax = maxSyncgroupMembers;
  struct Case {
    const char* name;
    size_t members;  // listed before, "1a2b" among them
    bool publishTo;  // the spec names a store to publish to
    ifc::SyncgroupStatus status;
    std::string joiner;  // "new" or the listed "1a2b"
    bool receiver;
    bool admitted;
  } cases[] = {
      {"the last entry", kMax - 1, false, ifc::SyncgroupStatus::PublishPending, "new", false, true},
      {"past the bound", kMax, false, ifc::SyncgroupStatus::PublishPending, "new", false, false},
      {"a listed name in a full list", kMax, false, ifc::SyncgroupStatus::Running, "1a2b", false,
       true},
      {"the receiver's entry, taken by a joiner", kMax - 1, true,
       ifc::SyncgroupStatus::PublishPending, "new", false, false},
      {"the receiver's entry, taken by the receiver", kMax - 1, true,
       ifc::SyncgroupStatus::PublishPending, "new", true, true},
      {"a full list, even for the receiver", kMax, true, ifc::SyncgroupStatus::PublishPending,
       "new", true, false},
      {"no entry kept once published", kMax - 1, true, ifc::SyncgroupStatus::Running, "new", false,
       true},
      {"no entry kept once refused", kMax - 1, true, ifc::SyncgroupStatus::PublishRejected, "new",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ifc::Syncgroup sg = goodSyncgroup();
    // Counting starts at 1, as "1a2b" is already there: for kMax - 1 members this adds "m1" up to
    // "m" with kMax - 2. None of these names equals "new".
    for (size_t i = sg.Joiners.size(); i < c.members; ++i) sg.Joiners["m" + std::to_string(i)] = {};
    if (c.publishTo) sg.Spec.PublishTidestoreName = "server";
    sg.Status = c.status;
    // Kept to show that a refused call leaves the whole record unchanged, not only its joiners.
    const ifc::Syncgroup before = sg;
    base::Error err = setMember(nullptr, sg, c.joiner, {.SyncPriority = 5}, c.receiver);
    if (c.admitted) {
      ASSERT_FALSE(err) << err.ToString();
      // The index operator would insert a missing joiner, so it is the priority of 5 that proves
      // the entry was written, also for "1a2b", which was listed with {}.
      EXPECT_EQ(sg.Joiners[c.joiner].SyncPriority, 5);
      EXPECT_FALSE(verifySyncgroup(nullptr, &sg));
    } else {
      // A full list and a last entry held for the receiver must give the same error, with the same
      // number in it.
      ExpectErr(err, ErrTooManyMembers.ID, "512");
      EXPECT_EQ(sg, before);
    }
  }
}

// Order and repeats do not count: {a, b, a} equals {b, a}. A missing member is tried on each side,
// since a one-way subset test would accept one of those cases, and a2 differs from a only in its
// blessing.
TEST(SameCollections, IsSetEquality) {
  tsapi::Id a{"x", "a"}, b{"x", "b"}, a2{"y", "a"};
  struct Case {
    std::vector<tsapi::Id> l, r;
    bool want;
  } cases[] = {
      {{a, b, a}, {b, a}, true}, {{a}, {a, b}, false}, {{a, b}, {a}, false},
      {{a}, {a2}, false},        {{}, {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameCollections(c.l, c.r), c.want);
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
