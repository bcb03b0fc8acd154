#include "y42/yom/init.h"

#include <mutex>

#include "y42/ydl/native.h"
#include "y42/ydl/type.h"
#include "y42/ydlroot/math/complex_types.h"
#include "y42/ydlroot/signature/signature.h"
#include "y42/ydlroot/time/time_types.h"
#include "y42/ydlroot/ydltool/config.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/dump.h"
#include "y42/yom/errors.h"
#include "y42/yom/wire_type.h"

namespace y42::yom {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ydl::Init();
    yerror::Init();
    // The standard schema root: complex numbers, signatures, time, tool
    // configuration.
    ydlroot::math::Init();
    ydlroot::signature::Init();
    ydlroot::time::Init();
    ydlroot::ydltool::Init();
    internal::RegisterWireErrors();
    ydl::ByteListType();
    internal::RegisterDumperErrors();
    errEmptyEncoderStack();
    errEntriesMustSetLenHint();
    internal::RegisterEncodeErrors();
    internal::RegisterTypeErrors();
    // The module's schema types, so that a decoder meeting their names makes
    // them natively.
    ydl::Register<ControlKind>();
    ydl::Register<Primitive>();
    ydl::Register<DumpKind>();
    ydl::Register<DumpAtom>();
    ydl::Register<Version>();
    ydl::Register<TypeId>();
    ydl::Register<wireNamed>();
    ydl::Register<wireEnum>();
    ydl::Register<wireArray>();
    ydl::Register<wireList>();
    ydl::Register<wireSet>();
    ydl::Register<wireMap>();
    ydl::Register<wireField>();
    ydl::Register<wireStruct>();
    ydl::Register<wireUnion>();
    ydl::Register<wireOptional>();
    ydl::Register<wireType>();
    errEmptyDecoderStack();
    errReadRawBytesAlreadyStarted();
    errReadRawBytesFromNonAny();
    // The record types, their check against the union and the bootstrap
    // tables.
    internal::InitWireTypes();
  });
}

}  // namespace y42::yom
