// The errors that the RPC client, the RPC server, the ordering and
// authorization of candidate servers raise. The ones with a "{1:}{2:} "
// format have constructors; the others are made where they happen with
// yerror::New(err..., ctx, params), their formats starting at {3}.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_ERRORS_H_
#define X_REF_RUNTIME_INTERNAL_RPC_ERRORS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/security/types.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::rpc {

namespace yerror = ::y42::yerror;
namespace context = ::y42::context;

// Declared with the module's schema.
extern const yerror::ErrorDef<base::Error> errBadRequest;
// The template arguments are suffix, method, the count passed and the count wanted. They must
// match the definition's types exactly, because a differing redeclaration does not compile.
extern const yerror::ErrorDef<std::string, std::string, uint64_t, uint64_t> errBadNumInputArgs;
extern const yerror::ErrorDef<std::string, std::string, uint64_t, base::Error> errBadInputArg;
extern const yerror::ErrorDef<base::Error> errBadBlessings;
extern const yerror::ErrorDef<base::Error> errBadBlessingsCache;
extern const yerror::ErrorDef<uint64_t, base::Error> errBadDischarge;
extern const yerror::ErrorDef<std::string, std::string, base::Error> errBadAuth;
extern const yerror::ErrorDef<base::Error> errTypeFlowFailure;
// The first number is the server-wide limit and the second the limit for one connection. This is
// the only error here defined with RetryBackoff; the others use NoRetry.
extern const yerror::ErrorDef<int64_t, int64_t> errTooManyCalls;
extern const yerror::ErrorDef<> errServerBlessingsWrongPublicKey;
extern const yerror::ErrorDef<> errServerPeersEmpty;
extern const yerror::ErrorDef<> errServerPeersWithPublishing;

// Declared in code. Some identifiers keep their historical misspellings
// (errRemaingStreamResults, errPeerAuthorizedFailed, errNoComaptibleServers):
// they are what peers compare.
extern const yerror::ErrorDef<> errClientCloseAlreadyCalled;
extern const yerror::ErrorDef<> errClientFinishAlreadyCalled;
extern const yerror::ErrorDef<std::string> errNonRootedName;
extern const yerror::ErrorDef<> errInvalidEndpoint;
extern const yerror::ErrorDef<std::string, base::Error> errRequestEncoding;
extern const yerror::ErrorDef<int64_t, base::Error> errArgEncoding;
// The order is got, then want, as in errBadNumInputArgs.
extern const yerror::ErrorDef<uint64_t, uint64_t> errMismatchedResults;
extern const yerror::ErrorDef<uint64_t, base::Error> errResultDecoding;
extern const yerror::ErrorDef<base::Error> errResponseDecoding;
extern const yerror::ErrorDef<> errRemainingStreamResults;
extern const yerror::ErrorDef<base::Error> errBlessingGrant;
extern const yerror::ErrorDef<base::Error> errBlessingAdd;
extern const yerror::ErrorDef<std::string, base::Error> errPeerAuthorizeFailed;
extern const yerror::ErrorDef<std::string, std::string, base::Error> errResponseEncoding;
extern const yerror::ErrorDef<uint64_t, std::string, base::Error> errResultEncoding;
extern const yerror::ErrorDef<std::string> errFailedToResolveToEndpoint;
extern const yerror::ErrorDef<std::string> errUnexpectedSuffix;
// The type does not list the parameters, so this line alone does not show that the message expects
// two values.
extern const yerror::ErrorDef<yerror::AnyParams> errBlessingsNotBound;
extern const yerror::ErrorDef<> errNilObject;
extern const yerror::ErrorDef<std::vector<std::string>, std::string,
                              std::vector<::y42::security::RejectedBlessing>>
    errAuthServerNotAllowed;
extern const yerror::ErrorDef<> errMultipleAuthorizationPolicies;
extern const yerror::ErrorDef<base::Error> errMalformedEndpoint;
extern const yerror::ErrorDef<std::string> errUndesiredProtocol;
extern const yerror::ErrorDef<> errIncompatibleEndpointVersions;
extern const yerror::ErrorDef<> errNoCompatibleServers;

// The helpers from here on fix the parameter names and order for their error, and pass ctx on to
// New unchanged. They only build the error and return it; sending or logging it is left to the
// caller.
inline base::Error newErrBadRequest(const context::Ptr& ctx, const base::Error& err) {
  return errBadRequest.New(ctx, err);
}
// suffix and method are both strings, and the two counts are both uint64_t, so the compiler cannot
// catch a swap within either pair. A swapped pair of counts would turn "called with 3 args, want
// 2" into "called with 2 args, want 3".
inline base::Error newErrBadNumInputArgs(const context::Ptr& ctx, const std::string& suffix,
                                         const std::string& method, uint64_t numCalled,
                                         uint64_t numWanted) {
  return errBadNumInputArgs.New(ctx, suffix, method, numCalled, numWanted);
}
// index is printed as given, with no offset added: passing 0 yields "arg #0". The caller decides
// where counting starts. err is the underlying cause and ends the message.
inline base::Error newErrBadInputArg(const context::Ptr& ctx, const std::string& suffix,
                                     const std::string& method, uint64_t index,
                                     const base::Error& err) {
  return errBadInputArg.New(ctx, suffix, method, index, err);
}
// The message joins suffix and method with a dot, so "a/b" and "Get" read "not authorized to call
// a/b.Get", followed by err as the reason.
inline base::Error newErrBadAuth(const context::Ptr& ctx, const std::string& suffix,
                                 const std::string& method, const base::Error& err) {
  return errBadAuth.New(ctx, suffix, method, err);
}
// err is the reason the type flow could not be built, and it is the error's only parameter.
inline base::Error newErrTypeFlowFailure(const context::Ptr& ctx, const base::Error& err) {
  return errTypeFlowFailure.New(ctx, err);
}
// This error and the next take no parameters, so their text cannot say which server or option
// value was involved; only ctx varies between calls.
inline base::Error newErrServerPeersEmpty(const context::Ptr& ctx) {
  return errServerPeersEmpty.New(ctx);
}
inline base::Error newErrServerPeersWithPublishing(const context::Ptr& ctx) {
  return errServerPeersWithPublishing.New(ctx);
}

// Registers the reserved methods' errors, then these in the module's order;
// idempotent.
void Init();

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_ERRORS_H_
