// The definitions of the records of native_testdata.h, once for the test
// binary that uses them.
#include "y42/ydl/native_testdata.h"

#include "y42/ydl/record_impl.h"

namespace y42::ydl::testdata {

YDL_DEFINE_ENUM(Color);
YDL_DEFINE_RECORD(Inner);
YDL_DEFINE_UNION(Shape);
YDL_DEFINE_RECORD(All);
YDL_DEFINE_RECORD(Node);
YDL_DEFINE_RECORD(Special);
YDL_DEFINE_NAMED(Id);
YDL_DEFINE_NAMED(Names);
YDL_DEFINE_NAMED(Level);
YDL_DEFINE_NAMED(Label);
YDL_DEFINE_RECORD(NamedFields);
YDL_DEFINE_RECORD(Anon);

}  // namespace y42::ydl::testdata
