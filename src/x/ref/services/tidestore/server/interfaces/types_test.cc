/*
 * Pins down how the server's interface types compare, copy, encode and name themselves. The
 * encoding tests lean on two helpers: Fields gives the names of the fields a value writes, and
 * YomRoundTrip encodes a value and decodes it again, so what is left out and what comes back are
 * checked apart. The unknown-field test instead records encoder events by hand and replays them
 * into YDLRead. The remaining tests compare exact type names, status labels, error IDs and message
 * texts, so changing one of those in the types means changing it here too.
 */
#include "x/ref/services/tidestore/server/interfaces/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "y42/services/tidestore/types_testutil.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::server::interfaces {
namespace {

namespace ydl = ::y42::ydl;
namespace yerror = ::y42::yerror;
using ::y42::services::tidestore::testutil::Fields;
using ::y42::services::tidestore::testutil::YomRoundTrip;
using Names = std::vector<std::string>;

class InterfacesTypesTest : public ::testing::Test {
 protected:
  // Runs before every test of the fixture, so Init is called repeatedly when the tests share a
  // process and has to tolerate that.
  void SetUp() override { Init(); }
};

// Compare yields 0 for equal, -1 when a is behind, 1 when a is ahead and 2 when each side has
// something the other lacks. An absent entry ranks below an entry of 0, which is why {} against
// {d:0} gives -1. For {d:6} against {d:5, e:1}, a leads on d but has no e, so the answer is 2.
TEST_F(InterfacesTypesTest, GenVectorCompare) {
  constexpr uint64_t d = 1, e = 2;
  struct Case {
    GenVector a, b;
    int want;  // Compare(a, b); Compare(b, a) is its mirror
  } cases[] = {
      {{}, {}, 0},
      {{}, {{d, 0}}, -1},
      {{{d, 5}, {e, 2}}, {{d, 5}, {e, 2}}, 0},
      {{{d, 5}}, {{d, 6}}, -1},
      {{{d, 6}, {e, 1}}, {{d, 6}}, 1},
      {{{d, 6}}, {{d, 5}, {e, 1}}, 2},
      {{{d, 5}}, {{d, 5}, {e, 9}}, -1},
      {{{d, 3}}, {{d, 3}, {e, 0}}, -1},
      {{{d, 4}}, {{d, 3}, {e, 1}}, 2},
      {{{d, 0}}, {{e, 0}}, 2},
      {{{d, 4}, {e, 1}}, {{d, 3}, {e, 2}}, 2},
  };
  // Swapping the operands turns -1 into 1 and back, but 2 has no direction; plain negation would
  // expect -2 there.
  auto mirror = [](int r) { return r == 2 ? 2 : -r; };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Compare(c.b), c.want) << base::Sprintf("%v vs %v", c.a, c.b);
    EXPECT_EQ(c.b.Compare(c.a), mirror(c.want)) << base::Sprintf("%v vs %v", c.b, c.a);
  }
}

TEST_F(InterfacesTypesTest, DeepCopiesShareNothing) {
  GenVector empty;
  GenVector filled = empty.DeepCopy();
  filled[7] = 1;
  EXPECT_TRUE(empty.empty());

  Knowledge k{{"p", GenVector{{1, 2}}}};
  Knowledge copy = k.DeepCopy();
  // Writes into the vector nested under an existing key, while the next line adds a new key. A
  // copy that shared either the outer map or an inner vector would change k.
  copy["p"][3] = 4;
  copy["q"] = GenVector{};
  EXPECT_EQ(k, (Knowledge{{"p", GenVector{{1, 2}}}}));
}

// Every record written with no field set writes no field and reads back
// zero; written full, it reads back the same.
TEST_F(InterfacesTypesTest, RecordsRoundTrip) {
  auto zero = [](const auto& z) {
    using R = std::remove_cvref_t<decltype(z)>;
    // The same lambda lines serve many types, so the trace is what tells which one failed.
    SCOPED_TRACE(ydl::TypeOf<R>()->Name());
    EXPECT_TRUE(z.YDLIsZero());
    EXPECT_EQ(Fields(z), Names{});
    EXPECT_TRUE(YomRoundTrip(z).YDLIsZero());
  };
  zero(LogRecMetadata{});
  zero(LogRec{});
  zero(Syncgroup{});
  zero(SgDeltaReq{});
  zero(DataDeltaReq{});
  zero(DeltaFinalResp{});
  zero(TimeReq{});
  zero(TimeResp{});
  zero(SgPriority{});
  zero(ChunkHash{});
  zero(ChunkData{});
  zero(LocationData{});
  zero(Signpost{});

  auto same = [](const auto& r) {
    using R = std::remove_cvref_t<decltype(r)>;
    SCOPED_TRACE(ydl::TypeOf<R>()->Name());
    // Guards the next check: a value that is zero could lose all its fields in encoding and still
    // compare equal.
    EXPECT_FALSE(r.YDLIsZero());
    EXPECT_EQ(YomRoundTrip(r), r);
  };
  // The nanoseconds run down to the last digit, so a codec that cut times to microseconds would
  // break equality.
  const base::Time t = base::FromUnix(1700000000, 123456789);
  const tsapi::Id db{"root:app", "db"};
  // Uses the largest 64-bit key, and an entry whose value is 0: it must survive as an entry, since
  // Compare tells it from an absent one.
  same(GenVector{{1, 0}, {0xffffffffffffffff, 9}});
  // The byte 0xFE never occurs in valid UTF-8, so these keys come back intact only if strings are
  // carried as raw bytes.
  same(Knowledge{{"c\xfe", GenVector{{1, 2}}}, {"d\xfe", GenVector{}}});
  // The key literal below is split because a hex escape takes every hex digit that follows:
  // written in one piece, "\xfe" before "c" would be read as the single escape \xfec, which does
  // not fit a char.
  LogRecMetadata md{7,
                    3,
                    kLinkRec,
                    "r\xfe"
                    "c\xfe"
                    "k",
                    "1a2b",
                    {"0f"},
                    t,
                    true,
                    0x99,
                    0x1234};
  same(md);
  same(GroupId("Zm9v"));
  same(SyncgroupStatus(SyncgroupStatus::Running));
  Syncgroup sg;
  sg.Id = {"root:app", "sg"};
  sg.SpecVersion = "ab";
  sg.Spec.Description = "d";
  sg.Spec.Collections = {{"root:app", "c"}};
  sg.Creator = "5f";
  sg.DbId = db;
  sg.Status = SyncgroupStatus::PublishRejected;
  sg.Joiners["5f"] = {3, 1};
  same(sg);
  CollectionPerms perms;
  perms["Read"].In = {"root:app"};
  same(perms);
  same(SgDeltaReq{db, {{"y\xfes\xfeZm9v", {{1, 1}}}}});
  same(DataDeltaReq{db, {GroupId("a"), GroupId("b")}, {{"c\xfe", {{2, 5}}}}});
  // Data is not the union's default arm, so both the choice of arm and its contents have to
  // survive.
  same(DeltaReq(DeltaReqData{DataDeltaReq{db, {GroupId("a")}, {}}}));
  same(DeltaResp(DeltaRespGvs{Knowledge{{"c\xfe", {{2, 5}}}}}));
  SgPriority prio{2, 1.5f, t};
  same(prio);
  same(SgPriorities{{GroupId("a"), prio}});
  same(DeltaFinalResp{SgPriorities{{GroupId("a"), prio}}});
  same(ChunkHash{ydl::Bytes(std::string(16, '\x01'))});
  // The explicit length 2 matters: without it the string would end at the leading NUL and the
  // chunk would be empty.
  same(ChunkData{ydl::Bytes(std::string("\x00\xff", 2))});
  same(TimeReq{t});
  same(TimeResp{t, t.Add(base::Second), t.Add(2 * base::Second), t, 1, 65535});
  // A negative count checks that the sign is kept.
  same(BlobSharesBySyncgroup{{GroupId("a"), -2}});
  LocationData loc{t, true, false};
  same(loc);
  same(PeerToLocationDataMap{{"5f", loc}});
  same(Signpost{{{"5f", loc}}, {GroupId("a")}});

  // A log record carries its value with the value's own type.
  base::Result<y42::yom::RawBytes> raw = y42::yom::RawBytesFromValue(std::string("v"));
  ASSERT_TRUE(raw.ok());
  LogRec rec{md, *raw};
  LogRec back = YomRoundTrip(rec);
  EXPECT_EQ(back.Metadata, md);
  std::string v;
  // An error converts to true when set, so ASSERT_FALSE here means that decoding into the string
  // succeeded.
  ASSERT_FALSE(back.Value.ToValue(&v));
  EXPECT_EQ(v, "v");
}

// Fields equal to their zero are left out; readers give them zero back.
TEST_F(InterfacesTypesTest, ZeroFieldsAreLeftOut) {
  LogRecMetadata md;
  md.Gen = 3;
  EXPECT_EQ(Fields(md), Names{"Gen"});
  LogRecMetadata back = YomRoundTrip(md);
  EXPECT_EQ(back, md);
  EXPECT_TRUE(back.UpdTime.IsZero());

  LogRecMetadata delMd;
  delMd.Id = 1;
  delMd.Gen = 1;
  delMd.Delete = true;
  // A deletion has no value: the nil Value is omitted like other zero fields, leaving Metadata
  // alone, and the reader gets nil back.
  LogRec del{delMd, {}};
  EXPECT_EQ(Fields(del), Names{"Metadata"});
  EXPECT_TRUE(YomRoundTrip(del).Value.IsNil());

  TimeResp tr;
  tr.NumReboots = 1;
  EXPECT_EQ(Fields(tr), Names{"NumReboots"});
  EXPECT_EQ(YomRoundTrip(tr).NumHops, 0);

  Syncgroup sg;
  sg.Creator = "x";
  // The nested records, such as Spec and DbId, are zero as a whole and so are omitted as a whole,
  // not written as empty records.
  EXPECT_EQ(Fields(sg), Names{"Creator"});

  LocationData loc;
  loc.IsServer = true;
  LocationData locBack = YomRoundTrip(loc);
  EXPECT_TRUE(locBack.WhenSeen.IsZero());
  EXPECT_FALSE(locBack.IsProxy);
}

// A union is zero only when it holds its first arm with a zero payload. Picking another arm makes
// it nonzero even if that arm is empty, so DeltaReqData{} must still be written, or the reader
// would fall back to Sgs.
TEST_F(InterfacesTypesTest, UnionZero) {
  DeltaReq req;
  EXPECT_EQ(req.Index(), 0);
  EXPECT_EQ(req.Name(), "Sgs");
  EXPECT_TRUE(req.YDLIsZero());
  EXPECT_TRUE(YomRoundTrip(req).YDLIsZero());
  DeltaReq data = DeltaReqData{};
  EXPECT_EQ(data.Name(), "Data");
  EXPECT_FALSE(data.YDLIsZero());
  DeltaReq dataBack = YomRoundTrip(data);
  EXPECT_EQ(dataBack.Index(), 1);

  DeltaResp resp;
  EXPECT_EQ(resp.Name(), "Rec");
  EXPECT_TRUE(resp.YDLIsZero());
  DeltaResp gvs = DeltaRespGvs{};
  EXPECT_FALSE(gvs.YDLIsZero());
  EXPECT_EQ(YomRoundTrip(gvs).Name(), "Gvs");
}

TEST_F(InterfacesTypesTest, UnknownFieldIsSkipped) {
  // Plays a writer whose TimeResp has an extra field, "Later", placed ahead of a known one: the
  // reader must step over its value to reach NumHops.
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(enc.StartValue(ydl::TypeOf<TimeResp>()).ok());
  ASSERT_TRUE(enc.NextFieldValueString("Later", ydl::StringType(), "?").ok());
  ASSERT_TRUE(enc.NextFieldValueUint("NumHops", ydl::Uint16Type(), 2).ok());
  // The empty name ends the list of fields before the value is finished.
  ASSERT_TRUE(enc.NextField("").ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  TimeResp back;
  back.NumReboots = 9;  // reset by the read
  ydl::ReplayDecoder dec(enc.events());
  base::Error err = back.YDLRead(dec);
  ASSERT_FALSE(err) << err.ToString();
  // Everything but NumHops stays zero, so equality also fails if the 9 set above survives.
  TimeResp want;
  want.NumHops = 2;
  EXPECT_EQ(back, want);
}

TEST_F(InterfacesTypesTest, RegistrationOrder) {
  Names got;
  for (const ydl::Type* t : SchemaTypes()) got.push_back(std::string(t->Name()));
  Names want;
  for (const char* n : {"GenVector",      "Knowledge",
                        "LogRecMetadata", "LogRec",
                        "GroupId",        "SyncgroupStatus",
                        "Syncgroup",      "CollectionPerms",
                        "SgDeltaReq",     "DataDeltaReq",
                        "DeltaReq",       "DeltaResp",
                        "SgPriority",     "SgPriorities",
                        "DeltaFinalResp", "ChunkHash",
                        "ChunkData",      "TimeReq",
                        "TimeResp",       "BlobSharesBySyncgroup",
                        "LocationData",   "PeerToLocationDataMap",
                        "Signpost"}) {
    want.push_back(std::string("yx/x/ref/services/tidestore/server/interfaces.") + n);
  }
  // Comparing whole vectors catches a missing, extra, repeated or moved type; a newly registered
  // type needs its name at the matching place in the list above.
  EXPECT_EQ(got, want);
}

TEST_F(InterfacesTypesTest, SyncgroupStatusLabels) {
  EXPECT_EQ(SyncgroupStatus(SyncgroupStatus::Running).String(), "Running");
  // 7 lies outside the labels, and String answers with an empty text instead of failing.
  EXPECT_EQ(SyncgroupStatus(static_cast<SyncgroupStatus::Label>(7)).String(), "");
  // Set takes a label as declared or all in lower case. It does not ignore case in general, as the
  // refusal of "RUNNING" below shows.
  for (const char* ok : {"running", "Running"}) {
    SyncgroupStatus s;
    ASSERT_FALSE(s.Set(ok)) << ok;
    EXPECT_EQ(s, SyncgroupStatus::Running);
  }
  SyncgroupStatus s = SyncgroupStatus::PublishRejected;
  base::Error err = s.Set("RUNNING");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "unknown label \"RUNNING\" in interfaces.SyncgroupStatus");
}

TEST_F(InterfacesTypesTest, Errors) {
  const std::string pkg = "yx/x/ref/services/tidestore/server/interfaces.";
  const tsapi::Id db{"root", "db"};
  struct Case {
    // A reference to the common base lets definitions that take different parameters share one
    // table.
    const yerror::ErrorDefBase& def;
    std::string name;
    base::Error err;  // made in "en", component "c", operation "o"
    std::string text;
  } cases[] = {
      {ErrDupSyncgroupPublish, "DupSyncgroupPublish",
       ErrDupSyncgroupPublish.ExplicitNew("en", "c", "o", tsapi::Id{"root", "sg"}),
       "c:o: duplicate publish on syncgroup: {root sg}"},
      {ErrConnFail, "ConnFail",
       ErrConnFail.ExplicitNew("en", "c", "o", std::string("couldn't connect to peer"),
                               std::string("peer1")),
       "c:o: connection to peer failed: couldn't connect to peer peer1"},
      {ErrBrokenCrConnection, "BrokenCrConnection",
       ErrBrokenCrConnection.ExplicitNew("en", "c", "o"),
       "c:o: CrConnection stream to client does not exist or is broken"},
      {ErrDbOffline, "DbOffline", ErrDbOffline.ExplicitNew("en", "c", "o", db),
       "c:o: database {root db} is offline and cannot be synced"},
      {ErrGetTimeFailed, "GetTimeFailed",
       ErrGetTimeFailed.ExplicitNew("en", "c", "o", base::NewError("no clock")),
       "c:o: GetTime failed: no clock"},
      {ErrNotAdmin, "NotAdmin", ErrNotAdmin.ExplicitNew("en", "c", "o"),
       "c:o: not an admin of the syncgroup"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.def.ID, pkg + c.name);
    EXPECT_EQ(c.def.Action, yerror::NoRetry);
    EXPECT_EQ(yerror::IDOf(c.err), c.def.ID);
    EXPECT_EQ(c.err.ToString(), c.text);
  }
  // Made from a context, the constructors carry the parameters given.
  base::Error off = NewErrDbOffline(nullptr, db);
  EXPECT_EQ(yerror::IDOf(off), ErrDbOffline.ID);
  EXPECT_EQ(yerror::ActionOf(off), yerror::NoRetry);
  EXPECT_EQ(yerror::IDOf(NewErrNotAdmin(nullptr)), ErrNotAdmin.ID);
  EXPECT_EQ(yerror::IDOf(NewErrBrokenCrConnection(nullptr)), ErrBrokenCrConnection.ID);
  // Passing the database's id is enough here, since only the error's ID is checked and not its
  // text.
  EXPECT_EQ(yerror::IDOf(NewErrDupSyncgroupPublish(nullptr, db)), ErrDupSyncgroupPublish.ID);
}

}  // namespace
}  // namespace x::ref::services::tidestore::server::interfaces
