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

#include "base/error.h"
#include "base/fatal.h"
#include "base/fmt.h"
#include "base/result.h"
#include "y42/ydl/native.h"
#include "y42/ydl/pipe.h"
#include "y42/ydl/reflect.h"
#include "y42/ydl/value.h"

namespace y42::ydl {

// Converts src into *dst.
template <typename Dst, typename Src>
base::Error Convert(Dst* dst, const Src& src) {
  return ConvertPipe([&](Encoder& enc) { return Write(enc, src); },
                     [&](Decoder& dec) { return Read(dec, dst); });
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
