// ydl::Compatible: whether a value of one type can be converted into another.
//
//   ydl::Compatible(ydl::Uint16Type(), ydl::Float64Type());   // true: numbers mix
//   ydl::Compatible(ydl::BoolType(), ydl::Int32Type());       // false
//
// It looks at types only: whether one particular value fits (a number's
// range, an enum label, an array's length) is decided while converting it.
// The rules, in order: an optional counts as its element type; the same type,
// or either side any, is compatible; bool only with bool; string and enum mix
// freely (labels are not compared); every number kind mixes with every other;
// typeobject only with typeobject; arrays and lists mix when their elements
// are compatible; sets with sets by key; maps with maps by key and element;
// structs with structs and unions with unions when the side with fewer
// fields shares at least one field name with the other and every shared name
// has compatible field types (an empty struct is compatible with any struct).
// Recursive types are answered without endless descent: a pair of types met
// again while it is being compared counts as compatible, so the answer is
// the same as for the infinite expansion of both types.
//
// The answer is symmetric and cached per pair of types for the life of the
// process, in one process-wide cache that any thread may use at once. The
// cache's lock is taken only around each lookup and each store, never while
// an answer is computed, and Compatible calls nothing that takes another lock:
// callers may hold their own locks (the conversion pipe does) when they call it.
#ifndef Y42_YDL_COMPATIBLE_H_
#define Y42_YDL_COMPATIBLE_H_

#include "y42/ydl/type.h"

namespace y42::ydl {

// Symmetric. An absent type (nullptr) stands for the zero type object, any.
bool Compatible(const Type* a, const Type* b);

namespace internal {
// The number of pairs in the process-wide cache (each pair may fill two
// cells, one per key order); for tests.
size_t CompatCacheSizeForTest();
// Whether the cache holds an answer for the pair in the order of its key.
bool CompatCacheHasForTest(const Type* a, const Type* b);
}  // namespace internal

}  // namespace y42::ydl

#endif  // Y42_YDL_COMPATIBLE_H_
