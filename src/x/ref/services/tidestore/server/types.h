// The database service's own records and the layout of its top-level store
// and data directory.
//
// Records (stored in their one-shot binary encoding):
//   ServiceData    the service's permissions, at "s" of the top-level store
//   DbInfo         where one database's store lives: at "i", 0xFE, EncodeId(id)
//                  while the database exists; at "g", 0xFE, RootDir while its
//                  directory waits to be destroyed
//   DatabaseData   the database's permissions and schema metadata, at "d" of
//                  the database's own store
//
// Data directory R (the RootDir option or a fresh "tidestored-" directory):
//   R/<engine>                 the top-level store
//   R/apps/A/dbs/D             a database's root directory, its store in
//                              R/apps/A/dbs/D/<engine>; A = dirNameFrom(blessing),
//                              D = dirNameFrom(name) + "-" + 64 random hex digits
//   R/apps.corrupt.<time>      R/apps moved aside when the top-level store is corrupt
//   R/blobs                    the sync engine's blob store
//
// A database's records go through: creation begun ("g" entry, no "i"),
// active ("i", no "g"), destruction begun ("g", no "i"), gone (neither).
// Each step is one store write, so a restart finds one of these states and
// the collection of the dead ("g" entries) settles the unfinished ones.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_TYPES_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/server/service_options.h"
#include "x/ref/services/tidestore/store/store.h"
#include "y42/context/context.h"
#include "y42/security/access/types.h"
#include "y42/security/blessing_pattern.h"
#include "y42/services/tidestore/types.h"
#include "y42/ydl/record.h"

namespace x::ref::services::tidestore::server {

namespace access = ::y42::security::access;
namespace tsapi = ::y42::services::tidestore;

struct ServiceData {
  uint64_t Version = 0;  // grows by one with every accepted permission change
  access::Permissions Perms;
  access::Permissions GetPerms() const { return Perms; }
  YDL_RECORD(ServiceData, "yx/x/ref/services/tidestore/server.ServiceData", Version, Perms)
};

struct DbInfo {
  tsapi::Id Id;
  std::string RootDir;  // the database's root directory; its store is RootDir/Engine
  std::string Engine;   // "leveldb" or "memstore"
  YDL_RECORD(DbInfo, "yx/x/ref/services/tidestore/server.DbInfo", Id, RootDir, Engine)
};

struct DatabaseData {
  tsapi::Id Id;
  uint64_t Version = 0;
  access::Permissions Perms;
  std::optional<tsapi::SchemaMetadata> SchemaMetadata;
  access::Permissions GetPerms() const { return Perms; }
  YDL_RECORD(DatabaseData, "yx/x/ref/services/tidestore/server.DatabaseData", Id, Version, Perms,
             SchemaMetadata)
};

// Options of opening or creating one database; never stored.
struct DatabaseOptions {
  std::optional<access::Permissions> Perms;  // required when creating
  std::string RootDir;
  std::string Engine;
};

// Keys of the top-level store.
std::string stKey();                           // "s"
std::string dbInfoStKey(const tsapi::Id& id);  // "i", 0xFE, EncodeId(id)
std::string dbGCKey(std::string_view path);    // "g", 0xFE, path
inline constexpr std::string_view kDbInfoPrefix = "i";
inline constexpr std::string_view kDbGCPrefix = "g";

// The database-info record of id: NoExist naming the key when missing,
// Internal when it does not decode.
base::Result<DbInfo> getDbInfo(const y42::context::Ptr& ctx, store::StoreReader& sntx,
                               const tsapi::Id& id);
base::Error putDbInfo(const y42::context::Ptr& ctx, store::StoreWriter& tx, const DbInfo& info);
base::Error delDbInfo(const y42::context::Ptr& ctx, store::StoreWriter& stw, const tsapi::Id& id);
// The garbage-collection entry of info.RootDir, holding the whole record.
base::Error putDbGCEntry(const y42::context::Ptr& ctx, store::StoreWriter& stw, const DbInfo& info);
base::Error delDbGCEntry(const y42::context::Ptr& ctx, store::StoreWriter& stw, const DbInfo& info);

// A directory name for s: s with every character outside [-a-zA-Z0-9_]
// replaced by one "_" (a character of several UTF-8 bytes, and each byte
// that is not valid UTF-8, counting as one), cut to 32 characters, then "-"
// and the lower-case hex SHA-256 of s itself. 65 to 97 bytes.
std::string dirNameFrom(std::string_view s);

// 64 lower-case hex digits of 32 bytes from the cryptographic random
// source; the plain error "failed to generate suffix: %v" when it fails.
base::Result<std::string> randomHexSuffix();

// Permissions that grant every pattern each of Admin, Read, Write, Debug
// and Resolve; no patterns give empty permissions.
access::Permissions defaultPerms(const std::vector<y42::security::BlessingPattern>& patterns);

// The JSON text of perms, for log lines.
std::string PermsString(const y42::context::Ptr& ctx, const access::Permissions& perms);

// Module start-up: the records and errors of the database service and the
// modules it uses. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::server

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_TYPES_H_
