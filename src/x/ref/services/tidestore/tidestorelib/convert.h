// Conversions between the C records of the exported interface
// (bridge/capi/tidestore_c.h) and the store's native records.
//
// Take* read an input record and release every buffer it points to (array
// buffers after their elements), exactly once, whatever they return: a
// null pointer reads as empty and frees nothing, a negative length reads as
// zero. Put* fill a caller's output record with fresh malloc buffers
// (strings NUL-terminated, never a null pointer). FillError writes the error
// record of a failed call and nothing for success.
//
//   std::string name = TakeString(cName);          // cName.p freed
//   PutString(handle, cBatchHandle);               // the caller frees
//   FillError(err, cErr);
//
// Stateless: any thread may call these at any time.
#ifndef X_REF_SERVICES_TIDESTORE_TIDESTORELIB_CONVERT_H_
#define X_REF_SERVICES_TIDESTORE_TIDESTORELIB_CONVERT_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"
#include "y42/security/access/types.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/types.h"

namespace y42::tidestore {
struct WatchChange;
}  // namespace y42::tidestore

namespace x::ref::services::tidestore::tidestorelib {

namespace tsapi = ::y42::services::tidestore;
using OptionalPermissions = std::optional<y42::security::access::Permissions>;

// A malloc buffer of n bytes (one at least); running out of memory stops
// the process.
void* CAlloc(size_t n);

std::string TakeString(y42_tidestore_String s);
std::string TakeBytes(y42_tidestore_Bytes b);
std::vector<std::string> TakeStrings(y42_tidestore_Strings s);
tsapi::Id TakeId(y42_tidestore_Id id);
std::vector<tsapi::Id> TakeIds(y42_tidestore_Ids ids);
// An empty text gives absent permissions; text that does not parse gives
// BadArg carrying the parser's error (the buffer is freed either way).
base::Result<OptionalPermissions> TakePermissions(y42_tidestore_Permissions p);
// Each element decoded as one complete binary object encoding; the first
// that does not decode gives BadArg naming its position (every buffer is
// freed either way).
base::Result<tsapi::RawValues> TakeRawValues(y42_tidestore_BytesList b);
tsapi::BatchOptions TakeBatchOptions(y42_tidestore_BatchOptions o);
std::vector<tsapi::CollectionRowPattern> TakePatterns(y42_tidestore_CollectionRowPatterns p);
// Every nested buffer is freed, also when the permissions do not parse.
base::Result<tsapi::SyncgroupSpec> TakeSpec(y42_tidestore_SyncgroupSpec s);
tsapi::SyncgroupMemberInfo TakeMemberInfo(y42_tidestore_SyncgroupMemberInfo m);

void PutString(std::string_view s, y42_tidestore_String* out);
void PutBytes(std::string_view b, y42_tidestore_Bytes* out);
void PutStrings(const std::vector<std::string>& s, y42_tidestore_Strings* out);
void PutId(const tsapi::Id& id, y42_tidestore_Id* out);
void PutIds(const std::vector<tsapi::Id>& ids, y42_tidestore_Ids* out);
void PutPermissions(const y42::security::access::Permissions& p, y42_tidestore_Permissions* out);
void PutSpec(const tsapi::SyncgroupSpec& s, y42_tidestore_SyncgroupSpec* out);
void PutMemberInfoMap(const std::map<std::string, tsapi::SyncgroupMemberInfo>& m,
                      y42_tidestore_SyncgroupMemberInfoMap* out);
// The change into a zeroed record; the value's encoding error, with the
// record left holding nothing, when it does not encode.
base::Error PutWatchChange(const y42::tidestore::WatchChange& c, y42_tidestore_WatchChange* out);
// The row into a zeroed record; the encoding error, with nothing held.
base::Error PutKeyValue(const tsapi::KeyValue& kv, y42_tidestore_KeyValue* out);

// Each value's one-shot encoding into a zeroed record; the first encoding
// error, with nothing held.
base::Error PutRawValues(const tsapi::RawValues& values, y42_tidestore_BytesList* out);

// Nothing for no error (or a null record); else id, actionCode, msg and
// stack, an error that is not a framework error as "yx/y42/yerror.Unknown",
// action 0 and an empty stack.
void FillError(const base::Error& err, y42_tidestore_YError* out);

}  // namespace x::ref::services::tidestore::tidestorelib

#endif  // X_REF_SERVICES_TIDESTORE_TIDESTORELIB_CONVERT_H_
