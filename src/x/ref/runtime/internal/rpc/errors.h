// The errors that the RPC client, the RPC server, the ordering and
// authorization of candidate servers raise. The ones with a "{1:}{2:} "
// format have constructors; the others are made where they happen with
// yerror::New(err..., ctx, params), their formats starting at {3}.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_ERRORS_H_
#define X_REF_RUNTIME_INTERNAL_RPC_ERRORS_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::rpc {

namespace yerror = ::y42::yerror;
namespace context = ::y42::context;

// Declared with the module's schema.
extern const yerror::ErrorDef errBadRequest;
extern const yerror::ErrorDef errBadNumInputArgs;
extern const yerror::ErrorDef errBadInputArg;
extern const yerror::ErrorDef errBadBlessings;
extern const yerror::ErrorDef errBadBlessingsCache;
extern const yerror::ErrorDef errBadDischarge;
extern const yerror::ErrorDef errBadAuth;
extern const yerror::ErrorDef errTypeFlowFailure;
extern const yerror::ErrorDef errServerBlessingsWrongPublicKey;
extern const yerror::ErrorDef errServerPeersEmpty;
extern const yerror::ErrorDef errServerPeersWithPublishing;

// Declared in code. Some identifiers keep their historical misspellings
// (errRemaingStreamResults, errPeerAuthorizedFailed, errNoComaptibleServers):
// they are what peers compare.
extern const yerror::ErrorDef errClientCloseAlreadyCalled;
extern const yerror::ErrorDef errClientFinishAlreadyCalled;
extern const yerror::ErrorDef errNonRootedName;
extern const yerror::ErrorDef errInvalidEndpoint;
extern const yerror::ErrorDef errRequestEncoding;
extern const yerror::ErrorDef errArgEncoding;
extern const yerror::ErrorDef errMismatchedResults;
extern const yerror::ErrorDef errResultDecoding;
extern const yerror::ErrorDef errResponseDecoding;
extern const yerror::ErrorDef errRemainingStreamResults;
extern const yerror::ErrorDef errBlessingGrant;
extern const yerror::ErrorDef errBlessingAdd;
extern const yerror::ErrorDef errPeerAuthorizeFailed;
extern const yerror::ErrorDef errResponseEncoding;
extern const yerror::ErrorDef errResultEncoding;
extern const yerror::ErrorDef errFailedToResolveToEndpoint;
extern const yerror::ErrorDef errUnexpectedSuffix;
extern const yerror::ErrorDef errBlessingsNotBound;
extern const yerror::ErrorDef errNilObject;
extern const yerror::ErrorDef errAuthServerNotAllowed;
extern const yerror::ErrorDef errMultipleAuthorizationPolicies;
extern const yerror::ErrorDef errMalformedEndpoint;
extern const yerror::ErrorDef errUndesiredProtocol;
extern const yerror::ErrorDef errIncompatibleEndpointVersions;
extern const yerror::ErrorDef errNoCompatibleServers;

base::Error newErrBadRequest(const context::Ptr& ctx, const base::Error& err);
base::Error newErrBadNumInputArgs(const context::Ptr& ctx, const std::string& suffix,
                                  const std::string& method, uint64_t numCalled,
                                  uint64_t numWanted);
base::Error newErrBadInputArg(const context::Ptr& ctx, const std::string& suffix,
                              const std::string& method, uint64_t index, const base::Error& err);
base::Error newErrBadAuth(const context::Ptr& ctx, const std::string& suffix,
                          const std::string& method, const base::Error& err);
base::Error newErrTypeFlowFailure(const context::Ptr& ctx, const base::Error& err);
base::Error newErrServerPeersEmpty(const context::Ptr& ctx);
base::Error newErrServerPeersWithPublishing(const context::Ptr& ctx);

// Registers the reserved methods' errors, then these in the module's order;
// idempotent.
void Init();

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_ERRORS_H_
