// The definitions of the schema types declared in dump.h.
#include "y42/ydl/record_impl.h"
#include "y42/yom/dump.h"

namespace y42::yom {

YDL_DEFINE_ENUM(ControlKind);
YDL_DEFINE_ENUM(DumpKind);
YDL_DEFINE_UNION(Primitive);
YDL_DEFINE_RECORD(DumpAtom);

}  // namespace y42::yom
