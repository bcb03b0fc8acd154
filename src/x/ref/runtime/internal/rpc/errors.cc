/*
 * Gives each error that the header declares extern its single definition: a package and
 * identifier, a retry action, and a message template filled from the error's typed parameters.
 * Slots {1} and {2} come ahead of those parameters, so an ErrorDef's first template argument lands
 * in {3}, its second in {4}, and so on. Init then passes the address of each definition to the
 * yerror registry, once the packages it builds on have registered theirs. Adding an error
 * therefore takes three matching edits: the extern declaration, the definition here and an entry
 * in one of Init's lists.
 */
#include "x/ref/runtime/internal/rpc/errors.h"

#include <mutex>

#include "y42/rpc/errors.h"
#include "y42/rpc/reserved/errors.h"
#include "y42/security/access/access.h"

namespace x::ref::runtime::internal::rpc {

// Each definition below passes this package, so editing the path changes all of them at once.
// Being constexpr, it is ready before the definitions that use it are constructed at startup.
constexpr yerror::Package kPkg{"yx/x/ref/runtime/internal/rpc"};
// A const at namespace scope is normally private to its source file. The extern declaration in the
// header, seen first, gives this and the definitions below external linkage, so a definition
// without one could not be reached from other files.
const yerror::ErrorDef<base::Error> errBadRequest{kPkg, "badRequest", yerror::NoRetry,
                                                  "{1:}{2:} failed to decode request: {3}"};
// The four parameters fill {3} to {6} in order. With "a/b", "Get", 3 and 2 the text ends "wrong
// number of input arguments for a/b.Get (called with 3 args, want 2)".
const yerror::ErrorDef<std::string, std::string, uint64_t, uint64_t> errBadNumInputArgs{
    kPkg, "badNumInputArgs", yerror::NoRetry,
    "{1:}{2:} wrong number of input arguments for {3}.{4} (called with {5} args, want {6})"};
const yerror::ErrorDef<std::string, std::string, uint64_t, base::Error> errBadInputArg{
    kPkg, "badInputArg", yerror::NoRetry, "{1:}{2:} method {3}.{4} has bad arg #{5}: {6}"};
const yerror::ErrorDef<base::Error> errBadBlessings{kPkg, "badBlessings", yerror::NoRetry,
                                                    "{1:}{2:} failed to decode blessings: {3}"};
const yerror::ErrorDef<base::Error> errBadBlessingsCache{
    kPkg, "badBlessingsCache", yerror::NoRetry, "{1:}{2:} failed to find blessings in cache: {3}"};
// The discharge's number comes before the cause, so the cause lands in {4} here, not in {3} as in
// the two blessings errors above.
const yerror::ErrorDef<uint64_t, base::Error> errBadDischarge{
    kPkg, "badDischarge", yerror::NoRetry, "{1:}{2:} failed to decode discharge #{3}: {4}"};
const yerror::ErrorDef<std::string, std::string, base::Error> errBadAuth{
    kPkg, "badAuth", yerror::NoRetry, "{1:}{2:} not authorized to call {3}.{4}: {5}"};
const yerror::ErrorDef<base::Error> errTypeFlowFailure{
    kPkg, "typeFlowFailure", yerror::NoRetry, "{1:}{2:} type flow could not be constructed{:3}"};
// A server at its CallBudget; the caller may try again later.
const yerror::ErrorDef<int64_t, int64_t> errTooManyCalls{
    kPkg, "tooManyCalls", yerror::RetryBackoff,
    "{1:}{2:} too many calls: the server serves {3} at once, {4} of one connection"};
const yerror::ErrorDef<> errServerBlessingsWrongPublicKey{
    kPkg, "serverBlessingsWrongPublicKey", yerror::NoRetry,
    "{1:}{2:} server blessings do not match the principals public key"};
const yerror::ErrorDef<> errServerPeersEmpty{
    kPkg, "serverPeersEmpty", yerror::NoRetry,
    "{1:}{2:} no peers are authorized to communicate with the server"};
const yerror::ErrorDef<> errServerPeersWithPublishing{
    kPkg, "serverPeersWithPublishing", yerror::NoRetry,
    "{1:}{2:} ServerPeers option is not supported for servers that publish their endpoint at a "
    "mounttable"};

// The identifier string is separate from the C++ name, and here it lacks the "Client" part.
// Renaming the variable leaves the identifier alone, whereas editing the string changes what peers
// compare.
const yerror::ErrorDef<> errClientCloseAlreadyCalled{kPkg, "errCloseAlreadyCalled", yerror::NoRetry,
                                                     "rpc.Client.Close has already been called"};
const yerror::ErrorDef<> errClientFinishAlreadyCalled{
    kPkg, "errFinishAlreadyCalled", yerror::NoRetry,
    "rpc.ClientCall.Finish has already been called"};
const yerror::ErrorDef<std::string> errNonRootedName{kPkg, "errNonRootedName", yerror::NoRetry,
                                                     "{3} does not appear to contain an address"};
const yerror::ErrorDef<> errInvalidEndpoint{kPkg, "errInvalidEndpoint", yerror::NoRetry,
                                            "failed to parse endpoint"};
const yerror::ErrorDef<std::string, base::Error> errRequestEncoding{
    kPkg, "errRequestEncoding", yerror::NoRetry, "failed to encode request {3}{:4}"};
// The argument number is signed here, while the result errors below take uint64_t, so the
// parameter types differ between the two directions.
const yerror::ErrorDef<int64_t, base::Error> errArgEncoding{kPkg, "errArgEncoding", yerror::NoRetry,
                                                            "failed to encode arg #{3}{:4:}"};
// The received count goes first and the wanted count second: 1 and 2 give "got 1 results, but want
// 2". Both have the same type, so swapping them still compiles.
const yerror::ErrorDef<uint64_t, uint64_t> errMismatchedResults{
    kPkg, "errMismatchedResults", yerror::NoRetry, "got {3} results, but want {4}"};
const yerror::ErrorDef<uint64_t, base::Error> errResultDecoding{
    kPkg, "errResultDecoding", yerror::NoRetry, "failed to decode result #{3}{:4}"};
const yerror::ErrorDef<base::Error> errResponseDecoding{
    kPkg, "errResponseDecoding", yerror::NoRetry, "failed to decode response{:3}"};
const yerror::ErrorDef<> errRemainingStreamResults{kPkg, "errRemaingStreamResults", yerror::NoRetry,
                                                   "stream closed with remaining stream results"};
const yerror::ErrorDef<base::Error> errBlessingGrant{
    kPkg, "errBlessingGrant", yerror::NoRetry,
    "failed to grant blessing to server with blessings{:3}"};
const yerror::ErrorDef<base::Error> errBlessingAdd{kPkg, "errBlessingAdd", yerror::NoRetry,
                                                   "failed to add blessing granted to server{:3}"};
const yerror::ErrorDef<std::string, base::Error> errPeerAuthorizeFailed{
    kPkg, "errPeerAuthorizedFailed", yerror::NoRetry,
    "failed to authorize flow with remote blessings{:3} {:4}"};
const yerror::ErrorDef<std::string, std::string, base::Error> errResponseEncoding{
    kPkg, "errResponseEncoding", yerror::NoRetry, "failed to encode RPC response {3} <-> {4}{:5}"};
// The parameters are the result's number, a string shown in brackets, and the cause: 0 and "int"
// begin the text with "failed to encode result #0 [int]".
const yerror::ErrorDef<uint64_t, std::string, base::Error> errResultEncoding{
    kPkg, "errResultEncoding", yerror::NoRetry, "failed to encode result #{3} [{4}]{:5}"};
const yerror::ErrorDef<std::string> errFailedToResolveToEndpoint{
    kPkg, "errFailedToResolveToEndpoint", yerror::NoRetry, "failed to resolve {3} to an endpoint"};
const yerror::ErrorDef<std::string> errUnexpectedSuffix{
    kPkg, "errUnexpectedSuffix", yerror::NoRetry,
    "suffix {3} was not expected because either server has the option IsLeaf set to true or it "
    "served an object and not a dispatcher"};
// AnyParams does not spell out the parameters as the other definitions do, so the template is the
// guide: it reads two values, {3} and {4}.
const yerror::ErrorDef<yerror::AnyParams> errBlessingsNotBound{
    kPkg, "errBlessingNotBound", yerror::NoRetry,
    "blessing granted not bound to this server({3} vs {4})"};
const yerror::ErrorDef<> errNilObject{kPkg, "errNilObject", yerror::NoRetry,
                                      "nil object can't be invoked"};
// The two lists have different element types: {3} takes plain strings and {5} takes
// RejectedBlessing values. The allowed patterns between them are a single string, so several
// patterns must be joined before the error is made.
const yerror::ErrorDef<std::vector<std::string>, std::string,
                       std::vector<::y42::security::RejectedBlessing>>
    errAuthServerNotAllowed{
        kPkg, "errAuthServerNotAllowed", yerror::NoRetry,
        "server blessings {3} do not match any allowed server patterns {4}{:5}"};
const yerror::ErrorDef<> errMultipleAuthorizationPolicies{
    kPkg, "errMultipleAuthorizationPolicies", yerror::NoRetry,
    "at most one ServerAuthorizer option can be provided"};
const yerror::ErrorDef<base::Error> errMalformedEndpoint{kPkg, "errMalformedEndpoint",
                                                         yerror::NoRetry, "malformed endpoint{:3}"};
const yerror::ErrorDef<std::string> errUndesiredProtocol{kPkg, "errUndesiredProtocol",
                                                         yerror::NoRetry, "undesired protocol{:3}"};
const yerror::ErrorDef<> errIncompatibleEndpointVersions{
    kPkg, "errIncompatibleEndpointVersions", yerror::NoRetry, "incompatible endpoint versions{:3}"};
const yerror::ErrorDef<> errNoCompatibleServers{kPkg, "errNoComaptibleServers", yerror::NoRetry,
                                                "failed to find any compatible servers{:3}"};

void Init() {
  // The flag is a function-local static shared by all callers. Concurrent callers wait in
  // call_once until the first has finished, so Init returns only when registration is complete.
  // The lambda must not lead back into Init, since that would wait on itself.
  static std::once_flag once;
  std::call_once(once, [] {
    // The reserved methods' signature, glob replies and access tags.
    ::y42::rpc::Init();
    ::y42::security::access::Init();
    ::y42::rpc::reserved::Init();
    // Client, schema, server, server authorizer, candidate ordering.
    yerror::RegisterAll({&errClientCloseAlreadyCalled, &errClientFinishAlreadyCalled,
                         &errNonRootedName, &errInvalidEndpoint, &errRequestEncoding,
                         &errArgEncoding, &errMismatchedResults, &errResultDecoding,
                         &errResponseDecoding, &errRemainingStreamResults, &errBlessingGrant,
                         &errBlessingAdd, &errPeerAuthorizeFailed});
    // These are the errors whose identifiers have no "err" prefix. They are defined first in this
    // file but registered second, so the order of definitions is no guide to the order of
    // registration.
    yerror::RegisterAll({&errBadRequest, &errBadNumInputArgs, &errBadInputArg, &errBadBlessings,
                         &errBadBlessingsCache, &errBadDischarge, &errBadAuth, &errTypeFlowFailure,
                         &errTooManyCalls, &errServerBlessingsWrongPublicKey, &errServerPeersEmpty,
                         &errServerPeersWithPublishing});
    // The three lists hold 13, 12 and 12 entries, which together cover the 37 definitions above
    // once each. Nothing checks this at compile time, so an error left out would simply go
    // unregistered here. The registry receives pointers, which stay valid because the definitions
    // have static storage.
    yerror::RegisterAll({&errResponseEncoding, &errResultEncoding, &errFailedToResolveToEndpoint,
                         &errUnexpectedSuffix, &errBlessingsNotBound, &errNilObject,
                         &errAuthServerNotAllowed, &errMultipleAuthorizationPolicies,
                         &errMalformedEndpoint, &errUndesiredProtocol,
                         &errIncompatibleEndpointVersions, &errNoCompatibleServers});
  });
}

}  // namespace x::ref::runtime::internal::rpc
