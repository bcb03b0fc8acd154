/*
 * Derives both paths from the caller's credentials directory, the socket's by way of the agent
 * directory, so they move together.
 */
#include "x/ref/services/agent/internal/constants/constants.h"

#include "base/path.h"

namespace x::ref::services::agent::internal::constants {

std::string AgentDir(std::string_view credentialsDir) {
  return base::JoinPath(credentialsDir, "agent");
}

std::string SocketPath(std::string_view credentialsDir) {
  // With "/c", AgentDir gives "/c/agent" and this "/c/agent/sock".
  return base::JoinPath(AgentDir(credentialsDir), "sock");
}

}  // namespace x::ref::services::agent::internal::constants
