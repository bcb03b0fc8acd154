#include "base/any.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <typeindex>
#include <vector>

namespace base_any_test {

// No == and no text form.
struct Key {
  int n;
};

}  // namespace base_any_test

namespace base {
namespace {

using base_any_test::Key;

TEST(Any, EmptyValue) {
  const Any empty;
  EXPECT_TRUE(empty.Empty());
  EXPECT_FALSE(empty.Is<int>());
  EXPECT_EQ(empty.Get<int>(), nullptr);
  EXPECT_EQ(empty.ptr(), nullptr);
  EXPECT_EQ(empty.type(), std::type_index(typeid(void)));
  EXPECT_EQ(Sprintf("%v|%T|%d|%5v", empty, empty, empty, empty), "<nil>|<nil>|%!d(<nil>)|<nil>");
}

TEST(Any, HoldsAndShares) {
  const Any n(int64_t{5});
  EXPECT_TRUE(n.Is<int64_t>());
  EXPECT_FALSE(n.Is<int>());
  ASSERT_NE(n.Get<int64_t>(), nullptr);
  EXPECT_EQ(*n.Get<int64_t>(), 5);
  EXPECT_EQ(n.Get<int>(), nullptr);
  EXPECT_EQ(n.type(), std::type_index(typeid(int64_t)));
  EXPECT_EQ(n.ptr(), static_cast<const void*>(n.Get<int64_t>()));

  // Copies share the one held value.
  const Any copy = n;
  EXPECT_EQ(copy.ptr(), n.ptr());

  // Text of every kind is kept as an owned std::string.
  std::string buffer = "abc";
  const Any a(std::string_view(buffer).substr(0, 2));
  const Any b("lit");
  buffer = "zzz";
  ASSERT_TRUE(a.Is<std::string>());
  EXPECT_EQ(*a.Get<std::string>(), "ab");
  EXPECT_TRUE(b.Is<std::string>());
  EXPECT_FALSE(b.Is<const char*>());
}

TEST(Any, Equality) {
  const Key key{1};
  const Any k1(key);
  const Any k1_copy = k1;
  const struct {
    Any a, b;
    bool equal;
  } cases[] = {
      {Any(5), Any(5), true},
      {Any(5), Any(6), false},
      {Any(5), Any(int64_t{5}), false},  // different types
      {Any(), Any(), true},
      {Any(), Any(0), false},
      {Any("x"), Any(std::string("x")), true},
      {Any(std::vector<int>{1, 2}), Any(std::vector<int>{1, 2}), true},
      // Without ==, only copies of one Any are equal.
      {k1, k1_copy, true},
      {k1, Any(key), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << Sprint(c.a, " vs ", c.b);
    EXPECT_EQ(c.b == c.a, c.equal) << Sprint(c.b, " vs ", c.a);
  }
}

TEST(Any, FormatsAsItsValue) {
  const Any s("x y");
  const Any n(int64_t{42});
  const Any err(NewError("boom"));
  EXPECT_EQ(Sprintf("%v %q %T %x", s, s, s, s), "x y \"x y\" string 782079");
  EXPECT_EQ(Sprintf("%v %5d %T %s", n, n, n, n), "42    42 int64 %!s(int64=42)");
  EXPECT_EQ(Sprintf("%v %T", err, err), "boom error");
  // Sprint sees held text as text.
  EXPECT_EQ(Sprint(s, n, n, Any("!")), "x y42 42!");
  // Inside lists and maps, and an empty one among them.
  EXPECT_EQ(Sprint(std::vector<Any>{Any(1), Any("a"), Any()}), "[1 a <nil>]");
  EXPECT_EQ(Sprint(std::map<std::string, Any>{{"k", Any(2.5)}}), "map[k:2.5]");
  // A held value without a text form shows its type.
  const Any key(Key{3});
  EXPECT_EQ(Sprintf("%v %T", key, key), "base_any_test::Key{...} base_any_test::Key");
}

// An Any made from a table of operations behaves as one made from the value:
// the same type, value, equality (with either kind of holder) and text.
using Strings = std::vector<std::string>;
const AnyOps kStringsOps = {
    []() -> const std::type_info& { return typeid(Strings); },
    [](const void* p) -> void* { return new Strings(*static_cast<const Strings*>(p)); },
    [](void* p) { delete static_cast<Strings*>(p); },
    [](const void* a, const void* b) {
      return *static_cast<const Strings*>(a) == *static_cast<const Strings*>(b);
    },
    {[](FormatState& f, const void*, const void* p) {
       f.WriteDefault(*static_cast<const Strings*>(p));
     },
     [](const void*, const void*) -> const std::string& { return TypeName<Strings>(); }, nullptr},
};

TEST(Any, FromOps) {
  Strings v{"a", "b"};
  const Any t = Any::FromOps(kStringsOps, &v);
  v[0] = "changed";  // the Any holds its own copy
  ASSERT_TRUE(t.Is<Strings>());
  EXPECT_EQ(*t.Get<Strings>(), (Strings{"a", "b"}));
  EXPECT_EQ(t.Get<int>(), nullptr);
  EXPECT_EQ(Sprintf("%v %T", t, t), "[a b] []string");
  const struct {
    Any other;
    bool equal;
  } cases[] = {
      {t, true},
      {Any(Strings{"a", "b"}), true},
      {Any::FromOps(kStringsOps, &v), false},
      {Any(std::string("a")), false},
      {Any(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t == c.other, c.equal) << Sprint(c.other);
    EXPECT_EQ(c.other == t, c.equal) << Sprint(c.other);
  }
  // Without ==, only copies of one Any are equal.
  AnyOps no_equal = kStringsOps;
  no_equal.equal = nullptr;
  const Any u = Any::FromOps(no_equal, &v);
  const Any u_copy = u;
  EXPECT_TRUE(u == u_copy);
  EXPECT_FALSE(u == Any::FromOps(no_equal, &v));
}

}  // namespace
}  // namespace base
