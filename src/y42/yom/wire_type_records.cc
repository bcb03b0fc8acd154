// The definitions of the schema types declared in wire_type.h.
#include "y42/ydl/record_impl.h"
#include "y42/yom/wire_type.h"

namespace y42::yom {

YDL_DEFINE_NAMED(TypeId);
YDL_DEFINE_NAMED(Version);
YDL_DEFINE_RECORD(wireNamed);
YDL_DEFINE_RECORD(wireEnum);
YDL_DEFINE_RECORD(wireArray);
YDL_DEFINE_RECORD(wireList);
YDL_DEFINE_RECORD(wireSet);
YDL_DEFINE_RECORD(wireMap);
YDL_DEFINE_RECORD(wireField);
YDL_DEFINE_RECORD(wireStruct);
YDL_DEFINE_RECORD(wireUnion);
YDL_DEFINE_RECORD(wireOptional);
YDL_DEFINE_UNION(wireType);

}  // namespace y42::yom
