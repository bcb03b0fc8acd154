/*
 * Stores the principal, client, namespace and listen spec in a context and reads them back. Each
 * With function returns the context that WithValue makes with the value under a private key type,
 * and the matching Get function looks it up with a fresh key of that type. The three pointers
 * share one lookup helper, while the listen spec is held by value.
 */
#include "y42/runtime.h"

#include <utility>

#include "base/any.h"
#include "y42/context/context.h"
#include "y42/namespace/namespace.h"
#include "y42/rpc/model.h"
#include "y42/security/principal.h"

namespace y42 {

namespace {

// The context keys: each type equals only itself.
struct principalKey {
  // The struct has no state, so a key built for a lookup equals the one used to store.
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

// The shared pointer stored in ctx under Key; null when there is none.
template <typename Key, typename V>
std::shared_ptr<V> getShared(const context::Ptr& ctx) {
  base::Any v = context::Value(ctx, Key{});
  // Get must name the exact type that was stored, so the With functions put in a shared_ptr of the
  // same V.
  const auto* p = v.Get<std::shared_ptr<V>>();
  // A missing key and a stored null pointer look the same to the caller.
  return p ? *p : nullptr;
}

}  // namespace

context::Ptr WithPrincipal(const context::Ptr& ctx, std::shared_ptr<security::Principal> p) {
  return context::WithValue(ctx, base::Any(principalKey{}), base::Any(std::move(p)));
}

std::shared_ptr<security::Principal> GetPrincipal(const context::Ptr& ctx) {
  return getShared<principalKey, security::Principal>(ctx);
}

context::Ptr WithClient(const context::Ptr& ctx, std::shared_ptr<rpc::Client> c) {
  return context::WithValue(ctx, base::Any(clientKey{}), base::Any(std::move(c)));
}

std::shared_ptr<rpc::Client> GetClient(const context::Ptr& ctx) {
  return getShared<clientKey, rpc::Client>(ctx);
}

context::Ptr WithNamespace(const context::Ptr& ctx, std::shared_ptr<namespace_::T> ns) {
  return context::WithValue(ctx, base::Any(namespaceKey{}), base::Any(std::move(ns)));
}

std::shared_ptr<namespace_::T> GetNamespace(const context::Ptr& ctx) {
  return getShared<namespaceKey, namespace_::T>(ctx);
}

context::Ptr WithListenSpec(const context::Ptr& ctx, const rpc::ListenSpec& spec) {
  // Copied on the way in and again in GetListenSpec, so callers work on their own ListenSpec and
  // not on the stored one.
  return context::WithValue(ctx, base::Any(listenSpecKey{}), base::Any(spec.Copy()));
}

rpc::ListenSpec GetListenSpec(const context::Ptr& ctx) {
  base::Any v = context::Value(ctx, listenSpecKey{});
  const auto* s = v.Get<rpc::ListenSpec>();
  return s ? s->Copy() : rpc::ListenSpec();
}

}  // namespace y42
