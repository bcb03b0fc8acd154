// What the store's objects use to guard themselves: each keeps its
// permissions inside a record in a store, reads that record in the batch the
// method works in and authorizes the caller against it. Also the text form
// of record versions and the listing of an object's children for glob.
//
//   DatabaseInfo info;                       // a record with GetPerms()
//   if (base::Error err = util::GetWithAuth(ctx, call->Security(), *tx, key, &info)) {
//     return err;                            // NoExist, NoAccess or Internal
//   }
//   base::Error err = util::UpdateWithAuth(ctx, call->Security(), *tx, key, &info, [&] {
//     if (base::Error err = util::CheckVersion(ctx, version, info.Version)) return err;
//     info.Perms = newPerms;
//     ++info.Version;
//     return base::Error();
//   });                                      // durable once tx commits
//
// The routines keep no state: they run inside the caller's snapshot or
// transaction, so a read followed by UpdateWithAuth's write sees one state,
// and a concurrent change to the same record fails the caller's commit with
// ConcurrentTransaction.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_UTIL_UTIL_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_UTIL_UTIL_H_

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/rpc/model.h"
#include "y42/security/access/access.h"
#include "y42/security/call.h"

namespace x::ref::services::tidestore::server::util {

namespace access = ::y42::security::access;

// A record that carries permissions (the service, database and collection
// permissions records), stored in its one-shot binary encoding.
template <typename T>
concept Permser = requires(const T& t) {
  { t.GetPerms() } -> std::convertible_to<access::Permissions>;
};

namespace internal {
// Admits call by perms under the standard access tags, else NoAccess in ctx
// carrying the authorizer's error.
base::Error Authorize(const y42::context::Ptr& ctx, const y42::security::Call& call,
                      access::Permissions perms);
// The same over shared permissions, without a copy; and with the
// permissions authorizer of the standard access tags already made.
base::Error Authorize(const y42::context::Ptr& ctx, const y42::security::Call& call,
                      access::PermissionsPtr perms);
base::Error Authorize(const y42::context::Ptr& ctx, const y42::security::Call& call,
                      const y42::security::Authorizer& authz);
}  // namespace internal

// Reads the record at key into *data, then authorizes call (the security
// view of the server call) by the record's permissions. A missing record is
// NoExist (parameter: the key) before any check; a store failure or a record
// that does not decode is Internal; a refusal is NoAccess.
template <Permser T>
base::Error GetWithAuth(const y42::context::Ptr& ctx, const y42::security::Call& call,
                        store::StoreReader& st, std::string_view key, T* data) {
  if (base::Error err = store::Get(ctx, st, key, data)) return err;
  return internal::Authorize(ctx, call, data->GetPerms());
}

// GetWithAuth through tx, then update (which changes *data), then writes
// *data back at key through tx. A failing update's error comes back
// unchanged and nothing is written; a failed write is Internal.
template <Permser T>
base::Error UpdateWithAuth(const y42::context::Ptr& ctx, const y42::security::Call& call,
                           store::Transaction& tx, std::string_view key, T* data,
                           const std::function<base::Error()>& update) {
  if (base::Error err = GetWithAuth(ctx, call, tx, key, data)) return err;
  if (base::Error err = update()) return err;
  return store::Put(ctx, tx, key, *data);
}

// The same two over an RPC server call: its security view is what is
// authorized.
template <Permser T>
base::Error GetWithAuth(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                        store::StoreReader& st, std::string_view key, T* data) {
  return GetWithAuth(ctx, *call.Security(), st, key, data);
}
template <Permser T>
base::Error UpdateWithAuth(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                           store::Transaction& tx, std::string_view key, T* data,
                           const std::function<base::Error()>& update) {
  return UpdateWithAuth(ctx, *call.Security(), tx, key, data, update);
}

// None gives true; NoExist, NoAccess and NoExistOrNoAccess give false with
// no error; any other error gives false and itself.
base::Result<bool> ErrorToExists(const base::Error& err);

// The decimal text of a record version ("0" for zero).
std::string FormatVersion(uint64_t version);
// An empty presented text always passes; any other must equal
// FormatVersion(actual) exactly ("07" is not 7), else BadVersion in ctx.
base::Error CheckVersion(const y42::context::Ptr& ctx, std::string_view presented, uint64_t actual);

// Where GlobChildren sends: the send stream of a glob-children call, one
// reply per child name or per failure.
class GlobChildrenSender {
 public:
  virtual ~GlobChildrenSender() = default;
  // A name reply: one child's name element.
  virtual base::Error SendName(std::string_view name) = 0;
  // An error reply: the glob error {name, err}.
  virtual base::Error SendError(std::string_view name, const base::Error& err) = 0;
};

// Sends, in key order, the name of every child stored under the store-key
// prefix (one key per child, prefix, 0xFE, ..., the child's name last) that
// the element matches. Only keys whose name begins with the element's fixed
// prefix are scanned. A name travels and is matched in its escaped form
// (y42::tidestore::util::Encode).
//
// A fixed prefix that does not unescape is BadArg in ctx; a failed send ends
// the listing with that send's error. A failing scan is reported as one
// error reply (empty name), whose own send result is ignored, and the call
// succeeds.
base::Error GlobChildren(const y42::context::Ptr& ctx, GlobChildrenSender& sender,
                         const y42::glob::Element& matcher, store::SnapshotOrTransaction& sntx,
                         std::string_view prefix);
// The same, sending to a glob-children call's send stream as name and error
// replies.
base::Error GlobChildren(const y42::context::Ptr& ctx, y42::rpc::GlobChildrenServerCall& call,
                         const y42::glob::Element& matcher, store::SnapshotOrTransaction& sntx,
                         std::string_view prefix);

// The same for children whose names are stored already escaped: the
// encoded Ids of databases ("i", Id) and collections ("c", Id, ""), whose
// text is the very name element that names them. The name is the second
// key part, sent and matched as it is, and the fixed prefix is scanned as
// it is: escaping the stored text again would name another object whenever
// an Id holds a "%". Nothing fails for the prefix.
base::Error GlobEncodedChildren(const y42::context::Ptr& ctx, GlobChildrenSender& sender,
                                const y42::glob::Element& matcher,
                                store::SnapshotOrTransaction& sntx, std::string_view prefix);
base::Error GlobEncodedChildren(const y42::context::Ptr& ctx,
                                y42::rpc::GlobChildrenServerCall& call,
                                const y42::glob::Element& matcher,
                                store::SnapshotOrTransaction& sntx, std::string_view prefix);

}  // namespace x::ref::services::tidestore::server::util

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_UTIL_UTIL_H_
