/*
 * Checks the type-message records from three sides: the bootstrap tables and schema types, the
 * exact encoder calls that writing a record makes, and what reading gives back. Most tests avoid
 * real bytes: a RecordingEncoder keeps the calls, CallsOf returns them as text, and RoundTrip
 * replays its events through a ReplayDecoder. The last test goes through Encode and Decode
 * instead, to see that an untyped read finds the native types. The fixture runs Init() once before
 * the first test.
 */
#include "y42/yom/wire_type.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/fmt.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type_builder.h"
#include "y42/yom/dump.h"
#include "y42/yom/init.h"
#include "y42/yom/oneshot.h"

namespace y42::yom {
namespace {

class WireTypeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

// Gives the encoder calls of one write as strings, in call order. For a wireType, calls 0 to 2
// open the union, choose the variant and open its record, so the record's own fields start at
// index 3; the tests below count on that.
std::vector<std::string> CallsOf(const wireType& w) {
  ydl::RecordingEncoder enc;
  base::Error err = w.YDLWrite(enc);
  EXPECT_TRUE(err.ok()) << err.ToString();
  return enc.calls();
}

// Writes w, then reads the events back into a value that already holds other data.
wireType RoundTrip(const wireType& w) {
  ydl::RecordingEncoder enc;
  EXPECT_TRUE(w.YDLWrite(enc).ok());
  ydl::ReplayDecoder dec(enc.events());
  // The target starts as a struct with a name and a field so that leftovers show. Zero fields are
  // not written, so reading an empty StructT must clear "junk" and the field "x" by itself for the
  // comparison to hold.
  wireType got = wireTypeStructT{{"junk", {{"x", 1}}}};
  base::Error err = got.YDLRead(dec);
  EXPECT_TRUE(err.ok()) << err.ToString();
  // A reader that stopped early could still return an equal value; this catches events left
  // unread.
  EXPECT_TRUE(dec.AtEnd());
  return got;
}

TEST_F(WireTypeTest, BootstrapTables) {
  const std::set<TypeId> known = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 39, 40};
  // Running past 40 covers the gaps (0, 12, 13, 17 to 38) as well as 41 to 49, ids that belong to
  // no bootstrap type.
  for (uint64_t id = 0; id < 50; ++id) {
    const ydl::Type* t = bootstrapIdToType(id);
    EXPECT_EQ(t != nullptr, known.contains(id)) << id;
    if (t != nullptr) {
      EXPECT_EQ(bootstrapTypeToId(t), id);
    }
  }
  EXPECT_EQ(bootstrapIdToType(kWireIdInt8), ydl::Int8Type());
  EXPECT_EQ(bootstrapIdToType(kWireIdByteList), ydl::ByteListType());
  EXPECT_EQ(bootstrapIdToType(kWireIdStringList), ydl::ListType(ydl::StringType()));
  // Being a list is not enough for a bootstrap id: []int32 has none, unlike []byte and []string.
  EXPECT_EQ(bootstrapTypeToId(ydl::ListType(ydl::Int32Type())), 0u);
  int kinds = 0;
  for (int64_t k = 0; k < ydl::Kind::kNumKinds; ++k) {
    const TypeId id = bootstrapKindToId(ydl::Kind(k));
    if (id == 0) continue;
    ++kinds;
    // Ties the kind table to the id table: the id found for a kind must lead back to a type of
    // that same kind.
    EXPECT_EQ(bootstrapIdToType(id)->Kind(), ydl::Kind(k));
  }
  // The 16 known ids less the two lists, 39 and 40, which cannot be found by kind.
  EXPECT_EQ(kinds, 14);
  EXPECT_EQ(bootstrapKindToId(ydl::Kind::kInt8), 16u);
  EXPECT_EQ(bootstrapKindToId(ydl::Kind::kList), 0u);
  EXPECT_EQ(bootstrapKindToId(ydl::Kind::kStruct), 0u);
}

TEST_F(WireTypeTest, SchemaTypes) {
  EXPECT_EQ(typeIDType()->Name(), "yx/y42/yom.TypeId");
  EXPECT_EQ(typeIDType()->Kind(), ydl::Kind::kUint64);
  EXPECT_EQ(versionType()->Name(), "yx/y42/yom.Version");
  EXPECT_EQ(versionType()->Kind(), ydl::Kind::kByte);
  const ydl::Type* u = wireTypeType();
  EXPECT_EQ(u->Name(), "yx/y42/yom.wireType");
  // Stops the test on a wrong count, since the loop below indexes nine fields.
  ASSERT_EQ(u->NumField(), 9);
  const ydl::Type* records[] = {wireNamedType(),  wireEnumType(),  wireArrayType(),
                                wireListType(),   wireSetType(),   wireMapType(),
                                wireStructType(), wireUnionType(), wireOptionalType()};
  const char* names[] = {"NamedT", "EnumT",   "ArrayT", "ListT",    "SetT",
                         "MapT",   "StructT", "UnionT", "OptionalT"};
  // Fixes the name and the record at each index. Reordering the variants would change the indexes
  // that travel, so this must fail if someone does it.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(u->Field(i).Name, names[i]);
    EXPECT_EQ(u->Field(i).Type, records[i]);
    EXPECT_EQ(records[i]->Field(0).Name, "Name");
  }
  // Compares type pointers, so the field list inside wireStruct has to be the same type object
  // that the accessor returns.
  EXPECT_EQ(wireStructType()->Field(1).Type, wireFieldListType());
  EXPECT_EQ(wireFieldListType()->Elem(), wireFieldType());
  EXPECT_EQ(wireArrayType()->Field(2).Type, ydl::Uint64Type());
  EXPECT_EQ(Version81.String(), "Version81");
}

TEST_F(WireTypeTest, WritesTheFieldsThatAreNotZero) {
  const std::string u = wireTypeType()->String();
  const std::string id = typeIDType()->String();
  EXPECT_EQ(
      CallsOf(wireTypeNamedT{{"T", 3}}),
      (std::vector<std::string>{"StartValue(" + u + ")", "NextField(\"NamedT\")",
                                "StartValue(" + wireNamedType()->String() + ")",
                                "NextFieldValueString(\"Name\", string, \"T\")",
                                "NextFieldValueUint(\"Base\", " + id + ", 3)", "NextField(\"\")",
                                "FinishValue()", "NextField(\"\")", "FinishValue()"}));
  // The zero wireType is still variant 0, with no fields.
  EXPECT_EQ(
      CallsOf(wireType()),
      (std::vector<std::string>{"StartValue(" + u + ")", "NextField(\"NamedT\")",
                                "StartValue(" + wireNamedType()->String() + ")", "NextField(\"\")",
                                "FinishValue()", "NextField(\"\")", "FinishValue()"}));
  // An unnamed array of length 0: only its element.
  EXPECT_EQ(CallsOf(wireTypeArrayT{{"", 6, 0}})[3], "NextFieldValueUint(\"Elem\", " + id + ", 6)");
  // With the empty name and the zero length left out, Elem is the record's one field, and the next
  // call already ends the record.
  EXPECT_EQ(CallsOf(wireTypeArrayT{{"", 6, 0}})[4], "NextField(\"\")");
  // An enum without labels has no Labels field; with them, a list of strings.
  EXPECT_EQ(CallsOf(wireTypeEnumT{{"E", {}}})[4], "NextField(\"\")");
  // Takes calls 3 to 10, from the Labels field to the end of the record. The empty name produces
  // no call, so Labels comes first. Each string entry is a single call, and NextEntry(true) marks
  // the end of the list.
  std::vector<std::string> e = CallsOf(wireTypeEnumT{{"", {"A", "B"}}});
  EXPECT_EQ(std::vector<std::string>(e.begin() + 3, e.begin() + 11),
            (std::vector<std::string>{"NextField(\"Labels\")", "StartValue([]string)",
                                      "SetLenHint(2)", "NextEntryValueString(string, \"A\")",
                                      "NextEntryValueString(string, \"B\")", "NextEntry(true)",
                                      "FinishValue()", "NextField(\"\")"}));
  // Takes calls 3 to 8, up to the name of the first field. Unlike strings, record entries need
  // NextEntry(false) and a StartValue of their own.
  std::vector<std::string> s = CallsOf(wireTypeStructT{{"", {{"X", 8}}}});
  EXPECT_EQ(
      std::vector<std::string>(s.begin() + 3, s.begin() + 9),
      (std::vector<std::string>{
          "NextField(\"Fields\")", "StartValue(" + wireFieldListType()->String() + ")",
          "SetLenHint(1)", "NextEntry(false)", "StartValue(" + wireFieldType()->String() + ")",
          "NextFieldValueString(\"Name\", string, \"X\")"}));
}

TEST_F(WireTypeTest, EveryVariantReadsBack) {
  // Includes the awkward values: records with nothing set, an array of length 0, and an enum whose
  // last label is empty. An empty string is dropped as a field but has to survive as a list entry,
  // or the labels after it would shift.
  const wireType cases[] = {
      wireTypeNamedT{{"T", 3}},
      wireTypeNamedT{{}},
      wireTypeEnumT{{"E", {"A", "B", ""}}},
      wireTypeEnumT{{"", {}}},
      wireTypeArrayT{{"A", 41, 16}},
      wireTypeArrayT{{"", 2, 0}},
      wireTypeListT{{"", 40}},
      wireTypeSetT{{"S", 3}},
      wireTypeMapT{{"M", 3, 41}},
      wireTypeStructT{{"P", {{"X", 8}, {"Y", 42}}}},
      wireTypeStructT{{"", {}}},
      wireTypeUnionT{{"U", {{"A", 1}, {"B", 3}}}},
      wireTypeOptionalT{{"", 41}},
  };
  for (const wireType& w : cases) {
    SCOPED_TRACE(base::Sprintf("%v", w));
    EXPECT_EQ(RoundTrip(w), w);
  }
}

TEST_F(WireTypeTest, UnionAccessors) {
  wireType w = wireTypeMapT{{"M", 3, 41}};
  // Variants count from 0: NamedT, EnumT, ArrayT, ListT, SetT, then MapT at 5.
  EXPECT_EQ(w.Index(), 5);
  // Name() is the variant's name, while TypeName() is the name of the type being described; the
  // two are easy to mix up.
  EXPECT_EQ(w.Name(), "MapT");
  EXPECT_EQ(TypeName(w), "M");
  ASSERT_NE(w.Get<wireTypeMapT>(), nullptr);
  EXPECT_EQ(w.Get<wireTypeMapT>()->Value.Elem, 41u);
  // Interface() hands out the inner wireMap, not the wireTypeMapT wrapper around it.
  const base::Any held = w.Interface();
  ASSERT_TRUE(held.Is<wireMap>());
  EXPECT_EQ(*held.Get<wireMap>(), (wireMap{"M", 3, 41}));
  EXPECT_EQ(w.Interface(), (wireTypeMapT{{"M", 3, 41}}.Interface()));
  EXPECT_TRUE(wireType().YDLIsZero());
  EXPECT_FALSE(wireType(wireTypeNamedT{{"", 1}}).YDLIsZero());
  // An empty record is zero only in variant 0. Here the index 3 alone makes the union non-zero, so
  // it cannot be left out as a zero value without losing the variant.
  EXPECT_FALSE(wireType(wireTypeListT{{}}).YDLIsZero());
}

TEST_F(WireTypeTest, ReadingSkipsUnknownFieldsAndRejectsBadUnions) {
  // A record with a field this version does not know.
  const ydl::Type* newer = ydl::NamedType(
      "yx/y42/yom.wireList", ydl::StructType({{"Name", ydl::StringType()},
                                              {"Elem", typeIDType()},
                                              {"Extra", ydl::ListType(ydl::StringType())}}));
  {
    // Plays the part of a writer whose wireList has a further field. Name is never sent and must
    // read as empty, Elem must arrive as 5, and Extra must be skipped whole, with its nested list,
    // so that the calls closing the record and the union still line up.
    ydl::RecordingEncoder enc;
    ASSERT_TRUE(enc.StartValue(wireTypeType()).ok());
    ASSERT_TRUE(enc.NextField("ListT").ok());
    ASSERT_TRUE(enc.StartValue(newer).ok());
    ASSERT_TRUE(enc.NextFieldValueUint("Elem", typeIDType(), 5).ok());
    ASSERT_TRUE(enc.NextField("Extra").ok());
    ASSERT_TRUE(enc.StartValue(ydl::ListType(ydl::StringType())).ok());
    ASSERT_TRUE(enc.SetLenHint(1).ok());
    ASSERT_TRUE(enc.NextEntryValueString(ydl::StringType(), "zz").ok());
    ASSERT_TRUE(enc.NextEntry(true).ok());
    ASSERT_TRUE(enc.FinishValue().ok());
    ASSERT_TRUE(enc.NextField("").ok());
    ASSERT_TRUE(enc.FinishValue().ok());
    ASSERT_TRUE(enc.NextField("").ok());
    ASSERT_TRUE(enc.FinishValue().ok());
    ydl::ReplayDecoder dec(enc.events());
    wireType w;
    ASSERT_TRUE(w.YDLRead(dec).ok());
    EXPECT_EQ(w, wireType(wireTypeListT{{"", 5}}));
  }
  const std::string from = ", from " + wireTypeType()->String();
  // Each row lists the variant names to write into one union: none, an unknown one, and two where
  // just one is allowed.
  const struct {
    std::vector<std::string> variants;
    std::string error;
  } bad[] = {
      {{}, "missing field in union *yom.wireType" + from},
      {{"PointerT"}, "field \"PointerT\" not in union *yom.wireType" + from},
      {{"ListT", "SetT"}, "extra field \"SetT\" in union *yom.wireType" + from},
  };
  // The payload is an empty wireList whatever the variant is called, so the names and their number
  // are what the expected errors turn on. With no variants the inner loop does nothing and the
  // union is closed straight after it is opened.
  for (const auto& c : bad) {
    ydl::RecordingEncoder enc;
    ASSERT_TRUE(enc.StartValue(wireTypeType()).ok());
    for (const std::string& v : c.variants) {
      ASSERT_TRUE(enc.NextField(v).ok());
      ASSERT_TRUE(enc.StartValue(wireListType()).ok());
      ASSERT_TRUE(enc.NextField("").ok());
      ASSERT_TRUE(enc.FinishValue().ok());
    }
    ASSERT_TRUE(enc.NextField("").ok());
    ASSERT_TRUE(enc.FinishValue().ok());
    ydl::ReplayDecoder dec(enc.events());
    wireType w;
    EXPECT_EQ(w.YDLRead(dec).ToString(), c.error);
  }
}

// Start-up registers the records by name: an untyped read of an encoded
// record gives back the native record.
TEST_F(WireTypeTest, RegisteredRecordsDecodeNatively) {
  const wireType rec = wireTypeStructT{{"P", {{"X", 8}, {"Y", 42}}}};
  base::Result<std::string> bytes = Encode(rec);
  ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
  // Names no native type in advance; the decoder has to choose it from the type in the stream.
  base::Any got;
  ASSERT_TRUE(Decode(*bytes, &got).ok());
  ASSERT_NE(got.Get<wireType>(), nullptr);
  EXPECT_EQ(*got.Get<wireType>(), rec);

  // DumpAtom is not one of the type-message records, so this shows that native decoding reaches
  // beyond them. The same variable is reused, so the wireType it held must be replaced.
  const DumpAtom atom{DumpKind::Index_, "\x05", PrimitivePControl{ControlKind::End}, "n"};
  bytes = Encode(atom);
  ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
  ASSERT_TRUE(Decode(*bytes, &got).ok());
  ASSERT_NE(got.Get<DumpAtom>(), nullptr);
  EXPECT_EQ(*got.Get<DumpAtom>(), atom);

  // A named byte rather than a record: reading it must give a Version, not a bare number, and
  // formatting it with %v goes through Version::String.
  base::Result<std::string> version = Encode(Version81);
  ASSERT_TRUE(version.ok());
  ASSERT_TRUE(Decode(*version, &got).ok());
  ASSERT_NE(got.Get<Version>(), nullptr);
  EXPECT_EQ(base::Sprintf("%v", *got.Get<Version>()), "Version81");
}

}  // namespace
}  // namespace y42::yom
