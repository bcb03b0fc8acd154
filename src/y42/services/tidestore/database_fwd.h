// Forward declarations of the database interface's records and of the
// resolver's stream (database.h), for a header that names them in
// declarations or holds them by pointer only. The alias is the one
// database.h declares; a file that includes both sees the same type.
#ifndef Y42_SERVICES_TIDESTORE_DATABASE_FWD_H_
#define Y42_SERVICES_TIDESTORE_DATABASE_FWD_H_

namespace y42::rpc {

template <typename S, typename R>
class TypedServerStream;

}  // namespace y42::rpc

namespace y42::services::tidestore {

struct ConflictInfo;
struct ResolutionInfo;
struct SchemaMetadata;

using ConflictManagerStartConflictResolverServerStream =
    rpc::TypedServerStream<ConflictInfo, ResolutionInfo>;

}  // namespace y42::services::tidestore

#endif  // Y42_SERVICES_TIDESTORE_DATABASE_FWD_H_
