// Schema types of native types and the registries of names and conversions.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "y42/ydl/native.h"
#include "y42/ydl/native_testdata.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/type_builder.h"

namespace y42::ydl {
namespace {

using testdata::All;
using testdata::Anon;
using testdata::Color;
using testdata::Id;
using testdata::Inner;
using testdata::Names;
using testdata::Node;
using testdata::Shape;
using testdata::ShapeDot;
using testdata::ShapeSize;

// Takes a name another record already has.
struct InnerAgain {
  bool B = false;
  // Only the schema name collides with Inner: the single bool here has nothing in common with
  // Inner's Name and N. DeriveReflectInfo must therefore refuse this type on the name alone.
  YDL_RECORD(InnerAgain, "yx/y42/ydltest.Inner", B)
};
YDL_DEFINE_RECORD(InnerAgain);

// Reached only through a field of a record that is registered.
struct Deep {
  // Do not register Deep directly in another test. Registration looks it up by name to prove that
  // registering Outer reached it, and an earlier direct registration would make that check pass
  // without the walk.
  int8_t D = 0;
  YDL_RECORD(Deep, "yx/y42/ydltest.Deep", D)
};
YDL_DEFINE_RECORD(Deep);
struct Outer {
  // Puts Deep two unnamed containers down, as the element of a vector that is the value of a map,
  // so registration has to walk through both to find it.
  std::map<std::string, std::vector<Deep>> Deeps;
  YDL_RECORD(Outer, "yx/y42/ydltest.Outer", Deeps)
};
YDL_DEFINE_RECORD(Outer);

// Opaque types for the conversion refusals.
class OpaqueA {
  // Bound to WireA by the fixture before the first test runs, so TypeOf<OpaqueA>() gives the
  // schema type of WireA instead of a refusal.
  YDL_OPAQUE(OpaqueA)
 public:
  friend bool operator==(const OpaqueA&, const OpaqueA&) = default;
};
class OpaqueB {
  // Must stay unbound in the test process. Refusals expects it to have no schema type, and the
  // death tests that try to bind it do so in child processes.
  YDL_OPAQUE(OpaqueB)
 public:
  friend bool operator==(const OpaqueB&, const OpaqueB&) = default;
};
struct WireA {
  int64_t V = 0;
  YDL_RECORD(WireA, "yx/y42/ydltest.WireA", V)
};
YDL_DEFINE_RECORD(WireA);
struct WireB {
  // Left free of any binding in the test process, so the refusals in ConversionRegistry that use
  // it come from the other half of the pair and not from WireB.
  int64_t V = 0;
  YDL_RECORD(WireB, "yx/y42/ydltest.WireB", V)
};
YDL_DEFINE_RECORD(WireB);

// Used for the first time by several threads at once.
struct Fresh {
  // Keep this element type and the record itself out of the other tests: ConcurrentFirstUse
  // depends on nothing having asked for them earlier in the process.
  std::vector<std::set<uint16_t>> A;
  YDL_RECORD(Fresh, "yx/y42/ydltest.Fresh", A)
};
YDL_DEFINE_RECORD(Fresh);

// Conversion stub that reports success and leaves its output untouched. The tests register
// conversions but never check a converted value, so only a non-null function of the right
// signature is needed.
template <typename W, typename N>
base::Error To(const W&, N*) {
  return base::Error();
}
// The opposite direction, native to wire, with the output again first. It is a stub for the same
// reason.
template <typename W, typename N>
base::Error From(W*, const N&) {
  return base::Error();
}

// Registers the pair whose recorded stack ConversionRegistry looks for. Its
// own frame must survive optimisation: it is never inlined, and the barrier
// after the call keeps the call from becoming a jump that leaves no frame.
[[gnu::noinline]] void RegisterOpaqueAForTest() {
  // The wire type comes first and the native type second, in the template arguments of
  // RegisterNative as in those of the two stubs.
  RegisterNative<WireA, OpaqueA>(&To<WireA, OpaqueA>, &From<WireA, OpaqueA>);
  asm volatile("" ::: "memory");
}

// Shared setup for the tests that use the registries. Those registries are process-wide, so what
// one test registers stays visible to the tests after it; each test registers what it needs itself
// and does not count on the order of the tests.
class NativeTypeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NativeInit();
    // The function-local static runs the registration once per process, even if gtest sets the
    // suite up again, as it does under --gtest_repeat.
    static const bool registered = [] {
      RegisterOpaqueAForTest();
      return true;
    }();
    (void)registered;
  }
};

// Compares schema types by address. Each row reaches a type from the native side and again through
// the builder functions or a second native type, and both routes must end at the same object, not
// merely at an equal one.
TEST_F(NativeTypeTest, MappingTable) {
  struct Case {
    std::string name;
    const Type* got;
    const Type* want;
  };
  const Type* inner = TypeOf<Inner>();
  // Several rows pin how pointers map. A pointer to a record becomes an optional, and two pointers
  // collapse into one: shared_ptr<optional<Inner>> gives OptionalType(inner), not an optional of
  // an optional. A pointer to an integer, a list or an error disappears, so optional<int64_t>
  // gives plain Int64Type(). A variant record such as ShapeDot maps to its whole union.
  const Case cases[] = {
      {"empty any", TypeOf(base::Any()), AnyType()},
      {"any holder", TypeOf<base::Any>(), AnyType()},
      {"dynamic value", TypeOf<Value>(), AnyType()},
      {"type object", TypeOf<const Type*>(), TypeObjectType()},
      {"error", TypeOf<base::Error>(), ErrorType()},
      {"error behind a pointer", TypeOf<std::optional<base::Error>>(), ErrorType()},
      {"bool", TypeOf<bool>(), BoolType()},
      {"uint8", TypeOf<uint8_t>(), ByteType()},
      {"unsigned long long", TypeOf<unsigned long long>(), Uint64Type()},  // NOLINT
      {"size_t", TypeOf<size_t>(), Uint64Type()},
      {"int", TypeOf<int>(), Int32Type()},
      {"long long", TypeOf<long long>(), Int64Type()},  // NOLINT
      {"float", TypeOf<float>(), Float32Type()},
      {"string", TypeOf<std::string>(), StringType()},
      {"bytes", TypeOf<Bytes>(), ByteListType()},
      {"vector of uint8", TypeOf<std::vector<uint8_t>>(), ByteListType()},
      {"byte array", TypeOf<std::array<uint8_t, 3>>(), ArrayType(3, ByteType())},
      {"list", TypeOf<std::vector<std::string>>(), ListType(StringType())},
      {"set", TypeOf<std::set<int16_t>>(), SetType(Int16Type())},
      {"map", TypeOf<std::map<std::string, double>>(), MapType(StringType(), Float64Type())},
      {"optional record", TypeOf<std::optional<Inner>>(), OptionalType(inner)},
      {"two pointers to a record", TypeOf<std::shared_ptr<std::optional<Inner>>>(),
       OptionalType(inner)},
      {"pointer to an integer", TypeOf<std::optional<int64_t>>(), Int64Type()},
      {"pointer to a list", TypeOf<std::shared_ptr<std::vector<int32_t>>>(), ListType(Int32Type())},
      {"variant record", TypeOf<ShapeDot>(), TypeOf<Shape>()},
      {"unnamed record", TypeOf<Anon>(), StructType({{"A", Int32Type()}})},
      {"enum", TypeOf<Color>(),
       NamedType("yx/y42/ydltest.Color", EnumType({"Red", "Green", "Blue"}))},
      {"named byte array", TypeOf<Id>(), NamedType("yx/y42/ydltest.Id", ArrayType(4, ByteType()))},
      {"named list", TypeOf<Names>(), NamedType("yx/y42/ydltest.Names", ListType(StringType()))},
      {"native conversion", TypeOf<OpaqueA>(), TypeOf<WireA>()},
      {"pointer to a native conversion", TypeOf<std::optional<OpaqueA>>(),
       OptionalType(TypeOf<WireA>())},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name << ": " << c.got->String();
  EXPECT_EQ(UintType(32), Uint32Type());
  EXPECT_EQ(UintType(64), Uint64Type());
  EXPECT_EQ(IntType(32), Int32Type());
  EXPECT_EQ(IntType(64), Int64Type());
  // Here the type comes from the value held at run time. The static type base::Any would give
  // AnyType(), as the second row of the table shows.
  EXPECT_EQ(TypeOf(base::Any(Inner())), inner);
  // Pins the printed form: a named type shows its name followed by its full shape, for the union
  // itself and for the record nested in its Dot field.
  EXPECT_EQ(TypeOf<Shape>()->String(),
            "yx/y42/ydltest.Shape union{Dot yx/y42/ydltest.Inner struct{Name string;N int32};"
            "Label string;Size int32}");
}

// Covers both ways a refusal surfaces: TypeFromReflect returns it as an error, while TypeOf stops
// the process with the same text behind a prefix.
TEST_F(NativeTypeTest, Refusals) {
  struct Case {
    const ReflectType* rt;
    std::string want;
  };
  // Both native types have descriptors, so the refusal comes only when a schema type is asked for.
  // The messages name the offending part: the optional key prints as *int32, and for the vector it
  // is the element OpaqueB that is named.
  const Case cases[] = {
      {ReflectTypeOf<std::map<std::optional<int32_t>, int32_t>>(),
       "invalid key \"*int32\" in \"map[*int32]int32\""},
      {ReflectTypeOf<std::vector<OpaqueB>>(),
       "type \"y42::ydl::(anonymous namespace)::OpaqueB\" only has unexported fields"},
  };
  for (const Case& c : cases) {
    base::Result<const Type*> t = TypeFromReflect(c.rt);
    ASSERT_FALSE(t.ok()) << c.rt->String();
    EXPECT_EQ(t.error().ToString(), c.want);
    // The cache is left unchanged: asking again fails again.
    EXPECT_FALSE(TypeFromReflect(c.rt).ok());
  }
  // A null descriptor is not an error; it maps to the any type.
  EXPECT_EQ(TypeFromReflect(nullptr).value(), AnyType());
  // Unbound opaque types only: the standard modules bind base::Time and
  // std::complex once any test of this binary starts them.
  EXPECT_DEATH(TypeOf<OpaqueB>(),
               "ydl: can't take TypeOf\\(y42::ydl::\\(anonymous namespace\\)::OpaqueB\\): type "
               "\"y42::ydl::\\(anonymous namespace\\)::OpaqueB\" only has unexported fields");
}

// Node refers to itself, so its schema type has to contain itself. The checks by address show that
// the cycle closes on one object instead of unrolling into copies.
TEST_F(NativeTypeTest, RecursiveRecordIsOneCyclicType) {
  const Type* t = TypeOf<Node>();
  EXPECT_EQ(t, TypeOf<Node>());
  // Printing ends because Node's shape is written once, at the top; inside that shape it appears
  // by name only.
  EXPECT_EQ(t->String(),
            "yx/y42/ydltest.Node struct{V int32;Kids []?yx/y42/ydltest.Node;Next "
            "?yx/y42/ydltest.Node}");
  // Field 2 is Next, after V at 0 and Kids at 1. It is an optional whose element is the very type
  // object the walk started from.
  EXPECT_EQ(t->Field(2).Type->Elem(), t);
  EXPECT_EQ(TypeOf<std::shared_ptr<Node>>(), t->Field(2).Type);
}

TEST_F(NativeTypeTest, Registration) {
  // The path followed is Outer, its field Deeps, the map, the vector, then Deep. This call has to
  // come before the lookup by name, which finds registered types only.
  Register<Outer>();
  // Named types reached through fields are registered too; an unnamed type
  // never enters the name table.
  const ReflectInfo* deep = ReflectInfoFromName("yx/y42/ydltest.Deep");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->Type, ReflectTypeOf<Deep>());
  // Starts as true so that the false expected below can only have been written by
  // DeriveReflectInfo, which reports that Deep was already known.
  bool is_new = true;
  ASSERT_TRUE(DeriveReflectInfo(ReflectTypeOf<Deep>(), &is_new).ok());
  EXPECT_FALSE(is_new);
  base::Result<const ReflectInfo*> anon = DeriveReflectInfo(ReflectTypeOf<Anon>());
  ASSERT_TRUE(anon.ok());
  EXPECT_EQ((*anon)->Name, "");

  // A union's info lists its fields with their variant records; its variant
  // records share it.
  const ReflectInfo* shape = *DeriveReflectInfo(ReflectTypeOf<ShapeSize>());
  EXPECT_EQ(shape->Type, ReflectTypeOf<Shape>());
  // ASSERT rather than EXPECT, because the lines below index element 2 and would read past the end
  // of a shorter list.
  ASSERT_EQ(shape->UnionFields.size(), 3u);
  EXPECT_EQ(shape->UnionFields[2].Name, "Size");
  EXPECT_EQ(shape->UnionFields[2].Type, ReflectTypeOf<int32_t>());
  EXPECT_EQ(shape->UnionFields[2].RepType, ReflectTypeOf<ShapeSize>());
  const ReflectInfo* color = *DeriveReflectInfo(ReflectTypeOf<Color>());
  EXPECT_EQ(color->EnumLabels, (std::vector<std::string>{"Red", "Green", "Blue"}));

  // A second native type under a taken name is refused, naming the new one
  // first; through Register it stops the process.
  Register<Inner>();
  base::Result<const ReflectInfo*> dup = DeriveReflectInfo(ReflectTypeOf<InnerAgain>());
  ASSERT_FALSE(dup.ok());
  // A prefix test: rfind with position 0 can match only at the start, so it returns 0 for a match
  // and npos otherwise. The rest of the message is left unpinned.
  EXPECT_EQ(dup.error().ToString().rfind(
                "ydl: Register(ydltest.Inner) duplicate name \"yx/y42/ydltest.Inner\": "
                "ydl.reflectInfo{Type:ydltest.Inner, Name:\"yx/y42/ydltest.Inner\"",
                0),
            0u)
      << dup.error().ToString();
  EXPECT_DEATH(Register<InnerAgain>(), "duplicate name");
  // The refused attempts must not have displaced the first owner of the name.
  EXPECT_EQ(ReflectInfoFromName("yx/y42/ydltest.Inner")->Type, ReflectTypeOf<Inner>());
}

// The reverse direction of MappingTable, from schema type to native type. It is not a full
// inverse: some schema types have no native counterpart and give null.
TEST_F(NativeTypeTest, TypeToReflect) {
  // Registering All also registers the named types its fields reach, Inner among them, which the
  // rows on registered records need.
  Register<All>();
  struct Case {
    std::string name;
    const ReflectType* got;
    const ReflectType* want;
  };
  // An unnamed struct gives null even though Anon has exactly that shape. Any gives null from
  // TypeToReflect but base::Any from TypeToReflectNew. The schema type of WireA leads to OpaqueA,
  // since a bound native type takes precedence over its wire record.
  const Case cases[] = {
      {"unregistered name", TypeToReflect(NamedType("yx/y42/ydltest.Nobody", BoolType())), nullptr},
      {"registered record", TypeToReflect(TypeOf<Inner>()), ReflectTypeOf<Inner>()},
      {"list of a registered record", TypeToReflect(ListType(TypeOf<Inner>())),
       ReflectTypeOf<std::vector<Inner>>()},
      {"optional record", TypeToReflect(OptionalType(TypeOf<Inner>())),
       ReflectTypeOf<std::optional<Inner>>()},
      {"bytes", TypeToReflect(ByteListType()), ReflectTypeOf<Bytes>()},
      {"unnamed struct", TypeToReflect(StructType({{"A", Int32Type()}})), nullptr},
      {"scalar", TypeToReflect(Int32Type()), ReflectTypeOf<int32_t>()},
      {"type object", TypeToReflect(TypeObjectType()), ReflectTypeOf<const Type*>()},
      {"any", TypeToReflect(AnyType()), nullptr},
      {"any, to make", TypeToReflectNew(AnyType()), ReflectTypeOf<base::Any>()},
      {"wire type of a conversion", TypeToReflect(TypeOf<WireA>()), ReflectTypeOf<OpaqueA>()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(NativeTypeTest, ConversionRegistry) {
  // One entry serves both directions: the lookup by native type and the lookup by wire type must
  // return the same object.
  const NativeInfo* a = NativeInfoFromNative(ReflectTypeOf<OpaqueA>());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->WireType, ReflectTypeOf<WireA>());
  EXPECT_EQ(NativeInfoFromWire(ReflectTypeOf<WireA>()), a);
  EXPECT_NE(base::StackText(a->stack).find("RegisterOpaqueAForTest"), std::string::npos)
      << base::StackText(a->stack);
  // Only the exact native type is registered.
  EXPECT_EQ(NativeInfoFromNative(ReflectTypeOf<std::optional<OpaqueA>>()), nullptr);

  // In this style the child process runs the binary afresh up to the death statement, so the
  // fixture binds OpaqueA there too, and the clashes below have an earlier registration and stack
  // to report. gtest restores the flag after the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner parentheses keep the commas of the template arguments from splitting the macro's
  // arguments. The statement runs in a child, so WireB and OpaqueB are still unbound for the next
  // check.
  EXPECT_DEATH((RegisterNative<WireB, OpaqueB>(nullptr, &From<WireB, OpaqueB>)),
               "ydl: RegisterNative invalid \\(nil arguments\\)");
  EXPECT_DEATH((RegisterNative<OpaqueB, OpaqueB>(&To<OpaqueB, OpaqueB>, &From<OpaqueB, OpaqueB>)),
               "wire type == native type: ");
  EXPECT_DEATH((RegisterNative<WireB, int32_t>(&To<WireB, int32_t>, &From<WireB, int32_t>)),
               "native type int32 has a schema form of its own");
  // A second native type for a wire type, and chaining through a native type
  // used as a wire type, name the earlier registration's stack.
  EXPECT_DEATH((RegisterNative<WireA, OpaqueB>(&To<WireA, OpaqueB>, &From<WireA, OpaqueB>)),
               "non-bijective mapping, or chaining: ydl.nativeInfo\\{WireType:ydltest.WireA, "
               "NativeType:.*OpaqueB\\}, stack: .*RegisterOpaqueAForTest");
  // OpaqueA is already a native type, so using it as a wire type would chain two conversions:
  // OpaqueB to OpaqueA to WireA.
  EXPECT_DEATH((RegisterNative<OpaqueA, OpaqueB>(&To<OpaqueA, OpaqueB>, &From<OpaqueA, OpaqueB>)),
               "non-bijective mapping, or chaining");
  // The mirror case: WireB is free, but OpaqueA already has WireA as its wire type.
  EXPECT_DEATH((RegisterNative<WireB, OpaqueA>(&To<WireB, OpaqueA>, &From<WireB, OpaqueA>)),
               "non-bijective mapping, or chaining");
}

// Unlike an ordinary pair, the error binding may be registered twice: the second call takes over
// with a new info instead of stopping the process. The lookup by wire type must still not find
// WireB, which shows that the binding stays out of the ordinary registry. The child exits with 0
// only if both hold.
TEST_F(NativeTypeTest, ErrorBindingIsKeptApart) {
  // Checked in a child process: the binding is process-wide state.
  EXPECT_EXIT(
      {
        RegisterNativeError<WireB>(&To<WireB, base::Error>, &From<WireB, base::Error>);
        const NativeInfo* first = *NativeInfoForError();
        RegisterNativeError<WireB>(&To<WireB, base::Error>, &From<WireB, base::Error>);
        const NativeInfo* second = *NativeInfoForError();
        const bool apart = NativeInfoFromWire(ReflectTypeOf<WireB>()) == nullptr;
        std::exit(first != second && apart ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(NativeTypeTest, ConcurrentFirstUse) {
  // Many threads ask for types, infos and field positions never asked for
  // before; each is built once and all get the same objects.
  std::vector<const Type*> got(8);
  // Both vectors have their full size before a thread starts. Each thread writes only its own
  // element, so no lock is needed and no reallocation can move the storage.
  std::vector<int64_t> pos(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run;
    // the vectors are captured by reference and outlive the threads.
    threads.emplace_back([&, i] {
      got[static_cast<size_t>(i)] = TypeOf<Fresh>();
      pos[static_cast<size_t>(i)] = RtFieldIndexByName(ReflectTypeOf<Fresh>(), "A");
      // Eight registrations of one type race here. They must count as the same type, since a name
      // clash in Register stops the process.
      Register<Fresh>();
    });
  }
  // Joining comes before the results are read, so that every write is finished and visible to this
  // thread.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)], got[0]);
    EXPECT_EQ(pos[static_cast<size_t>(i)], 0);
  }
}

// The field-list macros map a list of up to 64 items by counting it, and a
// longer one by rescanning: either way every item once, in order.
#define YDL_TEST_NAME(d, a) #a
// The sum built from this starts with a literal 0, giving 0 +1 +2 and so on. The parameter d
// receives the context argument of the map macro, unused in both helpers.
#define YDL_TEST_PLUS(d, a) +a
// Each item equals its position counted from 1, so a lost, repeated or swapped item shows up in
// the text or in the sum.
#define YDL_TEST_LIST_64                                                                          \
  1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,  \
      27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, \
      50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64
#define YDL_TEST_LIST_100                                                                       \
  YDL_TEST_LIST_64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, \
      84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100
// A plain TEST without the fixture, since the macros expand at compile time and use no registry.
// The lengths 64 and 65 sit on either side of the switch between the two methods.
TEST(RecordMacrosTest, MapsListsOnBothSidesOfTheCountedLength) {
  constexpr std::string_view one[] = {YDL_PP_MAP_COMMA(YDL_TEST_NAME, _, 1)};
  constexpr std::string_view counted[] = {YDL_PP_MAP_COMMA(YDL_TEST_NAME, _, YDL_TEST_LIST_64)};
  constexpr std::string_view past[] = {YDL_PP_MAP_COMMA(YDL_TEST_NAME, _, YDL_TEST_LIST_64, 65)};
  constexpr std::string_view longer[] = {YDL_PP_MAP_COMMA(YDL_TEST_NAME, _, YDL_TEST_LIST_100)};
  // Compares the item at index i with the text of i + 1. A list cut short would still pass, which
  // is why the sizes are checked separately.
  auto inOrder = [](std::span<const std::string_view> names) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] != std::to_string(i + 1)) return false;
    }
    return true;
  };
  EXPECT_EQ(std::size(one), 1u);
  EXPECT_EQ(std::size(counted), 64u);
  EXPECT_EQ(std::size(past), 65u);
  EXPECT_EQ(std::size(longer), 100u);
  EXPECT_TRUE(inOrder(one) && inOrder(counted) && inOrder(past) && inOrder(longer));

  // The expected values are the sums 1 to n: 2080 for 64 items, 2145 for 65 and 5050 for 100.
  EXPECT_EQ(0 YDL_PP_MAP(YDL_TEST_PLUS, _, YDL_TEST_LIST_64), 64 * 65 / 2);
  EXPECT_EQ(0 YDL_PP_MAP(YDL_TEST_PLUS, _, YDL_TEST_LIST_64, 65), 65 * 66 / 2);
  EXPECT_EQ(0 YDL_PP_MAP(YDL_TEST_PLUS, _, YDL_TEST_LIST_100), 100 * 101 / 2);
  // An empty list must expand to nothing, leaving the lone 0.
  EXPECT_EQ(0 YDL_PP_MAP(YDL_TEST_PLUS, _), 0);
}

}  // namespace
}  // namespace y42::ydl
