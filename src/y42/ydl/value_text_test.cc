/*
 * Checks the exact text that Value::String() gives for scalars, containers, optionals, held values
 * and the invalid value. Small helpers build each input by taking a zero value of a type and
 * assigning into it, and tables pair the inputs with the expected text. Separate tests cover
 * string escapes, slots that were left unset, and the order in which set entries print.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/fmt.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"

namespace y42::ydl {
namespace {

Value Float(const Type* t, double d) {
  Value v = ZeroValue(t);
  v.AssignFloat(d);
  return v;
}

Value Uint(const Type* t, uint64_t u) {
  Value v = ZeroValue(t);
  v.AssignUint(u);
  return v;
}

Value Bool(bool b) {
  Value v = ZeroValue(BoolType());
  v.AssignBool(b);
  return v;
}

Value Bytes(const Type* t, std::string_view b) {
  Value v = ZeroValue(t);
  v.AssignBytes(b);
  return v;
}

// An invalid argument is not assigned, so the result stays the zero any and prints as any(nil).
Value Any(const Value& held) {
  Value v = ZeroValue(AnyType());
  if (held.IsValid()) v.Assign(held);
  return v;
}

// Builds a struct type that refers to itself through an optional. The pending name n stands in for
// the type while its own base is being described, and Build() has to run before Built() is read.
// In text the inner mention is the bare name, which keeps it finite: N struct{Next ?N}.
const Type* NodeType() {
  TypeBuilder b;
  PendingNamed n = b.Named("N");
  n.AssignBase(b.Struct().AppendField("Next", b.Optional().AssignElem(n)));
  b.Build();
  return *n.Built();
}

TEST(ValueTextTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const Type* color = NamedType("Color", EnumType({"Red", "Green"}));
  Value green = ZeroValue(color);
  green.AssignEnumLabel("Green");
  Value typeobj = ZeroValue(TypeObjectType());
  typeobj.AssignTypeObject(ListType(Int32Type()));
  Value ints = ZeroValue(ListType(Int32Type()));
  // The length comes first, so that Index(0) and Index(1) have elements to refer to.
  ints.AssignLen(2);
  ints.Index(0).AssignInt(1);
  ints.Index(1).AssignInt(2);
  Value nested = ZeroValue(ListType(ListType(Int32Type())));
  nested.AssignLen(2);
  // Only the first inner list gets a length; the second stays empty and gives the {} in {{1}, {}}.
  nested.Index(0).AssignLen(1);
  nested.Index(0).Index(0).AssignInt(1);
  Value set = ZeroValue(SetType(StringType()));
  set.AssignSetKey(StringValue(nullptr, "a"));
  Value map = ZeroValue(MapType(StringType(), Int64Type()));
  map.AssignMapIndex(StringValue(nullptr, "a"), IntValue(Int64Type(), 1));
  Value anys = ZeroValue(ListType(AnyType()));
  anys.AssignLen(2);
  // Element 1 is deliberately left unset, so the expected text ends in nil.
  anys.AssignIndex(0, IntValue(Int32Type(), 1));
  Value list_bytes = ZeroValue(ListType(ByteType()));
  list_bytes.AssignBytes("ab");
  const Type* n = NodeType();
  // Left at zero, so its Next is an empty optional; wrapped in an optional below it prints ({Next:
  // nil}), while the zero optional prints (nil).
  Value node = ZeroValue(n);

  struct Case {
    Value value;
    const char* want;
  };
  // The float rows sit on both sides of the switch to exponent form: 100000 has decimal exponent 5
  // and stays plain, 1000000 has 6 and becomes 1e+06; 0.0001 has -4 and stays plain, 0.00001 has
  // -5 and becomes 1e-05. The two float32 rows differ because 0.1f was rounded to float before it
  // was widened, while 0.1 was not.
  const Case cases[] = {
      {Bool(true), "true"},
      {StringValue(nullptr, "ab"), "\"ab\""},
      {StringValue(NamedType("S", StringType()), "ab"), "S string(\"ab\")"},
      {IntValue(Int32Type(), 5), "int32(5)"},
      {IntValue(Int64Type(), -7), "int64(-7)"},
      {Float(Float64Type(), 1.5), "float64(1.5)"},
      {Float(Float64Type(), 1000000), "float64(1e+06)"},
      {Float(Float64Type(), 100000), "float64(100000)"},
      {Float(Float64Type(), 0.00001), "float64(1e-05)"},
      {Float(Float64Type(), 0.0001), "float64(0.0001)"},
      {Float(Float64Type(), 1234567), "float64(1.234567e+06)"},
      {Float(Float64Type(), -0.0), "float64(-0)"},
      {Float(Float64Type(), inf), "float64(+Inf)"},
      {Float(Float64Type(), -inf), "float64(-Inf)"},
      {Float(Float64Type(), std::numeric_limits<double>::quiet_NaN()), "float64(NaN)"},
      {Float(Float64Type(), 1e300), "float64(1e+300)"},
      // A float32 value shows the double it holds.
      {Float(Float32Type(), static_cast<double>(0.1f)), "float32(0.10000000149011612)"},
      {Float(Float32Type(), 0.1), "float32(0.1)"},
      {green, "Color enum{Red;Green}(Green)"},
      {typeobj, "typeobject([]int32)"},
      {ints, "[]int32{1, 2}"},
      {ZeroValue(ListType(Int32Type())), "[]int32{}"},
      {nested, "[][]int32{{1}, {}}"},
      {list_bytes, "[]byte(\"ab\")"},
      {Bytes(ArrayType(3, ByteType()), "abc"), "[3]byte(\"abc\")"},
      {ZeroValue(ArrayType(3, ByteType())), "[3]byte(\"\\x00\\x00\\x00\")"},
      {set, "set[string]{\"a\"}"},
      {map, "map[string]int64{\"a\": 1}"},
      {ZeroValue(NamedType("P", StructType({{"X", Int32Type()}, {"Y", Int32Type()}}))),
       "P struct{X int32;Y int32}{X: 0, Y: 0}"},
      {ZeroValue(UnionType({{"A", Int32Type()}, {"B", StringType()}})),
       "union{A int32;B string}{A: 0}"},
      {ZeroValue(AnyType()), "any(nil)"},
      {Any(IntValue(Int32Type(), 1)), "any(int32(1))"},
      {Any(StringValue(nullptr, "ab")), "any(\"ab\")"},
      {anys, "[]any{int32(1), nil}"},
      {ZeroValue(OptionalType(n)), "?N struct{Next ?N}(nil)"},
      {OptionalValue(node), "?N struct{Next ?N}({Next: nil})"},
      {Uint(ByteType(), 255), "byte(255)"},
      {Value(), "INVALID"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.String(), c.want);

  // A byte element reference prints its byte.
  Value b = Bytes(ListType(ByteType()), "\xff");
  // Index on a byte list yields a reference into the bytes. The value 0xff also shows that the
  // byte is read as unsigned.
  EXPECT_EQ(b.Index(0).String(), "byte(255)");
  // %v of a value and of a type goes through String.
  EXPECT_EQ(base::Sprintf("%v %v", IntValue(Int32Type(), 5), ListType(StringType())),
            "int32(5) []string");
}

// Covers how text is quoted: control characters and invalid UTF-8 become escapes, as do the
// no-break space U+00A0 and the unprintable U+E0001, while printable non-ASCII letters pass
// through unchanged.
TEST(ValueTextTest, Quoting) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"tab\there", "\"tab\\there\""},
      {"quote\" back\\", "\"quote\\\" back\\\\\""},
      {"\xff", "\"\\xff\""},
      {"\x01", "\"\\x01\""},
      {"\u00a0", "\"\\u00a0\""},
      {"\U000E0001", "\"\\U000e0001\""},
      {"h\u00e9llo \u4e16", "\"h\u00e9llo \u4e16\""},
      {"\a\b\f\n\r\v", "\"\\a\\b\\f\\n\\r\\v\""},
  };
  // A null type argument gives the plain string type, so the result is the quoted text with no
  // type prefix.
  for (const Case& c : cases) EXPECT_EQ(StringValue(nullptr, c.text).String(), c.want);
}

// One struct has no field assigned and the other has explicit zeros in both fields. Their text
// must be the same, down to the nested struct, whose own slots are unset in both.
TEST(ValueTextTest, ZeroSlotsPrintAsZeroAndStayEmpty) {
  const Type* inner = StructType({{"S", StringType()}, {"L", ListType(Int32Type())}});
  const Type* outer = StructType({{"A", inner}, {"B", Float64Type()}});
  Value empty = ZeroValue(outer);
  Value filled = ZeroValue(outer);
  filled.AssignField(0, ZeroValue(inner));
  filled.AssignField(1, Float(Float64Type(), 0));
  const char* want = "struct{A struct{S string;L []int32};B float64}{A: {S: \"\", L: {}}, B: 0}";
  EXPECT_EQ(empty.String(), want);
  EXPECT_EQ(filled.String(), want);
}

// Uses a struct as the set's key type and inserts 3, 1, 2. The expected text keeps that insertion
// order, so sorting the entries by value would fail here.
TEST(ValueTextTest, ListIndexedSetsPrintInEntryOrder) {
  const Type* key = StructType({{"K", Int32Type()}});
  Value s = ZeroValue(SetType(key));
  for (int i : {3, 1, 2}) {
    Value k = ZeroValue(key);
    k.AssignField(0, IntValue(Int32Type(), i));
    s.AssignSetKey(k);
  }
  EXPECT_EQ(s.String(), "set[struct{K int32}]{{K: 3}, {K: 1}, {K: 2}}");
}

}  // namespace
}  // namespace y42::ydl
