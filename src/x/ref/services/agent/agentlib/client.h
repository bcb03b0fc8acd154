// The principal of a security agent: every operation of the principal, its
// blessing store and its roots is one call over the agent's unix socket, and
// the private key never enters this process. Reads of the roots and the
// store are cached (internal/cache) until the agent asks for a flush.
//
//   base::Result<std::shared_ptr<agent::Principal>> p = NewAgentPrincipalX(socketPath);
//   base::Result<security::Signature> sig = (*p)->Sign(message);
//   (*p)->Close();
#ifndef X_REF_SERVICES_AGENT_AGENTLIB_CLIENT_H_
#define X_REF_SERVICES_AGENT_AGENTLIB_CLIENT_H_

#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "x/ref/services/agent/agent.h"
#include "x/ref/services/agent/internal/launcher/launcher.h"

namespace x::ref::services::agent::agentlib {

// How long construction waits for the agent's answers once connected (the
// handshake, the key, the cache-time probe and the roots the caches fetch):
// as long as the launcher waits for a new agent to say it serves.
inline constexpr base::Duration kConstructionLimit =
    ::x::ref::services::agent::internal::launcher::kReadyLimit;

// NewAgentPrincipal with a connection time-out of 10 seconds.
base::Result<std::shared_ptr<agent::Principal>> NewAgentPrincipalX(std::string_view socketPath);

// Connects to the agent at socketPath (waiting up to timeout for the socket
// to appear; zero tries once) and returns its caching principal. An agent
// that has not answered construction within kConstructionLimit fails it with
// y42::context::DeadlineExceeded(); calls on the principal wait for their
// answers without a time-out. A failure after connecting closes the
// connection.
base::Result<std::shared_ptr<agent::Principal>> NewAgentPrincipal(std::string_view socketPath,
                                                                  base::Duration timeout);

namespace internal {
// NewAgentPrincipal with the construction limit given.
base::Result<std::shared_ptr<agent::Principal>> newAgentPrincipal(std::string_view socketPath,
                                                                  base::Duration timeout,
                                                                  base::Duration limit);
// The forwarding principal alone, without the caches.
base::Result<std::shared_ptr<agent::Principal>> newUncachedPrincipalX(std::string_view socketPath,
                                                                      base::Duration timeout);
}  // namespace internal

}  // namespace x::ref::services::agent::agentlib

#endif  // X_REF_SERVICES_AGENT_AGENTLIB_CLIENT_H_
