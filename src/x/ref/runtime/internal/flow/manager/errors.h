// The connection manager's errors, and the peer authorizer that restricts a
// manager's dials to its authorized peers.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_ERRORS_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_ERRORS_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/security/types.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::manager {

namespace yerror = ::y42::yerror;
namespace context = ::y42::context;

extern const yerror::ErrorDef<std::string> ErrUnknownProtocol;  // protocol name
extern const yerror::ErrorDef<> ErrManagerClosed;
extern const yerror::ErrorDef<base::Error> ErrAcceptFailed;  // cause
extern const yerror::ErrorDef<> ErrCacheClosed;
extern const yerror::ErrorDef<> ErrConnKilledToFreeResources;
extern const yerror::ErrorDef<std::string> ErrInvalidProxyResponse;  // message type
extern const yerror::ErrorDef<> ErrManagerDialingSelf;               // registered only
extern const yerror::ErrorDef<> ErrListeningWithNullRid;
extern const yerror::ErrorDef<std::string> ErrProxyResponse;  // the proxy's error text
// Peer names, rejected blessings, cause.
extern const yerror::ErrorDef<std::vector<std::string>,
                              std::vector<::y42::security::RejectedBlessing>, base::Error>
    ErrNoBlessingsForPeer;
extern const yerror::ErrorDef<std::string> ErrConnNotInCache;  // remote endpoint text

base::Error NewErrUnknownProtocol(const context::Ptr& ctx, const std::string& protocol);
base::Error NewErrManagerClosed(const context::Ptr& ctx);
base::Error NewErrAcceptFailed(const context::Ptr& ctx, const base::Error& err);
base::Error NewErrCacheClosed(const context::Ptr& ctx);
base::Error NewErrConnKilledToFreeResources(const context::Ptr& ctx);
base::Error NewErrInvalidProxyResponse(const context::Ptr& ctx, const std::string& typ);
base::Error NewErrListeningWithNullRid(const context::Ptr& ctx);
base::Error NewErrProxyResponse(const context::Ptr& ctx, const std::string& msg);
base::Error NewErrNoBlessingsForPeer(const context::Ptr& ctx,
                                     const std::vector<std::string>& peerNames,
                                     const std::vector<::y42::security::RejectedBlessing>& rejected,
                                     const base::Error& err);
base::Error NewErrConnNotInCache(const context::Ptr& ctx, const std::string& remote);

// Registers the module's errors (their English formats also for "en") and
// what they build on; idempotent.
void Init();

}  // namespace x::ref::runtime::internal::flow::manager

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_ERRORS_H_
