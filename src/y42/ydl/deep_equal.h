// ydl::DeepEqual compares two native values structurally:
//
//   std::vector<Point> a{{1, 2}}, b{{1, 2}};
//   ydl::DeepEqual(a, b);                              // true
//   ydl::DeepEqual(base::Any(a), base::Any(b));        // true
//
// The rules: values of different native types are never equal (even when
// they share a schema type); a type with its own equality (YDLEqual, such as
// ydl::Value) decides for itself; numbers, texts and type objects compare by
// value, floats by IEEE rules (NaN differs from itself, -0 equals +0);
// arrays, lists, sets and maps element by element in order (maps by key);
// records field by field in declaration order; unions by active variant and
// its value; optionals and shared pointers by what they hold, a null one
// equal only to a null one. Shared structures with cycles (shared_ptr loops)
// are compared by shape: two pointers are equal when they loop back to the
// corresponding ancestors on both sides, so two separately built loops of the
// same shape are equal, and a node pointing to itself differs from a two-node
// loop. Errors compare by their dynamic type and text; values of types that
// were never described to the type system compare with base::Any's ==.
//
// DeepEqual touches no shared state of its own and never fails.
#ifndef Y42_YDL_DEEP_EQUAL_H_
#define Y42_YDL_DEEP_EQUAL_H_

#include <concepts>
#include <type_traits>

#include "base/any.h"
#include "y42/ydl/reflect.h"
#include "y42/ydl/type.h"
#include "y42/ydl/value.h"

namespace y42::ydl {

// The values held by two Anys; two empty Anys are equal, an empty and a
// non-empty one are not.
bool DeepEqual(const base::Any& a, const base::Any& b);

// Two native values of described types.
template <typename A, typename B>
requires(!std::same_as<std::remove_cvref_t<A>, base::Any> ||
         !std::same_as<std::remove_cvref_t<B>, base::Any>) bool DeepEqual(const A& a, const B& b);

// Over two handles; an empty handle equals only an empty one.
bool DeepEqualReflect(ReflectValue a, ReflectValue b);

template <typename A, typename B>
requires(!std::same_as<std::remove_cvref_t<A>, base::Any> ||
         !std::same_as<std::remove_cvref_t<B>, base::Any>) bool DeepEqual(const A& a, const B& b) {
  return DeepEqualReflect(ReflectValue::Of(a), ReflectValue::Of(b));
}

}  // namespace y42::ydl

#endif  // Y42_YDL_DEEP_EQUAL_H_
