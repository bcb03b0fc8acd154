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

#include "y42/context/context.h"
#include "y42/namespace/namespace.h"
#include "y42/rpc/model.h"
#include "y42/security/principal.h"

namespace y42 {

namespace runtime_internal {
struct principalKey {
  friend bool operator==(principalKey, principalKey) { return true; }
};
struct clientKey {
  friend bool operator==(clientKey, clientKey) { return true; }
};
struct namespaceKey {
  friend bool operator==(namespaceKey, namespaceKey) { return true; }
};
struct listenSpecKey {
  friend bool operator==(listenSpecKey, listenSpecKey) { return true; }
};
}  // namespace runtime_internal

inline context::Ptr WithPrincipal(const context::Ptr& ctx, std::shared_ptr<security::Principal> p) {
  return context::WithValue(ctx, base::Any(runtime_internal::principalKey{}),
                            base::Any(std::move(p)));
}

inline std::shared_ptr<security::Principal> GetPrincipal(const context::Ptr& ctx) {
  base::Any v = context::Value(ctx, runtime_internal::principalKey{});
  const auto* p = v.Get<std::shared_ptr<security::Principal>>();
  return p ? *p : nullptr;
}

inline context::Ptr WithClient(const context::Ptr& ctx, std::shared_ptr<rpc::Client> c) {
  return context::WithValue(ctx, base::Any(runtime_internal::clientKey{}), base::Any(std::move(c)));
}

inline std::shared_ptr<rpc::Client> GetClient(const context::Ptr& ctx) {
  base::Any v = context::Value(ctx, runtime_internal::clientKey{});
  const auto* c = v.Get<std::shared_ptr<rpc::Client>>();
  return c ? *c : nullptr;
}

inline context::Ptr WithNamespace(const context::Ptr& ctx, std::shared_ptr<namespace_::T> ns) {
  return context::WithValue(ctx, base::Any(runtime_internal::namespaceKey{}),
                            base::Any(std::move(ns)));
}

inline std::shared_ptr<namespace_::T> GetNamespace(const context::Ptr& ctx) {
  base::Any v = context::Value(ctx, runtime_internal::namespaceKey{});
  const auto* n = v.Get<std::shared_ptr<namespace_::T>>();
  return n ? *n : nullptr;
}

// The `ListenSpec` travels as its own copy.
inline context::Ptr WithListenSpec(const context::Ptr& ctx, const rpc::ListenSpec& spec) {
  return context::WithValue(ctx, base::Any(runtime_internal::listenSpecKey{}),
                            base::Any(spec.Copy()));
}

// The `ListenSpec` stored in ctx; an empty one (no addresses, no proxy, no
// address chooser) when there is none.
inline rpc::ListenSpec GetListenSpec(const context::Ptr& ctx) {
  base::Any v = context::Value(ctx, runtime_internal::listenSpecKey{});
  const auto* s = v.Get<rpc::ListenSpec>();
  return s ? s->Copy() : rpc::ListenSpec();
}

}  // namespace y42

#endif  // Y42_RUNTIME_H_
