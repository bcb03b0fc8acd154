// Descriptors of declared records' optionals and formatting through
// descriptors.
#include "y42/ydl/reflect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "base/any.h"
#include "base/fmt.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"

namespace y42::ydl {
namespace {

// Records of each alignment the optional's layout depends on, each holding
// text so that a record left alive or destroyed twice shows under the
// sanitizers.
struct Narrow {
  bool On = false;
  std::string S = "narrow";
  YDL_RECORD(Narrow, "yx/y42/ydltest.Narrow", On, S)
};
struct Small {
  uint8_t B = 0;
  YDL_RECORD(Small, "yx/y42/ydltest.Small", B)
};
struct Usual {
  int64_t N = 7;
  std::vector<std::string> L = {"usual"};
  YDL_RECORD(Usual, "yx/y42/ydltest.Usual", N, L)
};
struct alignas(32) Wide {
  int32_t N = 0;
  std::string S = "wide";
  YDL_RECORD(Wide, "yx/y42/ydltest.Wide", N, S)
};
// A record with a text form of its own.
struct Named {
  std::string S;
  std::string String() const { return "named:" + S; }
  YDL_RECORD(Named, "yx/y42/ydltest.Named", S)
};
YDL_DEFINE_RECORD(Narrow);
YDL_DEFINE_RECORD(Small);
YDL_DEFINE_RECORD(Usual);
YDL_DEFINE_RECORD(Wide);
YDL_DEFINE_RECORD(Named);

class ReflectTest : public ::testing::Test {
 protected:
  void SetUp() override { NativeInit(); }
};

// The optional's descriptor and std::optional's own members see the same
// object, whichever of them changes it: made, placed, replaced, emptied and
// destroyed.
template <typename R>
void CheckOptionalAgrees(const R& some) {
  SCOPED_TRACE(base::TypeName<R>());
  // The layout the descriptor assumes: the record, then the engaged flag.
  static_assert(alignof(std::optional<R>) == alignof(R));
  static_assert(sizeof(std::optional<R>) == sizeof(R) + alignof(R));
  const ReflectType* t = ReflectTypeOf<std::optional<R>>();
  ASSERT_EQ(t->kind, ReflectKind::kPointer);
  ASSERT_EQ(t->Elem(), ReflectTypeOf<R>());
  // Its type is std::optional<R>'s own, though made where that is not
  // instantiated.
  EXPECT_EQ(t->type_info(), typeid(std::optional<R>));
  EXPECT_EQ(std::type_index(t->type_info()), std::type_index(typeid(std::optional<R>)));
  EXPECT_EQ(std::string(t->type_info().name()), typeid(std::optional<R>).name());
  const std::optional<R> boxed = some;
  const base::Any a = ReflectValue::Of(boxed).Interface();
  ASSERT_TRUE(a.Is<std::optional<R>>());
  EXPECT_EQ(*a.Get<std::optional<R>>(), boxed);
  EXPECT_EQ(a, base::Any(boxed));
  EXPECT_EQ(ReflectValue::ValueOf(base::Any(boxed)).Type(), t);

  NewValue v(t);
  auto* o = static_cast<std::optional<R>*>(v.get());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % alignof(std::optional<R>), 0u);
  EXPECT_FALSE(o->has_value());
  EXPECT_TRUE(t->ops.is_nil(o));
  EXPECT_EQ(t->ops.deref(o), nullptr);

  // Placed by the descriptor: the record's default value.
  void* e = t->ops.emplace(o);
  ASSERT_TRUE(o->has_value());
  EXPECT_EQ(e, &**o);
  EXPECT_EQ(**o, R());
  EXPECT_FALSE(t->ops.is_nil(o));

  // Changed through std::optional, seen by the descriptor.
  *o = some;
  EXPECT_EQ(*static_cast<const R*>(t->ops.deref(o)), some);
  o->reset();
  EXPECT_TRUE(t->ops.is_nil(o));
  EXPECT_EQ(t->ops.deref(o), nullptr);
  o->emplace(some);
  EXPECT_EQ(*static_cast<const R*>(t->ops.deref(o)), some);

  // Placed again over a held record, and emptied, by the descriptor.
  t->ops.emplace(o);
  EXPECT_EQ(**o, R());
  t->ops.set_nil(o);
  EXPECT_FALSE(o->has_value());
  t->ops.set_nil(o);
  EXPECT_FALSE(o->has_value());

  // A std::optional of the program's own, filled by the descriptor.
  std::optional<R> own;
  const std::optional<R> empty;
  const std::optional<R> full = some;
  t->ops.copy(&own, &empty);
  EXPECT_FALSE(own.has_value());
  t->ops.copy(&own, &full);
  EXPECT_EQ(own, full);
  t->ops.copy(&own, &empty);
  EXPECT_FALSE(own.has_value());
  t->ops.copy(&own, &full);
  t->ops.reset(&own);
  EXPECT_FALSE(own.has_value());

  // Destroyed holding a record (the sanitizers see a leak otherwise).
  *o = some;
}

TEST_F(ReflectTest, RecordOptionalAgreesWithStdOptional) {
  CheckOptionalAgrees(Narrow{true, "n"});
  CheckOptionalAgrees(Small{9});
  CheckOptionalAgrees(Usual{3, {"a", "b"}});
  CheckOptionalAgrees(Wide{4, "w"});
}

// A record and its optional, boxed through their descriptors, print under
// every verb exactly as the values themselves do (mistakes included).
TEST_F(ReflectTest, BoxedRecordsPrintAsTheValues) {
  auto box = [](const auto& v) { return ReflectValue::Of(v).Interface(); };
  const Usual u{3, {"a", "b"}};
  const std::optional<Usual> some = u;
  const std::optional<Usual> none;
  const Named n{"x"};
  const std::optional<Named> named = n;
  for (const char* format : {"%v", "%+v", "%T", "%d", "%s", "%q", "%x", "%5v", "%p", "[%v]"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(base::Sprintf(format, box(u)), base::Sprintf(format, u));
    EXPECT_EQ(base::Sprintf(format, box(some)), base::Sprintf(format, some));
    EXPECT_EQ(base::Sprintf(format, box(none)), base::Sprintf(format, none));
    EXPECT_EQ(base::Sprintf(format, box(n)), base::Sprintf(format, n));
    EXPECT_EQ(base::Sprintf(format, box(named)), base::Sprintf(format, named));
  }
  // Nested in a list and next to text.
  EXPECT_EQ(base::Sprint(std::vector<base::Any>{box(some), box(none)}, "t", box(u)),
            base::Sprint(std::vector<base::Any>{base::Any(some), base::Any(none)}, "t", u));
  EXPECT_EQ(base::Sprintf("%v|%T|%d", box(named), box(named), box(none)),
            "named:x|*ydltest.Named|<nil>");
}

}  // namespace
}  // namespace y42::ydl
