// The database interface and its managers (database.h), defined once.
#include "y42/services/tidestore/database.h"

#include "y42/rpc/interface_impl.h"

namespace y42::services::tidestore {

// Each line takes the same table as the matching YRPC_INTERFACE in database.h, so an edit to a
// table reaches both; a new interface needs a line here as well as there.
YRPC_DEFINE_INTERFACE(DatabaseWatcher, Y42_TIDESTORE_DATABASE_WATCHER);
YRPC_DEFINE_INTERFACE(SyncgroupManager, Y42_TIDESTORE_SYNCGROUP_MANAGER);
YRPC_DEFINE_INTERFACE(BlobManager, Y42_TIDESTORE_BLOB_MANAGER);
YRPC_DEFINE_INTERFACE(SchemaManager, Y42_TIDESTORE_SCHEMA_MANAGER);
YRPC_DEFINE_INTERFACE(ConflictManager, Y42_TIDESTORE_CONFLICT_MANAGER);
YRPC_DEFINE_INTERFACE(Database, Y42_TIDESTORE_DATABASE);

}  // namespace y42::services::tidestore
