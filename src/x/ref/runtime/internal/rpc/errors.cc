#include "x/ref/runtime/internal/rpc/errors.h"

#include <mutex>

#include "y42/rpc/reserved/errors.h"

namespace x::ref::runtime::internal::rpc {

#define RPC_ERR(suffix) "yx/x/ref/runtime/internal/rpc" suffix, yerror::NoRetry

const yerror::ErrorDef errBadRequest{RPC_ERR(".badRequest"),
                                     "{1:}{2:} failed to decode request: {3}"};
const yerror::ErrorDef errBadNumInputArgs{
    RPC_ERR(".badNumInputArgs"),
    "{1:}{2:} wrong number of input arguments for {3}.{4} (called with {5} args, want {6})"};
const yerror::ErrorDef errBadInputArg{RPC_ERR(".badInputArg"),
                                      "{1:}{2:} method {3}.{4} has bad arg #{5}: {6}"};
const yerror::ErrorDef errBadBlessings{RPC_ERR(".badBlessings"),
                                       "{1:}{2:} failed to decode blessings: {3}"};
const yerror::ErrorDef errBadBlessingsCache{RPC_ERR(".badBlessingsCache"),
                                            "{1:}{2:} failed to find blessings in cache: {3}"};
const yerror::ErrorDef errBadDischarge{RPC_ERR(".badDischarge"),
                                       "{1:}{2:} failed to decode discharge #{3}: {4}"};
const yerror::ErrorDef errBadAuth{RPC_ERR(".badAuth"),
                                  "{1:}{2:} not authorized to call {3}.{4}: {5}"};
const yerror::ErrorDef errTypeFlowFailure{RPC_ERR(".typeFlowFailure"),
                                          "{1:}{2:} type flow could not be constructed{:3}"};
const yerror::ErrorDef errServerBlessingsWrongPublicKey{
    RPC_ERR(".serverBlessingsWrongPublicKey"),
    "{1:}{2:} server blessings do not match the principals public key"};
const yerror::ErrorDef errServerPeersEmpty{
    RPC_ERR(".serverPeersEmpty"),
    "{1:}{2:} no peers are authorized to communicate with the server"};
const yerror::ErrorDef errServerPeersWithPublishing{
    RPC_ERR(".serverPeersWithPublishing"),
    "{1:}{2:} ServerPeers option is not supported for servers that publish their endpoint at a "
    "mounttable"};

const yerror::ErrorDef errClientCloseAlreadyCalled{RPC_ERR(".errCloseAlreadyCalled"),
                                                   "rpc.Client.Close has already been called"};
const yerror::ErrorDef errClientFinishAlreadyCalled{
    RPC_ERR(".errFinishAlreadyCalled"), "rpc.ClientCall.Finish has already been called"};
const yerror::ErrorDef errNonRootedName{RPC_ERR(".errNonRootedName"),
                                        "{3} does not appear to contain an address"};
const yerror::ErrorDef errInvalidEndpoint{RPC_ERR(".errInvalidEndpoint"),
                                          "failed to parse endpoint"};
const yerror::ErrorDef errRequestEncoding{RPC_ERR(".errRequestEncoding"),
                                          "failed to encode request {3}{:4}"};
const yerror::ErrorDef errArgEncoding{RPC_ERR(".errArgEncoding"), "failed to encode arg #{3}{:4:}"};
const yerror::ErrorDef errMismatchedResults{RPC_ERR(".errMismatchedResults"),
                                            "got {3} results, but want {4}"};
const yerror::ErrorDef errResultDecoding{RPC_ERR(".errResultDecoding"),
                                         "failed to decode result #{3}{:4}"};
const yerror::ErrorDef errResponseDecoding{RPC_ERR(".errResponseDecoding"),
                                           "failed to decode response{:3}"};
const yerror::ErrorDef errRemainingStreamResults{RPC_ERR(".errRemaingStreamResults"),
                                                 "stream closed with remaining stream results"};
const yerror::ErrorDef errBlessingGrant{RPC_ERR(".errBlessingGrant"),
                                        "failed to grant blessing to server with blessings{:3}"};
const yerror::ErrorDef errBlessingAdd{RPC_ERR(".errBlessingAdd"),
                                      "failed to add blessing granted to server{:3}"};
const yerror::ErrorDef errPeerAuthorizeFailed{
    RPC_ERR(".errPeerAuthorizedFailed"), "failed to authorize flow with remote blessings{:3} {:4}"};
const yerror::ErrorDef errResponseEncoding{RPC_ERR(".errResponseEncoding"),
                                           "failed to encode RPC response {3} <-> {4}{:5}"};
const yerror::ErrorDef errResultEncoding{RPC_ERR(".errResultEncoding"),
                                         "failed to encode result #{3} [{4}]{:5}"};
const yerror::ErrorDef errFailedToResolveToEndpoint{RPC_ERR(".errFailedToResolveToEndpoint"),
                                                    "failed to resolve {3} to an endpoint"};
const yerror::ErrorDef errUnexpectedSuffix{
    RPC_ERR(".errUnexpectedSuffix"),
    "suffix {3} was not expected because either server has the option IsLeaf set to true or it "
    "served an object and not a dispatcher"};
const yerror::ErrorDef errBlessingsNotBound{
    RPC_ERR(".errBlessingNotBound"), "blessing granted not bound to this server({3} vs {4})"};
const yerror::ErrorDef errNilObject{RPC_ERR(".errNilObject"), "nil object can't be invoked"};
const yerror::ErrorDef errAuthServerNotAllowed{
    RPC_ERR(".errAuthServerNotAllowed"),
    "server blessings {3} do not match any allowed server patterns {4}{:5}"};
const yerror::ErrorDef errMultipleAuthorizationPolicies{
    RPC_ERR(".errMultipleAuthorizationPolicies"),
    "at most one ServerAuthorizer option can be provided"};
const yerror::ErrorDef errMalformedEndpoint{RPC_ERR(".errMalformedEndpoint"),
                                            "malformed endpoint{:3}"};
const yerror::ErrorDef errUndesiredProtocol{RPC_ERR(".errUndesiredProtocol"),
                                            "undesired protocol{:3}"};
const yerror::ErrorDef errIncompatibleEndpointVersions{RPC_ERR(".errIncompatibleEndpointVersions"),
                                                       "incompatible endpoint versions{:3}"};
const yerror::ErrorDef errNoCompatibleServers{RPC_ERR(".errNoComaptibleServers"),
                                              "failed to find any compatible servers{:3}"};
#undef RPC_ERR

base::Error newErrBadRequest(const context::Ptr& ctx, const base::Error& err) {
  return yerror::New(errBadRequest, ctx, err);
}
base::Error newErrBadNumInputArgs(const context::Ptr& ctx, const std::string& suffix,
                                  const std::string& method, uint64_t numCalled,
                                  uint64_t numWanted) {
  return yerror::New(errBadNumInputArgs, ctx, suffix, method, numCalled, numWanted);
}
base::Error newErrBadInputArg(const context::Ptr& ctx, const std::string& suffix,
                              const std::string& method, uint64_t index, const base::Error& err) {
  return yerror::New(errBadInputArg, ctx, suffix, method, index, err);
}
base::Error newErrBadAuth(const context::Ptr& ctx, const std::string& suffix,
                          const std::string& method, const base::Error& err) {
  return yerror::New(errBadAuth, ctx, suffix, method, err);
}
base::Error newErrTypeFlowFailure(const context::Ptr& ctx, const base::Error& err) {
  return yerror::New(errTypeFlowFailure, ctx, err);
}
base::Error newErrServerPeersEmpty(const context::Ptr& ctx) {
  return yerror::New(errServerPeersEmpty, ctx);
}
base::Error newErrServerPeersWithPublishing(const context::Ptr& ctx) {
  return yerror::New(errServerPeersWithPublishing, ctx);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::y42::rpc::reserved::Init();
    // Client, schema, server, server authorizer, candidate ordering.
    yerror::RegisterAll({&errClientCloseAlreadyCalled, &errClientFinishAlreadyCalled,
                         &errNonRootedName, &errInvalidEndpoint, &errRequestEncoding,
                         &errArgEncoding, &errMismatchedResults, &errResultDecoding,
                         &errResponseDecoding, &errRemainingStreamResults, &errBlessingGrant,
                         &errBlessingAdd, &errPeerAuthorizeFailed});
    yerror::RegisterAll({&errBadRequest, &errBadNumInputArgs, &errBadInputArg, &errBadBlessings,
                         &errBadBlessingsCache, &errBadDischarge, &errBadAuth, &errTypeFlowFailure,
                         &errServerBlessingsWrongPublicKey, &errServerPeersEmpty,
                         &errServerPeersWithPublishing});
    yerror::RegisterAll({&errResponseEncoding, &errResultEncoding, &errFailedToResolveToEndpoint,
                         &errUnexpectedSuffix, &errBlessingsNotBound, &errNilObject,
                         &errAuthServerNotAllowed, &errMultipleAuthorizationPolicies,
                         &errMalformedEndpoint, &errUndesiredProtocol,
                         &errIncompatibleEndpointVersions, &errNoCompatibleServers});
  });
}

}  // namespace x::ref::runtime::internal::rpc
