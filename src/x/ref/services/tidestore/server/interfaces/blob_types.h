// The sync schema's blob records: a blob's ownership shares per syncgroup,
// its location hints (signpost), a device's blob priority in one syncgroup,
// and the chunk records of the incremental transfer. The local blob store
// keeps the first three; the rest of the sync schema is in types.h.
//
//   interfaces::Init();
//   interfaces::Signpost sp;
//   sp.Locations["a1b2"] = {.WhenSeen = base::Now(), .IsServer = true};
//   sp.SgIds.insert(interfaces::GroupId("Zm9v..."));
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_BLOB_TYPES_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_BLOB_TYPES_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/time.h"
#include "x/ref/services/tidestore/watchable/sync_ops_types.h"
#include "y42/ydl/record.h"

namespace x::ref::services::tidestore::server::interfaces {

// A syncgroup's internal identifier (43 characters of unpadded base64 when
// the system makes it; a peer may send any text). The storage engine's sync
// operations declared it first, under this schema's name.
using GroupId = watchable::GroupId;

// A device's standing within one syncgroup as a keeper of blobs.
struct SgPriority {
  int32_t DevType = 0;    // 0: a server device
  float Distance = 0;     // estimated syncs away from a server
  base::Time ServerTime;  // last sync with a server, as far as known
  YDL_RECORD(SgPriority, "yx/x/ref/services/tidestore/server/interfaces.SgPriority", DevType,
             Distance, ServerTime)
};

// A device's priorities, per syncgroup.
class SgPriorities : public std::map<GroupId, SgPriority> {
 public:
  using std::map<GroupId, SgPriority>::map;
  YDL_NAMED(SgPriorities, "yx/x/ref/services/tidestore/server/interfaces.SgPriorities",
            std::map<GroupId, SgPriority>)
};

// Ownership shares of one blob, per syncgroup.
class BlobSharesBySyncgroup : public std::map<GroupId, int32_t> {
 public:
  using std::map<GroupId, int32_t>::map;
  YDL_NAMED(BlobSharesBySyncgroup,
            "yx/x/ref/services/tidestore/server/interfaces.BlobSharesBySyncgroup",
            std::map<GroupId, int32_t>)
};

// One hint of where a blob may be found.
struct LocationData {
  base::Time WhenSeen;
  bool IsProxy = false;
  bool IsServer = false;
  YDL_RECORD(LocationData, "yx/x/ref/services/tidestore/server/interfaces.LocationData", WhenSeen,
             IsProxy, IsServer)
};

// Peer sync name to its hint.
class PeerToLocationDataMap : public std::map<std::string, LocationData> {
 public:
  using std::map<std::string, LocationData>::map;
  YDL_NAMED(PeerToLocationDataMap,
            "yx/x/ref/services/tidestore/server/interfaces.PeerToLocationDataMap",
            std::map<std::string, LocationData>)
};

// The location hints of one blob.
struct Signpost {
  PeerToLocationDataMap Locations;
  std::set<GroupId> SgIds;
  YDL_RECORD(Signpost, "yx/x/ref/services/tidestore/server/interfaces.Signpost", Locations, SgIds)
};

// The name of one chunk of a blob: its content hash.
struct ChunkHash {
  y42::ydl::Bytes Hash;
  YDL_RECORD(ChunkHash, "yx/x/ref/services/tidestore/server/interfaces.ChunkHash", Hash)
};

// The content of one chunk.
struct ChunkData {
  y42::ydl::Bytes Data;
  YDL_RECORD(ChunkData, "yx/x/ref/services/tidestore/server/interfaces.ChunkData", Data)
};

// Registers the module's errors, its records (here and in types.h) and
// CollectionPerms (collection_perms.h), and builds the Sync interface's
// description. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::server::interfaces

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_BLOB_TYPES_H_
