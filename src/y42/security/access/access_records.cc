// The definitions of the schema types declared in types.h.
#include "y42/security/access/types.h"
#include "y42/ydl/record_impl.h"

namespace y42::security::access {

const Tag Admin{"Admin"};
const Tag Read{"Read"};
const Tag Write{"Write"};
const Tag Debug{"Debug"};
const Tag Resolve{"Resolve"};

YDL_DEFINE_NAMED(Tag);
YDL_DEFINE_RECORD(AccessList);
YDL_DEFINE_NAMED(Permissions);

}  // namespace y42::security::access
