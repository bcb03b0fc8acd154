#include "y42/yom/init.h"

#include <mutex>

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
    wireByteListType();
    internal::RegisterDumperErrors();
    errEmptyEncoderStack();
    errEntriesMustSetLenHint();
    internal::RegisterEncodeErrors();
    // The record types, the bootstrap tables and their check.
    internal::InitWireTypes();
    internal::RegisterTypeErrors();
    // The dump records' schema types.
    DumpAtomType();
    errEmptyDecoderStack();
    errReadRawBytesAlreadyStarted();
    errReadRawBytesFromNonAny();
  });
}

}  // namespace y42::yom
