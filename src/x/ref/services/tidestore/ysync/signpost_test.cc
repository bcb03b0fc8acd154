/*
 * Checks the signpost functions from the bottom up: ordering and merging hints, storing them,
 * filtering them for a requester, walking values for references, and lastly processBlobRefs, which
 * puts several of these together. Small helpers build the inputs: photoOf and raw make row values,
 * mdOf log records, at and loc hints with fixed times. The ProcessBlobRefs fixture adds a blob
 * store and a member view, which gtest builds anew for each test. A base::Error is true on
 * failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "x/ref/services/tidestore/ysync/signpost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/services/tidestore/ysync/sync_testutil.h"
#include "y42/security/access/types.h"
#include "y42/ydl/convert.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/type.h"
#include "y42/ydl/type_builder.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::ysync {

// A row value with a blob reference beside other data.
struct photo {
  std::string Title;
  // The one field the walk should collect; Title is a string too, but not of type BlobRef, so it
  // is passed over.
  tsapi::BlobRef Data;
  int32_t Width = 0;
  YDL_RECORD(photo, "yx/x/ref/services/tidestore/ysync.photo", Title, Data, Width)
};
YDL_DEFINE_RECORD(photo);

namespace {

namespace ifc = server::interfaces;
namespace ydl = ::y42::ydl;
namespace access = ::y42::security::access;

photo photoOf(std::string title, std::string data) {
  photo p;
  p.Title = std::move(title);
  p.Data = std::move(data);
  return p;
}

ifc::LogRecMetadata mdOf(uint64_t id, std::string objId) {
  ifc::LogRecMetadata md;
  md.Id = id;
  md.ObjId = std::move(objId);
  return md;
}

base::Time at(int64_t sec) { return base::FromSecondsSinceZero(63900000000 + sec, 0); }

// The flags come as proxy, then server, the reverse of peerLocationData; swapping them by mistake
// still compiles.
ifc::LocationData loc(int64_t sec, bool proxy, bool server) {
  return {.WhenSeen = at(sec), .IsProxy = proxy, .IsServer = server};
}

TEST(Signpost, LocationOrder) {
  struct Case {
    const char* name;
    ifc::LocationData a, b;
    bool aFirst, bFirst;
  } cases[] = {
      {"server seen long ago before proxy now", loc(0, false, true), loc(3600, true, false), true,
       false},
      {"proxy seen long ago before plain now", loc(0, true, false), loc(3600, false, false), true,
       false},
      {"plain holders, most recent first", loc(3600, false, false), loc(0, false, false), true,
       false},
      {"equal in all three", loc(5, true, true), loc(5, true, true), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are asked because std::sort needs a strict order: equal hints must give
    // false each way.
    EXPECT_EQ(locationLess({"a", c.a}, {"b", c.b}), c.aFirst);
    EXPECT_EQ(locationLess({"b", c.b}, {"a", c.a}), c.bFirst);
  }
}

TEST(Signpost, Merge) {
  ifc::Signpost t;
  t.Locations = {{"p", loc(10, false, false)}};
  t.SgIds = {GroupId("A")};
  ifc::Signpost same;
  same.Locations = {{"p", loc(10, true, true)}};
  mergeSignposts(&t, same);
  EXPECT_FALSE(t.Locations["p"].IsServer);  // not later: the target's hint stays

  ifc::Signpost later;
  later.Locations = {{"p", loc(11, true, false)}};
  later.SgIds = {GroupId("B")};
  mergeSignposts(&t, later);
  EXPECT_TRUE(t.Locations["p"].IsProxy);
  EXPECT_EQ(t.SgIds, (std::set<GroupId>{GroupId("A"), GroupId("B")}));

  // Three and three others: the best four stay.
  ifc::Signpost three;
  three.Locations = {{"plainOld", loc(1, false, false)},
                     {"plainNew", loc(100, false, false)},
                     {"proxy", loc(0, true, false)}};
  ifc::Signpost other;
  other.Locations = {{"server", loc(0, false, true)},
                     {"plainMid", loc(50, false, false)},
                     {"plainOlder", loc(0, false, false)}};
  // In order the six are server, proxy, plainNew (100), plainMid (50), plainOld (1) and plainOlder
  // (0); the cut after four drops the last two.
  mergeSignposts(&three, other);
  std::set<std::string> kept;
  for (const auto& [peer, l] : three.Locations) kept.insert(peer);
  EXPECT_EQ(kept, (std::set<std::string>{"server", "proxy", "plainNew", "plainMid"}));
}

TEST(Signpost, AddToBlobSignpost) {
  testutil::TempBlobStore bst;
  tsapi::BlobRef br("b1");
  ifc::Signpost five;
  for (int i = 0; i < 5; ++i) five.Locations["p" + std::to_string(i)] = loc(i, false, false);
  // Nothing stored: stored as given, untrimmed.
  ASSERT_FALSE(addToBlobSignpost(nullptr, *bst, br, five));
  ifc::Signpost got;
  ASSERT_FALSE(bst->GetSignpost(nullptr, br, &got));
  EXPECT_EQ(got.Locations.size(), 5u);
  // Stored: merged and trimmed.
  ifc::Signpost one;
  one.Locations["q"] = loc(99, false, false);
  // Five stored and one new make six: q (99), p4, p3 and p2 stay, while p1 and p0 go.
  ASSERT_FALSE(addToBlobSignpost(nullptr, *bst, br, one));
  ASSERT_FALSE(bst->GetSignpost(nullptr, br, &got));
  EXPECT_EQ(got.Locations.size(), 4u);
  EXPECT_EQ(got.Locations.count("q"), 1u);
  EXPECT_EQ(got.Locations.count("p0"), 0u);
}

TEST(Signpost, FilterForRequester) {
  ifc::Syncgroup priv;
  priv.Spec.IsPrivate = true;
  priv.Spec.Perms.Add("org:bob", {access::Read});
  // phone and cloud differ in BlobDevType alone: alice, who may not read this syncgroup, still
  // learns of cloud (0) but not of phone (1).
  priv.Joiners = {{"phone", {.SyncPriority = 0, .BlobDevType = 1}},
                  {"cloud", {.SyncPriority = 0, .BlobDevType = 0}}};
  ifc::Syncgroup open;
  open.Joiners = {{"laptop", {}}};
  syncgroupVisitor visit = [&](const auto& fn) {
    fn(tsapi::Id{"b", "db"}, GroupId("P"), priv);
    fn(tsapi::Id{"b", "db"}, GroupId("O"), open);
  };
  // Built afresh for each case, as filterSignpost changes its argument. stranger has joined
  // neither syncgroup and is no server, so it is dropped for both requesters.
  auto signpost = [] {
    ifc::Signpost sp;
    sp.SgIds = {GroupId("P"), GroupId("O"), GroupId("Unknown")};
    sp.Locations = {{"phone", loc(0, false, false)},
                    {"cloud", loc(0, false, false)},
                    {"laptop", loc(0, false, false)},
                    {"hinted-server", loc(0, false, true)},
                    {"stranger", loc(0, false, false)}};
    return sp;
  };
  struct Case {
    std::vector<std::string> names;
    std::set<GroupId> sgs;
    std::set<std::string> peers;
  } cases[] = {
      {{"org:alice"}, {GroupId("O"), GroupId("Unknown")}, {"cloud", "laptop", "hinted-server"}},
      {{"org:bob"},
       {GroupId("P"), GroupId("O"), GroupId("Unknown")},
       {"phone", "cloud", "laptop", "hinted-server"}},
  };
  for (const Case& c : cases) {
    ifc::Signpost sp = signpost();
    filterSignpost(nullptr, c.names, visit, &sp);
    EXPECT_EQ(sp.SgIds, c.sgs) << c.names[0];
    std::set<std::string> peers;
    for (const auto& [p, l] : sp.Locations) peers.insert(p);
    EXPECT_EQ(peers, c.peers) << c.names[0];
  }
  // Syncgroups this store does not know keep their ids but lose every
  // location that is not a server's.
  ifc::Signpost sp;
  sp.SgIds = {GroupId("Unknown")};
  sp.Locations = {{"x", loc(0, false, false)}};
  // Neither visited syncgroup is listed in sp, so both visits return early, no location is vouched
  // for and x is erased.
  filterSignpost(nullptr, {"org:bob"}, visit, &sp);
  EXPECT_TRUE(sp.Locations.empty());
  EXPECT_EQ(sp.SgIds.size(), 1u);
}

ydl::Value anyOf(const ydl::Value& v) {
  ydl::Value a = ydl::ZeroValue(ydl::AnyType());
  a.Assign(v);
  return a;
}

TEST(ExtractBlobRefs, Walk) {
  ydl::Value ints = ydl::ValueOf(std::vector<int32_t>(1000, 7));
  ydl::Value anys = ydl::ZeroValue(ydl::ListType(ydl::AnyType()));
  anys.AssignLen(3);
  // An int inside an any comes first: the walk must go on past it, since the any around it counts
  // as able to hold a reference.
  anys.AssignIndex(0, anyOf(ydl::ValueOf(int32_t{1})));
  anys.AssignIndex(1, anyOf(ydl::ValueOf(tsapi::BlobRef("b1"))));
  anys.AssignIndex(2, anyOf(ydl::ValueOf(photoOf("t", "b2"))));
  // The two maps have references on one side only: once the first key or value is ruled out, the
  // other side must still be walked for the remaining entries.
  struct Case {
    const char* name;
    ydl::Value v;
    bool mayHold;
    std::set<tsapi::BlobRef> want;
  } cases[] = {
      {"nothing", ydl::Value(), false, {}},
      {"plain string", ydl::ValueOf(std::string("b1")), false, {}},
      {"blob ref", ydl::ValueOf(tsapi::BlobRef("b1")), true, {"b1"}},
      {"struct with an empty ref", ydl::ValueOf(photoOf("t", "")), true, {}},
      {"struct with a ref", ydl::ValueOf(photoOf("", "b3")), true, {"b3"}},
      {"list of ints", ints, false, {}},
      {"list of anys, walked to the end", anys, true, {"b1", "b2"}},
      {"map string to ref",
       ydl::ValueOf(std::map<std::string, tsapi::BlobRef>{{"k1", "b4"}, {"k2", "b5"}}),
       true,
       {"b4", "b5"}},
      {"map ref to int",
       ydl::ValueOf(std::map<tsapi::BlobRef, int32_t>{{"b6", 1}, {"b7", 2}}),
       true,
       {"b6", "b7"}},
      {"set of refs", ydl::ValueOf(std::set<tsapi::BlobRef>{"b8", ""}), true, {"b8"}},
      {"nil any", ydl::ZeroValue(ydl::AnyType()), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<tsapi::BlobRef> refs;
    // The return value speaks of what the type may hold and refs of what was found, so a photo
    // with no reference set gives true and an empty set.
    EXPECT_EQ(extractBlobRefsInternal(c.v, &refs), c.mayHold);
    EXPECT_EQ(refs, c.want);
  }
}

// Encodes v and decodes it into RawBytes, which gives the form processBlobRefs takes: a type
// beside data that is still encoded.
y42::yom::RawBytes raw(const ydl::Value& v) {
  y42::yom::RawBytes r;
  base::Result<std::string> bytes = y42::yom::Encode(v);
  EXPECT_TRUE(bytes.ok());
  EXPECT_FALSE(y42::yom::Decode(*bytes, &r));
  return r;
}

class ProcessBlobRefs : public ::testing::Test {
 protected:
  void SetUp() override { ydl::Register<photo>(); }
  testutil::TempBlobStore bst_;
  memberView members_;
  const tsapi::Id db_{"b", "db"};
  // Rows of collection c1 are in syncgroups A and B; of c2 in B.
  const sgPrefixes all_ = {{"c1", {GroupId("A"), GroupId("B")}}, {"c2", {GroupId("B")}}};
};

TEST_F(ProcessBlobRefs, CreatorGetsFirstShares) {
  auto w = bst_->NewBlobWriter(nullptr, "");
  ASSERT_TRUE(w.ok());
  // The blob has to exist in this store, because shares are given only for a blob that
  // NewBlobReader can open.
  tsapi::BlobRef br((*w)->Name());
  ASSERT_FALSE((*w)->Close());
  localblobstore::BlobMetadata md;
  // A count that is there beforehand must be kept: A stays at 1 while B, which is absent, gets 2.
  md.OwnerShares[GroupId("A")] = 1;
  ASSERT_FALSE(bst_->SetBlobMetadata(nullptr, br, md));

  // The part up to the first separator is dropped, leaving a key that begins with c1, so the row
  // is in both A and B.
  ifc::LogRecMetadata lr = mdOf(0xab,
                                "r\xfe"
                                "c1\xferow");
  y42::yom::RawBytes v = raw(ydl::ValueOf(photoOf("", br)));
  blobRefEnv env{*bst_, members_, "ab"};
  // The record's id gives the source name ab, equal to peer and self, so there is one location;
  // with no signpost stored yet, no proxy entry is called for.
  ASSERT_FALSE(processBlobRefs(testutil::Ctx(), env, db_, "ab", true, all_, {}, lr, &v));
  ASSERT_FALSE(bst_->GetBlobMetadata(nullptr, br, &md));
  EXPECT_EQ(md.OwnerShares, (ifc::BlobSharesBySyncgroup{{GroupId("A"), 1},
                                                        {GroupId("B"), initialBlobOwnerShares}}));
  ifc::Signpost sp;
  ASSERT_FALSE(bst_->GetSignpost(nullptr, br, &sp));
  EXPECT_EQ(sp.Locations.size(), 1u);  // this store, the source
  EXPECT_EQ(sp.SgIds, (sgSet{GroupId("A"), GroupId("B")}));
}

TEST_F(ProcessBlobRefs, ReceivedThroughFewerSyncgroupsMakesThisStoreAProxy) {
  memberMap m;
  ifc::Syncgroup sg;
  // BlobDevType 0 makes cc count as a server, and the record's id below names cc as the source, so
  // the source's hint must carry the server mark.
  sg.Joiners = {{"cc", {.SyncPriority = 0, .BlobDevType = 0}}};  // Q is a server in A
  refreshSyncgroupMembers(GroupId("A"), sg, db_, m);
  members_.reset(std::move(m), base::Now().Add(base::Hour));

  ifc::LogRecMetadata lr = mdOf(0xcc,
                                "r\xfe"
                                "c1\xferow");
  y42::yom::RawBytes v = raw(ydl::ValueOf(photoOf("", "remote-blob")));
  blobRefEnv env{*bst_, members_, "ab"};
  // The peer shares the row through B alone while this store has it in A and B: 1 is less than 2,
  // so ab adds itself as a proxy.
  sgPrefixes shared = {{"c1", {GroupId("B")}}};
  ASSERT_FALSE(processBlobRefs(testutil::Ctx(), env, db_, "pp", false, all_, shared, lr, &v));
  ifc::Signpost sp;
  ASSERT_FALSE(bst_->GetSignpost(nullptr, tsapi::BlobRef("remote-blob"), &sp));
  ASSERT_EQ(sp.Locations.size(), 3u);
  EXPECT_FALSE(sp.Locations["pp"].IsServer);
  EXPECT_TRUE(sp.Locations["cc"].IsServer);
  EXPECT_TRUE(sp.Locations["ab"].IsProxy);
  EXPECT_EQ(sp.SgIds, (sgSet{GroupId("A"), GroupId("B")}));
  // Not the creator: no shares.
  localblobstore::BlobMetadata md;
  EXPECT_TRUE(bst_->GetBlobMetadata(nullptr, tsapi::BlobRef("remote-blob"), &md));
}

TEST_F(ProcessBlobRefs, PeerInputThatIsSkippedOrRefused) {
  blobRefEnv env{*bst_, members_, "ab"};
  y42::yom::RawBytes withRef = raw(ydl::ValueOf(photoOf("", "b")));
  y42::yom::RawBytes noRef = raw(ydl::ValueOf(photoOf("t", "")));
  // Keeps the type of withRef, so the value passes the check by type and fails only when it is
  // decoded.
  y42::yom::RawBytes garbage = withRef;
  garbage.Data = "\xff\xff";
  ifc::LogRecMetadata good = mdOf(1,
                                  "r\xfe"
                                  "c1\xferow");
  ifc::LogRecMetadata noSep = mdOf(1, "nosep");
  // The first two cases pair a key without a separator with nothing to record and expect success:
  // the key is looked at only after a reference is found.
  struct Case {
    const char* name;
    const ifc::LogRecMetadata& md;
    const y42::yom::RawBytes* v;
    std::string wantErr;
  } cases[] = {
      {"no value", noSep, nullptr, ""},
      {"no reference", noSep, &noRef, ""},
      {"does not decode", good, &garbage, ""},
      {"key without separator", noSep, &withRef, y42::yerror::ErrInternal.ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = processBlobRefs(testutil::Ctx(), env, db_, "pp", false, all_, {}, c.md, c.v);
    EXPECT_EQ(y42::yerror::IDOf(err), c.wantErr);
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
