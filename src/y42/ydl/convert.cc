#include "y42/ydl/convert.h"

#include <utility>

namespace y42::ydl {

base::Error ConvertReflect(ReflectValue dst, ReflectValue src) {
  return ConvertPipe([&](Encoder& enc) { return WriteReflect(enc, src); },
                     [&](Decoder& dec) { return ReadReflect(dec, dst); });
}

base::Result<Value> ValueFromReflect(ReflectValue rv) {
  if (!rv.IsValid()) return ZeroValue(AnyType());
  // An empty cell takes the type of what arrives.
  Value cell;
  if (auto err = ConvertReflect(ReflectValue::Of(cell), rv)) return err;
  return cell;
}

}  // namespace y42::ydl
