// The store's one name record, Id, in a records-only header apart from the
// rest of the schema (types.h, which includes it and whose Init registers
// it), for the layers that only name databases, collections and syncgroups.
#ifndef Y42_SERVICES_TIDESTORE_ID_H_
#define Y42_SERVICES_TIDESTORE_ID_H_

#include <string>

#include "y42/ydl/record.h"

namespace y42::services::tidestore {

// The name of a database, collection or syncgroup; its text form and rules
// are in y42/tidestore/util.
struct Id {
  std::string Blessing;
  std::string Name;
  YDL_RECORD(Id, "yx/y42/services/tidestore.Id", Blessing, Name)
};

}  // namespace y42::services::tidestore

#endif  // Y42_SERVICES_TIDESTORE_ID_H_
