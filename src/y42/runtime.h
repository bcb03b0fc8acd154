// What the runtime carries in a context for the layers below it: the
// process's principal, its RPC client, its namespace client and the
// addresses and proxy it listens on (`ListenSpec`).
//
//   ctx = y42::WithPrincipal(ctx, principal);
//   std::shared_ptr<security::Principal> p = y42::GetPrincipal(ctx);   // null: none
//
// The runtime's own start-up will store them; until it exists, whoever
// makes the root context does.
#ifndef Y42_RUNTIME_H_
#define Y42_RUNTIME_H_

#include <memory>

#include "y42/context/context_fwd.h"
#include "y42/security/principal_fwd.h"

// Handed on by pointer or value only: include namespace.h and rpc/model.h
// to use them.
namespace y42::namespace_ {
class T;
}  // namespace y42::namespace_

namespace y42::rpc {
class Client;
struct ListenSpec;
}  // namespace y42::rpc

namespace y42 {

context::Ptr WithPrincipal(const context::Ptr& ctx, std::shared_ptr<security::Principal> p);
// Null when ctx carries none.
std::shared_ptr<security::Principal> GetPrincipal(const context::Ptr& ctx);

context::Ptr WithClient(const context::Ptr& ctx, std::shared_ptr<rpc::Client> c);
std::shared_ptr<rpc::Client> GetClient(const context::Ptr& ctx);

context::Ptr WithNamespace(const context::Ptr& ctx, std::shared_ptr<namespace_::T> ns);
std::shared_ptr<namespace_::T> GetNamespace(const context::Ptr& ctx);

// The `ListenSpec` travels as its own copy.
context::Ptr WithListenSpec(const context::Ptr& ctx, const rpc::ListenSpec& spec);
// The `ListenSpec` stored in ctx; an empty one (no addresses, no proxy, no
// address chooser) when there is none.
rpc::ListenSpec GetListenSpec(const context::Ptr& ctx);

}  // namespace y42

#endif  // Y42_RUNTIME_H_
