// Zero values, zero tests and field positions of native values.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "y42/ydl/native.h"
#include "y42/ydl/native_testdata.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/type_builder.h"

namespace y42::ydl {
namespace {

using testdata::Anon;
using testdata::Inner;
using testdata::Shape;
using testdata::ShapeDot;
using testdata::ShapeLabel;
using testdata::ShapeSize;
using testdata::Special;

// Plain numbers, texts and lists; its default member initializers are not
// its schema zero.
struct Plain {
  // N and S start away from zero on purpose: zeroing that only default-constructed the record
  // would leave 5 and "set", and ZeroValues would then fail.
  int32_t N = 5;
  std::string S = "set";
  std::vector<Shape> Shapes;
  YDL_RECORD(Plain, "yx/y42/ydltest.Plain", N, S, Shapes)
};
YDL_DEFINE_RECORD(Plain);

// An opaque type that no conversion binds.
class Unbound {
  YDL_OPAQUE(Unbound)
  friend bool operator==(const Unbound&, const Unbound&) = default;
};

// A record whose one member is kept out of its field list. Its type therefore has no fields and a
// lookup of "hidden" answers -1, yet the member still takes part in the record's own ==, which
// BoxedRecords relies on.
struct NoFields {
  int32_t hidden = 0;
  YDL_RECORD(NoFields, "yx/y42/ydltest.NoFields")
  YDL_UNLISTED(hidden)
};
YDL_DEFINE_RECORD(NoFields);

class NativeZeroTest : public ::testing::Test {
 protected:
  // Runs before each test, so NativeInit is called several times in one process and has to
  // tolerate that.
  void SetUp() override { NativeInit(); }
};

TEST_F(NativeZeroTest, ZeroValues) {
  // Numbers, texts and lists only: the native zero.
  Plain p;
  // Makes the list non-empty, so that the empty() check below shows it was cleared and not merely
  // left alone.
  p.Shapes.resize(2);
  ASSERT_TRUE(RvZeroValue(ReflectValue::Of(p), TypeOf<Plain>()).ok());
  EXPECT_EQ(p.N, 0);
  EXPECT_EQ(p.S, "");
  EXPECT_TRUE(p.Shapes.empty());

  // A type object, a union and an array of type objects held inline.
  Special s;
  // Starts the union on a variant other than its first. Zeroing has to switch it back to ShapeDot
  // with a zero Inner; setting the size to 0 would not be enough.
  s.Sh = ShapeSize{4};
  s.Shapes = {Shape()};
  ASSERT_TRUE(RvZeroValue(ReflectValue::Of(s), TypeOf<Special>()).ok());
  // The zero of a type object is the any type, not a null pointer.
  EXPECT_EQ(s.T, AnyType());
  ASSERT_NE(s.Sh.Get<ShapeDot>(), nullptr);
  EXPECT_EQ(s.Sh.Get<ShapeDot>()->Value, Inner());
  EXPECT_EQ(s.Ts[0], AnyType());
  EXPECT_EQ(s.Ts[1], AnyType());
  EXPECT_TRUE(s.Shapes.empty());

  // The same through the generic walk of an array of type objects.
  std::array<const Type*, 2> ts{BoolType(), nullptr};
  // One element starts as a real type and the other as null; both must be overwritten, so a null
  // pointer may not stay in place.
  ASSERT_TRUE(RvZeroValue(ReflectValue::Of(ts), ArrayType(2, TypeObjectType())).ok());
  EXPECT_EQ(ts[0], AnyType());
  EXPECT_EQ(ts[1], AnyType());

  // An optional record: an empty reference.
  std::optional<Inner> o = Inner{"x", 1};
  // Zero here means absent, not a present Inner whose fields are all zero.
  ASSERT_TRUE(RvZeroValue(ReflectValue::Of(o), OptionalType(TypeOf<Inner>())).ok());
  EXPECT_FALSE(o.has_value());

  // A native form that does not fit the type.
  int32_t n = 3;
  // An int32 can't hold a type object, so the call must answer with an error that names the native
  // type first and the schema type second.
  EXPECT_EQ(RvZeroValue(ReflectValue::Of(n), TypeObjectType()).ToString(),
            "ydl: rvZeroValue unhandled rt: int32 tt: typeobject");
}

TEST_F(NativeZeroTest, ZeroTests) {
  // Each result is computed while the table is built and kept with its error, so the loop below
  // can report a failed call by its case name.
  struct Case {
    std::string name;
    base::Result<bool> got;
    bool want;
  };
  std::optional<Inner> none;
  // Presence alone makes an optional non-zero, whatever the record inside holds. The any holder
  // with an int64 zero follows the same rule.
  std::optional<Inner> zero_rec = Inner();
  base::Any empty;
  base::Any holding(int64_t{0});
  // Equal to 0.0 by comparison but different in its sign bit, so a test on raw bits would give the
  // wrong answer.
  double neg = -0.0;
  double nan = std::nan("");
  // Only the first variant with zero contents is the union's zero; an empty label is still a
  // choice of the second variant.
  Shape label_zero = ShapeLabel{""};
  // The variant records are passed bare, not wrapped in a Shape, but tested against the union's
  // type, so the answer depends on which variant the record is: dot is zero, size is not.
  ShapeDot dot_zero;
  ShapeSize size_zero;
  std::array<int32_t, 2> arr{0, 0};
  std::array<int32_t, 2> arr1{0, 1};
  Anon anon;
  // Tested against the plain int32 type, so both pointer levels are followed and the 0 inside
  // decides. Against an optional type, as with zero_rec, presence would have decided.
  std::shared_ptr<std::optional<int32_t>> deep = std::make_shared<std::optional<int32_t>>(0);
  const Type* inner_t = TypeOf<Inner>();
  const Case cases[] = {
      {"empty optional", RvIsZeroValue(ReflectValue::Of(none), OptionalType(inner_t)), true},
      {"present optional of a zero record",
       RvIsZeroValue(ReflectValue::Of(zero_rec), OptionalType(inner_t)), false},
      {"empty any holder", RvIsZeroValue(ReflectValue::Of(empty), AnyType()), true},
      {"any holding zero", RvIsZeroValue(ReflectValue::Of(holding), AnyType()), false},
      {"negative zero", RvIsZeroValue(ReflectValue::Of(neg), Float64Type()), true},
      {"NaN", RvIsZeroValue(ReflectValue::Of(nan), Float64Type()), false},
      {"second union field holding zero",
       RvIsZeroValue(ReflectValue::Of(label_zero), TypeOf<Shape>()), false},
      {"first variant record holding zero",
       RvIsZeroValue(ReflectValue::Of(dot_zero), TypeOf<Shape>()), true},
      {"third variant record holding zero",
       RvIsZeroValue(ReflectValue::Of(size_zero), TypeOf<Shape>()), false},
      {"array of zeros", RvIsZeroValue(ReflectValue::Of(arr), ArrayType(2, Int32Type())), true},
      {"array with a one", RvIsZeroValue(ReflectValue::Of(arr1), ArrayType(2, Int32Type())), false},
      {"unnamed record of zeros", RvIsZeroValue(ReflectValue::Of(anon), TypeOf<Anon>()), true},
      {"pointers to a zero number", RvIsZeroValue(ReflectValue::Of(deep), Int32Type()), true},
  };
  for (const Case& c : cases) {
    // Must come before the dereference below, which needs a result that holds a value.
    ASSERT_TRUE(c.got.ok()) << c.name << ": " << c.got.error().ToString();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
  Unbound u;
  EXPECT_EQ(RvIsZeroValue(ReflectValue::Of(u), TypeOf<Inner>()).error().ToString(),
            "ydl: rvIsZeroValue unhandled rt: " + ReflectTypeOf<Unbound>()->String() +
                " tt: " + TypeOf<Inner>()->String());
}

TEST_F(NativeZeroTest, FlattenPointers) {
  // Starts null, so flattening has to create both the optional and the number in it before it can
  // return a view of the int32. The write of 9 through that view then shows up in p, which proves
  // it is no copy.
  std::shared_ptr<std::optional<int32_t>> p;
  ReflectValue v = RvFlattenPointers(ReflectValue::Of(p));
  EXPECT_EQ(v.Type(), ReflectTypeOf<int32_t>());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->has_value());
  *v.As<int32_t>() = 9;
  EXPECT_EQ(**p, 9);

  // A type object is a value, not followed.
  const Type* t = nullptr;
  // The view must still point at the variable t itself; following the null pointer would lose that
  // address.
  EXPECT_EQ(RvFlattenPointers(ReflectValue::Of(t)).Ptr(), &t);
}

TEST_F(NativeZeroTest, FieldPositions) {
  // Positions count from 0 in field list order. A name that is absent and a member that is
  // unlisted both give -1.
  EXPECT_EQ(RtFieldIndexByName(ReflectTypeOf<Inner>(), "N"), 1);
  EXPECT_EQ(RtFieldIndexByName(ReflectTypeOf<Inner>(), "Missing"), -1);
  EXPECT_EQ(RtFieldIndexByName(ReflectTypeOf<NoFields>(), "hidden"), -1);
  EXPECT_EQ(TypeOf<NoFields>()->NumField(), 0);
}

// A record and its optional, boxed through their descriptors: equal to the
// same values boxed directly, compared field by field (by the record's own ==
// when members outside the field list take part), shown as the values; the
// optional copies and moves through its descriptor.
TEST_F(NativeZeroTest, BoxedRecords) {
  // Boxes through the type's descriptor, whereas base::Any(v) boxes directly. The cases below need
  // both routes to give interchangeable values.
  auto box = [](const auto& v) { return ReflectValue::Of(v).Interface(); };
  // a and b differ in S alone, so comparing them must get past the equal N.
  const Plain a{1, "x", {Shape()}};
  const Plain b{1, "y", {Shape()}};
  const std::optional<Plain> some = a;
  const std::optional<Plain> none;
  const struct {
    const char* name;
    base::Any x, y;
    bool equal;
  } cases[] = {
      {"record, boxed either way", box(a), base::Any(a), true},
      {"records that differ", box(a), box(b), false},
      {"members outside the list count", box(NoFields{1}), box(NoFields{2}), false},
      {"same unlisted member", box(NoFields{1}), base::Any(NoFields{1}), true},
      {"optional, boxed either way", box(some), base::Any(some), true},
      {"empty optionals", box(none), base::Any(none), true},
      {"empty and present optionals", box(none), box(some), false},
      {"optionals that differ", box(some), box(std::optional<Plain>(b)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.x == c.y, c.equal) << c.name;
    // Compared in both orders, because the two sides may have been boxed by different routes and
    // equality must not depend on which comes first.
    EXPECT_EQ(c.y == c.x, c.equal) << c.name;
  }
  EXPECT_EQ(base::Sprintf("%+v|%T", box(a), box(a)), base::Sprintf("%+v|%T", a, a));
  // An empty optional prints as nil, and an optional's type name is written as a pointer to the
  // record's.
  EXPECT_EQ(base::Sprintf("%v|%T", box(none), box(some)), "<nil>|*ydltest.Plain");
  ASSERT_NE(box(some).Get<std::optional<Plain>>(), nullptr);
  EXPECT_EQ(*box(some).Get<std::optional<Plain>>(), some);

  const ReflectType* ot = ReflectTypeOf<std::optional<Plain>>();
  std::optional<Plain> d;
  // The destination comes first. d is empty here, so the copy has to create a value and not just
  // assign to one.
  ot->ops.copy(&d, &some);
  EXPECT_EQ(d, some);
  // Copying onto itself must keep the value, which would be lost if the destination were cleared
  // before the source was read.
  ot->ops.copy(&d, &d);
  EXPECT_EQ(d, some);
  ot->ops.copy(&d, &none);
  EXPECT_FALSE(d.has_value());
  std::optional<Plain> moved = b;
  // d was emptied by the copy of none, so this move also has to create the value.
  ot->ops.move(&d, &moved);
  EXPECT_EQ(d, std::optional<Plain>(b));
  ot->ops.reset(&d);
  EXPECT_FALSE(d.has_value());
}

}  // namespace
}  // namespace y42::ydl
