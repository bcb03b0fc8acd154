/*
 * Checks dynamic values through their public operations: zero values, assignment, equality,
 * copying, keys of sets and maps, length changes, and the stops on misuse. A value starts as
 * ZeroValue of a type and is filled by Assign calls; the small builders below do this for numbers
 * and points. Two rules of sharing run through the tests. Index, StructField and MapIndex return a
 * value that refers to the container's own part, so a write through it changes the container,
 * whereas assigning into a container or copying a Value makes an independent copy.
 */
#include "y42/ydl/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/any.h"
#include "y42/ydl/heap_testutil.h"
#include "y42/ydl/type_builder.h"

namespace y42::ydl {
namespace {

// Each call builds the type again, and points made by different calls are compared and stored in
// one container, so the builders must yield a type that counts as the same each time.
const Type* PointType() {
  return NamedType("P", StructType({{"X", Int32Type()}, {"Y", Int32Type()}}));
}

// AssignFloat stores the double as given, even for float32. The tests of equality and keys depend
// on this to tell 0.1 from 0.1 rounded to single precision.
Value Float(const Type* t, double d) {
  Value v = ZeroValue(t);
  v.AssignFloat(d);
  return v;
}

// No range check applies, so u may exceed what t can hold, as with 70000 for uint16.
Value Uint(const Type* t, uint64_t u) {
  Value v = ZeroValue(t);
  v.AssignUint(u);
  return v;
}

// Fields are assigned by position: 0 is X and 1 is Y.
Value Point(int64_t x, int64_t y) {
  Value p = ZeroValue(PointType());
  p.AssignField(0, IntValue(Int32Type(), x));
  p.AssignField(1, IntValue(Int32Type(), y));
  return p;
}

// Turns values into their text form, type included, so that a whole key list can be compared in
// order and a failure prints readable values.
std::vector<std::string> Texts(const std::vector<Value>& vs) {
  std::vector<std::string> out;
  for (const Value& v : vs) out.push_back(v.String());
  return out;
}

TEST(ValueTest, AnyAndOptionalZeroValues) {
  Value any = ZeroValue(AnyType());
  EXPECT_TRUE(any.IsNil());
  EXPECT_TRUE(any.IsZero());
  EXPECT_TRUE(any.YDLIsZero());
  // Elem of an empty any gives an invalid Value and does not stop the process, so callers can test
  // the result with IsValid.
  EXPECT_FALSE(any.Elem().IsValid());

  const Type* opt_t = OptionalType(PointType());
  Value opt = ZeroValue(opt_t);
  EXPECT_TRUE(opt.IsNil());
  EXPECT_TRUE(opt.IsZero());
  // The two zero tests part here: a nil optional is the zero of its own type, but YDLIsZero does
  // not count it.
  EXPECT_FALSE(opt.YDLIsZero());
  EXPECT_FALSE(opt.Elem().IsValid());
  // With nothing inside to unwrap, NonOptional returns the optional itself, so its result may
  // still have an optional type.
  EXPECT_EQ(opt.NonOptional().Type(), opt_t);

  Value present = OptionalValue(Point(1, 2));
  EXPECT_EQ(present.Type(), opt_t);
  EXPECT_FALSE(present.IsNil());
  EXPECT_EQ(present.NonOptional().Type(), PointType());
  EXPECT_EQ(present.NonOptional().StructField(1).Int(), 2);

  // YDLIsZero: only nothing and an empty any.
  EXPECT_FALSE(ZeroValue(Int32Type()).YDLIsZero());
  // An any that holds a zero int32 is not empty. Treating it as zero would lose the type it
  // carries.
  Value any_zero_int = ZeroValue(AnyType());
  any_zero_int.Assign(ZeroValue(Int32Type()));
  EXPECT_FALSE(any_zero_int.YDLIsZero());
  EXPECT_TRUE(Value().YDLIsZero());
  EXPECT_FALSE(Value().IsValid());
}

TEST(ValueTest, ArraysFillSlotsOnAccess) {
  Value arr = ZeroValue(ArrayType(3, Int32Type()));
  EXPECT_EQ(arr.Len(), 3);
  EXPECT_TRUE(arr.IsZero());
  // Index fills the empty slot and returns the stored element, so the 5 assigned through e is seen
  // by the next arr.Index(1).
  Value e = arr.Index(1);
  EXPECT_EQ(e.Int(), 0);
  e.AssignInt(5);
  EXPECT_EQ(arr.Index(1).Int(), 5);
  EXPECT_FALSE(arr.IsZero());
  // An empty slot equals an explicit zero.
  Value other = ZeroValue(ArrayType(3, Int32Type()));
  // Here slot 0 is empty, slot 1 holds 5 and slot 2 holds a stored zero, while arr has only slot 1
  // filled. Equality must treat the empty and the stored zero alike.
  other.AssignIndex(1, IntValue(Int32Type(), 5));
  other.AssignIndex(2, ZeroValue(Int32Type()));
  EXPECT_EQ(arr, other);
}

TEST(ValueTest, UnionsAndEnums) {
  const Type* u = UnionType({{"A", Int32Type()}, {"B", StringType()}});
  // A union always has an active field; its zero is field 0 with that field's zero value.
  Value v = ZeroValue(u);
  auto [index, field] = v.UnionField();
  EXPECT_EQ(index, 0);
  EXPECT_EQ(field.Type(), Int32Type());
  EXPECT_TRUE(v.IsZero());
  v.AssignField(1, StringValue(nullptr, "x"));
  EXPECT_EQ(v.UnionField().first, 1);
  EXPECT_EQ(v.UnionField().second.RawString(), "x");
  EXPECT_FALSE(v.IsZero());
  // An invalid Value resets the field's content to the empty string but leaves field 1 active.
  v.AssignField(1, Value());
  EXPECT_FALSE(v.IsZero());  // a zero field that is not field 0

  Value e = ZeroValue(EnumType({"Red", "Green"}));
  EXPECT_EQ(e.EnumIndex(), 0);
  EXPECT_EQ(e.EnumLabel(), "Red");
  e.AssignEnumLabel("Green");
  EXPECT_EQ(e.EnumIndex(), 1);
}

TEST(ValueTest, ScalarsAreNotNarrowed) {
  // 70000 is above the uint16 maximum of 65535 and is kept whole, so the kind of a value does not
  // bound the number read from it.
  Value u = Uint(Uint16Type(), 70000);
  EXPECT_EQ(u.Uint(), 70000u);
  Value f = Float(Float32Type(), 0.1);
  EXPECT_EQ(f.Float(), 0.1);
  Value t = ZeroValue(TypeObjectType());
  EXPECT_TRUE(t.IsZero());
  t.AssignTypeObject(Int32Type());
  EXPECT_FALSE(t.IsZero());
  // A null type object is stored as the any type, which is also the zero, so TypeObject gives a
  // usable type here.
  t.AssignTypeObject(nullptr);
  EXPECT_EQ(t.TypeObject(), AnyType());
  EXPECT_TRUE(t.IsZero());
  // A null type means plain string for StringValue. IntValue has no such default and stops on
  // null.
  EXPECT_EQ(StringValue(nullptr, "s").Type(), StringType());
  EXPECT_EQ(IntValue(Int8Type(), -300).Int(), -300);
}

TEST(ValueTest, ByteElementReferences) {
  Value list = ZeroValue(ListType(ByteType()));
  list.AssignBytes("abc");
  // The element refers to byte 2 of the list's storage and holds no number of its own.
  Value ref = list.Index(2);
  EXPECT_EQ(ref.Uint(), uint64_t{'c'});
  // CopyValue reads the byte out of the list, so this copy keeps 'c' through the writes that
  // follow.
  Value before = CopyValue(ref);
  // A reference has room for one byte, so only the low eight bits of 0x1FF are kept, which is
  // 0xFF. A plain unsigned value would keep the whole number.
  ref.AssignUint(0x1FF);
  EXPECT_EQ(list.Bytes(), std::string_view("ab\xff"));
  EXPECT_EQ(before.Uint(), uint64_t{'c'});
  EXPECT_EQ(ref.Uint(), 0xFFu);
  // Assign of a byte value writes through the reference.
  ref.Assign(Uint(ByteType(), 'z'));
  EXPECT_EQ(list.Bytes(), "abz");
  ref.Assign(Value());
  // The length is given because a view made from the literal alone would end before the zero byte.
  EXPECT_EQ(list.Bytes(), std::string_view("ab\0", 3));
  // New storage detaches the reference.
  list.AssignBytes("longer than before");
  // The reference still holds the old storage, so this write is valid but no longer reaches the
  // list.
  ref.AssignUint('q');
  EXPECT_EQ(list.Bytes(), "longer than before");

  // Two values of a named byte type taken from two byte lists compare by byte.
  const Type* nb = NamedType("NB", ByteType());
  Value l1 = ZeroValue(ListType(nb));
  Value l2 = ZeroValue(ListType(nb));
  l1.AssignBytes("xy");
  l2.AssignBytes("yx");
  // Both sides are 'x', at position 0 of one storage and position 1 of another, so comparing
  // storage or position would give the wrong answer.
  EXPECT_EQ(l1.Index(0), l2.Index(1));
  EXPECT_NE(l1.Index(0), l2.Index(0));
  EXPECT_EQ(l1.Index(0), Uint(nb, 'x'));
}

// A byte array's zero holds no bytes until they are asked for (a peer's type
// may declare a long one); it then behaves as stored zeros.
TEST(ValueTest, ByteArrayZeroIsLazy) {
  const size_t before = testing::HeapInUse();
  const Value big = ZeroValue(ArrayType(int64_t{1} << 30, ByteType()));
  const Value big_copy = big;
  // The array declares 1 GiB, yet it and its copy together must add less than 1 MiB to the heap.
  // The measurement comes before the other calls, so it covers only creation and copying.
  EXPECT_LT(testing::HeapInUse() - before, size_t{1} << 20);
  EXPECT_EQ(big.Len(), int64_t{1} << 30);
  EXPECT_TRUE(big_copy.IsZero());

  const Type* a4 = ArrayType(4, ByteType());
  // One way to change a zero array, with the full four bytes expected afterwards. The views carry
  // an explicit length since the contents include zero bytes.
  struct Case {
    const char* name;
    void (*change)(Value& v);
    std::string_view bytes;
  };
  const Case cases[] = {
      {"untouched", [](Value&) {}, std::string_view("\0\0\0\0", 4)},
      {"through a reference", [](Value& v) { v.Index(2).AssignUint(7); },
       std::string_view("\0\0\7\0", 4)},
      {"by index", [](Value& v) { v.AssignIndex(1, Uint(ByteType(), 9)); },
       std::string_view("\0\x09\0\0", 4)},
  };
  for (const Case& c : cases) {
    Value v = ZeroValue(a4);
    // Copied while v has no storage yet. The change to v then creates some, and the copy must go
    // on reading as four zeros.
    const Value copy = v;
    c.change(v);
    EXPECT_EQ(v.Bytes(), c.bytes) << c.name;
    EXPECT_EQ(copy.Bytes(), std::string_view("\0\0\0\0", 4)) << c.name;
    // The array equals a fresh zero exactly when the expected bytes are all zero: true for the
    // untouched case, false for the other two.
    EXPECT_EQ(v == ZeroValue(a4), c.bytes == std::string_view("\0\0\0\0", 4)) << c.name;
  }
  EXPECT_EQ(ZeroValue(a4).String(), ZeroValue(a4).String());
  Value list = ZeroValue(ListType(ByteType()));
  // Growing an empty byte list must also yield zero bytes.
  list.AssignLen(3);
  EXPECT_EQ(list.Bytes(), std::string_view("\0\0\0", 3));
}

TEST(ValueTest, Equality) {
  Value any_one = ZeroValue(AnyType());
  any_one.Assign(IntValue(Int32Type(), 1));
  // An any is compared by what it holds, so it equals the bare int32.
  EXPECT_EQ(any_one, IntValue(Int32Type(), 1));
  EXPECT_EQ(ZeroValue(AnyType()), ZeroValue(AnyType()));
  // An invalid Value equals only another invalid one; an empty any is still a value with a type.
  EXPECT_FALSE(EqualValue(Value(), ZeroValue(AnyType())));
  EXPECT_TRUE(EqualValue(Value(), Value()));
  // The same number under two types is not equal.
  EXPECT_NE(IntValue(Int32Type(), 1), IntValue(Int64Type(), 1));

  // 0.1 rounded to single precision and widened again is a slightly different double. Float32
  // values are compared after rounding, so the two match there; as float64 they differ.
  const double f32 = static_cast<double>(0.1f);
  EXPECT_EQ(Float(Float32Type(), 0.1), Float(Float32Type(), f32));
  EXPECT_NE(Float(Float64Type(), 0.1), Float(Float64Type(), f32));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(Float(Float64Type(), nan), Float(Float64Type(), nan));
  EXPECT_EQ(Float(Float64Type(), 0.0), Float(Float64Type(), -0.0));
  // Float32 values beyond the single-precision range round to infinity.
  EXPECT_EQ(Float(Float32Type(), 1e300), Float(Float32Type(), 1e39));
  EXPECT_NE(Float(Float32Type(), 1e300), Float(Float32Type(), -1e300));

  // An empty slot equals a zero only within the same length: a list of one zero is not the empty
  // list.
  Value one_zero = ZeroValue(ListType(Int32Type()));
  one_zero.AssignLen(1);
  EXPECT_NE(one_zero, ZeroValue(ListType(Int32Type())));

  Value s1 = ZeroValue(SetType(StringType()));
  Value s2 = ZeroValue(SetType(StringType()));
  for (const char* k : {"a", "b", "c"}) s1.AssignSetKey(StringValue(nullptr, k));
  // The same keys in another order, since the order of insertion must not affect equality.
  for (const char* k : {"c", "a", "b"}) s2.AssignSetKey(StringValue(nullptr, k));
  EXPECT_EQ(s1, s2);

  // YDLEqual takes the other value through base::Any.
  EXPECT_TRUE(any_one.YDLEqual(base::Any(IntValue(Int32Type(), 1))));
  EXPECT_FALSE(any_one.YDLEqual(base::Any(IntValue(Int32Type(), 2))));
}

TEST(ValueTest, AssignRules) {
  Value opt = OptionalValue(Point(1, 2));
  // An empty any assigned to an optional clears it. The optional held a point before, so the nil
  // afterwards comes from this assignment.
  opt.Assign(ZeroValue(AnyType()));
  EXPECT_TRUE(opt.IsNil());
  Value any = ZeroValue(AnyType());
  any.Assign(IntValue(Int32Type(), 3));
  EXPECT_EQ(any.Elem().Type(), Int32Type());
  // An any never holds an any: assigning one copies what it holds.
  Value any2 = ZeroValue(AnyType());
  any2.Assign(any);
  EXPECT_EQ(any2.Elem().Type(), Int32Type());
  // Nothing resets to zero.
  Value p = Point(1, 2);
  p.Assign(Value());
  EXPECT_TRUE(p.IsZero());

  EXPECT_TRUE(AnyType()->AssignableFrom(Point(1, 1)));
  EXPECT_TRUE(opt.Type()->AssignableFrom(ZeroValue(AnyType())));
  Value any_struct = ZeroValue(AnyType());
  any_struct.Assign(Point(1, 1));
  // An optional accepts an empty any but not one that holds a value, even though the any here
  // holds a point, the very record type of the optional.
  EXPECT_FALSE(opt.Type()->AssignableFrom(any_struct));
  EXPECT_FALSE(Int32Type()->AssignableFrom(StringValue(nullptr, "x")));
}

TEST(ValueTest, DeepCopiesAreIndependent) {
  // The fields cover four ways of storing content, namely element slots, map entries, a held value
  // and raw bytes, each of which a copy must duplicate.
  const Type* t = StructType({{"L", ListType(Int32Type())},
                              {"M", MapType(StringType(), PointType())},
                              {"A", AnyType()},
                              {"B", ListType(ByteType())}});
  Value v = ZeroValue(t);
  v.StructField(0).AssignLen(2);
  v.StructField(0).Index(1).AssignInt(7);
  v.StructField(1).AssignMapIndex(StringValue(nullptr, "k"), Point(1, 2));
  v.StructField(2).Assign(Point(3, 4));
  v.StructField(3).AssignBytes("xyz");

  // Runs the same checks on CopyValue and on the copy constructor; both have to be deep.
  for (Value c : {CopyValue(v), Value(v)}) {
    ASSERT_EQ(c, v);
    // Each write goes through a nested reference into the copy. Had any level been shared, one of
    // the checks on v after the loop would find the changed number.
    c.StructField(0).Index(1).AssignInt(8);
    c.StructField(1).MapIndex(StringValue(nullptr, "k")).StructField(0).AssignInt(9);
    c.StructField(2).Elem().StructField(1).AssignInt(10);
    c.StructField(3).Index(0).AssignUint('Q');
    EXPECT_NE(c, v);
  }
  EXPECT_EQ(v.StructField(0).Index(1).Int(), 7);
  EXPECT_EQ(v.StructField(1).MapIndex(StringValue(nullptr, "k")).StructField(0).Int(), 1);
  EXPECT_EQ(v.StructField(2).Elem().StructField(1).Int(), 4);
  EXPECT_EQ(v.StructField(3).Bytes(), "xyz");

  // Stored values are copies of the caller's.
  Value key = StringValue(nullptr, "k2");
  Value elem = Point(5, 6);
  v.StructField(1).AssignMapIndex(key, elem);
  // The caller's key and element are changed after being stored. The map must still find "k2" and
  // still hold X as 5.
  elem.StructField(0).AssignInt(0);
  key.AssignString("changed");
  EXPECT_EQ(v.StructField(1).MapIndex(StringValue(nullptr, "k2")).StructField(0).Int(), 5);

  // An inner value stays usable after its container drops it.
  Value list = ZeroValue(ListType(Int32Type()));
  list.AssignLen(3);
  // Takes a share in the third element, which keeps it alive when the list is cut to one element.
  Value third = list.Index(2);
  list.AssignLen(1);
  third.AssignInt(4);
  EXPECT_EQ(third.Int(), 4);
  list.AssignLen(3);
  // The regrown slot is a fresh zero. The 4 written to the dropped element must not come back with
  // the length.
  EXPECT_EQ(list.Index(2).Int(), 0);
}

TEST(ValueTest, MapAndSetKeys) {
  // Float32 keys: 0.1 and 0.1 rounded to single precision are one key; the
  // last stored key stays.
  Value f32 = ZeroValue(SetType(Float32Type()));
  f32.AssignSetKey(Float(Float32Type(), 0.1));
  f32.AssignSetKey(Float(Float32Type(), static_cast<double>(0.1f)));
  ASSERT_EQ(f32.Len(), 1);
  // The length shows that the two keys merged; the number shows which one was kept, the second.
  EXPECT_EQ(f32.Keys()[0].Float(), static_cast<double>(0.1f));
  EXPECT_TRUE(f32.ContainsKey(Float(Float32Type(), 0.1)));

  // +0 and -0 are one key; the set keeps the last one given.
  Value zeros = ZeroValue(SetType(Float64Type()));
  zeros.AssignSetKey(Float(Float64Type(), 0.0));
  zeros.AssignSetKey(Float(Float64Type(), -0.0));
  ASSERT_EQ(zeros.Len(), 1);
  // The sign bit is checked because 0.0 and -0.0 compare equal.
  EXPECT_TRUE(std::signbit(zeros.Keys()[0].Float()));

  // NaN keys are each their own entry and never found.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Value nans = ZeroValue(SetType(Float64Type()));
  nans.AssignSetKey(Float(Float64Type(), nan));
  nans.AssignSetKey(Float(Float64Type(), nan));
  EXPECT_EQ(nans.Len(), 2);
  EXPECT_FALSE(nans.ContainsKey(Float(Float64Type(), nan)));
  // A delete looks the key up by equality, so a NaN removes nothing and both entries stay.
  nans.DeleteSetKey(Float(Float64Type(), nan));
  EXPECT_EQ(nans.Len(), 2);
  Value nan_map = ZeroValue(MapType(Float64Type(), StringType()));
  nan_map.AssignMapIndex(Float(Float64Type(), nan), StringValue(nullptr, "x"));
  EXPECT_FALSE(nan_map.MapIndex(Float(Float64Type(), nan)).IsValid());
  EXPECT_NE(nans, CopyValue(nans));  // NaN keys find no partner

  // Struct keys keep insertion order; a deletion moves the last key into the gap.
  Value points = ZeroValue(SetType(PointType()));
  for (int i = 1; i <= 3; ++i) points.AssignSetKey(Point(i, i));
  // Of the points 1, 2, 3 the first is removed and the last takes its place, which leaves 3, 2.
  points.DeleteSetKey(Point(1, 1));
  EXPECT_EQ(Texts(points.Keys()),
            (std::vector<std::string>{"P struct{X int32;Y int32}{X: 3, Y: 3}",
                                      "P struct{X int32;Y int32}{X: 2, Y: 2}"}));
  // A copy must repeat this order and not sort or reinsert the keys differently.
  EXPECT_EQ(Texts(CopyValue(points).Keys()), Texts(points.Keys()));

  // A map of struct keys keeps the stored key and takes the new element.
  Value m = ZeroValue(MapType(PointType(), StringType()));
  m.AssignMapIndex(Point(1, 1), StringValue(nullptr, "a"));
  m.AssignMapIndex(Point(1, 1), StringValue(nullptr, "b"));
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(m.MapIndex(Point(1, 1)).RawString(), "b");

  // Missing keys, zero elements, copies of keys.
  Value sm = ZeroValue(MapType(StringType(), Int64Type()));
  EXPECT_FALSE(sm.MapIndex(StringValue(nullptr, "none")).IsValid());
  EXPECT_FALSE(sm.ContainsKey(StringValue(nullptr, "none")));
  EXPECT_TRUE(sm.Keys().empty());
  // An invalid Value as the element stores the element type's zero, so the key is present with 0.
  sm.AssignMapIndex(StringValue(nullptr, "z"), Value());
  EXPECT_EQ(sm.MapIndex(StringValue(nullptr, "z")).Int(), 0);
  // Deleting an absent key does nothing.
  sm.DeleteMapIndex(StringValue(nullptr, "none"));
  EXPECT_EQ(sm.Len(), 1);
  // Keys hands out copies. If k were the stored key, changing it would leave the entry filed under
  // a key it no longer has.
  Value k = sm.Keys()[0];
  k.AssignString("other");
  EXPECT_TRUE(sm.ContainsKey(StringValue(nullptr, "z")));
  // The element is stored, not copied, on the way out.
  sm.MapIndex(StringValue(nullptr, "z")).AssignInt(9);
  EXPECT_EQ(sm.MapIndex(StringValue(nullptr, "z")).Int(), 9);

  // Byte-sequence keys are hashed by their bytes.
  Value bk = ZeroValue(SetType(ArrayType(2, ByteType())));
  Value key1 = ZeroValue(ArrayType(2, ByteType()));
  key1.AssignBytes("ab");
  bk.AssignSetKey(key1);
  // The copy has its own storage but the same two bytes, so it is the same key.
  bk.AssignSetKey(CopyValue(key1));
  EXPECT_EQ(bk.Len(), 1);

  // Nothing as a key is the key type's zero value.
  Value anyset = ZeroValue(SetType(NamedType("AK", StructType({{"S", StringType()}}))));
  anyset.AssignSetKey(Value());
  EXPECT_EQ(anyset.Len(), 1);
}

TEST(ValueTest, SequenceLengths) {
  Value b = ZeroValue(ListType(ByteType()));
  b.AssignBytes("xyz");
  // Cutting to two bytes and growing back to three must give a zero, not the old 'z'.
  b.AssignLen(2);
  b.AssignLen(3);
  EXPECT_EQ(b.Bytes(), std::string_view("xy\0", 3));

  Value big = ZeroValue(ListType(ByteType()));
  big.AssignLen(5000);
  // Every byte is set to a nonzero number, so any of the 4000 bytes cut off and regrown below
  // would show up if it kept its old content.
  for (int i = 0; i < 5000; ++i) big.Index(i).AssignUint(0xAB);
  big.AssignLen(1000);
  big.AssignLen(5000);
  std::string_view bytes = big.Bytes();
  EXPECT_EQ(bytes.substr(0, 1000), std::string(1000, '\xAB'));
  EXPECT_EQ(bytes.substr(1000), std::string(4000, '\0'));

  Value ints = ZeroValue(ListType(Int32Type()));
  ints.AssignLen(3);
  for (int i = 0; i < 3; ++i) ints.Index(i).AssignInt(i + 1);
  // The same rule for element slots: positions 1 and 2 held 2 and 3, and read as 0 after being cut
  // and regrown.
  ints.AssignLen(1);
  ints.AssignLen(3);
  EXPECT_EQ(ints.Index(1).Int(), 0);
  EXPECT_EQ(ints.Index(2).Int(), 0);
  ints.AssignIndex(2, IntValue(Int32Type(), 4));
  EXPECT_EQ(ints.Index(2).Int(), 4);

  Value s = ZeroValue(PointType());
  // An unknown field name gives an invalid Value, unlike a field index out of range, which stops
  // the process.
  EXPECT_FALSE(s.StructFieldByName("Z").IsValid());
  EXPECT_EQ(s.StructFieldByName("Y").Int(), 0);
}

// Each statement must end the process with the given message. The patterns are regular
// expressions, hence the escaped brackets, braces and stars, and need to match only part of the
// output.
TEST(ValueDeathTest, Misuse) {
  const Type* p = PointType();
  EXPECT_DEATH(ZeroValue(nullptr), "ydl: nil \\*Type is invalid");
  EXPECT_DEATH(IntValue(nullptr, 1), "ydl: nil \\*Type is invalid");
  EXPECT_DEATH(ZeroValue(p).Len(),
               "ydl: Len mismatched kind; got: P struct\\{X int32;Y int32\\}, want: "
               "\\[array list set map\\]");
  EXPECT_DEATH(ZeroValue(p).Index(0),
               "ydl: Index mismatched kind; got: P struct.*want: "
               "\\[array list\\]");
  EXPECT_DEATH(ZeroValue(StringType()).Int(), "ydl: Int mismatched kind; got: string");
  EXPECT_DEATH(ZeroValue(ListType(Int32Type())).Bytes(),
               "ydl: Bytes mismatched type; got: \\[\\]int32, want: bytes");
  EXPECT_DEATH(IntValue(Int32Type(), 1).Assign(StringValue(nullptr, "x")),
               "ydl: value of type \"int32\" not assignable from \"string\"");
  // An array's length is fixed by its type, so three bytes for [4]byte are refused and not padded.
  EXPECT_DEATH(ZeroValue(ArrayType(4, ByteType())).AssignBytes("abc"),
               "ydl: AssignBytes on type \\[4\\]byte with len 3");
  Value list = ZeroValue(ListType(Int32Type()));
  list.AssignLen(5);
  // With length 5 the last valid index is 4. This assignment must succeed, so the death at 5 marks
  // the exact bound.
  list.AssignIndex(4, IntValue(Int32Type(), 1));
  EXPECT_DEATH(list.AssignIndex(5, IntValue(Int32Type(), 1)),
               "ydl: index 5 out of range for \\[\\]int32");
  // The struct has fields 0 and 1, which makes 2 the first index out of range.
  EXPECT_DEATH(ZeroValue(p).AssignField(2, Value()),
               "ydl: field index 2 out of range for P struct");
  // A single label allows only index 0. The enum has no name, so the message shows an empty one.
  EXPECT_DEATH(ZeroValue(EnumType({"A"})).AssignEnumIndex(1),
               "ydl: enum \"\" index 1 out of range");
  // Labels match by exact case, so "red" does not find "Red".
  EXPECT_DEATH(ZeroValue(NamedType("Color", EnumType({"Red"}))).AssignEnumLabel("red"),
               "ydl: enum \"Color\" doesn't have label \"red\"");
  EXPECT_DEATH(OptionalValue(IntValue(Int32Type(), 1)), "invalid optional type \"\\?int32\"");
  // A key of the wrong type stops the process, whereas a key of the right type that is absent
  // gives an invalid Value.
  EXPECT_DEATH(ZeroValue(MapType(StringType(), Int32Type())).MapIndex(IntValue(Int32Type(), 1)),
               "not assignable from \"int32\"");
  // IsZero needs a type to judge by and so refuses an invalid Value; YDLIsZero and IsValid accept
  // one.
  EXPECT_DEATH(Value().IsZero(), "ydl: IsZero of an invalid Value");
  // The base::Any must hold a Value; a bare int stops the process and is not treated as unequal.
  EXPECT_DEATH(IntValue(Int32Type(), 1).YDLEqual(base::Any(1)), "ydl: YDLEqual of a Value");
}

}  // namespace
}  // namespace y42::ydl
