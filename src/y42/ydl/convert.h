// ydl::Convert turns a value of one type into a target of another, compatible
// type (compatible.h), through the conversion pipe (pipe.h): the source's
// writer feeds the target's reader.
//
//   int64_t n = 300;
//   uint16_t small = 0;
//   base::Error err = ydl::Convert(&small, n);          // small == 300
//   std::vector<double> d;
//   err = ydl::Convert(&d, std::vector<int8_t>{1, 2});   // {1.0, 2.0}
//   ydl::Value v = ydl::ValueOf(point);                  // the dynamic form
//
// The source is anything Write accepts (a native value, a base::Any, a
// ydl::Value); the target anything Read accepts (native.h). A target Value
// with no type (default-constructed) takes the source's type. Numbers cross
// into another kind or width only when they survive exactly: 2^53 converts
// into a double and 2^53+1 fails; 3.0 converts into an int32_t and 3.5 fails.
// The result is the first error that either side recorded. Convert runs on
// the caller's thread and starts no task.
#ifndef Y42_YDL_CONVERT_H_
#define Y42_YDL_CONVERT_H_

#include <cstdint>
#include <optional>
#include <type_traits>

#include "base/error.h"
#include "base/fatal.h"
#include "base/fmt.h"
#include "base/result.h"
#include "y42/ydl/native.h"
#include "y42/ydl/number_rule.h"
#include "y42/ydl/pipe.h"
#include "y42/ydl/reflect.h"
#include "y42/ydl/value.h"

namespace y42::ydl {

namespace internal {

// The native types of the number kinds.
template <typename T>
inline constexpr bool kIsNumber =
    std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, uint64_t> || std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
    std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, float> ||
    std::is_same_v<T, double>;

// One number into another, as the pipe converts it: the number rule, and on a
// loss the pipe's message, with the source's type and its value in its kind.
template <typename Dst, typename Src>
base::Error ConvertNumber(Dst* dst, Src src) {
  constexpr int kBits = static_cast<int>(sizeof(Dst) * 8);
  auto from = [](auto from_uint, auto from_int, auto from_float, Src x) {
    if constexpr (std::is_floating_point_v<Src>) {
      return from_float(static_cast<double>(x), kBits);
    } else if constexpr (std::is_unsigned_v<Src>) {
      return from_uint(static_cast<uint64_t>(x), kBits);
    } else {
      return from_int(static_cast<int64_t>(x), kBits);
    }
  };
  auto held = [](Src x) {
    if constexpr (std::is_floating_point_v<Src>) {
      return static_cast<double>(x);
    } else if constexpr (std::is_unsigned_v<Src>) {
      return static_cast<uint64_t>(x);
    } else {
      return static_cast<int64_t>(x);
    }
  };
  const char* target;
  bool ok;
  if constexpr (std::is_floating_point_v<Dst>) {
    target = "float";
    std::optional<double> r =
        from(FloatFromUint, FloatFromInt,
             std::is_same_v<Src, float> ? FloatFromFloat32 : FloatFromFloat, src);
    ok = r.has_value();
    if (ok) *dst = static_cast<Dst>(*r);
  } else if constexpr (std::is_unsigned_v<Dst>) {
    target = "uint";
    std::optional<uint64_t> r = from(UintFromUint, UintFromInt, UintFromFloat, src);
    ok = r.has_value();
    if (ok) *dst = static_cast<Dst>(*r);
  } else {
    target = "int";
    std::optional<int64_t> r = from(IntFromUint, IntFromInt, IntFromFloat, src);
    ok = r.has_value();
    if (ok) *dst = static_cast<Dst>(*r);
  }
  if (ok) return base::Error();
  return base::Errorf("ydl: conversion from %v into %s%d loses precision: %v", TypeOf<Src>(),
                      target, kBits, held(src));
}

}  // namespace internal

// Converts src into *dst. A number into a number takes a direct path with
// the pipe's outcome.
template <typename Dst, typename Src>
base::Error Convert(Dst* dst, const Src& src) {
  if constexpr (internal::kIsNumber<Dst> && internal::kIsNumber<Src>) {
    return internal::ConvertNumber(dst, src);
  } else {
    return ConvertPipe([&](Encoder& enc) { return Write(enc, src); },
                       [&](Decoder& dec) { return Read(dec, dst); });
  }
}

// The same over two handles (dst must be settable).
base::Error ConvertReflect(ReflectValue dst, ReflectValue src);

// The dynamic value equivalent to a native value held by a handle; an empty
// handle gives the nil value of type any.
base::Result<Value> ValueFromReflect(ReflectValue rv);

// The dynamic value equivalent to a native value. A value that cannot be
// converted is a programming error that stops the process.
template <typename T>
Value ValueOf(const T& v) {
  base::Result<Value> r = ValueFromReflect(ReflectValue::Of(v));
  if (!r.ok()) base::Fatal(r.error().ToString());
  return std::move(*r);
}

}  // namespace y42::ydl

#endif  // Y42_YDL_CONVERT_H_
