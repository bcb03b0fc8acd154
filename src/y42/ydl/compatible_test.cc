/*
 * Asks Compatible about pairs of types and checks both the answers and how they are cached. A
 * table covers the rules, with each pair asked in both orders and then again; further tests cover
 * absent types, the cache cells a question fills, and several threads asking at once. The cache is
 * one per process and keeps its entries, so the test that counts cells uses types of its own and
 * needs no other thread asking meanwhile.
 */
#include "y42/ydl/compatible.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "y42/ydl/type_builder.h"

namespace y42::ydl {
namespace {

const Type* Struct1(const std::string& name, const Type* t) { return StructType({{name, t}}); }

// type <name> struct{L []<name>}: a list whose element is the named type
// that holds the list.
const Type* RecursiveListType(const std::string& name, const Type* leaf) {
  TypeBuilder b;
  PendingNamed n = b.Named(name);
  PendingList l = b.List();
  PendingStruct s = b.Struct();
  // A null leaf ties the loop: the list takes n as its element while n still has no base, which
  // AssignBase supplies below. With a leaf the outer shape is the same but ends, as in struct{L
  // []string} for StringType().
  if (leaf == nullptr) {
    l.AssignElem(n);
  } else {
    l.AssignElem(leaf);
  }
  s.AppendField("L", l);
  n.AssignBase(s);
  b.Build();
  return *n.Built();
}

struct CompatCase {
  const char* name;
  const Type* a;
  const Type* b;
  bool want;
};

TEST(CompatibleTest, TableIsSymmetric) {
  // Two labels against one, none in common: the enum row that wants true would fail if labels were
  // compared.
  const Type* color = NamedType("Color", EnumType({"Red", "Green"}));
  const Type* shape = NamedType("Shape", EnumType({"Circle"}));
  const Type* point = NamedType("P", StructType({{"X", Int32Type()}, {"Y", Int32Type()}}));
  const Type* empty = StructType({});
  const Type* rec = RecursiveListType("Rec", nullptr);
  // Rec against Rec2 goes from the struct through field L to the list element and meets the same
  // pair again, which counts as compatible; against Flat that element step compares Rec with
  // string and gives false. The row that uses point twice needs the set of met entries to hold
  // pairs, not single types: point matches struct{X int64} under A, yet must still be compared
  // with string under B.
  const CompatCase cases[] = {
      {"same type", Int32Type(), Int32Type(), true},
      {"uint16 float64", Uint16Type(), Float64Type(), true},
      {"byte int8", ByteType(), Int8Type(), true},
      {"uint64 float32", Uint64Type(), Float32Type(), true},
      {"bool bool", BoolType(), BoolType(), true},
      {"bool int32", BoolType(), Int32Type(), false},
      {"bool byte", BoolType(), ByteType(), false},
      {"bool string", BoolType(), StringType(), false},
      {"string enum", StringType(), color, true},
      {"enums without a shared label", color, shape, true},
      {"string int32", StringType(), Int32Type(), false},
      {"enum float64", color, Float64Type(), false},
      {"typeobject typeobject", TypeObjectType(), TypeObjectType(), true},
      {"typeobject string", TypeObjectType(), StringType(), false},
      {"any struct", AnyType(), point, true},
      {"any bool", AnyType(), BoolType(), true},
      {"optional with its element", OptionalType(point), point, true},
      {"optional with any", OptionalType(point), AnyType(), true},
      {"[]byte [4]uint16", ByteListType(), ArrayType(4, Uint16Type()), true},
      {"[]string []int32", ListType(StringType()), ListType(Int32Type()), false},
      {"[]int32 int32", ListType(Int32Type()), Int32Type(), false},
      {"set[string] map[string]bool", SetType(StringType()), MapType(StringType(), BoolType()),
       false},
      {"set[string] set[enum]", SetType(StringType()), SetType(color), true},
      {"set[string] set[int64]", SetType(StringType()), SetType(Int64Type()), false},
      {"map keys and elements compatible", MapType(StringType(), Int8Type()),
       MapType(color, Float64Type()), true},
      {"map elements incompatible", MapType(StringType(), Int8Type()),
       MapType(StringType(), StringType()), false},
      {"map keys incompatible", MapType(BoolType(), Int8Type()), MapType(StringType(), Int8Type()),
       false},
      {"map []T", MapType(Int32Type(), Int32Type()), ListType(Int32Type()), false},
      {"struct{A} struct{B}", Struct1("A", Int32Type()), Struct1("B", Int32Type()), false},
      {"shared A, others passed over", StructType({{"A", Int32Type()}, {"B", StringType()}}),
       StructType({{"A", Float64Type()}, {"C", BoolType()}}), true},
      {"struct{A int32} struct{A string}", Struct1("A", Int32Type()), Struct1("A", StringType()),
       false},
      {"one shared name incompatible among several",
       StructType({{"A", Int32Type()}, {"B", StringType()}}),
       StructType({{"A", Int32Type()}, {"B", BoolType()}, {"C", BoolType()}}), false},
      {"empty struct with any struct", empty, point, true},
      {"empty struct with a struct without shared names", empty, Struct1("Z", BoolType()), true},
      {"struct with union of the same fields", point,
       UnionType({{"X", Int32Type()}, {"Y", Int32Type()}}), false},
      {"unions sharing a field", UnionType({{"A", Int32Type()}, {"B", StringType()}}),
       UnionType({{"A", Uint64Type()}}), true},
      {"unions sharing no field", UnionType({{"A", Int32Type()}}), UnionType({{"B", Int32Type()}}),
       false},
      {"recursive type with itself", rec, rec, true},
      {"recursive types of the same shape", rec, RecursiveListType("Rec2", nullptr), true},
      {"recursive type and a non-recursive like shape", rec,
       RecursiveListType("Flat", StringType()), false},
      {"a type shared by two fields, compared with two different types",
       StructType({{"A", point}, {"B", point}}),
       StructType({{"A", StructType({{"X", Int64Type()}})}, {"B", StringType()}}), false},
      {"recursive type and a nested like shape", rec,
       Struct1("L", ListType(Struct1("L", ListType(AnyType())))), true},
  };
  for (const CompatCase& c : cases) {
    EXPECT_EQ(Compatible(c.a, c.b), c.want)
        << c.name << ": " << c.a->String() << " / " << c.b->String();
    // For bool and int32 compatKey gives one key in either order, so this reads the stored answer.
    // struct{A int32} and struct{B int32} tie on field count and keep the order given, so the
    // reversed pair is computed on its own.
    EXPECT_EQ(Compatible(c.b, c.a), c.want) << c.name << " (reversed)";
    // And again, from the cache.
    EXPECT_EQ(Compatible(c.a, c.b), c.want) << c.name << " (cached)";
  }
}

TEST(CompatibleTest, AbsentTypeIsAny) {
  // nullptr becomes AnyType() before compatKey reads the kinds of the two types.
  EXPECT_TRUE(Compatible(nullptr, Int32Type()));
  EXPECT_TRUE(Compatible(StructType({}), nullptr));
}

TEST(CompatibleTest, ReversedPairIsAnsweredFromTheCache) {
  // Types no other test asks about, so that the cache starts without them.
  const Type* e2 = NamedType("h11.CacheE2", EnumType({"A", "B"}));
  // Three labels against two give the key (e2, e3) in either order. With a tie the reversed
  // question below would add a second cell.
  const Type* e3 = NamedType("h11.CacheE3", EnumType({"A", "B", "C"}));
  const Type* s1 = NamedType("h11.CacheS1", Struct1("A", Int16Type()));
  // A is bool here and int16 in s1, so a false answer gets cached too; lookup reports found
  // separately from the answer.
  const Type* s2 = NamedType("h11.CacheS2", StructType({{"A", BoolType()}, {"B", BoolType()}}));
  const Type* n = NamedType("h11.CacheN", Uint32Type());
  struct {
    const Type* a;
    const Type* b;
    bool want;
  } cases[] = {
      {e3, e2, true},   // ordered by label count
      {s2, s1, false},  // ordered by field count
      {e2, n, false},   // ordered by kind
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(internal::CompatCacheHasForTest(c.a, c.b)) << c.a->String();
    const size_t before = internal::CompatCacheSizeForTest();
    EXPECT_EQ(Compatible(c.a, c.b), c.want);
    // Only the outer pair is stored: for s2 and s1, comparing bool with int16 under A leaves no
    // cell.
    EXPECT_EQ(internal::CompatCacheSizeForTest(), before + 1);
    EXPECT_TRUE(internal::CompatCacheHasForTest(c.b, c.a));
    EXPECT_EQ(Compatible(c.b, c.a), c.want);
    EXPECT_EQ(internal::CompatCacheSizeForTest(), before + 1) << "the reversed pair was computed";
  }
}

TEST(CompatibleTest, ConcurrentCallersAgree) {
  // Fresh pairs, asked by several threads at once: all see the same answers.
  std::vector<const Type*> types;
  for (int i = 0; i < 16; ++i) {
    // The F names all differ, so two different types share only A, which is int32 for even i and
    // string for odd i. They are compatible exactly when their indices have the same parity.
    types.push_back(NamedType("h11.Concurrent" + std::to_string(i),
                              StructType({{"A", i % 2 == 0 ? Int32Type() : StringType()},
                                          {"F" + std::to_string(i), BoolType()}})));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < types.size(); ++i) {
          for (size_t j = 0; j < types.size(); ++j) {
            const Type* a = types[(i + t) % types.size()];
            const Type* b = types[j];
            // With t = 3, i = 14 and j = 3, a is types[1] and b is types[3]: both odd, both with a
            // string A, so true is wanted.
            const bool want = a == b || (((i + t) % types.size()) % 2 == j % 2);
            if (Compatible(a, b) != want) wrong.fetch_add(1);
          }
        }
      }
    });
  }
  // The threads use types and wrong by reference, so they must end before the count is read and
  // the locals go away.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace y42::ydl
