/*
 * Checks how types print, when two descriptions give one object, which descriptions are refused,
 * and how a finished type answers questions about its kind, fields and reachable types. Tests
 * either call the convenience constructors, which stop the process on an invalid type, or collect
 * pending entries in a TypeBuilder, call Build once and then read each entry with Built. Finished
 * types are compared by pointer, because equal descriptions must yield the same object. Since
 * types outlive the test that made them, a name used here with one structure can meet the same
 * name from another test without conflict, as long as the two come from separate builds.
 */
#include "y42/ydl/type.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "y42/ydl/heap_testutil.h"
#include "y42/ydl/type_builder.h"

namespace y42::ydl {
namespace {

// The table is ordered by kind number, since the loop uses the row position as the expected
// number. A row inserted in the middle shifts the expectation for all rows after it.
TEST(KindTest, NamesNumbersAndBitLengths) {
  struct Case {
    Kind kind;
    const char* name;
    bool number;
    int bits;
  };
  const Case cases[] = {
      {Kind::kAny, "any", false, -1},        {Kind::kOptional, "optional", false, -1},
      {Kind::kBool, "bool", false, -1},      {Kind::kByte, "byte", true, 8},
      {Kind::kUint16, "uint16", true, 16},   {Kind::kUint32, "uint32", true, 32},
      {Kind::kUint64, "uint64", true, 64},   {Kind::kInt8, "int8", true, 8},
      {Kind::kInt16, "int16", true, 16},     {Kind::kInt32, "int32", true, 32},
      {Kind::kInt64, "int64", true, 64},     {Kind::kFloat32, "float32", true, 32},
      {Kind::kFloat64, "float64", true, 64}, {Kind::kString, "string", false, -1},
      {Kind::kEnum, "enum", false, -1},      {Kind::kTypeObject, "typeobject", false, -1},
      {Kind::kArray, "array", false, -1},    {Kind::kList, "list", false, -1},
      {Kind::kSet, "set", false, -1},        {Kind::kMap, "map", false, -1},
      {Kind::kStruct, "struct", false, -1},  {Kind::kUnion, "union", false, -1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Row 0 is any and row 3 is byte, so Kind::kByte must be number 3; the last row, union, is 21.
    EXPECT_EQ(c.kind.Number(), static_cast<int64_t>(i));
    EXPECT_EQ(c.kind.String(), c.name);
    EXPECT_EQ(c.kind.IsNumber(), c.number) << c.name;
    EXPECT_EQ(c.kind.BitLen(), c.bits) << c.name;
  }
}

// The kind table ends at 21, so 22 is the first number past it and -1 the first below it. Turning
// either into text must stop the process instead of giving a made-up name.
TEST(KindDeathTest, UnknownNumberStops) {
  EXPECT_DEATH(Kind(int64_t{22}).String(), "ydl: unhandled kind: 22");
  EXPECT_DEATH(Kind(int64_t{-1}).String(), "ydl: unhandled kind: -1");
}

// type N struct{Next ?N}
const Type* NodeType() {
  // A recursive type needs a builder: the named entry has to exist before the struct that refers
  // to it can be described.
  TypeBuilder b;
  PendingNamed n = b.Named("N");
  // The optional takes n while n still has no base. That is allowed because references between
  // entries are resolved in Build, not when they are assigned.
  n.AssignBase(b.Struct().AppendField("Next", b.Optional().AssignElem(n)));
  b.Build();
  return *n.Built();
}

// Gives the same object on repeated calls, so tests may call it again and still compare by
// pointer.
const Type* PointType() {
  return NamedType("P", StructType({{"X", Int32Type()}, {"Y", Int32Type()}}));
}

// Each row states the full canonical text, and both String and Unique must return it. Changing the
// punctuation or the order of the parts breaks these rows.
TEST(TypeStringTest, CanonicalStrings) {
  const Type* p = PointType();
  const Type* n = NodeType();
  // A named key type shows the writing order: in map[K string]K the key spells out K, so the
  // element is left with the bare name.
  const Type* k = NamedType("K", StringType());
  struct Case {
    const Type* type;
    const char* want;
  };
  const Case cases[] = {
      {AnyType(), "any"},
      {BoolType(), "bool"},
      {Uint16Type(), "uint16"},
      {StringType(), "string"},
      {TypeObjectType(), "typeobject"},
      {ErrorType(),
       "?yx/y42/ydl.WireError struct{Id string;RetryCode yx/y42/ydl.WireRetryCode "
       "enum{NoRetry;RetryConnection;RetryRefetch;RetryBackoff};Msg string;ParamList []any}"},
      {ListType(ByteType()), "[]byte"},
      {ArrayType(16, ByteType()), "[16]byte"},
      {SetType(StringType()), "set[string]"},
      {MapType(StringType(), Int64Type()), "map[string]int64"},
      {NamedType("Color", EnumType({"Red", "Green"})), "Color enum{Red;Green}"},
      {p, "P struct{X int32;Y int32}"},
      // A named type is spelled out once, then by its name; unnamed ones every time.
      {StructType({{"A", p}, {"B", p}}), "struct{A P struct{X int32;Y int32};B P}"},
      {StructType({{"A", ListType(Int32Type())}, {"B", ListType(Int32Type())}}),
       "struct{A []int32;B []int32}"},
      {UnionType({{"A", Int32Type()}, {"B", StringType()}}), "union{A int32;B string}"},
      {n, "N struct{Next ?N}"},
      {OptionalType(n), "?N struct{Next ?N}"},
      {ListType(n), "[]N struct{Next ?N}"},
      // The key is written before the element.
      {MapType(k, k), "map[K string]K"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type->String(), c.want);
    EXPECT_EQ(c.type->Unique(), c.want);
  }
  // ErrorType is an optional, which prints with a leading question mark, so the named struct
  // inside has to be reached through NonOptional before its name can be read.
  EXPECT_EQ(ErrorType()->NonOptional()->Name(), "yx/y42/ydl.WireError");
}

TEST(TypeStringTest, ShortFormOfUnfinishedTypesInMessages) {
  // struct{A []...}: the short form stops at the re-entry of an open unnamed type.
  TypeBuilder b;
  PendingStruct s = b.Struct();
  // The struct holds a list of the struct itself with no named type on the way. Spelling it out
  // would never end, so the message cuts it off at the second entry.
  s.AppendField("A", b.List().AssignElem(s));
  b.Build();
  base::Result<const Type*> r = s.Built();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(), "type \"struct{A []...}\" is inside of an unnamed cycle");

  // An invalid map and a negative array length, printed before validation.
  TypeBuilder b2;
  // Both key and element are []string, so the expected message shows that the quoted key is
  // printed separately from the whole map.
  PendingMap m = b2.Map()
                     .AssignKey(b2.List().AssignElem(StringType()))
                     .AssignElem(b2.List().AssignElem(StringType()));
  // The length is refused for being below one; the message for this case carries no type text.
  PendingArray a = b2.Array().AssignLen(-3).AssignElem(Int32Type());
  b2.Build();
  // Both entries belong to one build and each reports its own error; the first failure doesn't
  // hide the second.
  EXPECT_EQ(m.Built().error().ToString(), "invalid key \"[]string\" in \"map[[]string][]string\"");
  EXPECT_EQ(a.Built().error().ToString(), "negative or zero array length");
}

// Pointer equality is the point here: EXPECT_EQ on two type pointers compares addresses, not
// structure.
TEST(TypeBuilderTest, SameStructureIsSameObject) {
  const Type* a = StructType({{"A", Int32Type()}});
  const Type* b = StructType({{"A", Int32Type()}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(NodeType(), NodeType());
  EXPECT_EQ(ListType(ByteType()), ByteListType());
  // A struct whose fields name the same type through different objects of one
  // build interns like the plain one.
  TypeBuilder tb;
  // Two separate pending lists with the same element must end up as one type, otherwise the struct
  // would not match the one made from finished types.
  PendingList l1 = tb.List().AssignElem(Int32Type());
  PendingList l2 = tb.List().AssignElem(Int32Type());
  PendingStruct s = tb.Struct().AppendField("A", l1).AppendField("B", l2);
  tb.Build();
  EXPECT_EQ(*s.Built(), StructType({{"A", ListType(Int32Type())}, {"B", ListType(Int32Type())}}));
  EXPECT_EQ(*l1.Built(), *l2.Built());
}

// Names, labels and field names may hold any character, so the canonical
// string alone can be the same for types of different shape; they must still
// be distinct types.
TEST(TypeBuilderTest, TypesOfDifferentShapeWithOneStringAreDistinct) {
  // Labels are joined with a semicolon, so the single label "a;b" and the two labels "a" and "b"
  // both print as enum{a;b}. Only the label count tells them apart.
  const Type* one_label = EnumType({"a;b"});
  const Type* two_labels = EnumType({"a", "b"});
  EXPECT_EQ(one_label->String(), two_labels->String());
  EXPECT_NE(one_label, two_labels);
  EXPECT_EQ(one_label->NumEnumLabel(), 1);
  EXPECT_EQ(two_labels->NumEnumLabel(), 2);

  // The first struct has one field whose name contains a type and a separator. Both print as
  // struct{A int32;B int32}, so a lookup by text alone would merge them.
  const Type* s1 = StructType({{"A int32;B", Int32Type()}});
  const Type* s2 = StructType({{"A", Int32Type()}, {"B", Int32Type()}});
  EXPECT_EQ(s1->String(), s2->String());
  EXPECT_NE(s1, s2);

  // Two different types may share a name (separate builds), and an unnamed
  // struct may hold both; back references by name alone would confuse them.
  const Type* xb = NamedType("X", BoolType());
  const Type* xs = NamedType("X", StringType());
  EXPECT_NE(xb, xs);
  // The structs differ only in field C. Its type has already been printed by then, so C shows the
  // bare name X in both and the texts agree.
  const Type* t1 = StructType({{"A", xb}, {"B", xs}, {"C", xs}});
  const Type* t2 = StructType({{"A", xb}, {"B", xs}, {"C", xb}});
  EXPECT_EQ(t1->String(), t2->String());
  EXPECT_NE(t1, t2);
  // Reading the field back proves that each struct kept its own X and was not given the other's.
  EXPECT_EQ(t1->Field(2).Type, xs);
  EXPECT_EQ(t2->Field(2).Type, xb);
}

// Each row describes one invalid type in a fresh builder and returns the entry whose error is
// checked. The rows can't affect each other, and the exact message is part of what is tested.
TEST(TypeBuilderTest, FailureTable) {
  struct Case {
    const char* name;
    std::function<PendingType(TypeBuilder&)> make;
    const char* want;
  };
  const Case cases[] = {
      {"named cycle",
       [](TypeBuilder& b) {
         // A takes C as its base and C takes A, so following the bases never arrives at a real
         // type.
         PendingNamed a = b.Named("A");
         PendingNamed c = b.Named("C").AssignBase(a);
         a.AssignBase(c);
         return a;
       },
       "invalid named type cycle"},
      {"named without base", [](TypeBuilder& b) { return b.Named("A"); },
       "nil base type for named type"},
      {"empty name", [](TypeBuilder& b) { return b.Named("").AssignBase(Int32Type()); },
       "PendingNamed used to build unnamed type based on int32"},
      {"unnamed cycle",
       [](TypeBuilder& b) {
         PendingStruct s = b.Struct();
         s.AppendField("A", b.List().AssignElem(s));
         return s;
       },
       "type \"struct{A []...}\" is inside of an unnamed cycle"},
      {"strict cycle",
       [](TypeBuilder& b) {
         // S would contain itself directly as a field, so a value of it would have no end. An
         // optional or a list in between breaks such a cycle, as NodeType and the type L below
         // show.
         PendingNamed n = b.Named("S");
         n.AssignBase(b.Struct().AppendField("A", n));
         return n;
       },
       "type \"S struct{A S}\" is inside of a strict cycle"},
      {"strict cycle through array",
       [](TypeBuilder& b) {
         // An array holds its elements inline, so unlike a list it does not break the cycle.
         PendingNamed n = b.Named("S");
         n.AssignBase(b.Struct().AppendField("A", b.Array().AssignLen(2).AssignElem(n)));
         return n;
       },
       "type \"S struct{A [2]S}\" is inside of a strict cycle"},
      {"list key",
       [](TypeBuilder& b) {
         // A list can't be a key even when its elements are bytes, whereas a byte array can;
         // WhatTheRulesAllow covers the array case.
         return b.Map().AssignKey(b.List().AssignElem(ByteType())).AssignElem(Int32Type());
       },
       "invalid key \"[]byte\" in \"map[[]byte]int32\""},
      {"struct key with set field",
       [](TypeBuilder& b) {
         // The inner struct is valid by itself, which is why the stopping constructor can be used
         // for it. It is refused only once it serves as a key, so the key check has to look into
         // fields.
         return b.Set().AssignKey(StructType({{"S", SetType(Int32Type())}}));
       },
       "invalid key \"struct{S set[int32]}\" in \"set[struct{S set[int32]}]\""},
      {"renamed any", [](TypeBuilder& b) { return b.Named("A").AssignBase(AnyType()); },
       "any and typeobject cannot be renamed"},
      {"list of a named entry that failed to resolve",
       [](TypeBuilder& b) { return b.List().AssignElem(b.Named("Lost")); },
       "internal kind 22 used in verifyAndCollectAllTypes"},
      {"zero array", [](TypeBuilder& b) { return b.Array().AssignElem(Int32Type()); },
       "negative or zero array length"},
      {"optional of int32", [](TypeBuilder& b) { return b.Optional().AssignElem(Int32Type()); },
       "invalid optional type \"?int32\""},
      {"optional of unnamed struct",
       [](TypeBuilder& b) { return b.Optional().AssignElem(StructType({})); },
       "invalid optional type \"?struct{}\""},
      {"optional without elem", [](TypeBuilder& b) { return b.Optional(); }, "nil elem type"},
      {"list without elem", [](TypeBuilder& b) { return b.List(); }, "nil elem type"},
      {"set without key", [](TypeBuilder& b) { return b.Set(); }, "nil key type"},
      {"enum without labels", [](TypeBuilder& b) { return b.Enum(); }, "no enum labels"},
      {"empty label", [](TypeBuilder& b) { return b.Enum().AppendLabel("A").AppendLabel(""); },
       "empty enum label"},
      {"union without fields", [](TypeBuilder& b) { return b.Union(); }, "no union fields"},
      {"field without type", [](TypeBuilder& b) { return b.Struct().AppendField("A", nullptr); },
       "nil field type"},
      {"field without name", [](TypeBuilder& b) { return b.Struct().AppendField("", Int32Type()); },
       "empty field name"},
      {"duplicate field unnamed",
       [](TypeBuilder& b) {
         // The message names the owner of the fields. This struct has no name, hence the empty
         // quotes at its start.
         return b.Struct().AppendField("X", Int32Type()).AppendField("X", StringType());
       },
       "\"\" has duplicate field name \"X\""},
      {"duplicate field named",
       [](TypeBuilder& b) {
         // Both fields have the same type here, so the repeated name alone is enough to refuse the
         // union.
         return b.Named("R").AssignBase(
             b.Union().AppendField("X", Int32Type()).AppendField("X", Int32Type()));
       },
       "\"R\" has duplicate field name \"X\""},
  };
  // Entries must be described before Build and read after it. The assertion on ok comes first
  // because the error is only there to read when the build of that entry failed.
  for (const Case& c : cases) {
    TypeBuilder b;
    PendingType p = c.make(b);
    b.Build();
    base::Result<const Type*> r = p.Built();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().ToString(), c.want) << c.name;
  }
}

TEST(TypeBuilderTest, WhatTheRulesAllow) {
  // Repeated enum labels are kept and counted, in contrast to repeated field names, which are an
  // error.
  EXPECT_EQ(EnumType({"A", "A"})->NumEnumLabel(), 2);
  EXPECT_EQ(StructType({})->String(), "struct{}");
  EXPECT_EQ(MapType(ArrayType(4, ByteType()), Int32Type())->String(), "map[[4]byte]int32");
  // An optional may be the base of a name, and the named struct inside it is still spelled out.
  EXPECT_EQ(NamedType("O", OptionalType(PointType()))->String(), "O ?P struct{X int32;Y int32}");
  // A named type may serve as the base of another name.
  EXPECT_EQ(NamedType("Q", PointType())->String(), "Q struct{X int32;Y int32}");
  // A named struct holding a list of itself.
  TypeBuilder b;
  PendingNamed n = b.Named("L");
  // The field reaches L through a list, which may be empty, so this cycle is accepted where the
  // direct one in the failure table is not.
  n.AssignBase(b.Struct().AppendField("Kids", b.List().AssignElem(n)));
  b.Build();
  ASSERT_TRUE(n.Built().ok());
  EXPECT_EQ((*n.Built())->String(), "L struct{Kids []L}");
}

// Name A is based on name B, and the builder meets B first in one round and A first in the other.
// The result must not depend on which entry was created first.
TEST(TypeBuilderTest, NamedEntriesResolveInEitherOrder) {
  for (bool base_first : {true, false}) {
    TypeBuilder b;
    // The variable called outer is entry B in the first round and entry A in the second; inner is
    // the other one. Keep this swap in mind when changing either branch.
    PendingNamed outer = base_first ? b.Named("B") : b.Named("A");
    PendingNamed inner = base_first ? b.Named("A") : b.Named("B");
    if (base_first) {
      outer.AssignBase(Int32Type());
      inner.AssignBase(outer);
    } else {
      // AssignBase returns a handle that can itself be used as a base, which is what allows
      // chained calls.
      PendingNamed base = inner.AssignBase(Int32Type());
      outer.AssignBase(base);
    }
    b.Build();
    // Undoes the swap so that the checks below can speak of A and B in both rounds.
    PendingNamed a = base_first ? inner : outer;
    PendingNamed bb = base_first ? outer : inner;
    ASSERT_TRUE(a.Built().ok());
    // A prints as "A int32" and not as "A B int32": a name based on another name takes over that
    // name's underlying type.
    EXPECT_EQ((*a.Built())->String(), "A int32");
    EXPECT_EQ((*bb.Built())->String(), "B int32");
  }
}

// Holds on to the inner optional as its own entry, so the links can be followed in both directions
// by pointer.
TEST(TypeBuilderTest, RecursiveNamedTypeRefersToItsOptional) {
  TypeBuilder b;
  PendingNamed n = b.Named("N");
  PendingOptional opt = b.Optional().AssignElem(n);
  n.AssignBase(b.Struct().AppendField("Next", opt));
  b.Build();
  const Type* nt = *n.Built();
  const Type* ot = *opt.Built();
  ASSERT_NE(nt, nullptr);
  ASSERT_NE(ot, nullptr);
  EXPECT_EQ(nt->Field(0).Type, ot);
  EXPECT_EQ(ot->Elem(), nt);
  // The cycle described here in separate steps is the same object as the one NodeType builds.
  EXPECT_EQ(nt, NodeType());
}

TEST(TypeBuilderTest, EntryOutcomes) {
  TypeBuilder b;
  PendingList before = b.List().AssignElem(Int32Type());
  // Reading too early gives an error result instead of stopping the process, unlike changing an
  // entry after Build.
  base::Result<const Type*> r = before.Built();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(), "TypeBuilder.Build must be called before Pending.Built");

  // Two different types under one name: the later fails, the earlier (and
  // every other entry) is cleared: no type and no error.
  TypeBuilder d;
  // Both entries are called Dup but have different bases, and the failure lands on the second one,
  // in order of creation.
  PendingNamed first = d.Named("Dup").AssignBase(Int32Type());
  PendingNamed second = d.Named("Dup").AssignBase(StringType());
  PendingList other = d.List().AssignElem(StringType());
  d.Build();
  EXPECT_EQ(second.Built().error().ToString(),
            "duplicate type names \"Dup int32\" and \"Dup string\"");
  // Cleared entries report ok with a null type, so code that uses a builder must test the pointer
  // as well as ok when some entry of the build may have failed.
  for (const PendingType& p : {PendingType(first), PendingType(other)}) {
    base::Result<const Type*> cleared = p.Built();
    ASSERT_TRUE(cleared.ok());
    EXPECT_EQ(*cleared, nullptr);
  }
  // The same name in two builds gives two distinct types.
  EXPECT_NE(NamedType("Dup", Int32Type()), NamedType("Dup", StringType()));
}

// The key is an entry of the same build, not a finished type, so the check has to look through the
// pending handle to find that it is a list.
TEST(TypeBuilderTest, KeyCheckSeesOtherEntries) {
  TypeBuilder b;
  PendingList key = b.List().AssignElem(ByteType());
  PendingMap m = b.Map().AssignKey(key).AssignElem(Int32Type());
  b.Build();
  EXPECT_EQ(m.Built().error().ToString(), "invalid key \"[]byte\" in \"map[[]byte]int32\"");
}

// One object per type, whatever mix of finished types and pending entries
// describes it: a pending entry equal to a finished type becomes that type
// before anything that refers to it is keyed or printed.
TEST(TypeBuilderTest, PendingEntriesEqualToFinishedTypesAreThoseTypes) {
  const Type* p = NamedType("P", StructType({{"X", Int32Type()}}));
  const Type* plain = StructType({{"A", p}, {"B", p}});
  {
    TypeBuilder b;
    // Describes P once more inside a new build. It has to become the existing P, or the struct
    // below would hold two different types that look alike.
    PendingNamed p2 = b.Named("P").AssignBase(b.Struct().AppendField("X", Int32Type()));
    PendingStruct s = b.Struct().AppendField("A", p).AppendField("B", p2);
    b.Build();
    EXPECT_EQ(*p2.Built(), p);
    EXPECT_EQ(*s.Built(), plain);
    // Field B prints as the bare name because it is the same object as field A, and so was already
    // spelled out.
    EXPECT_EQ((*s.Built())->String(), "struct{A P struct{X int32};B P}");
  }
  // A cycle described anew, whole or in part, is the registered cycle.
  const Type* node = NodeType();
  // In part 0 the optional refers to the new pending N, so the whole cycle is described anew. In
  // part 1 it refers to the finished N, so only half of it is.
  for (int part = 0; part < 2; ++part) {
    TypeBuilder b;
    PendingNamed n = b.Named("N");
    PendingOptional opt =
        b.Optional().AssignElem(part == 0 ? TypeOrPending(n) : TypeOrPending(node));
    n.AssignBase(b.Struct().AppendField("Next", opt));
    // Mixes a finished type, a pending optional and a pending name that all belong to one cycle.
    // Three separate copies of N would show up as a different struct or a longer text.
    PendingStruct holder =
        b.Struct().AppendField("A", node).AppendField("B", opt).AppendField("C", n);
    b.Build();
    EXPECT_EQ(*n.Built(), node) << part;
    EXPECT_EQ(*opt.Built(), OptionalType(node)) << part;
    const Type* h = *holder.Built();
    EXPECT_EQ(h, StructType({{"A", node}, {"B", OptionalType(node)}, {"C", node}})) << part;
    EXPECT_EQ(h->String(), "struct{A N struct{Next ?N};B ?N;C N}") << part;
  }
}

// A type keeps its own record, not the texts of the named types it reaches:
// many small types that each refer to one large named struct cost a few
// hundred bytes each, not the struct's text.
TEST(TypeBuilderTest, TypesKeepBytesInProportionToTheirRecords) {
  std::vector<Field> fields;
  for (int i = 0; i < 2000; ++i) fields.push_back({"Field" + std::to_string(i), Int64Type()});
  const Type* big = NamedType("test.Big", StructType(fields));
  const size_t big_text = big->String().size();
  // Makes sure the text is large enough to matter. The 2000 fields take 30889 characters with
  // their separators and the name and braces add 17, so the text is 30906 long.
  ASSERT_GT(big_text, 30000u);
  constexpr int kTypes = 200;
  std::vector<const Type*> made;
  // Reserved before the first measurement, so growth of this vector is not counted as memory kept
  // by the types.
  made.reserve(kTypes);
  const size_t before = testing::HeapInUse();
  for (int i = 0; i < kTypes; ++i) made.push_back(StructType({{"A" + std::to_string(i), big}}));
  const size_t after = testing::HeapInUse();
  // The sizes are unsigned, so a heap that shrank in between would wrap around to a huge number;
  // it counts as zero instead.
  const size_t per_type = after > before ? (after - before) / kTypes : 0;
  EXPECT_LT(per_type, 1024u) << "bytes kept per type; the named struct prints in " << big_text;
  // Printing still spells the named type out.
  EXPECT_EQ(made[7]->String(), "struct{A7 " + big->String() + "}");
}

// These constructors have no error result to return, so an invalid type ends the process with the
// builder's message. The question mark is escaped because the expected text is a regular
// expression.
TEST(TypeBuilderDeathTest, ConvenienceConstructorsStopOnInvalidTypes) {
  EXPECT_DEATH(OptionalType(Int32Type()), "invalid optional type \"\\?int32\"");
  EXPECT_DEATH(EnumType({}), "no enum labels");
}

TEST(TypeBuilderDeathTest, ChangingAfterBuildStops) {
  TypeBuilder b;
  PendingStruct s = b.Struct();
  // A struct without fields is valid, so this Build succeeds and the later stops come only from
  // touching the builder again.
  b.Build();
  // Each death check runs its statement in a child process, so the builder in this process is
  // unchanged when the next line uses it.
  EXPECT_DEATH(s.AppendField("A", Int32Type()), "pending type changed after TypeBuilder.Build");
  EXPECT_DEATH(b.Build(), "Build called twice");
}

// Two threads that build the same type get the same object.
TEST(TypeBuilderTest, ConcurrentBuildsAgree) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  // Sized before the threads start, and each thread appends only to its own inner vector, so the
  // results need no lock.
  std::vector<std::vector<const Type*>> got(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Threads wait here until all of them have been created, which makes them run the same
      // rounds at about the same time and collide more often.
      while (!go.load()) {
      }
      for (int round = 0; round < kRounds; ++round) {
        TypeBuilder b;
        // The name depends on the round but not on the thread, so all four threads describe the
        // same recursive type in each round.
        PendingNamed n = b.Named("race.T" + std::to_string(round));
        n.AssignBase(b.Struct()
                         .AppendField("Next", b.Optional().AssignElem(n))
                         .AppendField("Name", StringType()));
        b.Build();
        got[i].push_back(*n.Built());
      }
    });
  }
  go.store(true);
  // Joining comes before any read of the results; only after it are the inner vectors complete.
  for (auto& t : threads) t.join();
  for (int round = 0; round < kRounds; ++round) {
    const Type* t0 = got[0][round];
    ASSERT_NE(t0, nullptr);
    EXPECT_TRUE(t0->ContainsKind(WalkReachable, Kind::kString));
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(got[i][round], t0);
  }
}

TEST(TypeTest, Predicates) {
  const Type* p = PointType();
  const Type* e = NamedType("E", EnumType({"A", "B"}));
  struct Case {
    const Type* type;
    bool can_be_key;
  };
  // Arrays, structs and unions are valid keys only if what they contain is. A list, set, optional,
  // any or typeobject is not, so a struct with a set field fails too.
  const Case cases[] = {
      {BoolType(), true},
      {Float64Type(), true},
      {StringType(), true},
      {e, true},
      {ArrayType(3, ByteType()), true},
      {StructType({{"A", Int32Type()}, {"B", e}}), true},
      {UnionType({{"A", StringType()}, {"B", ArrayType(2, Int64Type())}}), true},
      {ListType(ByteType()), false},
      {AnyType(), false},
      {TypeObjectType(), false},
      {OptionalType(NamedType("S", StructType({}))), false},
      {StructType({{"S", SetType(Int32Type())}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.type->CanBeKey(), c.can_be_key) << c.type->String();

  // Only the named struct passes: the same shape without a name and a named union are both refused
  // as optionals.
  EXPECT_TRUE(p->CanBeOptional());
  EXPECT_FALSE(StructType({{"X", Int32Type()}})->CanBeOptional());
  EXPECT_FALSE(NamedType("U", UnionType({{"A", Int32Type()}}))->CanBeOptional());
  EXPECT_TRUE(AnyType()->CanBeNil());
  EXPECT_TRUE(ErrorType()->CanBeNil());
  EXPECT_FALSE(p->CanBeNil());
  EXPECT_FALSE(AnyType()->CanBeNamed());
  EXPECT_FALSE(TypeObjectType()->CanBeNamed());
  EXPECT_TRUE(ErrorType()->CanBeNamed());
  EXPECT_TRUE(ArrayType(2, ByteType())->IsBytes());
  // The element may be a named type whose base is byte; the check goes by kind, not by identity
  // with the plain byte type.
  EXPECT_TRUE(ListType(NamedType("B", ByteType()))->IsBytes());
  EXPECT_FALSE(ListType(Uint16Type())->IsBytes());
  // The name takes 20 characters, so 22 reach through the space and the first letter of "struct".
  // That shows the leading question mark is gone without repeating the long text.
  EXPECT_EQ(ErrorType()->NonOptional()->String().substr(0, 22), "yx/y42/ydl.WireError s");
  EXPECT_EQ(StringType()->NonOptional(), StringType());
}

TEST(TypeTest, EnumsAndFields) {
  const Type* e = EnumType({"Red", "Green"});
  EXPECT_EQ(e->EnumLabel(1), "Green");
  EXPECT_EQ(e->EnumIndex("Green"), 1);
  // Labels are matched with their exact case, and a label that isn't found gives -1 instead of
  // stopping.
  EXPECT_EQ(e->EnumIndex("green"), -1);
  const Type* p = PointType();
  auto [y, yi] = p->FieldByName("Y");
  EXPECT_EQ(yi, 1);
  EXPECT_EQ(y.Name, "Y");
  EXPECT_EQ(y.Type, Int32Type());
  // A miss returns an empty field together with -1, so callers must test the index before using
  // the type.
  auto [none, ni] = p->FieldByName("Z");
  EXPECT_EQ(ni, -1);
  EXPECT_EQ(none.Name, "");
  EXPECT_EQ(none.Type, nullptr);
  EXPECT_EQ(StructType({})->FieldByName("X").second, -1);
}

// Wrong use of a type stops the process with the method, the type's text and the accepted kinds.
// The patterns are regular expressions, hence the escaped brackets and braces.
TEST(TypeDeathTest, KindChecks) {
  const Type* p = PointType();
  EXPECT_DEATH(p->Elem(),
               "ydl: Elem mismatched kind; got: P struct\\{X int32;Y int32\\}, want: "
               "\\[optional array list map\\]");
  EXPECT_DEATH(Int32Type()->Key(), "ydl: Key mismatched kind; got: int32, want: \\[set map\\]");
  EXPECT_DEATH(ListType(Int32Type())->NumField(),
               "ydl: NumField mismatched kind; got: \\[\\]int32, want: \\[struct union\\]");
  EXPECT_DEATH(Int32Type()->EnumIndex("A"), "want: \\[enum\\]");
  EXPECT_DEATH(ListType(Int32Type())->Len(), "ydl: Len mismatched kind");
  // A null type is reported as <nil> instead of being read; the checks in value.cc rely on this
  // for values that hold nothing.
  EXPECT_DEATH(internal::CheckKind(nullptr, "Elem", {Kind::kList}), "got: <nil>, want: \\[list\\]");
  EXPECT_DEATH(internal::CheckBytes(ListType(Int32Type()), "Bytes"),
               "ydl: Bytes mismatched type; got: \\[\\]int32, want: bytes");
  // P has fields 0 and 1, so 2 is the first index out of range.
  EXPECT_DEATH(p->Field(2), "out of range");
  EXPECT_DEATH(EnumType({"A"})->EnumLabel(1), "out of range");
}

TEST(TypeTest, Walks) {
  const Type* p = PointType();
  // P reached twice and int32 reached along four paths: each is visited once.
  const Type* s = StructType({{"A", p}, {"B", ListType(p)}});
  std::vector<std::string> seen;
  // A type is visited before the types it refers to, and field A is finished before field B. So P
  // and int32 come before the list, which then adds nothing but itself.
  EXPECT_TRUE(s->Walk(WalkReachable, [&](const Type* t) {
    seen.push_back(t->String());
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{s->String(), "P struct{X int32;Y int32}", "int32",
                                            "[]P struct{X int32;Y int32}"}));
  int calls = 0;
  // Returning false ends the walk at once, at the starting type, and Walk passes the false on to
  // its caller.
  EXPECT_FALSE(s->Walk(WalkReachable, [&](const Type*) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);

  // Inline only: the list is visited, its element is not.
  const Type* withlist = StructType({{"L", ListType(StringType())}});
  seen.clear();
  withlist->Walk(WalkInlineOnly, [&](const Type* t) {
    seen.push_back(t->String());
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"struct{L []string}", "[]string"}));
  EXPECT_TRUE(withlist->ContainsKind(WalkInlineOnly, Kind::kList));
  EXPECT_FALSE(withlist->ContainsKind(WalkInlineOnly, Kind::kString));
  EXPECT_TRUE(withlist->ContainsKind(WalkReachable, Kind::kString));
  // With several kinds the answer is true if at least one is found, so a false result rules out
  // both.
  EXPECT_FALSE(withlist->ContainsKind(WalkReachable, Kind::kInt32, Kind::kAny));
  EXPECT_TRUE(withlist->ContainsType(WalkReachable, {StringType()}));
  EXPECT_FALSE(withlist->ContainsType(WalkInlineOnly, {StringType(), Int32Type()}));
}

TEST(TypeTest, ReachableKindsAroundCycles) {
  // The optional is made unique while N's fields are still being entered; its
  // set must still see the string field that follows.
  TypeBuilder b;
  PendingNamed n = b.Named("CycleN");
  PendingOptional opt = b.Optional().AssignElem(n);
  n.AssignBase(b.Struct().AppendField("Next", opt).AppendField("S", StringType()));
  b.Build();
  const Type* o = *opt.Built();
  // Asks the optional and not N, since the optional is the entry that is completed in the middle
  // of the cycle.
  for (Kind k : {Kind::kOptional, Kind::kStruct, Kind::kString}) {
    EXPECT_TRUE(o->ContainsKind(WalkReachable, k)) << k.String();
  }
  EXPECT_FALSE(o->ContainsKind(WalkReachable, Kind::kInt32));
}

TEST(TypeTest, IsPartOfCycle) {
  // The list is not on the cycle itself but leads to one, and that is enough for a true answer.
  EXPECT_TRUE(ListType(NodeType())->IsPartOfCycle());
  EXPECT_TRUE(NodeType()->IsPartOfCycle());
  // Two paths lead to string here, but none leads back, so sharing a type must not be mistaken for
  // a cycle.
  EXPECT_FALSE(NamedType("NC", StructType({{"A", StringType()}, {"B", ListType(StringType())}}))
                   ->IsPartOfCycle());
  EXPECT_FALSE(ErrorType()->IsPartOfCycle());
}

}  // namespace
}  // namespace y42::ydl
