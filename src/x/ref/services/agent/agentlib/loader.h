// The principal of a credentials directory: through the security agent that
// serves it, launching the agent ("y42agentd" on PATH) when none answers, or
// loaded into this process when no agent can be used, under the directory's
// locks so that one process at a time owns it in-process.
//
//   base::Result<std::shared_ptr<agent::Principal>> p = LoadPrincipal(credsDir);
//   if (!p.ok()) return p.error();
//   ... (*p)->Sign(message) ...
//   (*p)->Close();   // the agent connection, or the in-process lock
//
// Setting "Y42_CREDENTIALS_NO_AGENT" to a non-empty value skips finding and
// launching an agent (one serving already is still used).
#ifndef X_REF_SERVICES_AGENT_AGENTLIB_LOADER_H_
#define X_REF_SERVICES_AGENT_AGENTLIB_LOADER_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "x/ref/services/agent/agent.h"
#include "x/ref/services/agent/agentlib/client.h"
#include "x/ref/services/agent/internal/launcher/launcher.h"
#include "x/ref/services/agent/internal/version/version.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::agent::agentlib {

extern const ::y42::yerror::ErrorDef<std::string> errInvalidProtocol;
extern const ::y42::yerror::ErrorDef<std::string> errNotADirectory;
// The error of finding the agent, then that of the in-process load.
extern const ::y42::yerror::ErrorDef<base::Error, base::Error> errFindAgent;
// The launch error, then that of the in-process load.
extern const ::y42::yerror::ErrorDef<base::Error, base::Error> errLaunchAgent;
extern const ::y42::yerror::ErrorDef<base::Error> errLoadLocally;

// Starts the modules the agent client uses and registers the loader's
// errors. Idempotent.
void Init();

base::Result<std::shared_ptr<agent::Principal>> LoadPrincipal(const std::string& credentialsDir);

namespace internal {

// How long the loader waits for the agent's metadata run, for a launched
// agent's readiness line, and for an agent's answers while its principal is
// built.
struct Limits {
  base::Duration metadata = base::Duration::FromNanoseconds(5'000'000'000);
  base::Duration ready = ::x::ref::services::agent::internal::launcher::kReadyLimit;
  base::Duration construct = kConstructionLimit;
};

base::Result<std::shared_ptr<agent::Principal>> loadPrincipal(const std::string& credentialsDir,
                                                              const Limits& limits);

struct foundAgent {
  std::string path;
  ::x::ref::services::agent::internal::version::T version;
};
base::Result<foundAgent> findAgent(base::Duration metadataLimit);

base::Result<std::shared_ptr<agent::Principal>> loadPrincipalLocally(
    const std::string& credentialsDir);

}  // namespace internal

}  // namespace x::ref::services::agent::agentlib

#endif  // X_REF_SERVICES_AGENT_AGENTLIB_LOADER_H_
