// The definitions of the schema types declared in config.h.
#include "y42/ydl/record_impl.h"
#include "y42/ydlroot/ydltool/config.h"

namespace y42::ydlroot::ydltool {

YDL_DEFINE_ENUM(GenLanguage);
YDL_DEFINE_ENUM(GenKind);
YDL_DEFINE_ENUM(GenZeroMode);
YDL_DEFINE_RECORD(GenZero);
YDL_DEFINE_RECORD(GenImport);
YDL_DEFINE_RECORD(GenType);
YDL_DEFINE_RECORD(PrimaryConfig);
YDL_DEFINE_RECORD(JavaConfig);
YDL_DEFINE_RECORD(WebConfig);
YDL_DEFINE_RECORD(MobileConfig);
YDL_DEFINE_RECORD(Config);

}  // namespace y42::ydlroot::ydltool
