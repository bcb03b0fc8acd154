// A principal over an agent principal whose blessing roots and store answer
// reads from caches filled from the agent on first use. Writes go to the
// agent and update the caches on success; signing, blessing, minting and the
// public key go straight to the agent.
//
//   base::Result<CachedPrincipal> c = NewCachedPrincipalX(agentPrincipal);
//   c->principal->Roots()->Recognized(der, "alice");   // asks the agent once
//   c->flush();                                         // every cache emptied
#ifndef X_REF_SERVICES_AGENT_INTERNAL_CACHE_CACHE_H_
#define X_REF_SERVICES_AGENT_INTERNAL_CACHE_CACHE_H_

#include <functional>
#include <memory>

#include "base/result.h"
#include "x/ref/services/agent/agent.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::agent::internal::cache {

extern const ::y42::yerror::ErrorDef<> errNotImplemented;

// Refusals of an agent that gives no dump, remembered per (key, name) pair.
inline constexpr size_t kNegativeCacheSize = 100;

struct CachedPrincipal {
  std::shared_ptr<agent::Principal> principal;
  // Empties every cache; the next read asks the agent again. Any thread.
  std::function<void()> flush;
};

// Wraps p, fetching its roots at once; fails when they cannot be cached.
base::Result<CachedPrincipal> NewCachedPrincipalX(std::shared_ptr<agent::Principal> p);

// Registers the errors, once.
void Init();

}  // namespace x::ref::services::agent::internal::cache

#endif  // X_REF_SERVICES_AGENT_INTERNAL_CACHE_CACHE_H_
