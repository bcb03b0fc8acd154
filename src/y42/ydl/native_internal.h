// Internal to y42/ydl: what the files of the native binding share. Not for
// use outside the module.
#ifndef Y42_YDL_NATIVE_INTERNAL_H_
#define Y42_YDL_NATIVE_INTERNAL_H_

#include <cstdint>
#include <string_view>
#include <typeindex>

#include "base/error.h"
#include "y42/ydl/reflect.h"
#include "y42/ydl/type.h"

namespace y42::ydl::internal {

// The schema name of the wire error record, whose schema type is the element
// of ErrorType.
inline constexpr std::string_view kWireErrorName = "yx/y42/ydl.WireError";

// The described native type of a std::type_info, or nullptr.
const ReflectType* DescriptorOf(std::type_index ti);
// The described unnamed native form of a shape (kind and parts), or nullptr.
const ReflectType* DescriptorOfShape(ReflectKind kind, const ReflectType* elem,
                                     const ReflectType* key, int64_t len);

// The native type that stands for rt in the schema.
const ReflectType* NormalizeType(const ReflectType* rt);
// Registers rt and every named type it reaches.
base::Error RegisterRecursive(const ReflectType* rt);

// "ydl: RegisterNative must be called to register error<->WireError
// conversions.  Import the "yx/y42/yerror" package in your program."
const base::Error& ErrNoRegisterNativeError();

// Whether a schema type is written and read with one scalar call.
bool IsScalarKind(const Type* tt);

}  // namespace y42::ydl::internal

#endif  // Y42_YDL_NATIVE_INTERNAL_H_
