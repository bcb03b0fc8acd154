// The places inside a credentials directory that the security agent and its
// clients share.
#ifndef X_REF_SERVICES_AGENT_INTERNAL_CONSTANTS_CONSTANTS_H_
#define X_REF_SERVICES_AGENT_INTERNAL_CONSTANTS_CONSTANTS_H_

#include <string>
#include <string_view>

namespace x::ref::services::agent::internal::constants {

// The agent's directory: credentials dir + "agent". It also holds the lock
// of a principal loaded in-process.
std::string AgentDir(std::string_view credentialsDir);

// The socket the agent serves on: the agent directory + "sock".
std::string SocketPath(std::string_view credentialsDir);

}  // namespace x::ref::services::agent::internal::constants

#endif  // X_REF_SERVICES_AGENT_INTERNAL_CONSTANTS_CONSTANTS_H_
