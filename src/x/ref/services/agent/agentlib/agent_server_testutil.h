// The agent's side of the protocol for tests: the methods that serve a
// principal, for an endpoint that listens (the test agent program, and
// agents that tests run in-process to count or hold calls).
#ifndef X_REF_SERVICES_AGENT_AGENTLIB_AGENT_SERVER_TESTUTIL_H_
#define X_REF_SERVICES_AGENT_AGENTLIB_AGENT_SERVER_TESTUTIL_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "x/ref/services/agent/internal/ipc/ipc.h"
#include "y42/security/principal.h"

namespace x::ref::services::agent::agentlib::testing {

struct ServerOptions {
  // An older agent: "BlessingStoreDischarge2" is not served.
  bool noDischarge2 = false;
  // "BlessingRootsDump" fails, as from an agent that gives no dump.
  bool noDump = false;
  // "PublicKey" answers with bytes that are no key.
  bool badPublicKey = false;
  // Called with the method's name before each served call runs. With a
  // hook every call is answered on a task of its own, since the hook may
  // hold it or call the client back; without, the methods that change
  // nothing are answered on the connection's reader thread.
  std::function<void(const std::string&)> onCall;
};

// The methods of an agent serving p.
std::vector<::x::ref::services::agent::internal::ipc::Method> PrincipalMethods(
    std::shared_ptr<::y42::security::Principal> p, ServerOptions opts = {});

}  // namespace x::ref::services::agent::agentlib::testing

#endif  // X_REF_SERVICES_AGENT_AGENTLIB_AGENT_SERVER_TESTUTIL_H_
