/*
 * Defines the connection manager's errors, thin constructors for them and their one-time
 * registration. Each definition pairs an identifier with an English format, and its template
 * arguments fix the types of the message-specific parameters. A constructor hands the caller's
 * context and those parameters to New in the order the format numbers them. Init first runs the
 * flow module's own Init, then registers the definitions and files their formats in the message
 * catalogue. A new error therefore needs an entry here, a declaration in the header and a place in
 * Init's array.
 */
#include "x/ref/runtime/internal/flow/manager/errors.h"

#include <mutex>

#include "y42/flow/flow.h"
#include "y42/i18n/catalogue.h"

namespace x::ref::runtime::internal::flow::manager {

// A compile-time constant, so it is ready before the definitions below, which take it as an
// argument during static initialization.
constexpr yerror::Package kPkg{"yx/x/ref/runtime/internal/flow/manager"};
// Parameters given to New are numbered from 3 in the formats, so the protocol name, the only one
// here, is {:3}. The extern declaration in the header gives this const object external linkage;
// without it the name would be local to this translation unit.
const yerror::ErrorDef<std::string> ErrUnknownProtocol{kPkg, "UnknownProtocol", yerror::NoRetry,
                                                       "{1:}{2:} unknown protocol{:3}"};
const yerror::ErrorDef<> ErrManagerClosed{kPkg, "ManagerClosed", yerror::NoRetry,
                                          "{1:}{2:} manager is already closed"};
const yerror::ErrorDef<base::Error> ErrAcceptFailed{kPkg, "AcceptFailed", yerror::NoRetry,
                                                    "{1:}{2:} accept failed{:3}"};
const yerror::ErrorDef<> ErrCacheClosed{kPkg, "CacheClosed", yerror::NoRetry,
                                        "{1:}{2:} cache is closed"};
const yerror::ErrorDef<> ErrConnKilledToFreeResources{
    kPkg, "ConnKilledToFreeResources", yerror::NoRetry,
    "{1:}{2:} Connection killed to free resources."};
const yerror::ErrorDef<std::string> ErrInvalidProxyResponse{
    kPkg, "InvalidProxyResponse", yerror::NoRetry, "{1:}{2:} Invalid proxy response{:3}"};
const yerror::ErrorDef<> ErrManagerDialingSelf{kPkg, "ManagerDialingSelf", yerror::NoRetry,
                                               "{1:}{2:} manager cannot be used to dial itself"};
const yerror::ErrorDef<> ErrListeningWithNullRid{
    kPkg, "ListeningWithNullRid", yerror::NoRetry,
    "{1:}{2:} manager cannot listen when created with NullRoutingID"};
const yerror::ErrorDef<std::string> ErrProxyResponse{kPkg, "ProxyResponse", yerror::NoRetry,
                                                     "{1:}{2:} proxy returned{:3}"};
// Three parameters follow the two leading positions: the peer names are {3}, the rejected
// blessings {4} and the cause {:5}. The cause stays last because code that walks an error chain
// looks for it at the end of the parameter list.
const yerror::ErrorDef<std::vector<std::string>, std::vector<::y42::security::RejectedBlessing>,
                       base::Error>
    ErrNoBlessingsForPeer{kPkg, "NoBlessingsForPeer", yerror::NoRetry,
                          "{1:}{2:} no blessings tagged for peer {3}, rejected:{4}{:5}"};
const yerror::ErrorDef<std::string> ErrConnNotInCache{kPkg, "ConnNotInCache", yerror::NoRetry,
                                                      "{1:}{2:} connection to {3} not in cache"};

base::Error NewErrUnknownProtocol(const context::Ptr& ctx, const std::string& protocol) {
  return ErrUnknownProtocol.New(ctx, protocol);
}
base::Error NewErrManagerClosed(const context::Ptr& ctx) { return ErrManagerClosed.New(ctx); }
// Passes err on as a parameter and not as text, so its identifier can still be found through the
// chain.
base::Error NewErrAcceptFailed(const context::Ptr& ctx, const base::Error& err) {
  return ErrAcceptFailed.New(ctx, err);
}
base::Error NewErrCacheClosed(const context::Ptr& ctx) { return ErrCacheClosed.New(ctx); }
base::Error NewErrConnKilledToFreeResources(const context::Ptr& ctx) {
  return ErrConnKilledToFreeResources.New(ctx);
}
base::Error NewErrInvalidProxyResponse(const context::Ptr& ctx, const std::string& typ) {
  return ErrInvalidProxyResponse.New(ctx, typ);
}
base::Error NewErrListeningWithNullRid(const context::Ptr& ctx) {
  return ErrListeningWithNullRid.New(ctx);
}
base::Error NewErrProxyResponse(const context::Ptr& ctx, const std::string& msg) {
  return ErrProxyResponse.New(ctx, msg);
}
base::Error NewErrNoBlessingsForPeer(const context::Ptr& ctx,
                                     const std::vector<std::string>& peerNames,
                                     const std::vector<::y42::security::RejectedBlessing>& rejected,
                                     const base::Error& err) {
  return ErrNoBlessingsForPeer.New(ctx, peerNames, rejected, err);
}
base::Error NewErrConnNotInCache(const context::Ptr& ctx, const std::string& remote) {
  return ErrConnNotInCache.New(ctx, remote);
}

void Init() {
  static std::once_flag once;
  // Concurrent callers block until the first has finished, so none returns from Init with the
  // errors half registered.
  std::call_once(once, [] {
    ::y42::flow::Init();
    // Both steps below work from this array: an error left out of it would be neither registered
    // nor in the catalogue.
    static const yerror::ErrorDefBase* const kErrors[] = {&ErrUnknownProtocol,
                                                          &ErrManagerClosed,
                                                          &ErrAcceptFailed,
                                                          &ErrCacheClosed,
                                                          &ErrConnKilledToFreeResources,
                                                          &ErrInvalidProxyResponse,
                                                          &ErrManagerDialingSelf,
                                                          &ErrListeningWithNullRid,
                                                          &ErrProxyResponse,
                                                          &ErrNoBlessingsForPeer,
                                                          &ErrConnNotInCache};
    yerror::RegisterAll(kErrors);
    // The catalogue gets the same string the definition holds, so a change of wording is made in
    // one place.
    for (const yerror::ErrorDefBase* e : kErrors) {
      ::y42::i18n::Cat().SetWithBase("en", e->ID, e->EnglishFormat);
    }
  });
}

}  // namespace x::ref::runtime::internal::flow::manager
