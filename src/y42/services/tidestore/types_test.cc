/*
 * Checks the schema types, the conflict rule choice and the error definitions of types.h. Values
 * take one of two routes: YomRoundTrip encodes and decodes them whole, while a RecordingEncoder
 * collects hand-written events that a ReplayDecoder feeds to YDLRead, which allows input that the
 * types themselves would not write. Fields lists the field names a record writes, and so shows
 * what is left out as zero. Every test runs on a fixture that calls Init first, since the types
 * must be registered before they are read or written.
 */
#include "y42/services/tidestore/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "y42/services/tidestore/types_testutil.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace y42::services::tidestore {
namespace {

class TypesTest : public ::testing::Test {
 protected:
  // SetUp runs before each test, so Init is called many times in one process; its once flag makes
  // the repeats do nothing.
  void SetUp() override { Init(); }
};

using testutil::Fields;
using testutil::YomRoundTrip;

// Zero records write no field and read back as zero.
TEST_F(TypesTest, ZeroRecordsWriteNoFields) {
  // The generic lambda deduces the record type, and the type's name is printed on failure because
  // the many calls below share these lines.
  auto check = [](const auto& zero) {
    EXPECT_TRUE(zero.YDLIsZero());
    EXPECT_EQ(Fields(zero), std::vector<std::string>{})
        << ydl::TypeOf<std::remove_cvref_t<decltype(zero)>>()->Name();
    auto back = YomRoundTrip(zero);
    EXPECT_TRUE(back.YDLIsZero());
  };
  // The calls cover the record types registered by Init; a new record needs a line here. Unions
  // have no call of their own and are reached through the records that hold them, such as RowInfo.
  check(Id{});
  check(DevModeUpdateYClockOpts{});
  check(BatchOptions{});
  check(KeyValue{});
  check(SyncgroupSpec{});
  check(SyncgroupMemberInfo{});
  check(BatchInfo{});
  check(Value{});
  check(RowOp{});
  check(ScanOp{});
  check(RowInfo{});
  check(ConflictInfo{});
  check(ResolutionInfo{});
  check(CrRule{});
  check(CrPolicy{});
  check(SchemaMetadata{});
  check(BlobFetchStatus{});
  check(CollectionRowPattern{});
  check(StoreChange{});
}

// Fills the fields with non-zero values, since zero ones would be left out of the encoding and
// prove nothing about it.
TEST_F(TypesTest, RecordsRoundTrip) {
  SyncgroupSpec spec;
  spec.Description = "d";
  spec.PublishTidestoreName = "/host:1/ts";
  spec.Perms["Read"].In = {"root:alice"};
  spec.Perms["Read"].NotIn = {"root:alice:phone"};
  spec.Collections = {{"root", "c1"}, {"root", "c2"}};
  spec.MountTables = {"/mt"};
  spec.IsPrivate = true;
  EXPECT_EQ(YomRoundTrip(spec), spec);

  DevModeUpdateYClockOpts opts{"ntp.example", base::FromUnix(1600000000, 5),
                               base::Duration(3 * base::Second), true, true};
  DevModeUpdateYClockOpts optsBack = YomRoundTrip(opts);
  // Equal compares the instants themselves, so the check does not depend on how Time represents
  // them.
  EXPECT_EQ(optsBack.Now.Equal(opts.Now), true);
  EXPECT_EQ(optsBack.ElapsedTime, opts.ElapsedTime);
  EXPECT_EQ(optsBack.NtpHost, "ntp.example");

  // 200 lies above 127, so it would not survive if BlobDevType were handled as a signed byte.
  SyncgroupMemberInfo info{7, 200};
  EXPECT_EQ(YomRoundTrip(info), info);
  BlobFetchStatus status{BlobFetchState::Fetching, 10, 20};
  EXPECT_EQ(YomRoundTrip(status), status);
  // The braces nest as metadata, policy, rule list, rule and then the rule's collection id.
  SchemaMetadata meta{3, {{{{"root", "c1"}, "a", "t", ResolverType::AppResolves}}}};
  EXPECT_EQ(YomRoundTrip(meta), meta);
  BatchHandle h("rw:1");
  EXPECT_EQ(YomRoundTrip(h), h);
  EXPECT_EQ(ydl::TypeOf<BatchHandle>()->Name(), "yx/y42/services/tidestore.BatchHandle");

  StoreChange sc;
  // The value is wrapped with its type and later unwrapped by ToValue, so the test compares the
  // decoded string and not the encoded bytes.
  sc.Value = yom::RawBytesOf(std::string("v"));
  sc.FromSync = true;
  StoreChange scBack = YomRoundTrip(sc);
  std::string v;
  ASSERT_TRUE(scBack.Value.ToValue(&v).ok());
  EXPECT_EQ(v, "v");
  EXPECT_TRUE(scBack.FromSync);

  ConflictInfo ci;
  RowInfo ri;
  RowOp op;
  // The byte 0xfe never occurs in valid UTF-8, so this shows that a key passes through unchanged.
  // The escape ends before k, which is not a hexadecimal digit.
  op.Key = "root,c1\xfek";
  op.LocalValue = Value{ValueState::Exists, yom::RawBytesOf(int32_t{4}), base::FromUnix(0, 0)};
  op.RemoteValue = Value{ValueState::Deleted, {}, base::FromUnix(5, 0)};
  // An ancestor that is present but zero differs from an absent one; the has_value check below
  // proves that the difference survives the trip.
  op.AncestorValue = Value{};
  ri.Op = OperationWrite{op};
  ri.BatchIds = {1, 2};
  ci.Data = ConflictDataRow{ri};
  ci.Continued = true;
  ConflictInfo ciBack = YomRoundTrip(ci);
  EXPECT_TRUE(ciBack.Continued);
  // Get yields a pointer that is null when the union holds another case, so each level is asserted
  // before it is followed.
  const auto* row = ciBack.Data.Get<ConflictDataRow>();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Value.BatchIds, (std::vector<uint64_t>{1, 2}));
  const auto* w = row->Value.Op.Get<OperationWrite>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Value.Key, op.Key);
  ASSERT_TRUE(w->Value.AncestorValue.has_value());
  EXPECT_TRUE(w->Value.AncestorValue->YDLIsZero());
  EXPECT_EQ(w->Value.RemoteValue->State, ValueState::Deleted);
  int32_t four = 0;
  ASSERT_TRUE(w->Value.LocalValue->Bytes.ToValue(&four).ok());
  EXPECT_EQ(four, 4);
}

TEST_F(TypesTest, ZeroFieldsAreLeftOut) {
  // A zero Value is written without fields; the Unix epoch is not zero.
  Value epoch;
  // Time's zero is a different instant from the Unix epoch, so a timestamp of 0 seconds counts as
  // set and is written.
  epoch.WriteTs = base::FromUnix(0, 0);
  EXPECT_FALSE(epoch.YDLIsZero());
  EXPECT_EQ(Fields(epoch), std::vector<std::string>{"WriteTs"});
  // Read back, Bytes holds the nil any and the zero instant stays zero.
  Value back = YomRoundTrip(Value{});
  EXPECT_TRUE(back.Bytes.IsNil());
  EXPECT_TRUE(back.WriteTs.IsZero());

  // Present optional values are written even when zero.
  RowOp op;
  // The three fields are optionals: presence alone decides whether they are written, even though
  // each holds a zero Value.
  op.LocalValue = op.RemoteValue = op.AncestorValue = Value{};
  EXPECT_EQ(Fields(op), (std::vector<std::string>{"LocalValue", "RemoteValue", "AncestorValue"}));

  // The union's zero is Read with a zero RowOp; Write with a zero RowOp is not zero.
  RowInfo ri;
  EXPECT_TRUE(ri.YDLIsZero());
  // Choosing a case other than the first makes the union non-zero, whatever it contains. Were Op
  // left out here, a reader would get Read back in place of Write.
  ri.Op = OperationWrite{};
  EXPECT_FALSE(ri.YDLIsZero());
  EXPECT_EQ(Fields(ri), std::vector<std::string>{"Op"});

  // Now zero: only ElapsedTime is written.
  DevModeUpdateYClockOpts opts;
  opts.ElapsedTime = base::Duration(base::Second);
  EXPECT_EQ(Fields(opts), std::vector<std::string>{"ElapsedTime"});

  // Empty lists and maps are left out and read back empty.
  SyncgroupSpec spec;
  spec.Description = "x";
  EXPECT_EQ(Fields(spec), std::vector<std::string>{"Description"});
  EXPECT_TRUE(YomRoundTrip(spec).Collections.empty());

  // Pending is the enum's zero and the last field is 0, so only the 1 in the middle is written.
  BlobFetchStatus pending{BlobFetchState::Pending, 1, 0};
  EXPECT_EQ(Fields(pending), std::vector<std::string>{"Received"});
}

// The events are written by hand because SyncgroupSpec cannot produce a field called "Extra". The
// fields around the unknown one must still be read.
TEST_F(TypesTest, UnknownFieldIsSkipped) {
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(enc.StartValue(ydl::TypeOf<SyncgroupSpec>()).ok());
  ASSERT_TRUE(enc.NextFieldValueString("Description", ydl::StringType(), "d").ok());
  ASSERT_TRUE(enc.NextFieldValueString("Extra", ydl::StringType(), "?").ok());
  ASSERT_TRUE(enc.NextFieldValueBool("IsPrivate", ydl::BoolType(), true).ok());
  // An empty field name marks the end of the fields.
  ASSERT_TRUE(enc.NextField("").ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  SyncgroupSpec back;
  // The input has no MountTables, so this entry must vanish: a read resets the fields it does not
  // meet and does not merge into the old value.
  back.MountTables = {"reset by the read"};
  ydl::ReplayDecoder dec(enc.events());
  base::Error err = back.YDLRead(dec);
  ASSERT_TRUE(err.ok()) << err.ToString();
  SyncgroupSpec want;
  want.Description = "d";
  want.IsPrivate = true;
  EXPECT_EQ(back, want);
}

// Set takes the declared spelling and the all-lowercase one, and refuses other mixtures of case as
// well as stray spaces.
TEST_F(TypesTest, EnumLabels) {
  ResolverType r;
  EXPECT_TRUE(r.Set("lastwins").ok());
  EXPECT_EQ(r, ResolverType::LastWins);
  EXPECT_TRUE(r.Set("AppResolves").ok());
  EXPECT_EQ(r, ResolverType::AppResolves);
  for (std::string bad : {"LASTWINS", "Lastwins", " defer", ""}) {
    base::Error err = r.Set(bad);
    // An Error converts to true when it holds an error, the opposite sense of ok().
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.ToString(), "unknown label \"" + bad + "\" in tidestore.ResolverType");
    // A failed Set does not keep the former label: r held AppResolves before the first bad string
    // and is at index -1 after it.
    EXPECT_EQ(r.Index(), -1);
    EXPECT_EQ(r.String(), "");
  }
  // A number beyond the known labels can be forced in by a cast; String then gives an empty text.
  EXPECT_EQ(ResolverType(static_cast<ResolverType::Label>(3)).String(), "");

  BlobFetchState s;
  EXPECT_TRUE(s.Set("done").ok());
  EXPECT_EQ(s, BlobFetchState::Done);
  EXPECT_EQ(s.Set("dne").ToString(), "unknown label \"dne\" in tidestore.BlobFetchState");
  EXPECT_EQ(BlobFetchState(static_cast<BlobFetchState::Label>(4)).String(), "");
  ValueState vs;
  EXPECT_EQ(vs.Set("NOEXISTS").ToString(), "unknown label \"NOEXISTS\" in tidestore.ValueState");
  ValueSelection sel;
  EXPECT_TRUE(sel.Set("other").ok());
  EXPECT_EQ(sel, ValueSelection::Other);

  // A misspelt label on the wire ends the read with the Set error.
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(enc.StartValue(ydl::TypeOf<BlobFetchStatus>()).ok());
  // An enum field accepts its label as a string, so the spelling is checked only when the value is
  // read.
  ASSERT_TRUE(enc.NextFieldValueString("State", ydl::StringType(), "dne").ok());
  ASSERT_TRUE(enc.NextField("").ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  BlobFetchStatus st;
  ydl::ReplayDecoder dec(enc.events());
  base::Error err = st.YDLRead(dec);
  ASSERT_TRUE(err);
}

TEST_F(TypesTest, UnionReaderErrors) {
  // The callback writes the fields between the start and the end of the union, so each case below
  // shows only what is wrong with it. The error comes back together with the union as the read
  // left it.
  auto read = [](auto&& write) {
    ydl::RecordingEncoder enc;
    EXPECT_TRUE(enc.StartValue(ydl::TypeOf<Operation>()).ok());
    write(enc);
    EXPECT_TRUE(enc.NextField("").ok());
    EXPECT_TRUE(enc.FinishValue().ok());
    Operation op;
    ydl::ReplayDecoder dec(enc.events());
    base::Error err = op.YDLRead(dec);
    return std::make_pair(err, op);
  };
  // Writing nothing yields a union with no field, which is refused and not taken as the zero case
  // Read.
  auto [missing, op1] = read([](ydl::Encoder&) {});
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.ToString().find("missing field in union"), std::string::npos)
      << missing.ToString();
  // A union carries exactly one field. Read is accepted first, and the error names Write as the
  // extra one.
  auto [extra, op2] = read([](ydl::Encoder& enc) {
    EXPECT_TRUE(enc.NextField("Read").ok());
    // The outer parentheses keep the commas inside the braces from splitting the macro's argument.
    EXPECT_TRUE((RowOp{"k", {}, {}, {}}.YDLWrite(enc).ok()));
    EXPECT_TRUE(enc.NextField("Write").ok());
    EXPECT_TRUE(RowOp{}.YDLWrite(enc).ok());
  });
  ASSERT_TRUE(extra);
  EXPECT_NE(extra.ToString().find("extra field \"Write\" in union"), std::string::npos)
      << extra.ToString();
}

TEST_F(TypesTest, NarrowingMemberInfoFails) {
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(enc.StartValue(ydl::TypeOf<SyncgroupMemberInfo>()).ok());
  // SyncPriority is a uint8_t with a maximum of 255. 256 is sent as a 64-bit number and must give
  // an error, where plain truncation would quietly store 0.
  ASSERT_TRUE(enc.NextFieldValueUint("SyncPriority", ydl::Uint64Type(), 256).ok());
  ASSERT_TRUE(enc.NextField("").ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  SyncgroupMemberInfo info;
  ydl::ReplayDecoder dec(enc.events());
  EXPECT_TRUE(info.YDLRead(dec));
}

// Runs ResolverFor over small rule lists, several of them in both orders, to separate what depends
// on precedence from what depends on position.
TEST_F(TypesTest, RuleSelection) {
  const Id c1{"root", "c1"}, c2{"root", "c2"}, every;
  using R = ResolverType;
  // Type stays empty because the choice does not consult it.
  auto rule = [](Id c, std::string prefix, R r) { return CrRule{c, prefix, "", r}; };
  struct Case {
    std::vector<CrRule> rules;
    Id collection;
    std::string key;
    R want;
  };
  // The first three cases set a collection's rule against one for every collection, in either
  // order. The next five vary prefixes: key "abc" takes "ab" over "a" in both orders, "ac" falls
  // back to "a", "b" matches nothing, and equal prefixes go to the later rule. The last two end at
  // LastWins, one through a prefix without a collection, the other through an empty list.
  const std::vector<Case> cases = {
      {{rule(every, "", R::AppResolves), rule(c1, "", R::LastWins)}, c1, "k", R::LastWins},
      {{rule(every, "", R::AppResolves), rule(c1, "", R::LastWins)}, c2, "k", R::AppResolves},
      {{rule(c1, "", R::LastWins), rule(every, "", R::AppResolves)}, c1, "k", R::LastWins},
      {{rule(c1, "a", R::Defer), rule(c1, "ab", R::AppResolves)}, c1, "abc", R::AppResolves},
      {{rule(c1, "a", R::Defer), rule(c1, "ab", R::AppResolves)}, c1, "ac", R::Defer},
      {{rule(c1, "a", R::Defer), rule(c1, "ab", R::AppResolves)}, c1, "b", R::LastWins},
      {{rule(c1, "ab", R::AppResolves), rule(c1, "a", R::Defer)}, c1, "abc", R::AppResolves},
      {{rule(c1, "a", R::Defer), rule(c1, "a", R::AppResolves)}, c1, "abc", R::AppResolves},
      {{rule(every, "x", R::AppResolves)}, c1, "x1", R::LastWins},
      {{}, c1, "k", R::LastWins},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SchemaMetadata meta;
    meta.Policy.Rules = cases[i].rules;
    EXPECT_EQ(ResolverFor(meta, cases[i].collection, cases[i].key), cases[i].want) << "case " << i;
  }
  // Missing metadata is a different path from an empty rule list, though both give LastWins.
  EXPECT_EQ(ResolverFor(std::nullopt, c1, "k"), R::LastWins);
}

TEST_F(TypesTest, Errors) {
  struct Case {
    base::Error err;
    // The definitions are instances of a template with different parameters, so the table refers
    // to them through their common base. The reference stays valid because they are
    // namespace-scope objects.
    const yerror::ErrorDefBase& def;
    std::string text;
  };
  // The contexts are null, which the constructors accept. The concurrent batch case passes an
  // "engine" error to show that its text does not reach the message.
  const std::vector<Case> cases = {
      {NewErrNotInDevMode(nullptr), ErrNotInDevMode, "not running with --dev=true"},
      {NewErrCorruptDatabase(nullptr, "/d.corrupt.x"), ErrCorruptDatabase,
       "database corrupt, moved to '/d.corrupt.x'; client must create a new database"},
      {NewErrReadOnlyBatch(nullptr), ErrReadOnlyBatch, "batch is read-only"},
      {yerror::New(ErrConcurrentBatch, nullptr, base::NewError("engine")), ErrConcurrentBatch,
       "concurrent batch"},
      {yerror::New(ErrSyncgroupJoinFailed, nullptr), ErrSyncgroupJoinFailed,
       "syncgroup join failed"},
      {yerror::New(ErrInvalidName, nullptr, "a%4", base::NewError("bad")), ErrInvalidName,
       "invalid name: 'a%4': bad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yerror::IDOf(c.err), c.def.ID);
    EXPECT_EQ(yerror::ActionOf(c.err), yerror::NoRetry);
    // Without a context the component is the program's name.
    const std::string msg = c.err.ToString();
    // Only the end is compared, because the message opens with the component and operation, and
    // the component depends on the name of the test program.
    EXPECT_TRUE(msg.ends_with(c.text)) << msg;
  }
}

}  // namespace
}  // namespace y42::services::tidestore
