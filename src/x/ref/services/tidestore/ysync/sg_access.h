// Checks of a caller, or of this store itself, against a syncgroup's own
// permissions, and the bootstrap that announces a new syncgroup's existing
// rows and collection permissions to the store watcher.
//
//   if (base::Error err = authorizeForTag(ctx, *call.Security(), sg.Spec.Perms, access::Admin))
//     return err;                                     // NoAccess
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_SG_ACCESS_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_SG_ACCESS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/context/context.h"
#include "y42/security/access/types.h"
#include "y42/security/call.h"
#include "y42/services/tidestore/types.h"

namespace y42::rpc {
class ServerCall;
}  // namespace y42::rpc

namespace x::ref::services::tidestore::ysync {

class syncService;

namespace tsapi = ::y42::services::tidestore;
using server::interfaces::GroupId;

// Admits call by the syncgroup's permissions under the call's own method
// tags; a refusal is NoAccess carrying the authorizer's error.
base::Error authorize(const y42::context::Ptr& ctx, const y42::security::Call& call,
                      const server::interfaces::Syncgroup& sg);
// The same under exactly one tag, whatever the method's tags are: the
// public syncgroup methods all carry "Read", while a spec change needs
// "Admin" of the syncgroup.
base::Error authorizeForTag(const y42::context::Ptr& ctx, const y42::security::Call& call,
                            const y42::security::access::Permissions& perms, std::string_view tag);
// Whether perms hold a list under tag that includes the names.
bool isAuthorizedForTag(const y42::security::access::Permissions& perms, std::string_view tag,
                        const std::vector<std::string>& names);
// Whether this process's principal, by the blessings its store holds for
// peers, is in the "Admin" list of perms.
bool syncgroupAdmin(const y42::context::Ptr& ctx, const y42::security::access::Permissions& perms);

// The caller's "Read" on each collection of the list held in st (one not
// held has nothing to share yet); NoAccess otherwise.
base::Error checkCollectionsReadable(const y42::context::Ptr& ctx, const y42::security::Call* sec,
                                     store::StoreReader& st,
                                     const std::vector<tsapi::Id>& collections);
// Records the syncgroup's prefixes and a snapshot operation for every
// existing version entry of its collections, in tx.
base::Error bootstrapSyncgroup(const y42::context::Ptr& ctx, store::watchable::Transaction& tx,
                               const GroupId& gid, const std::vector<tsapi::Id>& collections);

// Mounts this store's sync name under each of the syncgroup's mount tables
// on the server of the call (the first failure is returned and earlier
// names stay; a call without a server, in process, mounts nothing), then
// advertises the store and the syncgroup in the neighbourhood, whose
// failures do not fail the caller.
base::Error advertiseTidestore(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                               syncService& s, const server::interfaces::Syncgroup& sg);

// Admits a peer only when it presents every expected blessing name (an
// empty list admits every peer); otherwise Internal "server blessings
// changed".
class namesAuthorizer final : public y42::security::Authorizer {
 public:
  explicit namesAuthorizer(std::vector<std::string> expNames) : expNames_(std::move(expNames)) {}
  base::Error Authorize(const y42::context::Ptr& ctx,
                        const y42::security::Call& call) const override;

 private:
  const std::vector<std::string> expNames_;
};

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_SG_ACCESS_H_
